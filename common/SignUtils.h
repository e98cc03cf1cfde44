// Signer check of plug-in libraries before they are loaded.
//
// A module `<path>` is signed by a detached CMS signature `<path>.sig` (DER or
// PEM). It is verified against the system trust store plus a configured CA;
// the signer's certificate must allow code signing when it limits its key
// usage. The publisher rule compares the certificate subject's organisation
// (O) exactly, ignoring ASCII case, with a configured list.
#ifndef COMMON_SIGNUTILS_H_
#define COMMON_SIGNUTILS_H_

#include <string>
#include <vector>

namespace SignUtils {

enum CheckMode : int {
  kModePublisher = 0,     // verified signature from a trusted publisher
  kModeAllSigners = 1,    // the same, over every signer of the signature
  kModeVerifyOnly = 2,    // verified signature; the publisher is not looked at
  kModeNoCheck = 100,     // accept
};

constexpr char kDefaultPluginCaFile[] = "/etc/velunai/plugin-ca.pem";
// A signature file larger than this is rejected unread.
constexpr size_t kMaxSignatureBytes = 1 << 20;
constexpr char kRejectLogFormat[] = "CheckSigiture error:%s";

bool CheckDigitalCertify(const std::wstring& path, int mode);
// The same over the file open at `fd` (read from its start), so what is
// checked is what the caller goes on to use; `path` names the signature
// ("<path>.sig") and the log line.
bool CheckDigitalCertifyOpened(int fd, const std::wstring& path, int mode);

// Settings, with the defaults the product ships: the CA file above and the
// publishers "caldrix", "microsoft", "tessavel".
void SetTrustedCaFile(const std::string& path);
void SetTrustedPublishers(const std::vector<std::string>& organisations);

// Verifies `<path>.sig` over `path`; on success `organisations` holds the
// subject organisations of every signer. Exposed for tests.
bool VerifyDetachedSignature(const std::string& path, std::vector<std::string>* organisations);
bool IsTrustedPublisher(const std::string& organisation);

}  // namespace SignUtils

#endif  // COMMON_SIGNUTILS_H_
