/*
 * Hashes bytes with OpenSSL's EVP SHA-256, either streamed from a file in 64 KiB blocks or taken
 * from memory in one call. Both routes pass the raw digest to the same hex helper, so equal bytes
 * give equal text.
 */
#include "platform/file_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace platform {
namespace {

std::string Hex(const unsigned char* d, unsigned n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    // High half first: byte 0x3f gives '3', then 'f'.
    s.push_back(kDigits[d[i] >> 4]);
    s.push_back(kDigits[d[i] & 15]);
  }
  return s;
}

}  // namespace

bool Sha256FileHex(const std::string& path, std::string* hex_out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  unsigned char buf[65536];
  while (ok) {
    ssize_t n = read(fd, buf, sizeof(buf));
    // A signal can interrupt a read without harm, so it is tried again. Zero means end of file and
    // leaves ok true.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n)) == 1;
  }
  close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // The caller's string is assigned only after this point, so it keeps its old value on failure.
  if (!ok || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return false;
  *hex_out = Hex(md, len);
  return true;
}

std::string Sha256Hex(const void* data, size_t size) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data, size, md, &len, EVP_sha256(), nullptr);
  return Hex(md, len);
}

}  // namespace platform
