#ifndef QUENDIX_NETLIB_BASE_AES_CBC_H_
#define QUENDIX_NETLIB_BASE_AES_CBC_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace zq {

// AES-128 in CBC mode with PKCS#7 padding. Stateless after construction: every
// call builds its own cipher context and starts from the stored IV, so one
// object may serve concurrent calls and calls never chain into each other.
class AesCbc {
 public:
  static constexpr size_t kKeyBytes = 16;
  static constexpr size_t kBlockBytes = 16;

  // The first 16 bytes of `key` are the key. An empty `iv` means sixteen zero
  // bytes, otherwise its first 16 bytes are the IV. Shorter strings make every
  // call fail rather than read past them.
  AesCbc(std::string key, std::string iv);

  // Pads and encrypts in the moved-in buffer. (false, "") only when the key or
  // IV is unusable.
  std::pair<bool, std::string> Encrypt(std::string&& plain) const;

  // Decrypts in the moved-in buffer and strips the padding. Fails with an
  // empty result when the length is not a multiple of 16 or the padding is not
  // well-formed PKCS#7 (which is also how a wrong key shows, with probability
  // about 255/256). An empty input gives (true, "").
  std::pair<bool, std::string> Decrypt(std::string&& cipher) const;

  // Decrypts the whole blocks of `cipher` (a partial last block is dropped)
  // and leaves the padding: in CBC a block spoils only itself and the next
  // one, so what a cut or a damaged block leaves before it still reads.
  // (false, "") only when the key or IV is unusable.
  std::pair<bool, std::string> DecryptBlocks(std::string&& cipher) const;
  // Strips well-formed PKCS#7 padding from a non-empty whole number of
  // blocks; false (and `plain` untouched) otherwise.
  static bool StripPadding(std::string* plain);

  // The length field of the private framing: the masked base-128 integer of
  // varint.h, reachable here for the framing code that holds an AesCbc.
  static std::string EncodeLength(uint64_t length, uint8_t mask);
  static int DecodeLength(const void* data, size_t size, size_t* pos, uint8_t mask,
                          uint64_t* length);

 private:
  // Runs the cipher over `size` bytes (whole blocks) from `in` to `out` (may be
  // the same), then over `last_block` into out + size when it is given.
  bool Crypt(const unsigned char* in, unsigned char* out, size_t size, bool encrypt,
             const unsigned char* last_block) const;

  const std::string key_;
  const std::string iv_;
};

}  // namespace zq

#endif  // QUENDIX_NETLIB_BASE_AES_CBC_H_
