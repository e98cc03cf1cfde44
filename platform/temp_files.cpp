/*
 * Makes private temporary folders and deletes files or folder trees, at once or from lists kept
 * until exit. The scheduling calls append to two lists guarded by g_temp_mu; the first of them
 * creates both and registers the exit hook. RunScheduledRemovals, called directly or by that hook,
 * empties the lists and passes each tree to RemoveTreeNoFollow, which descends through directory
 * descriptors.
 */
#include "platform/temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/system_paths.h"

namespace platform {
namespace {

std::mutex g_temp_mu;
// Never destroyed: the atexit hook may run after static destructors.
std::vector<std::string>* g_scheduled = nullptr;
std::vector<std::string>* g_scheduled_trees = nullptr;

// Depth limit keeps a hostile tree from exhausting the stack.
constexpr int kMaxDepth = 64;

// Empties the directory open at `dir_fd` (which it closes).
bool EmptyDir(int dir_fd, int depth) {
  // On success the stream owns dir_fd and closedir releases it; on failure it has to be closed
  // here.
  DIR* dir = fdopendir(dir_fd);
  if (!dir) {
    close(dir_fd);
    return false;
  }
  bool ok = true;
  while (struct dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (unlinkat(dirfd(dir), name.c_str(), 0) == 0) continue;
    // Without AT_REMOVEDIR a directory is refused, with EISDIR on Linux and EPERM under POSIX.
    // Other errors count as a failure, yet the remaining entries are still tried.
    if (errno != EISDIR && errno != EPERM) {
      ok = false;
      continue;
    }
    // A directory: O_NOFOLLOW|O_DIRECTORY refuses a link swapped in meanwhile.
    int sub = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The top folder is depth 0, so a directory found at depth 64 stays and the result is false.
    if (sub < 0 || depth >= kMaxDepth) {
      if (sub >= 0) close(sub);
      ok = false;
      continue;
    }
    // The recursive call stands first so that an earlier failure cannot short-circuit it.
    ok = EmptyDir(sub, depth + 1) && ok;
    if (unlinkat(dirfd(dir), name.c_str(), AT_REMOVEDIR) != 0) ok = false;
  }
  closedir(dir);
  return ok;
}

void RemoveAtExit() { RunScheduledRemovals(); }

// Under g_temp_mu.
void PrepareSchedule() {
  if (g_scheduled) return;
  g_scheduled = new std::vector<std::string>();
  g_scheduled_trees = new std::vector<std::string>();
  std::atexit(RemoveAtExit);
}

}  // namespace

bool MakePrivateTempDir(const std::string& prefix, std::string* out) {
  std::string templ = TempDir() + prefix + "XXXXXX";
  if (!mkdtemp(templ.data())) return false;  // mode 0700
  *out = templ + "/";
  return true;
}

bool RemoveTreeNoFollow(const std::string& path) {
  // With a trailing slash lstat would follow a link to its folder, so the slashes go first; a lone
  // "/" is kept.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlink(p.c_str()) == 0;
  int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = EmptyDir(fd, 0);
  return rmdir(p.c_str()) == 0 && ok;
}

void ScheduleRemovalAtExit(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_temp_mu);
  PrepareSchedule();
  g_scheduled->push_back(path);
}

void ScheduleTreeRemovalAtExit(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_temp_mu);
  PrepareSchedule();
  g_scheduled_trees->push_back(path);
}

std::vector<ScheduledRemoval> RunScheduledRemovals() {
  std::vector<std::string> paths;
  std::vector<std::string> trees;
  {
    // Taking the lists under the lock and deleting without it keeps schedulers from waiting on the
    // disk, and a second run finds nothing to repeat.
    std::lock_guard<std::mutex> lock(g_temp_mu);
    if (g_scheduled) paths.swap(*g_scheduled);
    if (g_scheduled_trees) trees.swap(*g_scheduled_trees);
  }
  std::vector<ScheduledRemoval> done;
  for (const std::string& p : paths) {
    bool removed = unlink(p.c_str()) == 0 || errno == ENOENT;
    done.push_back({p, removed});
  }
  for (auto it = trees.rbegin(); it != trees.rend(); ++it) done.push_back({*it, RemoveTreeNoFollow(*it)});
  return done;
}

}  // namespace platform
