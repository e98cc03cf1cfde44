/*
 * Chooses the folders the program works in, from fixed paths, environment variables and the user
 * database, and creates directory chains. Environment paths count only when absolute, so the
 * working directory never affects the result. Temporary and lock folders come back with a trailing
 * slash, ready for a file name to be added; the home folder comes back as the user database gives
 * it.
 */
#include "platform/system_paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace platform {
namespace {

std::mutex g_lock_dir_mu;
std::string g_lock_dir_override;

std::string WithSlash(std::string dir) {
  // An empty name becomes "/".
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  return dir;
}

}  // namespace

std::string CommonAppDataDir() { return "/var/lib"; }

std::string TempDir() {
  const char* env = getenv("TMPDIR");
  if (env && env[0] == '/') return WithSlash(env);
  return "/tmp/";
}

std::string LockDir() {
  {
    // The test override comes before every other choice; an empty one means none is set.
    std::lock_guard<std::mutex> lock(g_lock_dir_mu);
    if (!g_lock_dir_override.empty()) return WithSlash(g_lock_dir_override);
  }
  if (geteuid() == 0) {
    const std::string dir = "/run/velunai/";
    struct stat st;
    // Root uses this folder if it was just created or is already a directory owned by root.
    // Otherwise the choice falls through to the environment.
    if (mkdir(dir.c_str(), 0755) == 0 ||
        (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0)) {
      return dir;
    }
  }
  const char* env = getenv("XDG_RUNTIME_DIR");
  if (env && env[0] == '/') return WithSlash(env);
  return TempDir();
}

void SetLockDirForTesting(const std::string& dir) {
  std::lock_guard<std::mutex> lock(g_lock_dir_mu);
  g_lock_dir_override = dir;
}

std::string SessionUserHome() {
  uid_t uid = getuid();
  // Under sudo or pkexec the real user is root, and these variables name the user who started it.
  // SUDO_UID is tried first; a value such as "1000x" is passed over.
  for (const char* name : {"SUDO_UID", "PKEXEC_UID"}) {
    const char* v = getenv(name);
    if (v && *v) {
      char* end = nullptr;
      unsigned long n = strtoul(v, &end, 10);
      if (end && *end == '\0') {
        uid = static_cast<uid_t>(n);
        break;
      }
    }
  }
  // pw_dir points into this buffer, so the buffer must live until the returned string has been
  // built.
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* res = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || !res || !pw.pw_dir) {
    return {};
  }
  return pw.pw_dir;
}

std::string ProgramPath() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  // readlink adds no terminator, so the length comes from its result.
  return std::string(buf.data(), static_cast<size_t>(n));
}

bool MakeDirs(const std::string& dir, unsigned mode) {
  if (dir.empty() || dir[0] != '/') return false;
  size_t pos = 1;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    // Walks growing prefixes: "/a/b" handles "/a", then "/a/b". A doubled slash yields a prefix
    // ending in '/', which is skipped.
    std::string part = dir.substr(0, next);
    pos = next + 1;
    if (part.empty() || part.back() == '/') continue;
    struct stat st;
    if (stat(part.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
      continue;
    }
    // Another process may create the folder between stat and mkdir, so EEXIST is not a failure.
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  // The folder itself must be a real directory, not a link to elsewhere.
  std::string last = dir;
  while (last.size() > 1 && last.back() == '/') last.pop_back();
  // Trailing slashes have been removed because lstat would follow a link whose name ends in one.
  struct stat st;
  return lstat(last.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace platform
