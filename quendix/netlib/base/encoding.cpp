/*
 * Converts bytes to hex or base64 text and back, building each result in a new string. Hex is
 * worked out digit by digit; base64 goes through OpenSSL's block functions in slices, after the
 * decoder has measured how much leading text it can use. The string overloads forward to the
 * pointer-and-size ones, so the rules live there. Bad input raises no error: it shortens the
 * result or counts as zero.
 */
#include "quendix/netlib/base/encoding.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>

namespace zq {
namespace {

// '=' is refused here, so Base64Decode's scan ends before any padding and the library never sees
// it.
bool IsBase64Char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// EVP block functions take int lengths; slices are whole groups (3 bytes in,
// 4 characters out) so they can be joined.
constexpr size_t kEncodeSliceBytes = 3u << 26;
// 201326592 bytes encode to 268435456 characters, so both slice sizes fit an int.
constexpr size_t kDecodeSliceChars = 4u << 26;

}  // namespace

std::string HexEncode(const void* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  // Unsigned bytes keep the shift from sign-extending, so the table index stays within 0 to 15.
  const auto* p = static_cast<const uint8_t*>(data);
  std::string out(size * 2, '\0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 0x0F];
  }
  return out;
}

std::string HexEncode(const std::string& data) { return HexEncode(data.data(), data.size()); }

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

std::string HexDecode(const void* data, size_t size) {
  if (size == 0 || size % 2 != 0) return std::string();
  const auto* p = static_cast<const char*>(data);
  std::string out(size / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    // The nibbles do not overlap, so the XOR joins them: "4f" gives 64 ^ 15 = 79.
    out[i] = static_cast<char>((HexDigitValue(p[2 * i]) << 4) ^ (HexDigitValue(p[2 * i + 1]) & 0x0F));
  }
  return out;
}

std::string HexDecode(const std::string& text) { return HexDecode(text.data(), text.size()); }

std::string Base64Encode(const void* data, size_t size) {
  const auto* in = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve((size + 2) / 3 * 4 + 1);
  for (size_t off = 0; off < size;) {
    const size_t n = std::min(kEncodeSliceBytes, size - off);
    const size_t start = out.size();
    out.resize(start + (n + 2) / 3 * 4 + 1);  // EVP writes a terminating NUL
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[start]), in + off,
                                        static_cast<int>(n));
    // Drops the NUL so the next slice joins on directly. Slices before the last are multiples of 3
    // bytes, so '=' can appear only at the very end.
    out.resize(start + static_cast<size_t>(written));
    off += n;
  }
  return out;
}

std::string Base64Encode(const std::string& data) { return Base64Encode(data.data(), data.size()); }

std::string Base64Decode(const void* data, size_t size) {
  const auto* in = static_cast<const unsigned char*>(data);
  size_t len = 0;
  while (len < size && IsBase64Char(in[len])) ++len;

  const size_t whole = len - len % 4;
  std::string out;
  out.reserve(len / 4 * 3 + 2);
  unsigned char group[4];
  unsigned char bytes[4];
  for (size_t off = 0; off < whole;) {
    const size_t n = std::min(kDecodeSliceChars, whole - off);
    const size_t start = out.size();
    // n is a multiple of 4, so this is exactly the room the decoder fills.
    out.resize(start + n / 4 * 3);
    // Only alphabet characters reach here, so the library cannot refuse them.
    EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[start]), in + off, static_cast<int>(n));
    off += n;
  }
  const size_t rest = len - whole;
  // A lone character carries 6 bits, too few for a byte.
  if (rest >= 2) {
    // 'A' stands for six zero bits and fills the group: "TWE" becomes "TWEA", which decodes to
    // 'M', 'a' and 0, and only the first rest - 1 = 2 bytes are kept.
    std::fill(group, group + 4, 'A');
    std::copy(in + whole, in + len, group);
    EVP_DecodeBlock(bytes, group, 4);
    out.append(reinterpret_cast<const char*>(bytes), rest - 1);
  }
  return out;
}

std::string Base64Decode(const std::string& text) { return Base64Decode(text.data(), text.size()); }

}  // namespace zq
