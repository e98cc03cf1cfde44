// What the end-to-end tests of the real trovane share: a scratch world with
// the program's state mounted privately, the package files behind nginx, the
// download-info service, and the wizard clicked through on an Xvfb display.
#ifndef INSTALLER_TESTS_TROVANE_E2E_HELPER_H_
#define INSTALLER_TESTS_TROVANE_E2E_HELPER_H_

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/net/tests/net_test_helper.h"

namespace trovane_e2e {

extern const std::string kBin;
extern const std::string kSrc;
// Seconds the tool waits for the first window. It comes after the carried
// libraries are extracted and hashed, a few hundred MB in a sanitizer build.
constexpr int kWindowWaitS = 30 * net_test::kSlowBuildScale;

std::string Sha256(const std::string& bytes);
std::string Replace(std::string s, const std::string& from, const std::string& to);
// Runs argv with `env` added, stdout and stderr appended to `out`.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out);
// Waits up to `ms` for the child; its exit status, or -1 while it runs.
int WaitExit(pid_t pid, int ms);
bool WaitFor(const std::function<bool()>& cond, int ms);
bool Exists(const std::string& path);
// Trovane's log records: a 32-bit little-endian length, then the line's
// bytes inverted.
std::string DecodeLog(const std::string& raw);

// How the wizard run ended.
struct WizardRun {
  std::string failure;  // empty when clicked through to the end
  int exit_code = -1;
  std::string log;  // trovane's decoded log
};

// One test's world. Its set-up and wizard run use gtest ASSERTs, so call them
// through ASSERT_NO_FATAL_FAILURE; the destructor undoes the mounts and stops
// Xvfb even when an ASSERT returned early.
class WizardWorld {
 public:
  WizardWorld();
  ~WizardWorld();
  WizardWorld(const WizardWorld&) = delete;
  WizardWorld& operator=(const WizardWorld&) = delete;

  // Mounts the program's state, writes the package files, starts nginx and
  // the download-info service, which holds each request `info_delay_s`
  // before answering when that is above 0. A held installer starts a child
  // (its pid in installer_child_pid_file()) and waits for it, so the
  // install stage runs until the wizard ends it.
  void SetUp(double info_delay_s = 0, bool hold_installer = false);
  std::string installer_child_pid_file() const { return d_ + "/installer_child.pid"; }
  // Runs trovane and clicks through it; the finished page is saved as
  // <build>/screenshots/`screenshot`.
  void RunWizard(const std::string& screenshot, WizardRun* run);
  // Starts Xvfb and trovane on it (with `env` added); trovane's pid.
  void StartWizard(pid_t* trovane, const std::vector<std::string>& env = {});
  // Stops Xvfb (trovane must have ended) and returns trovane's decoded log.
  std::string StopWizard();
  // Runs trovane_e2e_tool with `args` on the wizard's display; its exit code.
  int Tool(const std::string& args) const;
  // Runs trovane on a private accessibility bus and lets the AT-SPI driver
  // script walk and press through it instead of clicks; its JSON report
  // goes to `report` (defined with the accessibility end-to-end test). The
  // driver gets the display, the work folder, trovane_e2e_tool and `mode`.
  void RunWizardOverBus(const std::string& driver, WizardRun* run, std::string* report,
                        const std::string& mode = "");
  // What every road must end with: signed request, files from nginx (the
  // origin, unless `from_origin` is false: peers carried them), product
  // installed and recorded, both files verified, folder removed.
  void ExpectInstalled(const WizardRun& run, bool from_origin = true) const;
  // trovane's decoded log as written so far (the wizard may still run).
  std::string LogSoFar() const;
  // The origin's access log: '$msec "$request" $status' per line.
  std::string origin_log() const { return nginx_->access_log(); }
  const std::string& dest() const { return dest_; }

  const std::string& dir() const { return d_; }
  const std::string& payload() const { return payload_; }
  const std::string& installer() const { return installer_; }
  const std::string& origin() const { return origin_; }
  const std::string& download_folder() const { return download_folder_; }

 private:
  // A bind mount, remembered for the destructor when it took.
  int Mount(const std::string& from, const char* to);

  // First member: its folder is removed only after the servers stop.
  net_test::TempDir dir_;
  const std::string d_;
  const std::string dest_;
  const std::string download_folder_;
  const std::string payload_;
  std::string installer_;
  std::string origin_;
  std::vector<std::string> mounts_;
  std::unique_ptr<net_test::Nginx> nginx_;
  std::unique_ptr<net_test::PyServer> info_;
  pid_t xvfb_ = -1;
  std::string display_;
};

}  // namespace trovane_e2e

#endif  // INSTALLER_TESTS_TROVANE_E2E_HELPER_H_
