/*
 * Encodes, decodes and takes apart URL text, each function working on its input alone with no
 * shared state. UrlEncode and UrlDecode handle escapes, while the query functions move between a
 * map and raw text, so a caller that needs escaping applies it to the single keys and values. The
 * validity checks end in one http_parser call; the host and fragment helpers only search for
 * delimiters and do not validate.
 */
#include "quendix/netlib/http/url_helpers.h"

#include <http_parser.h>

#include <cstring>
#include <vector>

#include "quendix/netlib/base/string_utils.h"

namespace zq {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr char kWhiteSpace[] = "\t\n\v\f\r ";

bool IsUnreserved(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
    return true;
  // strchr also finds the terminating NUL, so without the c != 0 test a zero byte would pass as
  // unreserved.
  return c != 0 && std::strchr(";/?:@&=+$,-_.!~*'()", c) != nullptr;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string UrlEncode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, so that the shift below gives a table index of 0 to 15 for high bytes too: 0xE9
    // becomes "%E9".
    const unsigned char c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 0x0F]);
    }
  }
  return out;
}

std::string UrlDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
      continue;
    }
    // Both digits must lie inside the text: for "%4", i + 2 equals n and the "%" is copied as it
    // is.
    if (c == '%' && i + 2 < n) {
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      // An invalid escape is kept literally rather than turned into a NUL,
      // which would cut the text short for C-string consumers.
      if (hi >= 0 && lo >= 0) {
        // For "%2F", hi is 2 and lo is 15, which join to 0x2F, a "/".
        out.push_back(static_cast<char>((hi << 4) | lo));
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

std::string BuildQueryString(const QueryMap& query) {
  std::string out;
  for (const auto& [key, value] : query) {
    if (!out.empty()) out.push_back('&');
    out += key;
    if (!value.empty()) {
      out.push_back('=');
      out += value;
    }
  }
  return out;
}

QueryMap ParseQueryString(const std::string& text) {
  QueryMap query;
  for (const std::string& piece :
       Split(Trim(text, kWhiteSpace), "&", /*skip_empty=*/true)) {
    std::vector<std::string> kv = Split(piece, "=", /*skip_empty=*/true);
    // A piece such as "=" leaves no parts, and kv[0] would not exist.
    if (kv.empty()) continue;
    query[kv[0]] = kv.size() == 1 ? std::string() : kv[1];
  }
  return query;
}

// Without a "#", find gives npos and substr returns the whole text.
std::string WithoutFragment(const std::string& url) { return url.substr(0, url.find('#')); }

std::string GetHostFromUrl(const std::string& url) {
  if (url.empty()) return "";
  const size_t sep = url.find("://");
  if (sep != std::string::npos) {
    const size_t begin = sep + 3;
    const size_t slash = url.find('/', begin);
    return url.substr(begin, slash == std::string::npos ? std::string::npos
                                                        : slash - begin);
  }
  const size_t slash = url.find('/');
  return slash == std::string::npos ? "" : url.substr(0, slash);
}

bool IsValidUrl(const char* text) {
  return text != nullptr && IsValidUrl(text, std::strlen(text));
}

bool IsValidUrl(const char* data, size_t size) {
  if (data == nullptr) return false;
  http_parser_url u;
  http_parser_url_init(&u);
  return http_parser_parse_url(data, size, /*is_connect=*/0, &u) == 0;
}

bool IsValidUrl(const std::string& text) {
  return IsValidUrl(text.data(), text.size());
}

}  // namespace zq
