// Product launch: the install folder from the uninstall entry, the product
// started as the session's user (root tests start it as `nobody`), and never
// started with the installer's own rights.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "common/logger.h"
#include "installer/product_launch.h"
#include "platform/registry_store.h"
#include "platform/temp_files.h"
#include "platform/utf.h"

namespace {

// Runs LaunchProduct against a shell script placed where the product's program is expected; the
// script writes its user id and working folder to a file. SetUp gives each test a private folder
// and points the process-wide registry store and logger into it. A test then stores an install
// folder under the uninstall key, launches, and reads the script's report or the log to see what
// happened. The tests that switch users need root and name the session's user through SUDO_UID,
// which ScopedEnv sets and restores.
constexpr wchar_t kUninstallKey[] =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\3B9D6E41-7C2A-4F58-9E13-5A0D8C7F2B94";
constexpr uid_t kNobodyUid = 65534;

// A file that does not exist reads as an empty string, which the tests use as the sign that the
// script never ran.
std::string ReadLaunchFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits up to two seconds for `path` to hold a line.
std::optional<std::string> WaitForLine(const std::string& path) {
  for (int i = 0; i < 200; ++i) {
    std::string text = ReadLaunchFile(path);
    // The script ends its line with a newline, so text without one may still be in the middle of
    // being written and is read again 10 ms later.
    if (!text.empty() && text.back() == '\n') return text.substr(0, text.size() - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Restores an environment variable at scope end.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied because the pointer from getenv may become invalid once setenv
    // changes the variable. An empty old_ means the variable was not set, which differs from set
    // to an empty string.
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ProductLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::MakePrivateTempDir("launch", &dir_));
    // The product runs as another user: it must reach its folder and the
    // folder where it reports.
    chmod(dir_.c_str(), 0755);
    platform::RegistryStore::Get().SetRoots(dir_ + "machine", dir_ + "user");
    log_path_ = dir_ + "trovane.log";
    CLogger::GetInstance()->Init(L"", platform::WideFromUtf8(log_path_), CLogger::kDefaultMaxSize, 0, false);
    product_ = dir_ + "product/";
    out_ = dir_ + "out/";
    ASSERT_EQ(mkdir(product_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(out_.c_str(), 0777), 0);
    // mkdir's mode is reduced by the umask, for example from 0777 to 0755 with 022, and the other
    // user could then not write its report. chmod is not affected by the umask.
    chmod(out_.c_str(), 0777);
    // Reports who runs it and where.
    std::ofstream(product_ + "VelunaiMainUI.exe")
        << "#!/bin/sh\necho \"$(id -u) $(pwd)\" > '" << out_ << "ran'\n";
    // The temporary stream above is closed at the end of its statement, so the script is complete
    // by now. The other user needs read permission too, since the shell opens the script as a
    // file.
    chmod((product_ + "VelunaiMainUI.exe").c_str(), 0755);
  }
  void TearDown() override { platform::RemoveTreeNoFollow(dir_); }

  void StoreInstallLocation(const std::string& folder) {
    ASSERT_TRUE(platform::RegistryStore::Get().SetString(platform::RegRoot::kLocalMachine, kUninstallKey,
                                                         platform::kKeyRead, L"InstallLocation",
                                                         platform::WideFromUtf8(folder)));
  }

  bool Logged(const std::string& text) { return ReadLaunchFile(log_path_).find(text) != std::string::npos; }

  std::string dir_;
  std::string log_path_;
  std::string product_;
  std::string out_;
};

TEST_F(ProductLaunch, NothingStartsWithoutAUsableInstallFolder) {
  ProductLaunchOptions options;
  options.elevated = geteuid() == 0;
  // Must come before the first StoreInstallLocation call, while the key is still absent.
  EXPECT_FALSE(LaunchProduct(options));  // no uninstall key at all

  // The program name is appended to the stored folder as it is, so a folder ending in "product"
  // yields "productVelunaiMainUI.exe", which does not exist.
  struct Case {
    const char* name;
    std::string stored;
    std::string logged;
  } cases[] = {
      {"missing folder", dir_ + "gone/", "(" + dir_ + "gone/) is not directory!"},
      {"no trailing separator: the program path lacks it",
       product_.substr(0, product_.size() - 1),
       "(" + dir_ + "productVelunaiMainUI.exe) is not exist!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreInstallLocation(c.stored);
    EXPECT_FALSE(LaunchProduct(options));
    EXPECT_TRUE(Logged(c.logged)) << ReadLaunchFile(log_path_);
  }
  EXPECT_EQ(ReadLaunchFile(out_ + "ran"), "");
}

TEST_F(ProductLaunch, ElevatedStartsTheProductAsTheSessionUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  StoreInstallLocation(product_);
  ScopedEnv sudo("SUDO_UID", std::to_string(kNobodyUid).c_str());
  for (bool elevated : {true, false}) {
    SCOPED_TRACE(elevated ? "elevated" : "not elevated (still root underneath)");
    // Removes the first round's report; otherwise WaitForLine could return it at once and the
    // second launch would go unchecked.
    unlink((out_ + "ran").c_str());
    ProductLaunchOptions options;
    options.elevated = elevated;
    ASSERT_TRUE(LaunchProduct(options));
    std::optional<std::string> line = WaitForLine(out_ + "ran");
    ASSERT_TRUE(line.has_value());
    // As nobody, in the install folder (without its trailing separator).
    EXPECT_EQ(*line, std::to_string(kNobodyUid) + " " + product_.substr(0, product_.size() - 1));
  }
}

// When SUDO_UID gives no ordinary user, the launch must fail and not fall back to the caller's
// root rights, whatever the elevated flag says.
TEST_F(ProductLaunch, NoUsableSessionUserStartsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  StoreInstallLocation(product_);
  struct Case {
    const char* name;
    const char* sudo_uid;
  } cases[] = {
      {"the session user is root", "0"},
      {"the named user does not exist", "3999999"},
      {"the named user is not a number", "nobody"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv sudo("SUDO_UID", c.sudo_uid);
    for (bool elevated : {true, false}) {
      ProductLaunchOptions options;
      options.elevated = elevated;
      EXPECT_FALSE(LaunchProduct(options));
    }
  }
  EXPECT_TRUE(Logged("open Aventro MainUI error"));
  // Nothing ran, with root's rights or any other.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The product runs as a separate process, so the pause above gives a wrongly started script time
  // to write its report before its absence is checked.
  EXPECT_EQ(ReadLaunchFile(out_ + "ran"), "");
}

}  // namespace
