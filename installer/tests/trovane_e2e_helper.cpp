/*
 * Builds a throwaway world for one run of the trovane wizard, drives the wizard through it and
 * checks what is left behind. SetUp comes first: it mounts scratch folders over the state paths,
 * then serves two package files and a JSON answer that carries their digests. RunWizard then goes
 * through StartWizard, the clicks and StopWizard, while tests that need finer control call those
 * steps themselves. ExpectInstalled must run while the WizardWorld is alive, because it reads the
 * mounted registry store, the scratch folder and nginx's access log.
 */
#include "installer/tests/trovane_e2e_helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/EncryptUtils.h"
#include "installer/tests/xvfb_server.h"

namespace trovane_e2e {

using net_test::ReadFile;
using net_test::WriteFile;

const std::string kBin = std::string(VELUNAI_BINARY_DIR) + "/bin/";
const std::string kSrc = VELUNAI_SOURCE_DIR;

namespace {
constexpr char kDownloadFolderName[] = "{8E27C5D3-1F4B-4A96-B0E8-6D2F9C31A7E5}";
}  // namespace

std::string Sha256(const std::string& bytes) { return EncryptUtils::GetContentHash(bytes, L"SHA256"); }

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a `to` that contains `from` is not expanded
  // again. `from` must not be empty, since an empty string matches at every position and the loop
  // would not end.
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    // putenv keeps the pointer it is given, so each entry needs a copy of its own that stays
    // allocated until exec. An entry replaces an inherited or earlier one of the same name.
    for (const std::string& e : env) putenv(strdup(e.c_str()));
    std::vector<char*> a;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    // Reached only when exec failed. _exit skips the exit handlers and stdio buffers copied from
    // the test process, and 127 is the shell's code for a command that could not be run.
    _exit(127);
  }
  return pid;
}

// Polls every 20 ms and counts the sleeps, not the clock: 50 ms means polls at 0, 20, 40 and 60
// before -1, and 0 ms means a single poll. A child ended by a signal gives 128. Success reaps the
// child, so a second call for the same pid gives -1.
int WaitExit(pid_t pid, int ms) {
  for (int waited = 0;; waited += 20) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    if (waited >= ms) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool WaitFor(const std::function<bool()>& cond, int ms) {
  for (int waited = 0; waited < ms; waited += 50) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last test after the final sleep, so a condition met during it still counts; with `ms` at 0
  // this is the only test.
  return cond();
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::string DecodeLog(const std::string& raw) {
  std::string text;
  size_t p = 0;
  while (p + 4 <= raw.size()) {
    // The casts to uint8_t keep bytes from 0x80 up from being sign-extended into the higher bits.
    // Bytes 05 00 00 00 give a length of 5.
    uint32_t n = static_cast<uint8_t>(raw[p]) | static_cast<uint8_t>(raw[p + 1]) << 8 |
                 static_cast<uint8_t>(raw[p + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(raw[p + 3])) << 24;
    p += 4;
    // LogSoFar may read while trovane is still writing, so a record cut short ends the decoding
    // and the whole ones before it are kept.
    if (p + n > raw.size()) break;
    for (size_t i = 0; i < n; ++i) text += static_cast<char>(~raw[p + i]);
    p += n;
  }
  return text;
}

WizardWorld::WizardWorld()
    : d_(dir_.path()),
      dest_(d_ + "/product"),
      download_folder_(d_ + "/tmp/" + kDownloadFolderName),
      payload_(3 << 20, 'p') {}

WizardWorld::~WizardWorld() {
  // After StopWizard xvfb_ is -1, so no process is signalled twice. The zero wait reaps an Xvfb
  // that has already ended instead of killing it.
  if (xvfb_ > 0 && WaitExit(xvfb_, 0) < 0) {
    kill(xvfb_, SIGTERM);
    WaitExit(xvfb_, 5000);
  }
  // Unmounts in reverse order of mounting. This runs before the members are destroyed, so the
  // source folders still exist.
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount(it->c_str());
}

int WizardWorld::Mount(const std::string& from, const char* to) {
  const int rc = mount(from.c_str(), to, nullptr, MS_BIND, nullptr);
  if (rc == 0) mounts_.push_back(to);
  return rc;
}

void WizardWorld::SetUp(double info_delay_s, bool hold_installer) {
  const std::string& d = d_;
  // The program's own state stays in this test: registry store and logs.
  for (const char* sub : {"/registry_root", "/caldrix", "/tmp", "/pkg", "/xvfb", "/run"}) mkdir((d + sub).c_str(), 0755);
  // mkdir's mode is cut by the umask, so the world-writable sticky mode of a temp folder is set
  // separately. StartWizard passes this folder as TMPDIR, and download_folder_ lies below it.
  chmod((d + "/tmp").c_str(), 01777);
  net_test::Run("mkdir -p /var/lib/velunai /var/lib/Caldrix");
  ASSERT_EQ(Mount(d + "/registry_root", "/var/lib/velunai"), 0);
  ASSERT_EQ(Mount(d + "/caldrix", "/var/lib/Caldrix"), 0);
  // The single-instance lock too: end-to-end tests may run side by side.
  net_test::Run("mkdir -p /run/velunai");
  ASSERT_EQ(Mount(d + "/run", "/run/velunai"), 0);

  // Package files: a payload and the sample installer that installs it.
  WriteFile(d + "/pkg/product.dat", payload_);
  installer_ = ReadFile(kSrc + "/scripts/demo_services/sample_installer.sh.in");
  ASSERT_FALSE(installer_.empty());
  installer_ = Replace(installer_, "@TOOL@", kBin + "trovane_e2e_tool");
  installer_ = Replace(installer_, "@DEST@", dest_);
  installer_ = Replace(installer_, "@PAYLOAD@", download_folder_ + "/product.dat");
  // The held script starts a background sleep, records its pid and waits, right after the first
  // "|| exit 5" line. The edit has to come before the file is written and hashed below, or the
  // digest in the answer would not match what nginx serves.
  if (hold_installer) {
    const std::string check = "|| exit 5\n";
    const size_t at = installer_.find(check);
    ASSERT_NE(at, std::string::npos);
    installer_.insert(at + check.size(),
                      "sleep 300 &\necho $! > " + installer_child_pid_file() + "\nwait\n");
  }
  WriteFile(d + "/pkg/setup.sh", installer_);

  nginx_ = std::make_unique<net_test::Nginx>(d + "/pkg");
  ASSERT_TRUE(nginx_->Start());
  // The port is known once nginx runs, so the answer with its URLs is written after the start.
  origin_ = "https://dl.velunai.example:" + std::to_string(nginx_->port());
  WriteFile(d + "/answer.json",
            "{\"code\":10000,\"message\":\"ok\",\"data\":["
            "{\"name\":\"Setup\",\"url\":\"" + origin_ + "/setup.sh\",\"hash\":\"" + Sha256(installer_) +
                "\",\"main\":1},"
            "{\"name\":\"product.dat\",\"url\":\"" + origin_ + "/product.dat\",\"hash\":\"" + Sha256(payload_) +
                "\",\"main\":0}]}");
  ASSERT_EQ(net_test::Run(kBin + "trovane_e2e_tool pubkey > " + d + "/pub.pem"), 0);
  info_ = std::make_unique<net_test::PyServer>(
      kSrc + "/installer/tests/download_info_service.py",
      std::vector<std::string>{net_test::World::Get().cert_file(), net_test::World::Get().key_file(), d + "/pub.pem",
                               d + "/answer.json", d + "/requests.log", "443", std::to_string(info_delay_s)});
  ASSERT_TRUE(info_->Start());
}

void WizardWorld::StartWizard(pid_t* trovane, const std::vector<std::string>& extra_env) {
  const std::string& d = d_;
  *trovane = -1;
  xvfb_ = xvfb_test::StartXvfb(d + "/xvfb.log", &display_);
  ASSERT_GT(xvfb_, 0) << ReadFile(d + "/xvfb.log");
  const std::string& display = display_;
  // Set in the test process too: trovane_e2e_tool opens the display named by the DISPLAY it
  // inherits.
  setenv("DISPLAY", display.c_str(), 1);

  std::vector<std::string> env = {"DISPLAY=" + display, "TMPDIR=" + d + "/tmp", "NO_AT_BRIDGE=1"};
  // Appended last, so a caller's entry overrides a default of the same name.
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  // Dropped before the fork, so trovane does not inherit them when the tests themselves run under
  // sudo or pkexec.
  unsetenv("SUDO_UID");
  unsetenv("PKEXEC_UID");
  *trovane = Spawn({kBin + "trovane"}, env, d + "/trovane.out");
}

int WizardWorld::Tool(const std::string& args) const { return net_test::Run(kBin + "trovane_e2e_tool " + args); }

std::string WizardWorld::StopWizard() {
  if (xvfb_ > 0) {
    kill(xvfb_, SIGTERM);
    WaitExit(xvfb_, 5000);
    xvfb_ = -1;
  }
  std::string log = LogSoFar();
  // With no log to show, the names of up to ten files in the state folder give a failure message
  // something to go on.
  if (log.empty()) log = net_test::RunOutput("find " + d_ + "/caldrix -type f | head");
  return log;
}

std::string WizardWorld::LogSoFar() const {
  std::string log;
  for (const char* p : {"/caldrix/Aventro/logs/AventroTrovane.log.logdat", "/caldrix/Aventro/logs/AventroTrovane.log"}) {
    // When both files exist the later one in the list wins, as `log` is overwritten, not appended
    // to.
    if (Exists(d_ + p)) log = DecodeLog(ReadFile(d_ + p));
  }
  return log;
}

void WizardWorld::RunWizard(const std::string& screenshot, WizardRun* run) {
  pid_t trovane = -1;
  ASSERT_NO_FATAL_FAILURE(StartWizard(&trovane));
  const std::string& display = display_;

  std::string& failure = run->failure;
  int& exit_code = run->exit_code;
  failure.clear();
  exit_code = -1;
  if (net_test::Run(kBin + "trovane_e2e_tool click ok0 " + std::to_string(kWindowWaitS)) != 0) {
    failure = "no window to click";
  } else if (!WaitFor([&] { return Exists(dest_ + "/install.log"); }, 120000)) {
    failure = "sample product not installed";
  } else {
    // The finished page follows the installer's exit; "ok5" lives only there.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string shots = std::string(VELUNAI_BINARY_DIR) + "/screenshots";
    mkdir(shots.c_str(), 0755);
    // Taken before the clicks on "ok5", which close the wizard.
    net_test::Run("import -display " + display + " -window root " + shots + "/" + screenshot + " 2>/dev/null");
    // The tool clicks where "ok5" would be, whichever page is showing, so an early click may have
    // no effect. Each round clicks again and gives the wizard about a second to exit.
    for (int i = 0; i < 20 && exit_code < 0; ++i) {
      net_test::Run(kBin + "trovane_e2e_tool click ok5 5");
      exit_code = WaitExit(trovane, 1000);
    }
    if (exit_code < 0) failure = "the finished page's button did not close the wizard";
  }
  // Every failed path arrives here with -1. trovane is killed and reaped first, because StopWizard
  // takes its display away; the code stays -1 for the caller.
  if (exit_code < 0) {
    kill(trovane, SIGKILL);
    WaitExit(trovane, 5000);
  }
  run->log = StopWizard();
}

void WizardWorld::ExpectInstalled(const WizardRun& run, bool from_origin) const {
  const std::string& log = run.log;
  // Shows just the log's tail: for 10000 characters the text from 4000 on.
  EXPECT_TRUE(run.failure.empty()) << run.failure << "\n--- trovane log ---\n"
                                   << log.substr(log.size() > 6000 ? log.size() - 6000 : 0) << "\n--- output ---\n"
                                   << ReadFile(d_ + "/trovane.out");
  EXPECT_EQ(run.exit_code, 0) << ReadFile(d_ + "/trovane.out");
  // The request was signed with the right key; both files came from nginx.
  EXPECT_NE(ReadFile(d_ + "/requests.log").find("\"verdict\": \"ok\""), std::string::npos);
  if (from_origin) {
    EXPECT_NE(nginx_->access_log().find("/setup.sh"), std::string::npos);
    EXPECT_NE(nginx_->access_log().find("/product.dat"), std::string::npos);
  }
  // Installed with the token, recorded in the registry store.
  EXPECT_EQ(ReadFile(dest_ + "/product.dat"), payload_);
  EXPECT_EQ(ReadFile(dest_ + "/install.log"), "installed with a valid hand-off token\n");
  // Read through the bind mount. The expected value ends in a slash because the tool's
  // register-install adds one when it is absent.
  EXPECT_EQ(net_test::RunOutput("cat /var/lib/velunai/registry/HKLM/64/software/microsoft/windows/currentversion/"
                                "uninstall/3b9d6e41-7c2a-4f58-9e13-5a0d8c7f2b94/installlocation.sz"),
            dest_ + "/");
  // Both files verified, the installer ended with 0, the wizard closed.
  EXPECT_NE(log.find("success --> " + download_folder_ + "/setup.exe"), std::string::npos) << log;
  EXPECT_NE(log.find("success --> " + download_folder_ + "/product.dat"), std::string::npos);
  // The success lines do not prove a matching digest: the altered-node test expects both a success
  // line and this refusal for the same file.
  EXPECT_EQ(log.find("hash not equal"), std::string::npos);
  EXPECT_NE(log.find("waitRet= 0x00000000"), std::string::npos);
  // The wizard removed its download folder on the way out.
  EXPECT_FALSE(Exists(download_folder_));
}

}  // namespace trovane_e2e
