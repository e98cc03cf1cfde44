#include "quendix/netlib/http/http_response.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "quendix/netlib/base/string_utils.h"
#include "quendix/netlib/http/http_head_parser.h"

namespace zq {
namespace {

constexpr uint32_t kStatusPartialContent = 206;

bool HeaderEquals(const HeaderMap& headers, const char* name, const char* want) {
  auto it = headers.find(name);
  return it != headers.end() && EqualsIgnoreCase(it->second, want);
}

constexpr char kBlanks[] = " \t";

// The head as http-parser takes it: each line ends in CR LF (a bare LF ends
// a line too) and each field value loses the blanks around it, which are
// not part of it; http-parser would refuse a tab after a length. The
// Transfer-Encoding values of every such line come out in `codings`,
// joined as one list. Lines are not judged here: what the parser refuses
// stays as it came.
std::string NormalizeHead(const std::string& head, std::string* codings, bool* has_codings) {
  static constexpr char kTransferEncoding[] = "Transfer-Encoding";
  std::string out;
  out.reserve(head.size() + 64);
  // Lines and their parts are read in place: every answer passes here, and
  // a copy per line and per part cost more than the parse itself.
  const std::string_view all(head);
  size_t pos = 0;
  bool first = true;
  while (pos < all.size()) {
    const size_t lf = all.find('\n', pos);
    if (lf == std::string_view::npos) {  // no line end: left for the parser to refuse
      out.append(all.substr(pos));
      break;
    }
    size_t end = lf;
    if (end > pos && all[end - 1] == '\r') --end;
    const std::string_view line = all.substr(pos, end - pos);
    pos = lf + 1;
    if (line.empty()) {  // the empty line ends the head; anything after is kept as it is
      out += "\r\n";
      out.append(all.substr(pos));
      break;
    }
    const size_t colon = line.find(':');
    if (first || colon == std::string_view::npos || line[0] == ' ' || line[0] == '\t') {
      out.append(line);
    } else {
      const std::string_view name = line.substr(0, colon);
      std::string_view value = line.substr(colon + 1);
      const size_t from = value.find_first_not_of(kBlanks);
      value = from == std::string_view::npos
                  ? std::string_view()
                  : value.substr(from, value.find_last_not_of(kBlanks) - from + 1);
      out.append(name);
      out += ": ";
      out.append(value);
      if (name.size() == sizeof(kTransferEncoding) - 1 &&
          EqualsIgnoreCase(std::string(name), kTransferEncoding)) {
        if (*has_codings) *codings += ",";
        codings->append(value);
        *has_codings = true;
      }
    }
    out += "\r\n";
    first = false;
  }
  return out;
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
  std::string codings;
  bool has_codings = false;
  const std::string normal = NormalizeHead(head, &codings, &has_codings);
  if (!ParseResponseHead(normal.data(), normal.size(), &status, &headers, &version))
    return kResponseHeadBad;
  keep_alive = !HeaderEquals(headers, "Connection", "close");
  // A comma list, case-insensitive, with optional blanks and empty elements;
  // only chunked, once and last, is a framing this client reads.
  std::vector<std::string> list;
  for (const std::string& element : Split(codings, ",", false)) {
    std::string coding = Trim(element, kBlanks);
    if (!coding.empty()) list.push_back(ToLower(coding));
  }
  chunked = !list.empty() && list.back() == "chunked";
  other_coding = has_codings && (list.size() != 1 || !chunked);

  content_length = 0;
  auto length = headers.find("Content-Length");
  // Either frames the body; both together are how requests are smuggled.
  if (has_codings && length != headers.end()) return kResponseHeadBad;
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
