// Response heads as the HTTP client receives them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quendix/netlib/http/http_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zq::HttpResponse r;
  r.head.assign(reinterpret_cast<const char*>(data), size);
  if (r.ParseHead() != zq::kResponseHeadOk) return 0;
  if (r.partial) {
    if (r.status != 206 || r.range_end < r.range_start) std::abort();
    // Both ends are inclusive: bytes 100 to 199 must come with a content_length of 199 - 100 + 1 =
    // 100.
    if (r.range_end - r.range_start + 1 != r.content_length) std::abort();
    // A total_size of UINT64_MAX is exempt from this bound; any other must be greater than
    // range_end.
    if (r.total_size != UINT64_MAX && r.range_end >= r.total_size) std::abort();
  } else if (r.total_size != r.content_length) {
    std::abort();
  }
  r.Reset();
  if (!r.head.empty() || r.status != 0) std::abort();
  return 0;
}
