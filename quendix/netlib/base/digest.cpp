/*
 * Computes one-shot digests and SHA-1 HMACs through OpenSSL, as raw bytes or hex text. The plain
 * digests all pass through Digest, which differs only by the algorithm handed in, and the hex
 * forms encode its raw result. The string overloads forward to the pointer versions, so embedded
 * zero bytes are hashed like any others.
 */
#include "quendix/netlib/base/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>

#include "quendix/netlib/base/encoding.h"

namespace zq {
namespace {

std::string Digest(const EVP_MD* md, const void* data, size_t size) {
  // Sized for the library's largest digest; len receives the real size, such as 20 for SHA-1 or 64
  // for SHA-512.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data, size, out, &len, md, nullptr) != 1) return std::string();
  // Built with an explicit length because a raw digest may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string HexOf(const std::string& raw) { return HexEncode(raw.data(), raw.size()); }

}  // namespace

std::string Md5Hex(const void* data, size_t size) { return HexOf(Digest(EVP_md5(), data, size)); }
std::string Md5Hex(const std::string& data) { return Md5Hex(data.data(), data.size()); }

std::string Sha1Hex(const void* data, size_t size) { return HexOf(Digest(EVP_sha1(), data, size)); }
std::string Sha1Hex(const std::string& data) { return Sha1Hex(data.data(), data.size()); }

std::string Sha256Hex(const void* data, size_t size) {
  return HexOf(Digest(EVP_sha256(), data, size));
}
std::string Sha256Hex(const std::string& data) { return Sha256Hex(data.data(), data.size()); }

std::string Sha512Hex(const void* data, size_t size) {
  return HexOf(Digest(EVP_sha512(), data, size));
}
std::string Sha512Hex(const std::string& data) { return Sha512Hex(data.data(), data.size()); }

std::string Sha1Digest(const void* data, size_t size) { return Digest(EVP_sha1(), data, size); }
std::string Sha1Digest(const std::string& data) { return Sha1Digest(data.data(), data.size()); }

std::string HmacSha1(const void* data, size_t size, const void* key, size_t key_size) {
  // The library takes the key length as an int, so a longer key is refused before the cast below
  // could change its length.
  if (key_size > static_cast<size_t>(INT_MAX)) return std::string();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A null key pointer means "no key" to the library even with length 0.
  static const unsigned char kEmpty = 0;
  if (HMAC(EVP_sha1(), key_size ? key : &kEmpty, static_cast<int>(key_size),
           static_cast<const unsigned char*>(data), size, out, &len) == nullptr) {
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}
std::string HmacSha1(const std::string& data, const std::string& key) {
  return HmacSha1(data.data(), data.size(), key.data(), key.size());
}

// Encodes the raw 20 bytes as 40 digits; a failed HMAC arrives here as an empty string, not as an
// error code.
std::string HmacSha1Hex(const void* data, size_t size, const void* key, size_t key_size) {
  return HexOf(HmacSha1(data, size, key, key_size));
}
std::string HmacSha1Hex(const std::string& data, const std::string& key) {
  return HmacSha1Hex(data.data(), data.size(), key.data(), key.size());
}

}  // namespace zq
