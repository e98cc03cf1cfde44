// Starting processes as the session's user, the elevation test and ending
// processes.
//
// Trovane runs as root (effective uid 0); the product it installs must run as
// the user who is logged on, never as root. That user is the one that
// SUDO_UID or PKEXEC_UID names, else the owner of the active login session
// (logind's session records, then utmp, then a single non-root /run/user/<uid>).
// The child drops to that user (setgroups from the user's group list, setgid,
// setuid) before exec, with a fresh environment for the user, and inherits no
// descriptors beyond stdin, stdout and stderr.
//
// Arguments are one text, split into argv by the Windows command-line rules
// (blanks separate, double quotes group, backslashes escape only before a
// quote); no shell ever sees them.
#ifndef COMMON_PROCESSUTILS_H_
#define COMMON_PROCESSUTILS_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ProcessUtils {

// Wait time that never runs out.
constexpr uint32_t kInfinite = 0xFFFFFFFF;
// Exit code reported for a process still running when the wait ended.
constexpr uint32_t kStillActive = 259;
// Exit code reported for a process ended by a signal: kSignalExitBase + signal.
constexpr uint32_t kSignalExitBase = 128;
// TerminateProcessById waits this long for the process to end.
constexpr int kTerminateWaitMs = 1000;
// Suffix appended to the executable of a process ended by
// TerminateProcessesUnderFolder, so nothing starts it again.
constexpr char kKilledExeSuffix[] = "123";

// Starts `path` as the session's user. When the program is not root, logs
// "!IsUserAdministratorsGroup" and returns CreateProcessUnelevated. Returns
// non-zero when the process started. With `wait` it waits up to `wait_ms`
// and stores the exit code (kStillActive when it still runs). When no
// session user is found, or the user is root, nothing is started: the
// product is never started with the installer's rights.
// `show` is the window show value; it has no meaning here.
int CreateProcessAsLoggedOnUser(const wchar_t* path, const wchar_t* args, const wchar_t* work_dir,
                                int show, bool wait, uint32_t wait_ms, uint32_t* exit_code);
// Starts `path` as the session's user when the program may switch to it,
// else as the program's own real user; refuses to start it as root.
int CreateProcessUnelevated(const wchar_t* path, const wchar_t* args, const wchar_t* work_dir,
                            int show, bool wait, uint32_t wait_ms, uint32_t* exit_code);

// "Member of Administrators": the effective uid is 0.
bool IsUserAdministratorsGroup();
// The process runs elevated (effective uid 0). Computed once per process.
bool IsCurrentProcessRunasAdmin();

// "\"path\" args" when args are given (even empty), else "\"path\"".
std::wstring BuildCommandLine(const wchar_t* path, const wchar_t* args);
// argv of a command-line argument text (Windows splitting rules).
std::vector<std::string> SplitArguments(const std::string& args);

// A user to start processes as.
struct UserIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
  std::string shell;
};

bool LookupUser(uid_t uid, UserIdentity* out);
// The session's user (see above). `root` prefixes /run paths for tests; ""
// for the live system. The utmp file is read only for the live system.
bool FindSessionUser(const std::string& root, UserIdentity* out);

// Starts `path` with `argv_tail` after it. With `user` the child switches to
// that user first (the caller must be root unless it is the caller itself)
// and gets a fresh environment for it; without, it keeps the caller's
// identity and environment. Returns true when exec succeeded. `pid_out`
// receives the process id. With `wait`, waits up to `wait_ms` and stores the
// exit code as described for CreateProcessAsLoggedOnUser. A process not
// waited for to its end is reaped in the background.
bool StartProcess(const std::string& path, const std::vector<std::string>& argv_tail,
                  const std::string& work_dir, const UserIdentity* user, bool wait,
                  uint32_t wait_ms, uint32_t* exit_code, pid_t* pid_out = nullptr);

// Ends the process with SIGKILL and waits up to kTerminateWaitMs for it.
// False for 0 or when the process cannot be opened or signalled.
bool TerminateProcessById(uint32_t pid);

// A running process (one entry of the process list).
struct ProcessEntry {
  uint32_t pid = 0;
  std::string name;  // /proc/<pid>/comm
};
// Calls `fn` for each process until it returns true.
void ForEachProcess(const std::function<bool(const ProcessEntry&)>& fn);
// The process's executable (/proc/<pid>/exe, without a " (deleted)" mark);
// false when it cannot be read.
bool GetProcessImagePath(uint32_t pid, std::string* path);
// Ends every process whose executable lies inside `folder`: logs
// "killed process(pid= %u): %s", renames the executable with
// kKilledExeSuffix and terminates it. Returns how many were ended.
int TerminateProcessesUnderFolder(const std::string& folder);

}  // namespace ProcessUtils

#endif  // COMMON_PROCESSUTILS_H_
