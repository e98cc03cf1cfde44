/*
 * Runs CTalvekHelper against a real copy of the built libtalvek.so, placed signed or unsigned in
 * folders of a temporary directory. Place sets up the files in the test process, and InChild then
 * builds the helper in a forked child, which inherits the CA file and registry roots set before
 * the fork. The child reports through its exit code: 0 means success and other values tell which
 * step failed.
 */
#include "common/TalvekHelper.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/AppHelper.h"
#include "common/FileUtils.h"
#include "common/SignUtils.h"
#include "common/tests/common_test_helper.h"
#include "platform/file_digest.h"

namespace {

const std::string kTalvekBuilt = std::string(VELUNAI_BINARY_DIR) + "/bin/libtalvek.so";

// Trailing newlines and spaces go, so that the text can be compared with, or hashed like, what the
// plugin returns.
std::string Fact(const char* path) {
  std::string s = common_test::ReadFile(path);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class TalvekHelperTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new common_test::TempDir();
    pki_ = new common_test::TestPki(dir_->path());
    ASSERT_TRUE(pki_->ok());
    ASSERT_TRUE(pki_->MakeSigner("caldrix", "Caldrix", "codeSigning"));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }
  void SetUp() override {
    SignUtils::SetTrustedCaFile(pki_->ca_file());
    // Both registry roots lie in the test's own directory, so keys written by one test are not
    // seen by the next.
    platform::RegistryStore::Get().SetRoots(work_.File("reg"), work_.File("userreg"));
  }
  void TearDown() override {
    SignUtils::SetTrustedCaFile(SignUtils::kDefaultPluginCaFile);
    platform::RegistryStore::Get().SetRoots("", "");
  }
  // Copies the built stand-in into `folder`, signed when asked.
  std::string Place(const std::string& folder, bool sign) {
    // The result is ignored, so a folder that exists already is fine.
    mkdir(work_.File(folder).c_str(), 0755);
    std::string path = work_.File(folder + "/libtalvek.so");
    EXPECT_EQ(common_test::Run("cp " + kTalvekBuilt + " " + path), 0);
    if (sign) { EXPECT_TRUE(pki_->Sign("caldrix", path)); }
    return path;
  }
  // Runs `body` in a child so modules it loads stay out of this process.
  static int InChild(const std::function<int()>& body) {
    pid_t pid = fork();
    // _exit skips the exit handlers and static destructors the child has copied from the test
    // process. A failed gtest check in the body would not reach the parent either, which is why
    // bodies return numbers.
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives 99, a value no body returns.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
  }

  static common_test::TempDir* dir_;
  static common_test::TestPki* pki_;
  common_test::TempDir work_;
};

common_test::TempDir* TalvekHelperTest::dir_ = nullptr;
common_test::TestPki* TalvekHelperTest::pki_ = nullptr;

TEST_F(TalvekHelperTest, SignedPluginAnswersMachineFacts) {
  Place("app", true);
  EXPECT_EQ(InChild([&] {
              CTalvekHelper talvek(work_.WFile("app/"));
              if (!talvek.module() || !talvek.plugin()) return 1;
              std::string type = Fact("/sys/class/dmi/id/product_name");
              if (type.empty()) type = Fact("/sys/class/dmi/id/product_family");
              if (WStringToUtf8(QueryMachineType(talvek)) != type) return 2;
              // The serial file is usually readable by root only, so an ordinary account expects
              // the hash of machine-id instead.
              std::string sn = Fact("/sys/class/dmi/id/product_serial");
              if (sn.empty()) sn = Fact("/etc/machine-id");
              if (WStringToUtf8(QueryDeviceSNHash(talvek)) != platform::Sha256Hex(sn.data(), sn.size())) return 3;
              // The action answers the same as the export.
              std::string answer;
              talvek.plugin()->ActionString("NEWPLUGIN_TALVEK_GETHASHSN", "", &answer);
              if (Utf8ToWString(answer) != QueryDeviceSNHash(talvek)) return 4;
              answer.clear();
              talvek.plugin()->ActionString("NEWPLUGIN_TALVEK_GETHTTPBASEHEADER", "", &answer);
              if (answer.empty()) return 5;
              char* raw = nullptr;
              if (talvek.plugin()->ActionEx("NEWPLUGIN_TALVEK_GETMT", "", nullptr, &raw) != 0 || !raw) return 6;
              if (!talvek.CallStringExport("NoSuchExport", kTalvekTextCapacity).empty()) return 7;
              return 0;
            }),
            0);
}

TEST_F(TalvekHelperTest, UnsignedPluginIsNotLoaded) {
  Place("app", false);
  EXPECT_EQ(InChild([&] {
              CTalvekHelper talvek(work_.WFile("app/"));
              if (talvek.module() || talvek.plugin()) return 1;
              return QueryMachineType(talvek).empty() && QueryDeviceSNHash(talvek).empty() ? 0 : 2;
            }),
            0);
}

TEST_F(TalvekHelperTest, InstallLocationWithoutSeparatorIsJoined) {
  Place("product", true);
  // The app folder is left empty, so the helper has to go on to InstallLocation. That value ends
  // without a slash, and plain appending would give productlibtalvek.so.
  mkdir(work_.File("app").c_str(), 0755);
  ASSERT_TRUE(platform::RegistryStore::Get().SetString(
      RegRoot::kLocalMachine, std::wstring(AppHelper::kUninstallKeyPrefix) + AppHelper::kProductGuid,
      platform::kKeyRead | platform::kKeyWow64_32Key, L"InstallLocation", work_.WFile("product")));
  EXPECT_EQ(InChild([&] {
              CTalvekHelper talvek(work_.WFile("app/"));
              return talvek.loaded_path() == work_.File("product/libtalvek.so") ? 0 : 1;
            }),
            0);
}

TEST_F(TalvekHelperTest, AlreadyLoadedModuleIsStillChecked) {
  std::string unsigned_path = Place("loaded_unsigned", false);
  std::string signed_path = Place("loaded_signed", true);
  Place("app", true);  // a signed copy on disk must not rescue the loaded one
  EXPECT_EQ(InChild([&] {
              // Loading here by hand skips the signature check, which the helper then has to make
              // on the module it finds in the process.
              if (!dlopen(unsigned_path.c_str(), RTLD_NOW)) return 1;
              CTalvekHelper talvek(work_.WFile("app/"));
              return talvek.module() == nullptr ? 0 : 2;
            }),
            0);
  EXPECT_EQ(InChild([&] {
              void* h = dlopen(signed_path.c_str(), RTLD_NOW);
              if (!h) return 1;
              CTalvekHelper talvek(work_.WFile("app/"));
              // dlopen gives the same handle for a library that is loaded already, so equal
              // handles show that the copy in app was not taken instead.
              return talvek.module() == h && talvek.loaded_path() == signed_path ? 0 : 2;
            }),
            0);
}

}  // namespace
