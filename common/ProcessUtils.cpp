/*
 * Starts programs as the caller or as a chosen desktop user, and finds and kills processes through
 * /proc and pidfds. The wide-character entry points settle which identity to use, StartAs converts
 * their text and splits the arguments, and StartProcess does the fork, the identity switch and the
 * exec. The child sends the errno of a failed step back through a close-on-exec pipe, so the
 * parent can tell a failed start from a running program. A child that is not waited for to its end
 * passes to a detached thread that collects it.
 */
#include "common/ProcessUtils.h"
#include "common/FileUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "common/logger.h"
#include "platform/file_checks.h"
#include "platform/utf.h"

namespace ProcessUtils {
namespace {

constexpr char kDefaultPath[] = "/usr/local/bin:/usr/bin:/bin";
// Variables of the desktop the product must reach (its "window station").
constexpr const char* kDesktopVariables[] = {"DISPLAY", "WAYLAND_DISPLAY", "LANG", "LC_ALL"};
constexpr char kDeletedMark[] = " (deleted)";
// Sleep between two looks at the child when pidfds are missing, so WaitChild may notice an end or
// a deadline about this much late.
constexpr int kPollFallbackStepMs = 10;
// Records of logind and the size of a one-line /proc file are small.
constexpr size_t kMaxRecordBytes = 64 << 10;

// The descriptor keeps naming this one process even after its number is reused, and the kernel
// makes it close-on-exec. The caller must close it; a negative result means failure with errno
// set.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

std::string Under(const std::string& root, const char* path) {
  return FileUtils::PathUnderRoot(root, path);
}

bool ReadSmallFile(const std::string& path, std::string* out) {
  return FileUtils::ReadBoundedFile(path, kMaxRecordBytes, out);
}

// A decimal id with nothing else around it.
bool ParseId(const std::string& text, unsigned long* id) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  *id = strtoul(text.c_str(), nullptr, 10);
  // Ten digits fit a 64-bit unsigned long but may still exceed a 32-bit id: 4294967295 passes and
  // 4294967296 fails. *id has been overwritten in both cases, so callers must look at the result
  // first.
  return *id <= UINT32_MAX;
}

std::map<std::string, std::string> ParseKeyValues(const std::string& text) {
  std::map<std::string, std::string> kv;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    size_t eq = text.find('=', pos);
    // The search for '=' may run on into a later line, hence the test against eol. The first '='
    // splits, so "A=b=c" gives "b=c" for A, and a repeated key keeps its last value.
    if (eq != std::string::npos && eq < eol) kv[text.substr(pos, eq - pos)] = text.substr(eq + 1, eol - eq - 1);
    pos = eol + 1;
  }
  return kv;
}

// The active session's user from logind's session records; sessions on a
// seat (the local desktop or console) first.
bool LogindSessionUser(const std::string& root, uid_t* uid) {
  std::string dir = Under(root, "/run/systemd/sessions");
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool found_seatless = false;
  uid_t seatless_uid = 0;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' || strchr(e->d_name, '.')) continue;  // "*.ref" are pipes
    std::string text;
    if (!ReadSmallFile(dir + "/" + e->d_name, &text)) continue;
    auto kv = ParseKeyValues(text);
    unsigned long id = 0;
    // operator[] yields an empty string for a missing key, so a record without ACTIVE or UID is
    // skipped, while one without STATE or CLASS can still qualify.
    if (kv["ACTIVE"] != "1" || kv["STATE"] == "closing" || kv["CLASS"] == "greeter" ||
        !ParseId(kv["UID"], &id)) {
      continue;
    }
    if (!kv["SEAT"].empty()) {
      *uid = static_cast<uid_t>(id);
      found = true;
      break;
    }
    // The first session without a seat is only remembered, because a later record may still have a
    // seat and would win.
    if (!found_seatless) {
      found_seatless = true;
      seatless_uid = static_cast<uid_t>(id);
    }
  }
  closedir(d);
  if (!found && found_seatless) {
    *uid = seatless_uid;
    found = true;
  }
  return found;
}

// The first live user login recorded in utmp.
bool UtmpSessionUser(uid_t* uid) {
  bool found = false;
  setutxent();
  while (utmpx* u = getutxent()) {
    if (u->ut_type != USER_PROCESS || u->ut_pid <= 0) continue;
    // Signal 0 delivers nothing and just tests that the process exists. EPERM also proves it
    // exists, under another user, so stale login records are dropped and foreign ones kept.
    if (kill(u->ut_pid, 0) != 0 && errno != EPERM) continue;
    // ut_user has no terminator when the name fills the whole field; the extra zeroed byte
    // supplies one for getpwnam_r.
    char name[sizeof(u->ut_user) + 1] = {};
    memcpy(name, u->ut_user, sizeof(u->ut_user));
    passwd pw;
    passwd* result = nullptr;
    char buf[4096];
    if (getpwnam_r(name, &pw, buf, sizeof(buf), &result) == 0 && result) {
      *uid = pw.pw_uid;
      found = true;
      break;
    }
  }
  endutxent();
  return found;
}

// The one non-root user with a runtime folder; none when there are several.
bool RunUserSessionUser(const std::string& root, uid_t* uid) {
  DIR* d = opendir(Under(root, "/run/user").c_str());
  if (!d) return false;
  int count = 0;
  while (dirent* e = readdir(d)) {
    unsigned long id = 0;
    if (!ParseId(e->d_name, &id) || id == 0) continue;
    *uid = static_cast<uid_t>(id);
    ++count;
  }
  closedir(d);
  // With folders 1000 and 1001 the count is 2 and no user is chosen. *uid then holds whichever
  // folder was read last, so it means something only on success.
  return count == 1;
}

std::string EnvOr(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

// Built from nothing, so the caller's own variables do not leak into the user's program, apart
// from the desktop variables copied at the end. The runtime folder and the bus address are added
// only when their paths exist.
std::vector<std::string> UserEnvironment(const UserIdentity& user) {
  std::vector<std::string> env = {
      "HOME=" + user.home, "USER=" + user.name, "LOGNAME=" + user.name,
      "SHELL=" + (user.shell.empty() ? std::string("/bin/sh") : user.shell),
      std::string("PATH=") + kDefaultPath,
  };
  std::string runtime = "/run/user/" + std::to_string(user.uid);
  if (platform::PathExists(runtime)) {
    env.push_back("XDG_RUNTIME_DIR=" + runtime);
    if (platform::PathExists(runtime + "/bus")) env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
  }
  for (const char* name : kDesktopVariables) {
    if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

bool UserGroups(const UserIdentity& user, std::vector<gid_t>* groups) {
  int n = 32;
  for (int attempt = 0; attempt < 8; ++attempt) {
    groups->assign(static_cast<size_t>(n), 0);
    int got = n;
    // When the array is too small, getgrouplist returns -1 and puts the needed count in got. A
    // user in 40 groups fails the first try with 32 places, then succeeds with n = 40.
    if (getgrouplist(user.name.c_str(), user.gid, groups->data(), &got) >= 0) {
      groups->resize(static_cast<size_t>(got));
      return true;
    }
    // The failure was not about room, so a larger array would not help.
    if (got <= n) return false;
    n = got;
  }
  return false;
}

// An exit with status 3 gives 3, and a death by SIGKILL (9) gives 128 + 9 = 137.
uint32_t ExitCodeOf(int status) {
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return kSignalExitBase + static_cast<uint32_t>(WTERMSIG(status));
  return kStillActive;
}

// Reaps a child nobody waits for, so it leaves no zombie.
void ReapInBackground(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Waits for `pidfd` to report the process's end; false on time-out.
bool WaitPidfd(int pidfd, uint32_t wait_ms) {
  // The end time is fixed once, so a poll interrupted by a signal resumes with the time left and
  // not with the full wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    int timeout = -1;
    if (wait_ms != kInfinite) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      // A deadline already passed gives 0, so poll still looks once without blocking; kInfinite
      // leaves -1, which blocks until the process ends.
      timeout = left <= 0 ? 0 : (left > INT_MAX ? INT_MAX : static_cast<int>(left));
    }
    pollfd p{pidfd, POLLIN, 0};
    int rc = poll(&p, 1, timeout);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Waits up to `wait_ms` for our child; true when it ended (status filled).
bool WaitChild(pid_t pid, uint32_t wait_ms, int* status) {
  int pidfd = PidfdOpen(pid);
  if (pidfd >= 0) {
    bool ended = WaitPidfd(pidfd, wait_ms);
    close(pidfd);
    if (!ended) return false;
    // The pidfd only signals the end. waitpid is still needed to fetch the status and release the
    // zombie, and it has nothing left to wait for here.
    while (waitpid(pid, status, 0) < 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }
  // Kernels without pidfds: poll the child's state.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    // The state is read before the deadline is tested, so even a wait of 0 ms notices a child that
    // has already ended.
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return false;
    if (wait_ms != kInfinite && std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollFallbackStepMs));
  }
}

// Kills the process behind `pidfd` and waits up to kTerminateWaitMs.
bool KillPidfd(int pidfd) {
  // The result says whether the signal was sent. The wait is bounded and its outcome is dropped,
  // so a process that is slow to vanish still counts as killed.
  if (PidfdSendSignal(pidfd, SIGKILL) != 0) return false;
  WaitPidfd(pidfd, kTerminateWaitMs);
  return true;
}

std::string Narrow(const wchar_t* text) { return text ? platform::Utf8FromWide(text) : std::string(); }

// The start shared by both public entry points.
int StartAs(const UserIdentity* user, const wchar_t* path, const wchar_t* args, const wchar_t* work_dir,
            bool wait, uint32_t wait_ms, uint32_t* exit_code) {
  if (!path || !*path) {
    errno = EINVAL;
    return 0;
  }
  std::vector<std::string> tail = args ? SplitArguments(Narrow(args)) : std::vector<std::string>();
  return StartProcess(Narrow(path), tail, Narrow(work_dir), user, wait, wait_ms, exit_code) ? 1 : 0;
}

}  // namespace

// Empty but non-null args still add the blank: path a with args "" gives "a" in quotes plus one
// trailing space. A null path gives just a pair of quotes.
std::wstring BuildCommandLine(const wchar_t* path, const wchar_t* args) {
  std::wstring line = L"\"" + std::wstring(path ? path : L"") + L"\"";
  if (args) line += L" " + std::wstring(args);
  return line;
}

// One pass over the text with two flags: in_quotes makes blanks ordinary characters, and have
// records that an argument has begun, so that "" yields an empty argument while a run of blanks
// yields none.
std::vector<std::string> SplitArguments(const std::string& args) {
  std::vector<std::string> out;
  std::string cur;
  bool in_quotes = false;
  bool have = false;
  for (size_t i = 0; i < args.size(); ++i) {
    char c = args[i];
    if (c == '\\') {
      size_t n = 0;
      while (i < args.size() && args[i] == '\\') {
        ++n;
        ++i;
      }
      if (i < args.size() && args[i] == '"') {
        // Each pair of backslashes before a quote becomes one. Three and a quote give one
        // backslash and a literal quote; two and a quote give one backslash, and the quote then
        // opens or closes a section.
        cur.append(n / 2, '\\');
        if (n % 2 == 1) {
          cur.push_back('"');
        } else {
          in_quotes = !in_quotes;
        }
      } else {
        cur.append(n, '\\');
        // The inner loop stopped on the character after the backslashes; stepping back lets the
        // outer ++i land on it instead of skipping it.
        --i;
      }
      have = true;
    } else if (c == '"') {
      // A doubled quote inside quotes is one literal quote and the section goes on: "a""b" becomes
      // a"b.
      if (in_quotes && i + 1 < args.size() && args[i + 1] == '"') {
        cur.push_back('"');
        ++i;
      } else {
        in_quotes = !in_quotes;
      }
      have = true;
    } else if ((c == ' ' || c == '\t') && !in_quotes) {
      if (have) out.push_back(std::move(cur));
      cur.clear();
      have = false;
    } else {
      cur.push_back(c);
      have = true;
    }
  }
  // The last argument has no blank after it to push it out. A quote left open simply ends with the
  // text.
  if (have) out.push_back(std::move(cur));
  return out;
}

bool LookupUser(uid_t uid, UserIdentity* out) {
  passwd pw;
  passwd* result = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r returns 0 with a null result for an unknown uid, so both have to be tested. The
  // text fields of pw point into buf and must be copied before it goes away.
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) != 0 || !result) return false;
  out->uid = pw.pw_uid;
  out->gid = pw.pw_gid;
  out->name = pw.pw_name ? pw.pw_name : "";
  out->home = pw.pw_dir ? pw.pw_dir : "/";
  out->shell = pw.pw_shell ? pw.pw_shell : "";
  return true;
}

bool FindSessionUser(const std::string& root, UserIdentity* out) {
  // A program started through sudo or pkexec belongs to the user who asked;
  // a named but unusable user is not replaced by a guess.
  for (const char* name : {"SUDO_UID", "PKEXEC_UID"}) {
    std::string value = EnvOr(name);
    if (value.empty()) continue;
    unsigned long id = 0;
    // Returns for the first variable that is set: with SUDO_UID=abc the search fails at once and
    // PKEXEC_UID is not looked at.
    return ParseId(value, &id) && LookupUser(static_cast<uid_t>(id), out);
  }
  uid_t uid = 0;
  // utmp has no root prefix here, so with a test root it would mix the live machine's logins into
  // the result.
  if (LogindSessionUser(root, &uid) || ((root.empty() || root == "/") && UtmpSessionUser(&uid)) ||
      RunUserSessionUser(root, &uid)) {
    return LookupUser(uid, out);
  }
  return false;
}

bool StartProcess(const std::string& path, const std::vector<std::string>& argv_tail,
                  const std::string& work_dir, const UserIdentity* user, bool wait,
                  uint32_t wait_ms, uint32_t* exit_code, pid_t* pid_out) {
  // Everything the child needs is built before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argv_text = {path};
  argv_text.insert(argv_text.end(), argv_tail.begin(), argv_tail.end());
  std::vector<char*> argv;
  // The pointers refer into argv_text, so it must be complete by now; growing it later could move
  // the strings. The path itself is argv[0].
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  std::vector<gid_t> groups;
  if (user) {
    env_text = UserEnvironment(*user);
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (!UserGroups(*user, &groups)) return false;
  }
  // When the caller already is this user, the switch is skipped, because setgroups would fail
  // without privilege. The real uid counts too, so a process with only its effective uid changed
  // still switches.
  const bool switch_user = user && (geteuid() != user->uid || getegid() != user->gid || getuid() != user->uid);

  int err_pipe[2];
  // O_CLOEXEC carries the success signal: a working exec closes the child's write end and the
  // parent reads end-of-file.
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(err_pipe[0]);
    close(err_pipe[1]);
    errno = e;
    return false;
  }
  if (pid == 0) {
    auto fail = [&](int e) {
      ssize_t ignored = write(err_pipe[1], &e, sizeof(e));
      (void)ignored;
      // _exit skips the exit handlers and stdio buffers that the child copied from the parent,
      // which exit would run and flush a second time.
      _exit(127);
    };
    // The signal mask and ignored signals survive exec, so without this reset the new program
    // would start with whatever the calling thread had blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (switch_user) {
      // Order matters: groups and gid have to change while the process is still privileged, since
      // setuid to an ordinary user takes that right away.
      if (setgroups(groups.size(), groups.data()) != 0) fail(errno);
      if (setgid(user->gid) != 0) fail(errno);
      if (setuid(user->uid) != 0) fail(errno);
      // Root must be gone for good before the user's code runs.
      if (user->uid != 0 && (setuid(0) == 0 || geteuid() == 0)) fail(EPERM);
    }
    // Done after the switch, so the folder has to be reachable with the new user's rights.
    if (!work_dir.empty() && chdir(work_dir.c_str()) != 0) fail(errno);
    // No descriptor beyond the standard three reaches the new program.
    syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    if (user) {
      execve(path.c_str(), argv.data(), envp.data());
    } else {
      execv(path.c_str(), argv.data());
    }
    // Reached only when exec failed. The descriptors were marked close-on-exec rather than closed,
    // so the pipe can still carry errno.
    fail(errno);
  }
  // The parent's own copy of the write end must go first, or the read below would not see
  // end-of-file after a successful exec.
  close(err_pipe[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(err_pipe[0], &child_errno, sizeof(child_errno));
  } while (n < 0 && errno == EINTR);
  close(err_pipe[0]);
  // A full int means the child gave up before the program ran. It is collected here, and errno is
  // set last because waitpid may change it.
  if (n == static_cast<ssize_t>(sizeof(child_errno))) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    errno = child_errno;
    return false;
  }
  if (pid_out) *pid_out = pid;
  if (!wait) {
    // The background thread will collect this child, so a caller that received pid_out must not
    // call waitpid on it.
    ReapInBackground(pid);
    return true;
  }
  int status = 0;
  if (WaitChild(pid, wait_ms, &status)) {
    if (exit_code) *exit_code = ExitCodeOf(status);
  } else {
    if (exit_code) *exit_code = kStillActive;
    ReapInBackground(pid);
  }
  return true;
}

int CreateProcessAsLoggedOnUser(const wchar_t* path, const wchar_t* args, const wchar_t* work_dir,
                                int show, bool wait, uint32_t wait_ms, uint32_t* exit_code) {
  if (!IsUserAdministratorsGroup()) {
    TLOG_INF(L"!IsUserAdministratorsGroup");
    return CreateProcessUnelevated(path, args, work_dir, show, wait, wait_ms, exit_code);
  }
  // No fallback from here: a failure must not start the product as root.
  UserIdentity user;
  // A session user with uid 0 is refused like a missing one: SUDO_UID=0 resolves to root and gives
  // 0 here.
  if (!FindSessionUser("", &user) || user.uid == 0) return 0;
  return StartAs(&user, path, args, work_dir, wait, wait_ms, exit_code);
}

int CreateProcessUnelevated(const wchar_t* path, const wchar_t* args, const wchar_t* work_dir,
                            int show, bool wait, uint32_t wait_ms, uint32_t* exit_code) {
  UserIdentity user;
  int started = 0;
  if (geteuid() == 0) {
    // Root's only unprivileged identity is the session's user.
    if (!FindSessionUser("", &user) || user.uid == 0) {
      TLOG_INF(L"CreateRestrictedToken error :%d", EPERM);
      // Set after the log call, so the closing log line below reports EPERM.
      errno = EPERM;
    } else {
      started = StartAs(&user, path, args, work_dir, wait, wait_ms, exit_code);
    }
  } else {
    started = StartAs(nullptr, path, args, work_dir, wait, wait_ms, exit_code);
  }
  if (!started) TLOG_INF(L"CreateProcessWithTokenW error :%d", errno);
  return started;
}

bool IsUserAdministratorsGroup() { return geteuid() == 0; }

bool IsCurrentProcessRunasAdmin() {
  // Kept from the first call on, so a later change of the effective uid does not show here, unlike
  // in IsUserAdministratorsGroup.
  static const bool elevated = geteuid() == 0;
  return elevated;
}

bool TerminateProcessById(uint32_t pid) {
  // Values above INT_MAX would turn negative as a pid_t, which does not name a single process.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  int pidfd = PidfdOpen(static_cast<pid_t>(pid));
  if (pidfd < 0) return false;
  bool ok = KillPidfd(pidfd);
  close(pidfd);
  return ok;
}

void ForEachProcess(const std::function<bool(const ProcessEntry&)>& fn) {
  DIR* d = opendir("/proc");
  if (!d) return;
  while (dirent* e = readdir(d)) {
    unsigned long id = 0;
    // /proc also holds entries such as "self" and "meminfo"; only the all-digit names are
    // processes.
    if (!ParseId(e->d_name, &id) || id == 0) continue;
    ProcessEntry entry;
    entry.pid = static_cast<uint32_t>(id);
    std::string comm;
    // A process can end between the listing and this read. Its entry is then passed on with an
    // empty name, so fn must cope with that.
    if (ReadSmallFile(std::string("/proc/") + e->d_name + "/comm", &comm)) {
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      entry.name = comm;
    }
    if (fn(entry)) break;
  }
  closedir(d);
}

bool GetProcessImagePath(uint32_t pid, std::string* path) {
  if (pid == 0) return false;
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
  // readlink cuts long targets silently and adds no terminator, so a completely filled buffer is
  // taken as cut off and refused.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return false;
  std::string p(buf.data(), static_cast<size_t>(n));
  size_t mark = sizeof(kDeletedMark) - 1;
  // The kernel adds the mark once the file is unlinked: "/opt/a (deleted)" becomes "/opt/a".
  if (p.size() > mark && p.compare(p.size() - mark, mark, kDeletedMark) == 0) p.resize(p.size() - mark);
  *path = p;
  return true;
}

int TerminateProcessesUnderFolder(const std::string& folder) {
  if (folder.empty() || folder[0] != '/') return 0;
  // Executables are reported with links resolved.
  std::string prefix = folder;
  if (char* real = realpath(folder.c_str(), nullptr)) {
    prefix = real;
    free(real);
  }
  // "/x/dl" must not match "/x/dl2/...".
  if (prefix.back() != '/') prefix += '/';
  // The prefix "/" would match every executable on the system.
  if (prefix == "/") return 0;
  const uint32_t self = static_cast<uint32_t>(getpid());
  int killed = 0;
  ForEachProcess([&](const ProcessEntry& entry) {
    // Returning false moves ForEachProcess on to the next process; true would end the scan.
    if (entry.pid == self) return false;
    // Held first, so a reused process id cannot be signalled by mistake.
    int pidfd = PidfdOpen(static_cast<pid_t>(entry.pid));
    if (pidfd < 0) return false;
    std::string image;
    if (GetProcessImagePath(entry.pid, &image) && image.compare(0, prefix.size(), prefix) == 0) {
      TLOG_INF(L"killed process(pid= %u): %S", entry.pid, image.c_str());
      std::string renamed = image + kKilledExeSuffix;
      // Renamed before the kill, so a supervisor that restarts the program by path no longer finds
      // it: "/x/dl/a" becomes "/x/dl/a123". The kill goes ahead even if the rename fails.
      rename(image.c_str(), renamed.c_str());
      if (KillPidfd(pidfd)) ++killed;
    }
    close(pidfd);
    return false;
  });
  return killed;
}

}  // namespace ProcessUtils
