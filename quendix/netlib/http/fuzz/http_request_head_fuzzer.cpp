// Request heads as the local server receives them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quendix/netlib/http/http_head_parser.h"
#include "quendix/netlib/http/http_request_record.h"

// Rejected heads end the run; for accepted ones the derived fields must agree. Path is a prefix of
// target, path_key is path without its first character ("/a/b" gives "a/b"), and without a range
// header the bounds stay 0 and -1.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::Request r;
  const bool ok = zq::ParseHttpRequest(&r, reinterpret_cast<const char*>(data), size);
  if (!ok) return 0;
  if (r.target.compare(0, r.path.size(), r.path) != 0) std::abort();
  if (r.path_key != (r.path.empty() ? "" : r.path.substr(1))) std::abort();
  if (r.has_range != (r.headers.count("range") == 1)) std::abort();
  if (r.has_range && r.range_end < -1) std::abort();
  if (!r.has_range && (r.range_start != 0 || r.range_end != -1)) std::abort();
  return 0;
}
