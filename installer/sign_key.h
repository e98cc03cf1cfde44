// The download-info signing key: an AES-wrapped PKCS#8 PEM blob per
// environment (built in, or a file named in config.ini), unwrapped with key
// material that a setting may replace. The key is never logged.
#ifndef INSTALLER_SIGN_KEY_H_
#define INSTALLER_SIGN_KEY_H_

#include <string>

// The environment's key blob: the file that config.ini names, else built in.
std::string LoadKeyBlob(bool production);
// The PEM inside `blob` (base64 of the AES-CBC wrapped key); empty on failure.
std::string DecryptPrivateKey(const std::string& blob);
// AES-CBC of a 16/24/32-byte key (any other key text is reduced to an
// AES-256 key by SHA-256); flags bit 1: PKCS#7 padding.
std::string AesDecrypt(const std::string& cipher, const std::string& key, const std::string& iv, int flags);
// Characters outside the alphabet are skipped.
std::string Base64Decode(const std::string& text);

#endif  // INSTALLER_SIGN_KEY_H_
