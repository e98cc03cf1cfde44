#include "quendix/src/core/base/local_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quendix/netlib/base/file_utils.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/regular_file.h"

namespace zq {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<LocalFolderLock>> held;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();  // used until exit by detached writers
  return *registry;
}

// The lock file, opened without following a link or waiting on a FIFO; a
// thing in its place is moved aside once.
int OpenLockFile(const std::string& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
    if (fd >= 0) ::close(fd);
    if (!MoveAsideUnlessRegular(path, LocalFolderLock::kTag)) return -1;
  }
  return -1;
}

}  // namespace

std::shared_ptr<LocalFolderLock> LocalFolderLock::Acquire(const std::string& dir) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  std::shared_ptr<LocalFolderLock> held = registry.held[dir].lock();
  if (held) return held;
  CreateDirectories(dir, /*recursive=*/true);
  const std::string path = dir + "/" + kFileName;
  int fd = OpenLockFile(path);
  if (fd < 0) {
    ZLOG(lm::kWarn, "%s no lock file '%s': %s; the folder is used unlocked", kTag, path.c_str(),
         std::strerror(errno));
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return nullptr;
    ZLOG(lm::kWarn, "%s cannot lock '%s': %s; the folder is used unlocked", kTag, path.c_str(),
         std::strerror(err));
    fd = -1;
  }
  held.reset(new LocalFolderLock(dir, fd));
  registry.held[dir] = held;
  return held;
}

std::shared_ptr<LocalFolderLock> LocalFolderLock::Unlocked(const std::string& dir) {
  return std::shared_ptr<LocalFolderLock>(new LocalFolderLock(dir, -1));
}

LocalFolderLock::~LocalFolderLock() {
  // Under the registry's mutex: an Acquire of this folder meanwhile would
  // find its own process holding the lock.
  std::lock_guard<std::mutex> lock(TheRegistry().mutex);
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

std::shared_ptr<LocalFolderLock> LocalFolders::Claim(const std::string& dir, bool create) {
  auto it = claims_.find(dir);
  if (it != claims_.end()) return it->second;
  if (!create && !IsDirectory(dir)) return LocalFolderLock::Unlocked(dir);
  std::shared_ptr<LocalFolderLock> lock = LocalFolderLock::Acquire(dir);
  if (!lock) {
    ZLOG(lm::kWarn,
         "%s folder '%s' is in use by another process: local report storage and settings cache "
         "off in this one",
         LocalFolderLock::kTag, dir.c_str());
  }
  claims_.emplace(dir, lock);
  return lock;
}

}  // namespace zq
