/*
 * Packs plaintext into encrypted, length-prefixed frames and unpacks them again. Both directions
 * take the mask for the length from the dictionary entry named in the first byte, and both build
 * their cipher through MakeCipher, so the two ends need the same key material. Decode keeps no
 * state between calls: while it reports kNeedMore, the caller passes the frame again from its
 * first byte with more data behind it.
 */
#include "quendix/netlib/http/private_frame.h"

#include <cstring>

#include "quendix/netlib/base/aes_cbc.h"

namespace zq {
namespace private_frame {
namespace {

// The AES helper gets the configured texts up to their first NUL.
std::string UpToNul(const std::string& text) { return std::string(text.c_str()); }

AesCbc MakeCipher(const PrivateFrameKey& key) {
  return AesCbc(UpToNul(key.aes_key), UpToNul(key.aes_iv));
}

}  // namespace

Decoded Decode(const uint8_t* data, size_t size, const PrivateFrameKey& key) {
  Decoded r;
  if (size == 0) {
    // The shortest prefix that can tell a length: the index byte and one length byte.
    r.need = 2;
    return r;
  }
  const uint8_t s = data[0] >> 4;
  if (s >= key.dictionary.size()) {
    r.code = kBadIndex;
    return r;
  }
  const uint8_t mask = key.dictionary[s];
  size_t pos = 1;
  uint64_t cipher_len = 0;
  const int rc = AesCbc::DecodeLength(data, size, &pos, mask, &cipher_len);
  if (rc == -1) {
    r.code = kLengthTooLong;
    return r;
  }
  if (rc != 0) {
    // Where the length field ends is still unknown, so only one more byte can be asked for.
    r.need = 1;
    return r;
  }
  // Checked before the sum and the narrowing cast below, which therefore work on a bounded value.
  if (cipher_len > kMaxCipherBytes) {
    r.code = kTooLarge;
    return r;
  }
  const size_t frame_len = pos + static_cast<size_t>(cipher_len);
  if (size < frame_len) {
    // Exact by now: with pos 2, a 16-byte ciphertext and 10 bytes present, 8 are missing.
    r.need = frame_len - size;
    return r;
  }
  std::string cipher(reinterpret_cast<const char*>(data + pos), static_cast<size_t>(cipher_len));
  auto plain = MakeCipher(key).Decrypt(std::move(cipher));
  if (!plain.first) {
    r.code = kBadCipher;
    return r;
  }
  r.code = kOk;
  r.frame_len = frame_len;
  r.plain = std::move(plain.second);
  return r;
}

long Encode(const uint8_t* plain, size_t size, const PrivateFrameKey& key, uint8_t dict_index,
            std::string* out) {
  if (key.dictionary.empty()) return -kEncryptFailed;
  // A shorter dictionary than the index range is served by drawing below its
  // size, so every frame stays readable by the same key material.
  const uint8_t s = static_cast<uint8_t>(dict_index % key.dictionary.size()) & 0x0F;
  std::string buf(reinterpret_cast<const char*>(plain), size);
  auto cipher = MakeCipher(key).Encrypt(std::move(buf));
  // Nothing has been written to *out yet, so a failure leaves it as it was.
  if (!cipher.first) return -kEncryptFailed;
  const uint8_t mask = key.dictionary[s];
  const size_t before = out->size();
  // For s = 2, mask 0xA7 and index 3, the low nibble is 7 ^ 3 = 4 and the byte 0x24.
  out->push_back(static_cast<char>((s << 4) | ((mask ^ key.index) & 0x0F)));
  out->append(AesCbc::EncodeLength(cipher.second.size(), mask));
  out->append(cipher.second);
  return static_cast<long>(out->size() - before);
}

}  // namespace private_frame
}  // namespace zq
