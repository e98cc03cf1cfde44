/*
 * Checks CheckDigitalCertify against module files signed on the spot by a throwaway test CA. The
 * suite setup makes the CA and its signers once, Module writes a file and has it signed, and the
 * tests then compare the verdict in each mode. The trusted CA file, the publisher list and the
 * config path are process-wide settings, so whatever a test changes has to be put back before the
 * next one.
 */
#include "common/SignUtils.h"

#include <gtest/gtest.h>

#include "common/FileUtils.h"
#include "common/tests/common_test_helper.h"
#include "platform/config_ini.h"

namespace {

using common_test::WriteFile;

// One test CA for the whole suite: key generation is slow.
class SignUtilsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new common_test::TempDir();
    pki_ = new common_test::TestPki(dir_->path());
    ASSERT_TRUE(pki_->ok());
    ASSERT_TRUE(pki_->MakeSigner("caldrix", "Caldrix", "codeSigning"));
    ASSERT_TRUE(pki_->MakeSigner("lower", "tessavel", "codeSigning"));
    ASSERT_TRUE(pki_->MakeSigner("lookalike", "Caldrix Evil Corp", "codeSigning"));
    ASSERT_TRUE(pki_->MakeSigner("server", "Caldrix", "serverAuth"));
    // Self-signed, outside the CA: its own root.
    ASSERT_EQ(common_test::Run("cd " + dir_->path() +
                               " && openssl req -x509 -newkey rsa:2048 -nodes -keyout rogue.key"
                               " -out rogue.pem -days 2 -subj '/O=Caldrix/CN=rogue'"
                               " -addext extendedKeyUsage=codeSigning >/dev/null 2>&1"),
              0);
  }
  static void TearDownTestSuite() {
    // The PKI lives inside the directory, so it goes first.
    delete pki_;
    delete dir_;
  }
  // Set again for every test, since one of them points the CA file at the rogue root.
  void SetUp() override { SignUtils::SetTrustedCaFile(pki_->ca_file()); }
  void TearDown() override { SignUtils::SetTrustedCaFile(SignUtils::kDefaultPluginCaFile); }

  // A module file signed by `signer` ("" leaves it unsigned).
  std::wstring Module(const std::string& name, const std::string& signer) {
    std::string path = dir_->File(name);
    WriteFile(path, "module " + name);
    if (!signer.empty()) { EXPECT_TRUE(pki_->Sign(signer, path)); }
    return Utf8ToWString(path);
  }

  static common_test::TempDir* dir_;
  static common_test::TestPki* pki_;
};

common_test::TempDir* SignUtilsTest::dir_ = nullptr;
common_test::TestPki* SignUtilsTest::pki_ = nullptr;

TEST_F(SignUtilsTest, PublisherRuleOnVerifiedSignatures) {
  // Publisher mode needs the whole organisation name to match, ignoring case, so Caldrix Evil Corp
  // passes verify-only mode but not the publisher modes. A certificate for serverAuth fails in all
  // three, although its organisation is Caldrix.
  struct Case {
    const char* name;
    std::string signer;
    bool mode0;  // also mode 1
    bool mode2;
  } cases[] = {
      {"trusted publisher", "caldrix", true, true},
      {"publisher in lower case", "lower", true, true},
      {"publisher word inside a longer name", "lookalike", false, true},
      {"certificate not for code signing", "server", false, false},
      {"unsigned", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::wstring module = Module(std::string("m_") + c.name, c.signer);
    EXPECT_EQ(SignUtils::CheckDigitalCertify(module, SignUtils::kModePublisher), c.mode0);
    EXPECT_EQ(SignUtils::CheckDigitalCertify(module, SignUtils::kModeAllSigners), c.mode0);
    EXPECT_EQ(SignUtils::CheckDigitalCertify(module, SignUtils::kModeVerifyOnly), c.mode2);
    EXPECT_TRUE(SignUtils::CheckDigitalCertify(module, SignUtils::kModeNoCheck));
  }
}

TEST_F(SignUtilsTest, AlteredModuleOrUntrustedRootRejectedAndLogged) {
  std::wstring module = Module("altered", "caldrix");
  ASSERT_TRUE(SignUtils::CheckDigitalCertify(module, SignUtils::kModePublisher));
  // The signature made for the old text stays on disk, so the added character alone breaks it. The
  // check before it passed for the same path, so that earlier verdict must not be reused.
  WriteFile(WStringToUtf8(module), "module altered!");
  EXPECT_FALSE(SignUtils::CheckDigitalCertify(module, SignUtils::kModePublisher));
  EXPECT_NE(common_test::GlobalLogText().find("CheckSigiture error:" + WStringToUtf8(module)),
            std::string::npos);

  std::string rogue = dir_->File("rogue_module");
  WriteFile(rogue, "rogue");
  // The organisation and key usage of this certificate would satisfy the publisher rule, which
  // leaves the unknown root as the only reason to refuse it.
  ASSERT_EQ(common_test::Run("openssl cms -sign -binary -in " + rogue + " -signer " +
                             dir_->File("rogue.pem") + " -inkey " + dir_->File("rogue.key") +
                             " -outform DER -out " + rogue + ".sig >/dev/null 2>&1"),
            0);
  EXPECT_FALSE(SignUtils::CheckDigitalCertify(Utf8ToWString(rogue), SignUtils::kModePublisher));
  // Once its root is configured, the same signature verifies.
  SignUtils::SetTrustedCaFile(dir_->File("rogue.pem"));
  EXPECT_TRUE(SignUtils::CheckDigitalCertify(Utf8ToWString(rogue), SignUtils::kModePublisher));
}

TEST_F(SignUtilsTest, ConfiguredPublisherListAndNoReleaseBypass) {
  std::wstring module = Module("listed", "lookalike");
  SignUtils::SetTrustedPublishers({"Caldrix Evil Corp"});
  EXPECT_TRUE(SignUtils::CheckDigitalCertify(module, SignUtils::kModePublisher));
  // TearDown resets the CA file only, so the names the other tests need are put back here.
  SignUtils::SetTrustedPublishers({"caldrix", "microsoft", "tessavel"});

  // Value 3 in the config file switches the check off in builds without NDEBUG; builds with NDEBUG
  // ignore it and still refuse the unsigned module.
  WriteFile(dir_->File("config.ini"), "[config]\nCheckDigitalCertify=3\n");
  platform::SetConfigIniPath(dir_->File("config.ini"));
  std::wstring unsigned_module = Module("unsigned2", "");
#ifdef NDEBUG
  EXPECT_FALSE(SignUtils::CheckDigitalCertify(unsigned_module, SignUtils::kModePublisher));
#else
  EXPECT_TRUE(SignUtils::CheckDigitalCertify(unsigned_module, SignUtils::kModePublisher));
#endif
  platform::SetConfigIniPath(platform::kDefaultConfigIniPath);
}

}  // namespace
