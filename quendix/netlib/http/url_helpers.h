#ifndef QUENDIX_NETLIB_HTTP_URL_HELPERS_H_
#define QUENDIX_NETLIB_HTTP_URL_HELPERS_H_

#include <cstddef>
#include <string>

#include "quendix/netlib/http/header_map.h"

namespace zq {

// Percent-encodes every byte except letters, digits and ";/?:@&=+$,-_.!~*'()";
// a space becomes "+".
std::string UrlEncode(const std::string& text);

// "+" gives a space and "%XY" with two hexadecimal digits the byte 0xXY; any
// other "%" (invalid digits, too few characters) is copied as it is.
std::string UrlDecode(const std::string& text);

// "k1=v1&k2&..." in map order; an empty value drops "=". Nothing is encoded.
std::string BuildQueryString(const QueryMap& query);

// Splits a trimmed query on "&" and "="; a later key replaces an earlier one,
// a key without value maps to "". Nothing is decoded.
QueryMap ParseQueryString(const std::string& text);

// The text between "://" and the next "/" (port and user information kept);
// without "://" the text before the first "/", or "" when there is no "/".
std::string GetHostFromUrl(const std::string& url);

// The URL up to its fragment ("#..."), which never goes out in a request:
// keys appended to a URL go in front of it, or they would be cut with it.
std::string WithoutFragment(const std::string& url);

// True when the URL parser accepts the text as a non-CONNECT URL.
bool IsValidUrl(const char* text);
bool IsValidUrl(const char* data, size_t size);
bool IsValidUrl(const std::string& text);

}  // namespace zq

#endif  // QUENDIX_NETLIB_HTTP_URL_HELPERS_H_
