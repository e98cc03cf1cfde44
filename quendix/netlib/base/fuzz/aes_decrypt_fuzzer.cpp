// Decrypts arbitrary bytes: the padding check must never read outside the
// buffer, and whatever is accepted must re-encrypt to the same ciphertext.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quendix/netlib/base/aes_cbc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const zq::AesCbc aes("0123456789abcdef", "fedcba9876543210");
  // Mostly whole blocks, so that the padding check is what gets exercised.
  const size_t len = (size > 0 && data[0] % 4 != 0) ? size - size % 16 : size;
  const std::string cipher(reinterpret_cast<const char*>(data), len);
  auto plain = aes.Decrypt(std::string(cipher));
  if (!plain.first) {
    if (!plain.second.empty()) abort();
    return 0;
  }
  if (cipher.empty()) return 0;
  auto again = aes.Encrypt(std::move(plain.second));
  if (!again.first || again.second != cipher) abort();
  return 0;
}
