#include "installer/installer_handoff.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/EncryptUtils.h"
#include "common/ProcessUtils.h"
#include "common/SMbiosUtils.h"
#include "common/logger.h"
#include "platform/text_util.h"
#include "platform/utf.h"

extern char** environ;

namespace {

// Offsets in the System Information structure.
constexpr size_t kSystemProductNameField = 0x05;
constexpr int kSecondsPerHour = 3600;
// Wait results as the log has always shown them.
constexpr unsigned kWaitObject0 = 0x0;
constexpr unsigned kWaitTimeout = 0x102;
constexpr unsigned kWaitFailedCode = 0xFFFFFFFF;
constexpr size_t kHashChunkBytes = 64 << 10;

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

InstallerWait PollPidfd(int pidfd, int timeout_ms) {
  for (;;) {
    pollfd p{pidfd, POLLIN, 0};
    int rc = poll(&p, 1, timeout_ms);
    if (rc > 0) return (p.revents & POLLIN) ? InstallerWait::kEnded : InstallerWait::kFailed;
    if (rc == 0) return InstallerWait::kTimedOut;
    // A signal cuts the wait short; the step is only approximate anyway.
    if (errno != EINTR) return InstallerWait::kFailed;
  }
}

unsigned WaitCode(InstallerWait w) {
  switch (w) {
    case InstallerWait::kEnded:
      return kWaitObject0;
    case InstallerWait::kTimedOut:
      return kWaitTimeout;
    case InstallerWait::kFailed:
    case InstallerWait::kCancelled:
      break;
  }
  return kWaitFailedCode;
}

// Nobody else waits for a child we gave up on; keep it from staying a zombie.
void ReapInBackground(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// SHA-256 of what `fd` holds, read from its start.
std::string HashDescriptor(int fd) {
  return EncryptUtils::CalcHash(L"SHA256", [fd](EncryptUtils::HashHandle& hash) -> int {
    std::vector<unsigned char> buf(kHashChunkBytes);
    off_t offset = 0;
    for (;;) {
      ssize_t n = pread(fd, buf.data(), buf.size(), offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return 0;
      if (n == 0) return 1;
      if (!hash.Add(buf.data(), static_cast<size_t>(n))) return 0;
      offset += n;
    }
  });
}

// Opens the installer and checks it is the file that was verified. The
// descriptor stays the installer for the rest of the run. -1 on failure.
int OpenVerifiedInstaller(const std::wstring& path, const std::string& sha256) {
  const std::string narrow = platform::Utf8FromWide(path);
  int fd = open(narrow.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    TLOG_INF(L"installer (%s) not exist: %d", path.c_str(), errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    TLOG_INF(L"installer (%s) is not a file", path.c_str());
    close(fd);
    return -1;
  }
  std::string actual = HashDescriptor(fd);
  if (actual.empty() || sha256.empty() || !EncryptUtils::HexDigestEquals(actual, sha256)) {
    TLOG_INF(L"installer (%s) hash not equal", path.c_str());
    close(fd);
    return -1;
  }
  return fd;
}

// The process id behind a pidfd, from its fdinfo; 0 when unknown.
pid_t PidOfPidfd(int pidfd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
  for (std::string line; std::getline(info, line);) {
    if (line.compare(0, 4, "Pid:") == 0) {
      long pid = std::strtol(line.c_str() + 4, nullptr, 10);
      return pid > 0 ? static_cast<pid_t>(pid) : 0;
    }
  }
  return 0;
}

// Starts the program held by `exe_fd` with `argv`, Trovane's environment and
// current folder. The pidfd is opened before the child may run, so the child
// cannot be gone (and its id reused) before we hold it. -1 on failure.
int StartFromDescriptor(int exe_fd, const std::vector<std::string>& argv_text, pid_t* pid_out) {
  std::vector<std::string> args = argv_text;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int go_pipe[2];
  int err_pipe[2];
  if (pipe2(go_pipe, O_CLOEXEC) != 0) return -1;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(go_pipe[0]);
    close(go_pipe[1]);
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    for (int fd : {go_pipe[0], go_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    errno = e;
    return -1;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    auto fail = [&](int e) {
      ssize_t ignored = write(err_pipe[1], &e, sizeof(e));
      (void)ignored;
      _exit(127);
    };
    close(go_pipe[1]);
    char go = 0;
    ssize_t n;
    do {
      n = read(go_pipe[0], &go, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 0) _exit(127);  // the parent gave up on us
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // A group of its own: closing the wizard ends what the installer started.
    setpgid(0, 0);
    // No descriptor beyond the standard three reaches the installer.
    syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    fexecve(exe_fd, argv.data(), environ);
    // A script is read by its interpreter through /dev/fd, which needs the
    // descriptor to stay open across exec.
    if (errno == ENOENT) {
      fcntl(exe_fd, F_SETFD, 0);
      fexecve(exe_fd, argv.data(), environ);
    }
    fail(errno);
  }
  close(go_pipe[0]);
  close(err_pipe[1]);
  int pidfd = PidfdOpen(pid);
  int open_errno = errno;
  if (pidfd < 0) kill(pid, SIGKILL);  // still blocked before exec: surely ours
  close(go_pipe[1]);                  // lets the child go on (or find us gone)
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(err_pipe[0], &child_errno, sizeof(child_errno));
  } while (n < 0 && errno == EINTR);
  close(err_pipe[0]);
  if (pidfd < 0 || n == static_cast<ssize_t>(sizeof(child_errno))) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0) close(pidfd);
    errno = pidfd < 0 ? open_errno : child_errno;
    return -1;
  }
  *pid_out = pid;
  return pidfd;
}

// Exit code of the ended child; false when it cannot be read (for example
// when SIGCHLD is ignored and the kernel already reaped it).
bool ReadExitCode(pid_t pid, int* exit_code) {
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(P_PID, pid, &info, WEXITED);
  } while (rc < 0 && errno == EINTR);
  if (rc != 0 || info.si_pid != pid) return false;
  if (info.si_code == CLD_EXITED) {
    *exit_code = info.si_status;
  } else {
    *exit_code = static_cast<int>(ProcessUtils::kSignalExitBase) + info.si_status;
  }
  return true;
}

}  // namespace

HandOffMachineFacts ReadHandOffMachineFacts(const SMbiosUtils::CSmbiosTable& table) {
  HandOffMachineFacts facts;
  if (SMbiosUtils::IsCaldrixBios(table)) {
    facts.mtm = SMbiosUtils::GetMTM(table);
  } else {
    facts.mtm = SMbiosUtils::GetFieldString(
        table, table.FindStructure(SMbiosUtils::kSystemInformation), kSystemProductNameField);
  }
  facts.serial = SMbiosUtils::caldrixWarranty::ComputeSerialNo(table);
  return facts;
}

HandOffMachineFacts LiveHandOffMachineFacts() {
  HandOffMachineFacts facts = ReadHandOffMachineFacts(*SMbiosUtils::CSmbiosTable::GetInstance());
  facts.serial = SMbiosUtils::caldrixWarranty::GetSerialNo();
  return facts;
}

std::tm CurrentLocalTime() {
  time_t now = time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

std::string BuildHandOffTokenText(const HandOffMachineFacts& facts, const std::tm& local_time,
                                  bool earlier) {
  std::tm t = local_time;
  if (earlier) {
    // Plain calendar arithmetic on the local fields, as the product installer
    // does it: no time-zone or daylight-saving rules apply.
    std::tm fields = local_time;
    time_t s = timegm(&fields);
    if (s > kSecondsPerHour) s -= kSecondsPerHour;
    gmtime_r(&s, &t);
  }
  char text[kHandOffTextBytes];
  snprintf(text, sizeof(text), "%s_%s_%s_%04d%02d%02d_%02d", kInstallerGuid, facts.mtm.c_str(),
           facts.serial.c_str(), t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour);
  return platform::AsciiLower(std::string(text));
}

bool MakeHandOffToken(const HandOffMachineFacts& facts, const std::tm& local_time, bool earlier,
                      std::wstring* token) {
  token->clear();
  std::string hex = EncryptUtils::GetContentHash(BuildHandOffTokenText(facts, local_time, earlier), L"SHA256");
  if (hex.empty()) return false;
  *token = platform::WideFromUtf8(hex);
  return true;
}

bool MakeHandOffToken(bool earlier, std::wstring* token) {
  return MakeHandOffToken(LiveHandOffMachineFacts(), CurrentLocalTime(), earlier, token);
}

std::wstring BuildInstallerCommandLine(const std::wstring& installer_path, const std::wstring& token,
                                       const std::wstring& extra_arg) {
  std::wstring line = L"\"" + installer_path + L"\" /s /f" + token;
  if (!extra_arg.empty()) line += L" " + extra_arg;
  if (line.size() > kMaxInstallerCommandChars) line.resize(kMaxInstallerCommandChars);
  return line;
}

void KillInstallerGroup(int pidfd) {
  const pid_t pid = PidOfPidfd(pidfd);
  if (pid > 0) kill(-pid, SIGKILL);
  // The installer itself, even if it left its group.
  PidfdSendSignal(pidfd, SIGKILL);
}

bool RunProductInstaller(const std::wstring& installer_path, const std::string& installer_sha256,
                         const std::wstring& extra_arg, const InstallProgressFn& progress,
                         int* result_code) {
  return RunProductInstaller(installer_path, installer_sha256, extra_arg, progress,
                             InstallerRunOptions(), result_code);
}

bool RunProductInstaller(const std::wstring& installer_path, const std::string& installer_sha256,
                         const std::wstring& extra_arg, const InstallProgressFn& progress,
                         const InstallerRunOptions& options, int* result_code) {
  *result_code = kInstallOk;
  if (installer_path.empty()) {
    *result_code = kInstallNoInstaller;
    return false;
  }
  const int exe_fd = OpenVerifiedInstaller(installer_path, installer_sha256);
  if (exe_fd < 0) {
    *result_code = kInstallNoInstaller;
    return false;
  }

  std::wstring token;
  bool have_token = options.make_token ? options.make_token(&token) : MakeHandOffToken(false, &token);
  if (!have_token || token.empty()) {
    TLOG_INF(L"MakeHandOffToken err");
    close(exe_fd);
    *result_code = kInstallNoToken;
    return false;
  }

  // The argument vector is what the product installer would split from its
  // command line, so a cut line cuts the arguments the same way.
  const std::wstring line = BuildInstallerCommandLine(installer_path, token, extra_arg);
  const size_t quoted_path_chars = installer_path.size() + 2;
  std::vector<std::string> argv = {platform::Utf8FromWide(installer_path)};
  if (line.size() > quoted_path_chars) {
    for (std::string& a : ProcessUtils::SplitArguments(platform::Utf8FromWide(line.substr(quoted_path_chars)))) {
      argv.push_back(std::move(a));
    }
  }

  pid_t pid = 0;
  const int pidfd = StartFromDescriptor(exe_fd, argv, &pid);
  const int start_errno = errno;
  close(exe_fd);
  if (pidfd < 0) {
    TLOG_INF(L"CreateProcess err: %d", start_errno);
    *result_code = kInstallStartFailed;
    return false;
  }

  auto wait = [&](int timeout_ms) {
    return options.wait ? options.wait(pidfd, timeout_ms) : PollPidfd(pidfd, timeout_ms);
  };
  InstallerWait last = InstallerWait::kFailed;
  if (progress) {
    for (int n = 0; n < options.wait_steps; ++n) {
      last = wait(options.wait_step_ms);
      if (last == InstallerWait::kEnded) {
        progress(100);
        break;
      }
      if (last == InstallerWait::kCancelled) break;
      if (last == InstallerWait::kTimedOut) {
        progress(static_cast<int>(n / static_cast<double>(options.wait_steps) * 100));
      }
    }
  } else {
    last = wait(options.wait_step_ms * options.wait_steps);
  }
  TLOG_INF(L"waitRet= 0x%08x", WaitCode(last));

  if (last == InstallerWait::kTimedOut) {
    PidfdSendSignal(pidfd, SIGKILL);
    if (PollPidfd(pidfd, kInstallKillWaitMs) == InstallerWait::kEnded) {
      int ignored = 0;
      ReadExitCode(pid, &ignored);
    } else {
      ReapInBackground(pid);
    }
    *result_code = kInstallTimedOut;
  } else if (last == InstallerWait::kFailed || last == InstallerWait::kCancelled) {
    ReapInBackground(pid);
    *result_code = kInstallWaitFailed;
  } else {
    int exit_code = 0;
    if (!ReadExitCode(pid, &exit_code)) {
      TLOG_INF(L"GetExitCodeProcess err: %d", errno);
      *result_code = kInstallExitCodeUnread;
    } else if (exit_code != 0) {
      TLOG_INF(L"procesExitCode!= 0 -->%d", exit_code);
      *result_code = kInstallFailedExit;
    }
  }
  close(pidfd);
  return *result_code == kInstallOk;
}
