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
  bool chunked = false;
  int32_t chunk_state = 0;
  std::string chunk_buffer;
  uint64_t chunk_length = 0;
  uint64_t chunk_offset = 0;

  // Back to a default-constructed record.
  void Reset();

  // Parses `head`: status, headers, version, keep-alive, chunked, content
  // length and range fields. kResponseHeadBad leaves what was filled before
  // the failure.
  int ParseHead();
};

}  // namespace zq

#endif  // QUENDIX_NETLIB_HTTP_HTTP_RESPONSE_H_
