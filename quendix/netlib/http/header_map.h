#ifndef QUENDIX_NETLIB_HTTP_HEADER_MAP_H_
#define QUENDIX_NETLIB_HTTP_HEADER_MAP_H_

#include <map>
#include <string>

namespace zq {

// Orders keys by their C-locale lower-case bytes, so header names that differ
// only in case are one key and iterate in case-insensitive ascending order.
struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

// Header map of every HTTP record: a second header of the same name replaces
// the first, except Set-Cookie in a parsed answer (kSetCookieSeparator).
using HeaderMap = std::map<std::string, std::string, CaseInsensitiveLess>;

// Set-Cookie is the one field whose values cannot be joined into a comma
// list (Expires holds a comma). A parsed answer keeps each of its values, in
// order, joined by this byte, which no field value can hold; an answer head
// writes each on a line of its own.
constexpr char kSetCookieField[] = "Set-Cookie";
constexpr char kSetCookieSeparator = '\n';

// Query map of a request target: ordinary byte-wise ordering.
using QueryMap = std::map<std::string, std::string>;

// Value of header `name`, or "" when absent (never inserts).
const std::string& HeaderValue(const HeaderMap& headers, const std::string& name);

// True when the text holds a CR or an LF.
bool HasLineBreak(const std::string& text);

// True when no field could break out of its line in a head: no CR or LF in a
// name or value, and every name non-empty and free of ':'. Caller text that
// failed this could add headers, or a second request or answer.
bool HeadersAreSafe(const HeaderMap& headers);

// HeadersAreSafe for an answer's head: Set-Cookie may hold several values
// apart (kSetCookieSeparator), none of them empty.
bool AnswerHeadersAreSafe(const HeaderMap& headers);

}  // namespace zq

#endif  // QUENDIX_NETLIB_HTTP_HEADER_MAP_H_
