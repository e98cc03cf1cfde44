#include "quendix/netlib/base/aes_cbc.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "quendix/netlib/base/varint.h"

namespace zq {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Checks PKCS#7 padding without branching on the pad bytes, so that the time a
// refusal takes does not tell which byte was wrong. Returns the pad length or 0.
// `buf` is a non-empty whole number of blocks, so the last 16 bytes exist.
size_t CheckPadding(const std::string& buf) {
  const size_t len = buf.size();
  const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
  const uint8_t n = p[len - 1];
  unsigned bad = static_cast<unsigned>(n == 0) | static_cast<unsigned>(n > AesCbc::kBlockBytes);
  for (size_t i = 1; i <= AesCbc::kBlockBytes; ++i) {
    // in_pad is all ones when byte len - i belongs to the padding.
    const unsigned in_pad = 0u - static_cast<unsigned>(i <= n);
    bad |= in_pad & static_cast<unsigned>(p[len - i] ^ n);
  }
  return bad ? 0 : n;
}

}  // namespace

AesCbc::AesCbc(std::string key, std::string iv) : key_(std::move(key)), iv_(std::move(iv)) {}

bool AesCbc::Crypt(const unsigned char* in, unsigned char* out, size_t size, bool encrypt,
                   const unsigned char* last_block) const {
  if (key_.size() < kKeyBytes || (!iv_.empty() && iv_.size() < kBlockBytes)) return false;
  static const unsigned char kZeroIv[kBlockBytes] = {};
  const auto* key = reinterpret_cast<const unsigned char*>(key_.data());
  const auto* iv = iv_.empty() ? kZeroIv : reinterpret_cast<const unsigned char*>(iv_.data());

  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1) {
    return false;
  }
  // Padding is ours: the data are always whole blocks here.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);

  // In slices that fit the library's int lengths; `in` may equal `out`.
  constexpr size_t kSliceBytes = (static_cast<size_t>(INT_MAX) / kBlockBytes) * kBlockBytes;
  auto update = [&](const unsigned char* src, unsigned char* dst, size_t n) {
    for (size_t off = 0; off < n;) {
      const size_t len = std::min(kSliceBytes, n - off);
      int out_len = 0;
      if (EVP_CipherUpdate(ctx.get(), dst + off, &out_len, src + off, static_cast<int>(len)) != 1 ||
          static_cast<size_t>(out_len) != len) {
        return false;
      }
      off += len;
    }
    return true;
  };
  if (!update(in, out, size)) return false;
  if (last_block != nullptr && !update(last_block, out + size, kBlockBytes)) return false;
  int tail = 0;
  unsigned char none[kBlockBytes];
  return EVP_CipherFinal_ex(ctx.get(), none, &tail) == 1 && tail == 0;
}

std::pair<bool, std::string> AesCbc::Encrypt(std::string&& plain) const {
  std::string buf = std::move(plain);
  const size_t pad = kBlockBytes - buf.size() % kBlockBytes;
  if (buf.capacity() - buf.size() >= pad) {
    buf.append(pad, static_cast<char>(pad));
    auto* p = reinterpret_cast<unsigned char*>(&buf[0]);
    if (!Crypt(p, p, buf.size(), /*encrypt=*/true, nullptr)) return {false, std::string()};
    return {true, std::move(buf)};
  }
  // No room for the padding: growing would allocate (double) and copy anyway,
  // so encrypt straight into one buffer of the exact size instead.
  const size_t whole = buf.size() - buf.size() % kBlockBytes;
  unsigned char last[kBlockBytes];
  std::memcpy(last, buf.data() + whole, buf.size() - whole);
  std::memset(last + (buf.size() - whole), static_cast<int>(pad), pad);
  std::string out(whole + kBlockBytes, '\0');
  if (!Crypt(reinterpret_cast<const unsigned char*>(buf.data()),
             reinterpret_cast<unsigned char*>(&out[0]), whole, /*encrypt=*/true, last)) {
    return {false, std::string()};
  }
  return {true, std::move(out)};
}

std::pair<bool, std::string> AesCbc::Decrypt(std::string&& cipher) const {
  if (cipher.size() % kBlockBytes != 0) return {false, std::string()};
  if (cipher.empty()) return {true, std::string()};
  std::pair<bool, std::string> plain = DecryptBlocks(std::move(cipher));
  if (!plain.first || !StripPadding(&plain.second)) return {false, std::string()};
  return plain;
}

std::pair<bool, std::string> AesCbc::DecryptBlocks(std::string&& cipher) const {
  std::string buf = std::move(cipher);
  buf.resize(buf.size() - buf.size() % kBlockBytes);
  if (buf.empty()) return {true, std::string()};
  auto* p = reinterpret_cast<unsigned char*>(&buf[0]);
  if (!Crypt(p, p, buf.size(), /*encrypt=*/false, nullptr)) return {false, std::string()};
  return {true, std::move(buf)};
}

bool AesCbc::StripPadding(std::string* plain) {
  if (plain->empty() || plain->size() % kBlockBytes != 0) return false;
  const size_t pad = CheckPadding(*plain);
  if (pad == 0) return false;
  plain->resize(plain->size() - pad);
  return true;
}

std::string AesCbc::EncodeLength(uint64_t length, uint8_t mask) {
  return WriteVarint(length, mask);
}

int AesCbc::DecodeLength(const void* data, size_t size, size_t* pos, uint8_t mask,
                         uint64_t* length) {
  return ReadVarint(data, size, pos, mask, length);
}

}  // namespace zq
