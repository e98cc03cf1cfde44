// Where the Linux stand-ins keep their files.
#ifndef PLATFORM_SYSTEM_PATHS_H_
#define PLATFORM_SYSTEM_PATHS_H_

#include <string>

namespace platform {

// Shared application data (the Windows common application-data folder): "/var/lib".
std::string CommonAppDataDir();

// $TMPDIR when it names an absolute path, else "/tmp"; always ends in '/'.
std::string TempDir();

// Directory for lock files of cross-process locks, ending in '/'. As root it is
// "/run/velunai/" (root-owned, so no other user can pre-create or hold a lock);
// otherwise $XDG_RUNTIME_DIR or the temporary folder.
std::string LockDir();
// Tests point lock files elsewhere; an empty value restores the default.
void SetLockDirForTesting(const std::string& dir);

// Home of the session's user: SUDO_UID or PKEXEC_UID when set, else the real
// user. Empty when it cannot be found.
std::string SessionUserHome();

// The running program's absolute path (/proc/self/exe).
std::string ProgramPath();

// Creates `dir` and missing parents with `mode`; fails when `dir` itself ends
// up a symbolic link or not a directory.
bool MakeDirs(const std::string& dir, unsigned mode);

}  // namespace platform

#endif  // PLATFORM_SYSTEM_PATHS_H_
