#ifndef QUENDIX_NETLIB_BASE_ENCODING_H_
#define QUENDIX_NETLIB_BASE_ENCODING_H_

#include <cstddef>
#include <string>

namespace zq {

// Two lowercase hex digits per byte, high nibble first.
std::string HexEncode(const void* data, size_t size);
std::string HexEncode(const std::string& data);

// '0'-'9', 'a'-'f', 'A'-'F' to 0-15; any other character counts as 0.
int HexDigitValue(char c);

// One byte per pair of characters; empty or odd-length text gives "".
// Lenient: non-hex characters count as 0.
std::string HexDecode(const void* data, size_t size);
std::string HexDecode(const std::string& text);

// Standard alphabet with '=' padding, no line breaks.
std::string Base64Encode(const void* data, size_t size);
std::string Base64Encode(const std::string& data);

// Lenient: decodes the leading run of alphabet characters and silently stops
// at the first '=' or other character. A trailing group of 2 or 3 characters
// gives 1 or 2 bytes; a lone trailing character gives nothing.
std::string Base64Decode(const void* data, size_t size);
std::string Base64Decode(const std::string& text);

}  // namespace zq

#endif  // QUENDIX_NETLIB_BASE_ENCODING_H_
