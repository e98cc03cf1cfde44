#include "quendix/netlib/http/header_map.h"

#include <cstddef>
#include <cstring>

namespace zq {

namespace {

// Field names are ASCII tokens and compare without regard to ASCII case; a
// call into the locale per character cost more than the rest of a lookup.
inline int FoldAscii(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

bool CaseInsensitiveEqual(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    if (FoldAscii(static_cast<unsigned char>(a[i])) != FoldAscii(static_cast<unsigned char>(b[i]))) return false;
  }
  return i == a.size() && b[i] == '\0';
}

// memchr per byte sought: string::find_first_of calls it once per byte of
// the string instead, and every request and answer head passes here.
bool Holds(const std::string& text, char c) {
  return std::memchr(text.data(), c, text.size()) != nullptr;
}

}  // namespace

bool HasLineBreak(const std::string& text) { return Holds(text, '\r') || Holds(text, '\n'); }

namespace {

bool BadName(const std::string& name) {
  return name.empty() || Holds(name, ':') || HasLineBreak(name);
}

}  // namespace

bool CaseInsensitiveLess::operator()(const std::string& a,
                                     const std::string& b) const {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    // Names in a map mostly share their case and long prefixes
    // ("Content-"): equal bytes need no folding.
    if (a[i] == b[i]) continue;
    const int ca = FoldAscii(static_cast<unsigned char>(a[i]));
    const int cb = FoldAscii(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb;
  }
  return a.size() < b.size();
}

const std::string& HeaderValue(const HeaderMap& headers,
                               const std::string& name) {
  static const std::string kEmpty;
  auto it = headers.find(name);
  return it == headers.end() ? kEmpty : it->second;
}

bool HeadersAreSafe(const HeaderMap& headers) {
  for (const auto& [name, value] : headers) {
    if (BadName(name) || HasLineBreak(value)) return false;
  }
  return true;
}

bool AnswerHeadersAreSafe(const HeaderMap& headers) {
  for (const auto& [name, value] : headers) {
    if (BadName(name) || Holds(value, '\r')) return false;
    if (!Holds(value, '\n')) continue;
    if (!CaseInsensitiveEqual(name, kSetCookieField)) return false;
    // An empty line would end the head.
    if (value.front() == '\n' || value.back() == '\n' || value.find("\n\n") != std::string::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace zq
