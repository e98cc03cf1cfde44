/*
 * Supplies the private key that signs requests, as PEM text. LoadKeyBlob picks a base64 blob for
 * the environment, from a configured file or built in, and DecryptPrivateKey decodes it with
 * Base64Decode and unwraps it with AesDecrypt, using the material and IV from the helpers here.
 * The result has the form RsaSign takes as its pem argument. Every failure along the way comes
 * back as an empty string, and no decrypted key is kept between calls.
 */
#include "installer/sign_key.h"

#include <openssl/evp.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>

#include "common/logger.h"
#include "installer/aventro_setting.h"
#include "installer/request_signing.h"
#include "platform/config_ini.h"

namespace {

// A configured key file larger than this is not a key blob.
constexpr size_t kMaxKeyBlobBytes = 64 << 10;
// Bit mask for the flags argument of AesDecrypt, not a padding length.
constexpr int kAesBlockPadding = 1;

// Default key material; [Aventro] "sign_key_material" replaces it.
constexpr char kDefaultKeyMaterial[] =
    "QWVNPR;ZT772XMBHQ0093GRWEYTPMVX;RB48817-55190274668-29375-60193QWNBVZXMCPRTYEZ297604GHRWNQZMVXPE"
    "TBWQYZRMNV6021HVBNMQWERTZUPXY557";

// Default key blobs (AES-wrapped PKCS#8 PEM); [Aventro]
// "release_sign_key_file" / "test_sign_key_file" name files that replace them.
constexpr char kReleaseKeyBlob[] =
    "K8QKyIEYjHD2RYSqmsviWMqtSq2+2CAMkdxyFz8S4AHHUfov4DWcM0bfg7/6SCdzzhh8ugXBl/ZpsG7SfIyD4imfEPPBghLL"
    "+JDXbvSF/15G29cW2eMVmsT4sGMXiGyXDWB7SBpXx4T/ryms7WtqE7k2zJPlrHO08jRefrPhGGR6oVcxkQsde8s9Ed2FtBwH"
    "2aHPNzAAFsuNfJIsFxBwM3M5kRs+APtreKMaIz8QnxHbdkK6gVWi2O5y6QJyn0Fo+MVICbYKNbXHEp2pSw6BvEvwW4sYrGoQ"
    "O+Z6c0yZlDVnFLGO3lsYNAN/mn58KOkvfFKWu6V+EaSher1+siM+gnJlmszHc2Sg+Ljd7XpVc++yBfxX1A+wXkMvX5SyOnZO"
    "k2PD5QDiGofAo9/LhEmL4iAwq4pXDoiJwYJkd1HMMiViYrPqlXiG87XqMj1uvVWORCwNyYaq5Dv/Qi5xLKw0zDxNhQGkSYy+"
    "lW6rErlzNYqTLiZjkIfANOptpbo+sMyT5eU76uW2oFjx+vyo5BLijIQTmtUSYvFtarV2C1OrAnnFTzbMeERWKyqp6J68opTh"
    "bsii/p8yVpfDIYBXoFDW9U9R8+vInNnXDnvOAs08xCpFr6iTc+NLURZvqFY6Z+PtoJ/0QRpquX9qeEBzFvSI1zU7DbgVDDxD"
    "fCckiLWYH7oQDpjgRimYwcs5Dv/SMUdZrjqAqmHbOt44Crj6FkOtIUFEh3w6gIQYLytcQb7gDvgK9/ZXPIHP2KGxs9tdjaQi"
    "yZQ1Vm+QnfiTiZ4PnM6LmWEv3kC+YE6RY57GFfDCvehI59Y2H11u8N7z3sfMewT7/9qD3X8AHlBIfTR4saDEGoedvKhGxYZt"
    "Gi6DfGE06RXEGHzFC32o377SGrenejNuYTnPA37WClmsMbnxcPadZXiskqwDpo0j73pCie0N/ueUkpLIBnb2GboToJB/7FOc"
    "AlR+ZCnQlWu0SV2Zg4zSeY4j/fMhK3dIKf6HK2fySEHKgpLWaFXutY3WLT2JCxoczCFmfKNHUTO73CZImRK8XkI9aUyeIuj2"
    "+WllF9FOmOOurR5OF+Frc//o5dvWfLj7bbViM/UE9x0Og1xKBdACATYFHne8r0SfhjTBBMDUx7uKo+YiwDTlI+6OlebIU1gA"
    "v5BAylSB7ngT1VNRrdauqua0xN6+6YHh6+6BfKbf4Hq5Wy21Sg+C/NbndMiBo7axHFeaoVrebFmxy91kWQ99k03p9gesAFf2"
    "WZ8I0UPvqEgj3Qa0wi4z9X2x8VrdFZr+LOcXnHl/xmgoEzrpuqw9JR+kc1GjGQZ/PjPpBuCGxp4hI/N4yTDJzyQ9+dD5WY4o"
    "ODUS2pwgAHcAEWHBrf52uSyI5xpXe+dtGu2FraKDpw/F5R6/mCnMNwZj7wrXL3RpdpY2ZcXEyaf6s8DGtWXnIKi/d6aDFDc3"
    "97pyuvEtT2QPxUgfCyEi6zkWuLtF3bmYU+uGV22ai83/b0jk9ktuOz12Bh7AJs40WVZr1pHZRO5q7sFyzI8LhQRuiPLOhBXY"
    "ImFcZGk2WxWKXJb54uhz5pFA8QIxbJc53YRXh48MqTn8aQSLR6YeKBUUSoYyG3Lqevv1SpR2PD6P2UXifKD7ENoU9llirSiL"
    "maB+7ZCvdOJ9xDiBpTsATgGgTp6Odm5fS1ZEN2fwDYahQTWEoBpCSpNT9M9iQY6OCqhjaUwNAB4nPuzR3kUipqIRLtI496+2"
    "2RqSojheIZ97lNOYdOk++aPmsk/ZiJDtFNRAznJGB7NsDjuN/PadRUEp4/kX2shS6v9mSizrAh78tW6KxWcl6N+p1cjac1+u"
    "3cRwI2O5MZj7KHMNA3FWlNY5ovJTFafndyO4wmltzZ13G0pEF9x7y7fL20pu2SAROE/Gr3QoNQztagjgm0eHT2Z9xSKOo+qK"
    "3UWybEbC21x4xk5Z3BKBSfYUUCjszcpC+MizhYajWRl8LM591Wrzf8QSLwmvb9QPQzB4Or9aRGlsCZAqti8r3FAFpfK6YE4Y"
    "VvZk+PuAliinLzSqGl3aR5CiqOI1T20bV+ClAvXn/Uzn77ARmPCgvgAQThxyJwmgR1noSTGbajfQwbxAvGC4uriZAEGyt9Wn"
    "ihvE/ppyX2HLvxeuyRb3t93uJcH06wWKgVWsU1VDXpw9EzIocxOqXO2H+VzQNyYgh10Z+oF8cigVMQzUMSu1EVP+S1Xth6Nb"
    "a0YDqTIGZ/f3iQbfyv8RXkCWagpljNHUt37RBby2wNXr7ZeZqf8uXFvK5m9ZZlTE1JrhuExoM2k=";
// Unwrapped with the same material and IV as the release blob, since DecryptPrivateKey isn't told
// the environment. Setting other key material therefore affects both, and a blob wrapped with that
// material has to be configured along with it.
constexpr char kTestKeyBlob[] =
    "K8QKyIEYjHD2RYSqmsviWMqtSq2+2CAMkdxyFz8S4AEO2zXx3ykJwU63J4TWTvbXwPB5YvdfFsCw6XHdBgTCaOJDutf+1TWY"
    "nSL+8ydeiDFwPOWUrI1G7x/J5y1H7ta57ySyhtP1d/5oPcaVIpJLitcWCKTs1HRZpg79aKER1K3hmf/12idkTVIiF0QV1kpU"
    "rdcjAdsiLgpaoKZjMm43oh+CjoeZ7Atpv9h6WcvFhoxqKqdp58w6cWdKyHTbthUAl2y82IWEekDZ0R5gBG7lsp3L6xmdxS0l"
    "6x58SqzBIKFAVj3baUPP1r9OSnOhJWRrw+mXxTFd4S7c+0z3C3uDFGb0yKCEOx5l3Q2RmI2fWCruENk0ezseoBZdsfMlmXWm"
    "W0BFa1rcbQ6eSICfszj+lRuKQEXfT9BdhCxJAMAestzQ1VnLE2LwMmKZ7O2c+zVv0AxM6I7sR45lc/8A3zLVHozWYEuBnQDa"
    "J2n3pnW9moiwgnMWuBgJjMv4oAW7Usv5LRZnLrNINFSRJ/SFwjceoeZ48qhhND1XDrbfO18B58uJTY5hHGwlfLyMF6QpcZF4"
    "uam8iWRzK1GdEctmNy6qr6zB9ysNaD3crxCSLF/4PVEQZSwPA5mPM0jLmjPMK2c+VodByydTPQKhG96ZW8mZPNmxW+9Gf7tp"
    "2yvpI9/dabmu9BEnJMOfpghvG1ilRUVplAe9eSFhojj7Z0DItIjInnwIpTkTD1uA2uQuI/c+bVgis2H4XOu2yTt5Pp/XQHTd"
    "FVtS+H9ITuq12TZO3/uz8ltkR8+VDG50oFyAlsqkige4n6MfM2/aQr7q8/q7yi74NYUwtx0I5YLQDH9+d6726VaoKUHP0Utt"
    "mDAq6EzH76mSSr7dPdBqrYCaivtIEPYjhPT4MzxWKslPZtnDlDxQ0jjDvPzba+eOev2JHI/KWPseDyWIdmf9OVhM8HmK8SVY"
    "SlyuaEgHIu3j38M1kWbECQ8ZVb/tP5BsBn1RRp7+sHB9vvfQY4erK/LGg0cW8YK48649OgKBTGSOrflWApTm+DPRBdq9vRc1"
    "NnnJZXZev0FFukS6M3jjGT1p5suXomXkZH9z8NZPPGsBpBgrNQqIJbbyy03PrFrz7p3VzRz5KrnuTGQWtWykopJ5Za2YBzwr"
    "S5iVgQfJqQxjh+sS0ZxW7WRm74H/TT4bvWlzL5GARTQefLb7Y7T/C404LsCx7Oaxvn0SfDlM+pJABAVA2qwvKEOtjE7gg/Yf"
    "bkJKhxh/Fo/O9EiPwtP8RRHwLW0ydD5RTE4EhGhv8g9JSKpsp5Avor7nbcaNCQStTgYN2Mjx6csayxDWl+qOeXBvbVH7cb4d"
    "yKoic5xEmSOjE0HylvxHoKlPb8xkOLRQ5h3NScA5HIcRFJFl1D+BEIrw7EpcxLZAZGtBrfB49dMSAdW6PIhmnIfdQrLMrEGY"
    "wGpzz7IdVvYPUSw2CxyE9iTRmM8jdmsqWYjjd4NNxAI9AYerTlWa0lY9GCAVAV12nI0gm/yXf/1vgkBVlo2f51XrGr2HhPsg"
    "gvANvTxiusrobyDJGN9oG7EWpt7T7ghAzfVoAxDrjISM2+2sh2dzevqYP8o5xG/UA3s7VDSppYXHWxhT7mfbqjvAJCiGewV6"
    "mGo60wN5QcTVZkUQY2nMxKTulrpiqIuM+rKnfAzQ+D9Fae/XbbOEsP96eFH5ExI8p1qKlZ/tsBMV2LkAzO/awq5wvsp+9dkT"
    "OgsBaoLAGjOy3VnR4I8KMU2zC2daI3BLhI3Yh/uq6rdNuZlGAWzvQY4Wf31OQKVFBBUQZH8rEYBin4Fr4ajVc4uizbMEpbe1"
    "c2+rHzY101pjyo0Va0ITXm3uScHcximjoe/ed2/WE9vsCgg8mKqFaU3PkdB3LFTKV+E8Ug3i8V7qig4tdozJeNxKqOUbpyYV"
    "6f00uJ+AMslycXxBudPv/f7GBz5EFwNI00BekDv28yHgoF9VpbGAzKG+vW2fuyvDdyBdAEPTaGVaZajVLax4VfjZw/CnJ4xH"
    "cJPsrhiaW60pHX7AfOnXnf8HvbI6Wju/rpwlvzAUetCIUPJ1HDePa2ZEpd22ao+WSue+J/TyIOArExS9lTHuYKW+onuYX+0k"
    "dmVFzvB98yRXkPweWPR3kNyqS4qXIJU4HoLQ6+mQCw4Q9CQuQwxXfsC3chbH7vle6L23oRW48HKnnlRxlxWCf835abxsD1/U"
    "W4dn/so8zXFz92k079+lVFeWmelR68eXL9/vUWxj+9B32Cbx8ZC33m91rAhWUZT9p4ucrhrMCcU=";

// The unwrap IV is assembled at run time rather than stored whole.
std::string UnwrapIv() {
  // Four pieces of four characters make 16, the AES block size that AesDecrypt insists on. The
  // characters themselves are the IV bytes; they are not decoded from hex to 8 bytes.
  std::string iv;
  for (const char* piece : {"7e3a", "91c0", "5bd2", "48f6"}) iv += piece;
  return iv;
}

// An empty setting counts as not set. The length of a replacement matters: 16, 24 or 32 characters
// are used directly as an AES key of that size, while other lengths are hashed first.
std::string KeyMaterial() {
  std::string v = platform::ConfigIniReadString("Aventro", "sign_key_material", "");
  return v.empty() ? std::string(kDefaultKeyMaterial) : v;
}

}  // namespace

// Filters the text, decodes it in one call and then cuts the bytes that only stand for '='
// padding. Empty text and malformed text both give an empty result, so callers can't tell them
// apart.
std::string Base64Decode(const std::string& text) {
  std::string clean;
  for (char c : text) {
    // Dropping other characters lets a blob file contain line breaks or a final newline. The cast
    // is needed because isalnum is undefined for negative char values.
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=') clean += c;
  }
  // Checked after filtering, so line breaks don't count towards the multiple of four. It also
  // guarantees at least four characters for the two index reads from the end below.
  if (clean.empty() || clean.size() % 4 != 0) return {};
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                          reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock returns three bytes for every four characters and counts padding as zero
  // bytes. "QUI=" gives n = 3 and pad = 1, leaving the two bytes "AB"; without the cut, the cipher
  // text would no longer be a multiple of 16 bytes.
  size_t pad = 0;
  if (clean[clean.size() - 1] == '=') ++pad;
  if (clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Decrypts in CBC mode, with the key length choosing AES-128, AES-192 or AES-256. An empty result
// means failure, but a valid cipher text that holds only padding gives the same.
std::string AesDecrypt(const std::string& cipher, const std::string& key, const std::string& iv,
                       int flags) {
  // OpenSSL takes the IV as a bare pointer and reads 16 bytes from it, so the length has to be
  // checked here.
  if (iv.size() != 16 || cipher.empty()) return {};
  // Keys of a valid AES length are used as they are; any other key text
  // (the 128-byte material) is reduced to an AES-256 key by SHA-256.
  std::string k = key;
  const EVP_CIPHER* alg = nullptr;
  if (k.size() == 16) {
    alg = EVP_aes_128_cbc();
  } else if (k.size() == 24) {
    alg = EVP_aes_192_cbc();
  } else {
    // The SHA-256 digest is 32 raw bytes, exactly the key length of the cipher chosen next.
    if (k.size() != 32) k = CalcDigest(key, "SHA256");
    alg = EVP_aes_256_cbc();
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  // One spare block, because EVP_DecryptUpdate may need room for up to a block more than its
  // input.
  std::string out(cipher.size() + 16, '\0');
  int n1 = 0;
  int n2 = 0;
  // The order matters: the context must exist and have its cipher before padding is set, and the
  // final call writes behind the n1 bytes of the update. With padding on, the last block is held
  // back until that final call, which fails on bad padding; a wrong key usually shows up there.
  // With padding off, the input must still be a multiple of 16 bytes, and padding bytes stay in
  // the output.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), alg, nullptr, reinterpret_cast<const unsigned char*>(k.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), (flags & kAesBlockPadding) ? 1 : 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &n1,
                        reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(&out[n1]), &n2) != 1) {
    return {};
  }
  // n1 + n2 is the plain length without padding: 32 cipher bytes holding 20 bytes of text give n1
  // = 16 and n2 = 4.
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

// Undoes the wrapping in reverse order, base64 first and AES second. The result is PEM text, and
// RsaSign answers an empty one with an empty signature.
std::string DecryptPrivateKey(const std::string& blob) {
  std::string cipher = Base64Decode(blob);
  if (cipher.empty()) return {};
  return AesDecrypt(cipher, KeyMaterial(), UnwrapIv(), kAesBlockPadding);
}

// Returns the blob still encrypted and in base64, ready for DecryptPrivateKey. The flag selects
// both the setting to read and the built-in blob to use without it.
std::string LoadKeyBlob(bool production) {
  std::string path = GetConfigIniValue(production ? "release_sign_key_file" : "test_sign_key_file", "");
  if (path.empty()) return production ? kReleaseKeyBlob : kTestKeyBlob;
  std::ifstream in(path, std::ios::binary);
  std::string blob;
  if (in) {
    blob.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Reading through istreambuf_iterator leaves the stream state alone, so !in still means that the
  // file didn't open. A blob of exactly 65536 bytes passes and one of 65537 is refused. A
  // configured file that fails here is not replaced by the built-in blob, so the caller gets empty
  // text, not a different key; only the path is logged.
  if (!in || blob.size() > kMaxKeyBlobBytes) {
    TLOG_ERR(L"sign key file unreadable: %S", path.c_str());
    return {};
  }
  return blob;
}
