/*
 * Turns a parameter map into one text, signs it with an RSA private key through OpenSSL and writes
 * the signature as base64; nonces and raw digests are made here too. MakeSign chains SigningText,
 * RsaSign and Base64Encode. No state is kept between calls, and a failing step returns an empty
 * string, so a failed signature reaches the caller of MakeSign as empty text.
 */
#include "installer/request_signing.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <memory>

namespace {

// The 48 characters divide 240 evenly (5 x 48), which the cut-off in GenerateNonce relies on; a
// different count needs a different limit there.
constexpr char kNonceAlphabet[] = "ABCDEFGHJKMNPQRSTWXYZabcdefhijkmnprstwxyz2345678";
constexpr size_t kNonceAlphabetSize = sizeof(kNonceAlphabet) - 1;

}  // namespace

std::string Base64Encode(const std::string& bytes) {
  if (bytes.empty()) return {};
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte: 5 input bytes need 4 * 2 + 1
  // = 9, and the resize to n = 8 drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::string GenerateNonce(int picks) {
  if (picks <= 0) picks = 10;
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  while (static_cast<int>(out.size()) < picks * 2) {
    unsigned char buf[64];
    if (RAND_bytes(buf, sizeof(buf)) != 1) return {};
    for (unsigned char b : buf) {
      // Bytes of 240 and above would skew the pick towards the first letters.
      if (b >= 240 || static_cast<int>(out.size()) >= picks * 2) continue;
      // A byte of 50 picks index 2, 'C' (0x43), which is written as "43".
      unsigned char c = static_cast<unsigned char>(kNonceAlphabet[b % kNonceAlphabetSize]);
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string SigningText(const std::map<std::string, std::string>& params) {
  std::string text;
  // std::map iterates in name order, so insertion order can't change the signed text: b="" and
  // a="1" give "a=1&b=-".
  for (const auto& [name, value] : params) {
    if (!text.empty()) text += '&';
    text += name + "=" + (value.empty() ? std::string("-") : value);
  }
  return text;
}

std::string MakeSign(const std::map<std::string, std::string>& params, const std::string& pem) {
  return Base64Encode(RsaSign(SigningText(params), pem, "SHA256"));
}

// Returns raw digest bytes, not hex; AesDecrypt uses the 32 bytes of SHA256 directly as its key.
std::string CalcDigest(const std::string& data, const std::string& algorithm) {
  const EVP_MD* md = EVP_get_digestbyname(algorithm.c_str());
  if (!md) return {};
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) return {};
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string RsaSign(const std::string& data, const std::string& pem, const std::string& digest) {
  if (pem.empty()) return {};
  const EVP_MD* md = EVP_get_digestbyname(digest.c_str());
  if (!md) return {};
  // PEM_read_bio_PrivateKey takes PKCS#8 and PKCS#1 alike.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  if (!bio) return {};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t len = 0;
  // The first EVP_DigestSign gets no output buffer and only reports the largest signature size;
  // the second one signs.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    return {};
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(&sig[0]), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return {};
  }
  sig.resize(len);
  return sig;
}
