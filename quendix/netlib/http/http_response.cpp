#include "quendix/netlib/http/http_response.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "quendix/netlib/base/string_utils.h"
#include "quendix/netlib/http/http_head_parser.h"

namespace zq {
namespace {

constexpr uint32_t kStatusPartialContent = 206;

bool HeaderEquals(const HeaderMap& headers, const char* name, const char* want) {
  auto it = headers.find(name);
  return it != headers.end() && EqualsIgnoreCase(it->second, want);
}

// Unsigned decimal as the standard conversion reads it, minus the sign it
// would silently wrap.
bool ParseLength(const std::string& text, uint64_t* out) {
  const char* p = text.c_str();
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '-') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(p, &end, 10);
  if (end == p || errno == ERANGE) return false;
  *out = v;
  return true;
}

}  // namespace

void HttpResponse::Reset() { *this = HttpResponse(); }

int HttpResponse::ParseHead() {
  if (!ParseResponseHead(head.data(), head.size(), &status, &headers, &version))
    return kResponseHeadBad;
  keep_alive = !HeaderEquals(headers, "Connection", "close");
  chunked = HeaderEquals(headers, "Transfer-Encoding", "chunked");

  content_length = 0;
  auto length = headers.find("Content-Length");
  if (length != headers.end() && !ParseLength(length->second, &content_length))
    return kResponseHeadBad;

  if (status != kStatusPartialContent) {
    partial = false;
    range_start = 0;
    range_end = UINT64_MAX;
    total_size = content_length;
    return kResponseHeadOk;
  }

  auto content_range = headers.find("Content-Range");
  if (content_range == headers.end()) return kResponseHeadBad;
  if (!ParseContentRange(content_range->second, &range_start, &range_end,
                         &total_size))
    return kResponseHeadBad;
  // "*" ranges and end < start would wrap the length check below into a match;
  // a range past a known total is as inconsistent as a length mismatch.
  if (range_end == UINT64_MAX || range_end < range_start ||
      (total_size != UINT64_MAX && range_end >= total_size))
    return kResponseHeadBad;
  // The range sizes the body: a Content-Length must agree with it; without
  // one (chunked, or ended by the close) the body is held to the range.
  const uint64_t span = range_end - range_start + 1;
  if (length != headers.end() && span != content_length) return kResponseHeadBad;
  content_length = span;
  partial = true;
  return kResponseHeadOk;
}

}  // namespace zq
