#ifndef QUENDIX_NETLIB_HTTP_HTTP_HEAD_PARSER_H_
#define QUENDIX_NETLIB_HTTP_HTTP_HEAD_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "quendix/netlib/http/header_map.h"

namespace http {
struct Request;
}

namespace zq {

// Parses a whole request head (request line, headers and the empty line) into
// `request`: method, target, path, query, headers, path key and range fields.
// False when data is null or empty, when not every byte is consumed, or when
// a Range header is present but malformed (everything else is then filled).
// A suffix range sets range_is_suffix and range_suffix_length instead of the
// start and end.
// The body is left untouched.
bool ParseHttpRequest(http::Request* request, const char* data, size_t size);

// Parses the first range of a Range value such as "bytes=100-199". `end` is -1
// for an open range ("bytes=500-"). Suffix ranges ("bytes=-500"), texts without
// "=" and "-", non-numbers, out-of-range numbers and negative explicit ends are
// refused. `start` may be written before a failure.
bool ParseRange(const std::string& value, int64_t* start, int64_t* end);

// Parses the first range of a suffix Range value such as "bytes=-500" (the
// last 500 bytes) into `length`. False for any other form, a missing or
// negative number and out-of-range numbers. A length of 0 parses; it is
// unsatisfiable and left to the caller to refuse.
bool ParseSuffixRange(const std::string& value, uint64_t* length);

// Parses a whole response head, adding its headers to `headers` (existing
// entries stay unless replaced); several Set-Cookie are kept apart, joined
// by kSetCookieSeparator. `version`, when not null, becomes
// "HTTP/<major>.<minor>". False when data is null or empty, when not every byte
// is consumed, when the status is not three digits from 100 to 599, or when a
// field name holds a blank (as in "Content-Length : 5").
bool ParseResponseHead(const char* data, size_t size, uint32_t* status,
                       HeaderMap* headers, std::string* version);

// Parses a Content-Range value such as "bytes 0-99/1000". "*" as range gives
// start 0 and end all ones; "*" as total gives all ones; both "*" is refused.
// The order of start, end and total is not checked.
bool ParseContentRange(const std::string& value, uint64_t* start,
                       uint64_t* end, uint64_t* total);

}  // namespace zq

#endif  // QUENDIX_NETLIB_HTTP_HTTP_HEAD_PARSER_H_
