#ifndef QUENDIX_NETLIB_HTTP_HTTP_RESPONSE_H_
#define QUENDIX_NETLIB_HTTP_HTTP_RESPONSE_H_

#include <cstdint>
#include <string>

#include "quendix/netlib/http/header_map.h"

namespace zq {

// Result codes of HttpResponse::ParseHead.
enum ResponseHeadResult : int {
  kResponseHeadOk = 0,
  kResponseHeadBad = 22,  // malformed or inconsistent response head
};

// The HTTP client's response record. ParseHead fills the head-derived fields;
// the received-body and chunk fields belong to the client's body reader.
struct HttpResponse {
  std::string head;  // raw head text up to and including the empty line
  std::string body;
  std::string version = "HTTP/1.1";
  uint32_t status = 0;
  HeaderMap headers;
  bool keep_alive = false;
  // A 206 with a consistent Content-Range (and a Content-Length equal to its
  // span, when there is one); content_length is then the span in any framing.
  bool partial = false;
  uint64_t range_start = 0;
  uint64_t range_end = UINT64_MAX;
  uint64_t total_size = 0;
  uint64_t content_length = 0;
  uint64_t received_body_bytes = 0;
  // Chunked framing: chunked is the last coding Transfer-Encoding names.
  bool chunked = false;
  // Transfer-Encoding names another coding than one final chunked (gzip,
  // "gzip, chunked", chunked twice, an empty list): a coding nobody asked
  // for, so a body with it is never taken as bytes.
  bool other_coding = false;
  // Interim (1xx other than 101) answers read and dropped before this one.
  uint32_t interim_count = 0;
  int32_t chunk_state = 0;
  std::string chunk_buffer;
  uint64_t chunk_length = 0;
  uint64_t chunk_offset = 0;

  // Back to a default-constructed record.
  void Reset();

  // Parses `head`: status, headers, version, keep-alive, codings, content
  // length and range fields. Lines may end in CR LF or a bare LF, and field
  // values lose the blanks around them; Transfer-Encoding is a list (over
  // one or more lines) and is refused together with Content-Length.
  // kResponseHeadBad leaves what was filled before the failure.
  int ParseHead();
};

}  // namespace zq

#endif  // QUENDIX_NETLIB_HTTP_HTTP_RESPONSE_H_
