#ifndef QUENDIX_NETLIB_HTTP_PRIVATE_FRAME_H_
#define QUENDIX_NETLIB_HTTP_PRIVATE_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zq {

// Key material of the private framing. Configuration only: never logged
// beyond the index and lengths.
struct PrivateFrameKey {
  std::vector<uint8_t> dictionary;  // one mask byte per 4-bit dictionary index
  std::string aes_key;              // bytes up to the first NUL; the first 16 are used
  std::string aes_iv;               // likewise; empty means 16 zero bytes
  int index = 0;                    // low 4 bits go into the check nibble
};

// Frame layout: one byte (dictionary index s << 4 | check nibble), the
// ciphertext length L as masked base-128 (1 to 10 bytes, each XOR
// dictionary[s]), then L bytes of AES-128-CBC ciphertext with PKCS#7 padding.
namespace private_frame {

constexpr size_t kDictionaryBytes = 16;
// Largest ciphertext a reader accepts. The length comes from the peer and the
// frame is accumulated whole before it is decrypted, so it is bounded.
constexpr uint64_t kMaxCipherBytes = 64ull << 20;

enum Code : int {
  kOk = 0,            // one frame decoded
  kNeedMore = 1,      // the frame is not complete yet; `need` more bytes at least
  kBadIndex = 2,      // the dictionary index is outside the dictionary
  kLengthTooLong = 3, // the length field runs past offset 10
  kTooLarge = 4,      // L above kMaxCipherBytes
  kBadCipher = 5,     // the ciphertext does not decrypt (length, padding)
  kEncryptFailed = 6, // encoder: the key material cannot encrypt, or no dictionary
};

struct Decoded {
  int code = kNeedMore;
  size_t need = 0;       // kNeedMore: bytes still missing at least
  size_t frame_len = 0;  // kOk: bytes the frame took from the input
  std::string plain;     // kOk: the plaintext, possibly empty
};

// Decodes the frame at the start of data. The low 4 bits of the first byte
// are not checked.
Decoded Decode(const uint8_t* data, size_t size, const PrivateFrameKey& key);

// Appends one frame carrying `plain` to *out, using dictionary index
// `dict_index` modulo the dictionary size. Returns the bytes appended, or
// -kEncryptFailed (nothing appended).
long Encode(const uint8_t* plain, size_t size, const PrivateFrameKey& key, uint8_t dict_index,
            std::string* out);

}  // namespace private_frame
}  // namespace zq

#endif  // QUENDIX_NETLIB_HTTP_PRIVATE_FRAME_H_
