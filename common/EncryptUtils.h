// Digests of files and texts (OpenSSL EVP) and the check of a downloaded
// file against the SHA-256 the download service sent.
//
// A digest text is two upper-case hexadecimal digits per byte ("%02X"); an
// empty text means failure.
#ifndef COMMON_ENCRYPTUTILS_H_
#define COMMON_ENCRYPTUTILS_H_

#include <cstddef>
#include <functional>
#include <string>

namespace EncryptUtils {

// An open hash that a feeder adds data to. Owned by CalcHash.
class HashHandle {
 public:
  virtual ~HashHandle() = default;
  // False when the digest could not take the data.
  virtual bool Add(const void* data, size_t size) = 0;
};

// Adds data to the hash; returns non-zero when it could.
using HashFeeder = std::function<int(HashHandle&)>;

// Chunk size of CheckFileHash.
constexpr size_t kCheckChunkBytes = 1024;

// Digest text of what `feeder` adds, with algorithm `algorithm` ("SHA256",
// "SHA1", "SHA384", "SHA512", "MD5"); "" when the algorithm is unknown, the
// feeder fails or the digest cannot be finished.
std::string CalcHash(const wchar_t* algorithm, const HashFeeder& feeder);
// SHA-256 digest text of a regular file, read in chunks of `chunk_bytes`
// through one buffer; "" when it cannot be opened or read to its end.
std::string GetFileHash(const std::wstring& path, size_t chunk_bytes);
// Digest text of the string's bytes.
std::string GetContentHash(const std::string& content, const wchar_t* algorithm);

// Hexadecimal digest texts equal ignoring ASCII case.
bool HexDigestEquals(const std::string& a, const std::string& b);

}  // namespace EncryptUtils

// True when the file exists and its SHA-256 equals `expected` (hexadecimal,
// either case). A missing, unreadable or different file is a mismatch.
bool CheckFileHash(const std::wstring& path, const std::string& expected);

#endif  // COMMON_ENCRYPTUTILS_H_
