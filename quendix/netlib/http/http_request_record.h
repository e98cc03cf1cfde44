#ifndef QUENDIX_NETLIB_HTTP_HTTP_REQUEST_RECORD_H_
#define QUENDIX_NETLIB_HTTP_HTTP_REQUEST_RECORD_H_

#include <cstdint>
#include <string>

#include "quendix/netlib/http/header_map.h"

namespace http {

// The local server's request, handed to a handler by move. Filled by
// zq::ParseHttpRequest (request line, headers, range) and the request reader
// (body).
struct Request {
  std::string scheme = "http";
  std::string method;           // as in the request line, e.g. "GET"
  std::string target;           // exactly as received; a handler may rewrite it
  std::string path;             // target up to the first "?"
  zq::QueryMap query;           // parsed from the text after the first "?"
  zq::HeaderMap headers;        // names compare case-insensitively
  std::string body;             // empty without Content-Length
  std::string path_key;         // path without its leading character; "" for an empty path
  bool has_range = false;       // a Range header was present
  uint64_t range_start = 0;     // 0 without a range
  int64_t range_end = -1;       // -1 when open-ended or absent
  // "bytes=-N": the last N bytes, resolved once the file size is known;
  // start and end then stay 0 and -1.
  bool range_is_suffix = false;
  uint64_t range_suffix_length = 0;
  // HTTP/1.1 or later: an answer of unknown length may be chunked, so that
  // its end can be told from a cut.
  bool takes_chunked = false;
};

}  // namespace http

#endif  // QUENDIX_NETLIB_HTTP_HTTP_REQUEST_RECORD_H_
