/*
 * Decides whether a module file may be used, by verifying the detached CMS signature beside it and
 * comparing the signers' organisations with a list. The public checks open the content by path or
 * from a descriptor and pass the reader to Check, which applies the mode and calls VerifyContent.
 * VerifyContent builds a new trust store for each call and reports organisations only on success.
 * The CA path and publisher list are process-wide settings under one mutex, so a change affects
 * later checks.
 */
#include "common/SignUtils.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>  // before cms.h, which declares its PEM readers with it
#include <openssl/cms.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "common/FileUtils.h"
#include "common/logger.h"
#include "platform/config_ini.h"
#include "platform/text_util.h"

namespace SignUtils {
namespace {

// Guards g_ca_file and g_publishers. It is not recursive, so code holding it must not call the
// setters or IsTrustedPublisher.
std::mutex g_mu;
std::string g_ca_file = kDefaultPluginCaFile;
std::vector<std::string> g_publishers = {"caldrix", "microsoft", "tessavel"};

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;

CmsPtr ReadSignature(const std::string& sig_path) {
  struct stat st;
  if (stat(sig_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<size_t>(st.st_size) > kMaxSignatureBytes) {
    return nullptr;
  }
  BioPtr bio(BIO_new_file(sig_path.c_str(), "rb"));
  if (!bio) return nullptr;
  char head[11] = {0};
  // Ten bytes tell PEM from DER, and the eleventh byte of head stays zero to end the string. The
  // reset matters because either parser must start at the first byte.
  int n = BIO_read(bio.get(), head, 10);
  BIO_reset(bio.get());
  if (n == 10 && std::string(head) == "-----BEGIN") {
    return CmsPtr(PEM_read_bio_CMS(bio.get(), nullptr, nullptr, nullptr));
  }
  return CmsPtr(d2i_CMS_bio(bio.get(), nullptr));
}

void AddOrganisations(X509* cert, std::vector<std::string>* out) {
  X509_NAME* subject = X509_get_subject_name(cert);
  // Each search resumes after index i, so -1 starts at the first entry and a subject with several
  // organisations yields them all.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_organizationName, i)) >= 0;) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len > 0) out->emplace_back(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
  }
}

// Developer machines may switch checks off in a debug build only.
bool ChecksDisabledByDeveloperSetting() {
#ifdef NDEBUG
  return false;
#else
  static const bool disabled =
      platform::ConfigIniReadString("config", "CheckDigitalCertify", "").substr(0, 260) == "3";
  return disabled;
#endif
}

}  // namespace

void SetTrustedCaFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_ca_file = path;
}

void SetTrustedPublishers(const std::vector<std::string>& organisations) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_publishers = organisations;
}

bool IsTrustedPublisher(const std::string& organisation) {
  std::lock_guard<std::mutex> lock(g_mu);
  // Whole names are compared: an entry "abc" accepts "ABC" but not "abc ltd".
  for (const std::string& p : g_publishers) {
    if (platform::EqualsIgnoringAsciiCase(organisation, p)) return true;
  }
  return false;
}

namespace {

// Verifies the signature at `sig_path` over what `content` reads.
bool VerifyContent(const std::string& sig_path, BioPtr content, std::vector<std::string>* organisations) {
  organisations->clear();
  CmsPtr cms = ReadSignature(sig_path);
  StorePtr store(X509_STORE_new());
  if (!cms || !content || !store) {
    ERR_clear_error();
    return false;
  }
  X509_STORE_set_default_paths(store.get());
  std::string ca_file;
  {
    // Only the copy is made under the lock, so file access and verification do not hold up other
    // threads.
    std::lock_guard<std::mutex> lock(g_mu);
    ca_file = g_ca_file;
  }
  struct stat st;
  if (!ca_file.empty() && stat(ca_file.c_str(), &st) == 0) {
    X509_STORE_load_file(store.get(), ca_file.c_str());
  }
  // The e-mail purpose CMS checks by default does not fit code signers; key
  // usage is checked below instead.
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  // The signers' certificates come from the signature itself. CMS_BINARY hashes the bytes
  // unchanged, without the line-end conversion meant for text.
  bool ok = CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) == 1;
  if (ok) {
    // Signers are known only after a successful verify. The certificates still belong to cms, so
    // just the stack is freed below.
    STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
    ok = signers && sk_X509_num(signers) > 0;
    for (int i = 0; ok && i < sk_X509_num(signers); ++i) {
      X509* cert = sk_X509_value(signers, i);
      // A certificate without the extended usage extension passes; one that has it must list code
      // signing, and a single unfit signer rejects the file.
      if ((X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) &&
          !(X509_get_extended_key_usage(cert) & XKU_CODE_SIGN)) {
        ok = false;
        break;
      }
      AddOrganisations(cert, organisations);
    }
    sk_X509_free(signers);
  }
  ERR_clear_error();
  // Drops names gathered before a later signer failed; Check relies on an empty list meaning
  // failure.
  if (!ok) organisations->clear();
  return ok;
}

// A reader of `fd` from its start; the caller keeps its own descriptor.
BioPtr DescriptorReader(int fd) {
  const int copy = fd >= 0 ? dup(fd) : -1;
  if (copy < 0) return nullptr;
  // A duplicate shares its file offset with the original, so this rewind and the later reads also
  // move the caller's position.
  if (lseek(copy, 0, SEEK_SET) != 0) {
    close(copy);
    return nullptr;
  }
  BioPtr bio(BIO_new_fd(copy, BIO_CLOSE));
  if (!bio) close(copy);
  return bio;
}

bool Check(const std::wstring& path, BioPtr content, int mode) {
  if (mode == kModeNoCheck) return true;
  if (ChecksDisabledByDeveloperSetting()) return true;
  const std::string file = WStringToUtf8(path);
  std::vector<std::string> organisations;
  const bool verified = VerifyContent(file + ".sig", std::move(content), &organisations);
  if (mode == kModeVerifyOnly) {
    if (verified) {
      printf("The file \"%s\" is signed and the signature was verified.\n", file.c_str());
    } else if (struct stat st; stat((file + ".sig").c_str(), &st) != 0) {
      printf("The file \"%s\" is not signed.\n", file.c_str());
    } else {
      printf("The signature is present, but not trusted.\n");
    }
    return verified;
  }
  // No test of verified is needed here, since a failed verification leaves the list empty. One
  // listed organisation among the signers is enough.
  for (const std::string& o : organisations) {
    if (IsTrustedPublisher(o)) return true;
  }
  TLOG_ERR(L"CheckSigiture error:%s", path.c_str());
  return false;
}

}  // namespace

bool VerifyDetachedSignature(const std::string& path, std::vector<std::string>* organisations) {
  return VerifyContent(path + ".sig", BioPtr(BIO_new_file(path.c_str(), "rb")), organisations);
}

bool CheckDigitalCertify(const std::wstring& path, int mode) {
  return Check(path, BioPtr(BIO_new_file(WStringToUtf8(path).c_str(), "rb")), mode);
}

bool CheckDigitalCertifyOpened(int fd, const std::wstring& path, int mode) {
  return Check(path, DescriptorReader(fd), mode);
}

}  // namespace SignUtils
