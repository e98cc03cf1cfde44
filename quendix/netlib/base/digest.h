#ifndef QUENDIX_NETLIB_BASE_DIGEST_H_
#define QUENDIX_NETLIB_BASE_DIGEST_H_

#include <cstddef>
#include <string>

namespace zq {

// One-shot message digests; hex forms are lowercase. A failure inside the
// crypto library (not expected for these built-in digests) yields "".
std::string Md5Hex(const void* data, size_t size);
std::string Md5Hex(const std::string& data);
std::string Sha1Hex(const void* data, size_t size);
std::string Sha1Hex(const std::string& data);
std::string Sha256Hex(const void* data, size_t size);
std::string Sha256Hex(const std::string& data);
std::string Sha512Hex(const void* data, size_t size);
std::string Sha512Hex(const std::string& data);

// The raw 20-byte SHA-1 digest.
std::string Sha1Digest(const void* data, size_t size);
std::string Sha1Digest(const std::string& data);

// RFC 2104 HMAC with SHA-1: raw 20 bytes, or 40 lowercase hex digits.
std::string HmacSha1(const void* data, size_t size, const void* key, size_t key_size);
std::string HmacSha1(const std::string& data, const std::string& key);
std::string HmacSha1Hex(const void* data, size_t size, const void* key, size_t key_size);
std::string HmacSha1Hex(const std::string& data, const std::string& key);

}  // namespace zq

#endif  // QUENDIX_NETLIB_BASE_DIGEST_H_
