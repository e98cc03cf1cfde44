// The installer hand-off: runs the product's main installer silently with a
// hand-off token on its command line, waits for it with progress reports and
// maps every outcome to one result code.
//
// The token is the upper-case SHA-256 of
//   "<installer GUID>_<MTM>_<serial>_<YYYYMMDD>_<HH>" lower-cased as a whole,
// so the product installer can recompute it from the same machine facts and
// the current local hour.
//
// The installer that runs is the file whose SHA-256 was checked: the file is
// opened once (no symbolic link at its name), hashed through that descriptor
// and executed from the same descriptor, so swapping the file at its path
// after the check changes nothing.
#ifndef INSTALLER_INSTALLER_HANDOFF_H_
#define INSTALLER_INSTALLER_HANDOFF_H_

#include <ctime>
#include <functional>
#include <string>

namespace SMbiosUtils {
class CSmbiosTable;
}

// Shared with the product installer, which checks the token against it.
constexpr char kInstallerGuid[] = "{5C1E9A37-2B84-4D6F-A0C3-7E95B1D82F46}";
// The token text is built in a buffer of this size (so at most 511 bytes).
constexpr size_t kHandOffTextBytes = 512;
// Longer command lines are cut to this many characters.
constexpr size_t kMaxInstallerCommandChars = 1023;
// The installer may run 1800 waits of one second (30 minutes).
constexpr int kInstallWaitStepMs = 1000;
constexpr int kInstallWaitSteps = 1800;
// Waiting for a terminated installer to go away.
constexpr int kInstallKillWaitMs = 1000;

// The installer worker posts these as its result; the window shows its
// "not supported" page for kInstallWaitFailed and its failure page otherwise.
enum InstallResult : int {
  kInstallOk = 0,
  kInstallNoInstaller = -1,     // path empty, file missing, or not the verified file
  kInstallNoToken = -2,         // the hand-off token could not be made
  kInstallStartFailed = -3,     // the process did not start
  kInstallExitCodeUnread = -4,  // the process ended but its exit code was lost
  kInstallFailedExit = -5,      // the installer ended with a non-zero code
  kInstallTimedOut = -6,        // still running after the limit; terminated
  kInstallWaitFailed = -7,      // waiting for the installer failed
};

// Machine facts the token is made of (UTF-8, as the firmware table holds them).
struct HandOffMachineFacts {
  std::string mtm;
  std::string serial;
};

// The facts of `table`: MTM is the maker's machine type model on the maker's
// BIOS, else the System Information product name; the serial is the warranty
// serial. Not cached.
HandOffMachineFacts ReadHandOffMachineFacts(const SMbiosUtils::CSmbiosTable& table);
// The live machine's facts; the serial is read once per process.
HandOffMachineFacts LiveHandOffMachineFacts();

// The current local time, broken down.
std::tm CurrentLocalTime();

// The lower-cased token text for `local_time`; with `earlier` the time is
// moved back one hour first (the date rolls back at midnight).
std::string BuildHandOffTokenText(const HandOffMachineFacts& facts, const std::tm& local_time,
                                  bool earlier);
// Token for the given facts and time; false (token empty) when hashing fails.
bool MakeHandOffToken(const HandOffMachineFacts& facts, const std::tm& local_time, bool earlier,
                      std::wstring* token);
// Token of the live machine at the current local time.
bool MakeHandOffToken(bool earlier, std::wstring* token);

// "\"<path>\" /s /f<token>" or, with an extra argument, "... <extra>"; cut to
// kMaxInstallerCommandChars.
std::wstring BuildInstallerCommandLine(const std::wstring& installer_path, const std::wstring& token,
                                       const std::wstring& extra_arg);

// Percent 0..99 while the installer runs, 100 when it ended.
using InstallProgressFn = std::function<void(int percent)>;

// What one wait for the installer reported. A failed wait is waited again
// (a passing fault must not end the install); a cancelled one ends the wait
// at once, because the wizard is closing.
enum class InstallerWait { kEnded, kTimedOut, kFailed, kCancelled };

struct InstallerRunOptions {
  int wait_step_ms = kInstallWaitStepMs;
  int wait_steps = kInstallWaitSteps;
  // Makes the hand-off token; empty: MakeHandOffToken(false, ...).
  std::function<bool(std::wstring* token)> make_token;
  // Waits up to `timeout_ms` on the installer's pidfd; empty: poll(2).
  std::function<InstallerWait(int pidfd, int timeout_ms)> wait;
};

// Ends the installer behind `pidfd` (not yet reaped) and whatever it started
// that still runs in its process group: the installer leads a group of its
// own. The group id is the installer's pid, which cannot be reused while the
// installer is unreaped.
void KillInstallerGroup(int pidfd);

// Runs the installer at `installer_path`, which must still hash to
// `installer_sha256` (hexadecimal, either case), with "/s /f<token>" and the
// extra argument when not empty. Blocks until it ends or the time limit
// passes; `progress` (may be empty) is called on this thread. Returns true
// exactly when `result_code` is kInstallOk.
bool RunProductInstaller(const std::wstring& installer_path, const std::string& installer_sha256,
                         const std::wstring& extra_arg, const InstallProgressFn& progress,
                         int* result_code);
bool RunProductInstaller(const std::wstring& installer_path, const std::string& installer_sha256,
                         const std::wstring& extra_arg, const InstallProgressFn& progress,
                         const InstallerRunOptions& options, int* result_code);

#endif  // INSTALLER_INSTALLER_HANDOFF_H_
