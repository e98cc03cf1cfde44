// Signing of the download-info request: the canonical text of its
// parameters, an RSA-SHA256 signature in base64, and the nonce.
#ifndef INSTALLER_REQUEST_SIGNING_H_
#define INSTALLER_REQUEST_SIGNING_H_

#include <map>
#include <string>

// 2 x `picks` hexadecimal digits: each pick is one letter of the nonce
// alphabet (from RAND_bytes), written as its two hex digits; empty when the
// random source fails.
std::string GenerateNonce(int picks);
// The "name=value&..." text the signature covers; empty values read "-".
std::string SigningText(const std::map<std::string, std::string>& params);
// Base64 of RsaSign(SigningText(params), pem, "SHA256").
std::string MakeSign(const std::map<std::string, std::string>& params, const std::string& pem);
std::string RsaSign(const std::string& data, const std::string& pem, const std::string& digest);
std::string CalcDigest(const std::string& data, const std::string& algorithm);
std::string Base64Encode(const std::string& bytes);

#endif  // INSTALLER_REQUEST_SIGNING_H_
