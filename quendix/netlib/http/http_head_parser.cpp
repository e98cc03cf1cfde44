#include "quendix/netlib/http/http_head_parser.h"

#include <http_parser.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "quendix/netlib/base/string_utils.h"
#include "quendix/netlib/http/http_request_record.h"
#include "quendix/netlib/http/url_helpers.h"

namespace zq {
namespace {

constexpr char kHeadWhiteSpace[] = "\t\n\v\f\r ";

// The server accepts request heads up to 1 MiB; http-parser's built-in limit
// of 80 KiB would turn heads between the two into parse failures.
constexpr uint32_t kMaxHeadBytes = 1048576;

// Collects header fields and values, which http-parser may hand over in
// several pieces, and stores each pair once its value is complete.
struct HeadCollector {
  HeaderMap* headers = nullptr;
  http::Request* request = nullptr;  // request mode only
  // Response mode: a field name holding a blank is refused (http-parser
  // takes "Content-Length : 5" as a field of another name).
  bool refuse_blank_names = false;
  // Response mode: every Set-Cookie of the head is kept (kSetCookieSeparator).
  bool keep_set_cookies = false;
  bool set_cookie_seen = false;
  bool url_started = false;
  bool in_value = false;
  bool head_complete = false;
  std::string field;
  std::string value;

  void Commit() {
    if (in_value) {
      std::string& stored = (*headers)[field];
      if (keep_set_cookies && EqualsIgnoreCase(field, kSetCookieField)) {
        // The first one of this head replaces what the map held before; an
        // empty one sets nothing.
        if (!set_cookie_seen) stored.clear();
        set_cookie_seen = true;
        if (!value.empty() && !stored.empty()) stored += kSetCookieSeparator;
        stored += value;
      } else {
        stored = value;
      }
    }
    field.clear();
    value.clear();
    in_value = false;
  }
};

HeadCollector* Collector(http_parser* p) {
  return static_cast<HeadCollector*>(p->data);
}

// One buffer carries one message: a second one (pipelined or smuggled after
// the body) would otherwise append to the first one's target and headers.
int OnMessageBegin(http_parser* p) {
  return Collector(p)->head_complete ? 1 : 0;
}

int OnUrl(http_parser* p, const char* at, size_t size) {
  HeadCollector* c = Collector(p);
  if (!c->url_started) c->request->target.clear();
  c->url_started = true;
  c->request->target.append(at, size);
  return 0;
}

int OnHeaderField(http_parser* p, const char* at, size_t size) {
  HeadCollector* c = Collector(p);
  if (c->refuse_blank_names && (std::memchr(at, ' ', size) != nullptr ||
                                std::memchr(at, '\t', size) != nullptr)) {
    return 1;
  }
  if (c->in_value) c->Commit();
  c->field.append(at, size);
  return 0;
}

int OnHeaderValue(http_parser* p, const char* at, size_t size) {
  HeadCollector* c = Collector(p);
  c->in_value = true;
  c->value.append(at, size);
  return 0;
}

int OnHeadersComplete(http_parser* p) {
  HeadCollector* c = Collector(p);
  c->Commit();
  c->head_complete = true;
  return 0;
}

http_parser_settings MakeSettings(bool want_url) {
  http_parser_settings settings;
  http_parser_settings_init(&settings);
  settings.on_message_begin = OnMessageBegin;
  if (want_url) settings.on_url = OnUrl;
  settings.on_header_field = OnHeaderField;
  settings.on_header_value = OnHeaderValue;
  settings.on_headers_complete = OnHeadersComplete;
  return settings;
}

// Runs http-parser over the whole buffer. Only a head that reaches its empty
// line and leaves no byte unparsed counts.
bool RunParser(http_parser* parser, http_parser_type type,
               const http_parser_settings& settings, HeadCollector* collector,
               const char* data, size_t size) {
  static std::once_flag limit_once;
  std::call_once(limit_once, [] { http_parser_set_max_header_size(kMaxHeadBytes); });
  http_parser_init(parser, type);
  parser->data = collector;
  const size_t parsed = http_parser_execute(parser, &settings, data, size);
  if (collector->in_value) collector->Commit();
  return parsed == size && HTTP_PARSER_ERRNO(parser) == HPE_OK &&
         collector->head_complete;
}

// The standard conversions accept a leading minus and wrap it into a huge
// unsigned value; a length or offset from the wire is never negative.
bool HasMinusSign(const char* text) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  return *text == '-';
}

// The status line's code is three digits, 100 to 599, followed by a space
// or the line's end; http-parser also takes "99" or "099" and codes to 999.
bool HasHttpStatus(const char* data, size_t size) {
  const char* line_end = static_cast<const char*>(std::memchr(data, '\n', size));
  const size_t line = line_end == nullptr ? size : static_cast<size_t>(line_end - data);
  const char* space = static_cast<const char*>(std::memchr(data, ' ', line));
  if (space == nullptr) return false;
  const size_t at = static_cast<size_t>(space - data) + 1;
  if (at + 3 > line) return false;
  for (size_t i = at; i < at + 3; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(data[i]))) return false;
  }
  if (at + 3 < line && data[at + 3] != ' ' && data[at + 3] != '\r') return false;
  return data[at] >= '1' && data[at] <= '5';
}

bool ToInt64(const std::string& text, int64_t* out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE) return false;
  *out = v;
  return true;
}

bool ToUint64(const std::string& text, uint64_t* out) {
  const char* begin = text.c_str();
  if (HasMinusSign(begin)) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(begin, &end, 10);
  if (end == begin || errno == ERANGE) return false;
  *out = v;
  return true;
}

}  // namespace

bool ParseHttpRequest(http::Request* request, const char* data, size_t size) {
  if (data == nullptr || size == 0) return false;
  const http_parser_settings settings = MakeSettings(/*want_url=*/true);
  HeadCollector collector;
  collector.headers = &request->headers;
  collector.request = request;
  http_parser parser;
  if (!RunParser(&parser, HTTP_REQUEST, settings, &collector, data, size))
    return false;

  request->method = http_method_str(static_cast<http_method>(parser.method));
  request->takes_chunked =
      parser.http_major > 1 || (parser.http_major == 1 && parser.http_minor >= 1);
  const size_t q = request->target.find('?');
  request->path = request->target.substr(0, q);
  request->query = ParseQueryString(
      q == std::string::npos ? std::string() : request->target.substr(q + 1));
  request->path_key = request->path.empty() ? "" : request->path.substr(1);

  auto range = request->headers.find("Range");
  if (range == request->headers.end()) {
    request->has_range = false;
    request->range_start = 0;
    request->range_end = -1;
    request->range_is_suffix = false;
    request->range_suffix_length = 0;
    return true;
  }
  request->has_range = true;
  request->range_is_suffix = false;
  request->range_suffix_length = 0;
  uint64_t suffix = 0;
  if (ParseSuffixRange(range->second, &suffix)) {
    request->range_start = 0;
    request->range_end = -1;
    request->range_is_suffix = true;
    request->range_suffix_length = suffix;
    return true;
  }
  int64_t start = 0;
  int64_t end = -1;
  const bool ok = ParseRange(range->second, &start, &end);
  request->range_start = static_cast<uint64_t>(start);
  request->range_end = end;
  return ok;
}

bool ParseRange(const std::string& value, int64_t* start, int64_t* end) {
  const size_t e = value.find('=');
  const size_t d = value.find('-');
  if (e == std::string::npos && d == std::string::npos) return false;
  if (e != std::string::npos && d == e + 1) return false;  // suffix range
  // "-" before "=" leaves no start text between them.
  if (e != std::string::npos && d != std::string::npos && d < e) return false;

  const size_t start_begin = e == std::string::npos ? 0 : e + 1;
  const size_t start_end = d == std::string::npos ? value.size() : d;
  int64_t s = 0;
  if (!ToInt64(value.substr(start_begin, start_end - start_begin), &s) || s < 0)
    return false;
  *start = s;

  const std::string end_text =
      d == std::string::npos ? value : value.substr(d + 1);
  if (end_text.empty()) {
    *end = -1;
    return true;
  }
  // An explicit negative end would read as "open" (-1) or as garbage.
  int64_t en = 0;
  if (HasMinusSign(end_text.c_str()) || !ToInt64(end_text, &en)) return false;
  *end = en;
  return true;
}

bool ParseSuffixRange(const std::string& value, uint64_t* length) {
  const size_t e = value.find('=');
  if (e == std::string::npos || e + 1 >= value.size() || value[e + 1] != '-') return false;
  const std::string text = value.substr(e + 2);
  // Only digits may follow: "bytes=--5" or "bytes=- 5" are no suffix.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  return ToUint64(text, length);
}

bool ParseResponseHead(const char* data, size_t size, uint32_t* status,
                       HeaderMap* headers, std::string* version) {
  if (data == nullptr || size == 0) return false;
  const http_parser_settings settings = MakeSettings(/*want_url=*/false);
  HeadCollector collector;
  collector.headers = headers;
  collector.refuse_blank_names = true;
  collector.keep_set_cookies = true;
  http_parser parser;
  if (!RunParser(&parser, HTTP_RESPONSE, settings, &collector, data, size))
    return false;
  if (!HasHttpStatus(data, size)) return false;
  *status = parser.status_code;
  if (version != nullptr) {
    *version = "HTTP/" + std::to_string(parser.http_major) + "." +
               std::to_string(parser.http_minor);
  }
  return true;
}

bool ParseContentRange(const std::string& value, uint64_t* start,
                       uint64_t* end, uint64_t* total) {
  const size_t space = value.rfind(' ');
  if (space == std::string::npos) return false;
  if (ToLower(Trim(value.substr(0, space), kHeadWhiteSpace)) != "bytes") return false;
  const size_t slash = value.find('/');
  if (slash == std::string::npos || slash < space) return false;

  const std::string range = value.substr(space + 1, slash - space - 1);
  const std::string total_text = value.substr(slash + 1);
  if (range == "*" && total_text == "*") return false;

  uint64_t s = 0;
  uint64_t e = UINT64_MAX;
  if (range != "*") {
    const size_t dash = range.find('-');
    if (dash == std::string::npos) return false;
    if (!ToUint64(range.substr(0, dash), &s) ||
        !ToUint64(range.substr(dash + 1), &e))
      return false;
  }
  uint64_t t = UINT64_MAX;
  if (total_text != "*" && !ToUint64(total_text, &t)) return false;
  *start = s;
  *end = e;
  *total = t;
  return true;
}

}  // namespace zq
