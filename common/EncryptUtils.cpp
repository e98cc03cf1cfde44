#include "common/EncryptUtils.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/file_checks.h"
#include "platform/text_util.h"
#include "platform/utf.h"

namespace EncryptUtils {
namespace {

constexpr wchar_t kSha256[] = L"SHA256";

// Algorithm names as callers give them; others are refused rather than
// handed to OpenSSL's wider name space.
const char* DigestName(const wchar_t* algorithm) {
  if (!algorithm) return nullptr;
  struct Name {
    const wchar_t* given;
    const char* openssl;
  };
  static constexpr Name kNames[] = {
      {L"SHA256", "SHA256"}, {L"SHA1", "SHA1"}, {L"SHA384", "SHA384"},
      {L"SHA512", "SHA512"}, {L"MD5", "MD5"},
  };
  for (const Name& n : kNames) {
    if (std::wstring(algorithm) == n.given) return n.openssl;
  }
  return nullptr;
}

class EvpHash : public HashHandle {
 public:
  explicit EvpHash(EVP_MD_CTX* ctx) : ctx_(ctx) {}
  bool Add(const void* data, size_t size) override {
    return EVP_DigestUpdate(ctx_, data, size) == 1;
  }

 private:
  EVP_MD_CTX* ctx_;  // owned by CalcHash
};

struct MdFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Read-ahead of the stream a file is hashed from.
constexpr size_t kStreamBufferBytes = 256 << 10;

}  // namespace

std::string CalcHash(const wchar_t* algorithm, const HashFeeder& feeder) {
  const char* name = DigestName(algorithm);
  if (!name || !feeder) return {};
  std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, name, nullptr));
  if (!md) return {};
  int digest_len = EVP_MD_get_size(md.get());
  if (digest_len <= 0 || digest_len > EVP_MAX_MD_SIZE) return {};
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1) return {};
  EvpHash handle(ctx.get());
  if (!feeder(handle)) return {};
  unsigned char digest[EVP_MAX_MD_SIZE] = {};
  unsigned int got = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &got) != 1 || got != static_cast<unsigned>(digest_len)) {
    return {};
  }
  std::string text;
  char hex[3];
  for (unsigned i = 0; i < got; ++i) {
    snprintf(hex, sizeof(hex), "%02X", digest[i]);
    text += hex;
  }
  return text;
}

std::string GetFileHash(const std::wstring& path, size_t chunk_bytes) {
  if (chunk_bytes == 0) return {};
  std::string narrow = platform::Utf8FromWide(path);
  return CalcHash(kSha256, [&](HashHandle& hash) -> int {
    int fd = open(narrow.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    // A directory opens for reading here but has no content to hash.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return 0;
    }
    FILE* file = fdopen(fd, "rb");
    if (file == nullptr) {
      close(fd);
      return 0;
    }
    // The stream reads ahead in large blocks, so a small chunk costs a copy
    // rather than a system call; both buffers have a fixed size.
    std::vector<char> stream_buf(kStreamBufferBytes);
    setvbuf(file, stream_buf.data(), _IOFBF, stream_buf.size());
    std::vector<unsigned char> buf(chunk_bytes);
    int ok = 1;
    for (;;) {
      size_t n = fread(buf.data(), 1, buf.size(), file);
      if (n > 0 && !hash.Add(buf.data(), n)) {
        ok = 0;
        break;
      }
      if (n < buf.size()) {
        // A read error must not pass as the digest of a shorter file.
        if (ferror(file)) ok = 0;
        break;
      }
    }
    fclose(file);
    return ok;
  });
}

std::string GetContentHash(const std::string& content, const wchar_t* algorithm) {
  return CalcHash(algorithm, [&](HashHandle& hash) -> int {
    return hash.Add(content.data(), content.size()) ? 1 : 0;
  });
}

bool HexDigestEquals(const std::string& a, const std::string& b) {
  return platform::EqualsIgnoringAsciiCase(a, b);
}

}  // namespace EncryptUtils

bool CheckFileHash(const std::wstring& path, const std::string& expected) {
  if (path.empty() || expected.empty()) return false;
  if (!platform::PathExists(path)) return false;
  std::string actual = EncryptUtils::GetFileHash(path, EncryptUtils::kCheckChunkBytes);
  return !actual.empty() && EncryptUtils::HexDigestEquals(actual, expected);
}
