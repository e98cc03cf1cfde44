#include "quendix/src/core/base/local_folder_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "quendix/netlib/base/file_utils.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/regular_file.h"

namespace zq {
namespace {

// A folder's lock in this process. The descriptor lives here, not in the
// holder: a holder's last reference is gone (its weak pointer expired)
// before its destructor closes the descriptor, and an Acquire in between
// must find the lock still this process's rather than flock against it.
struct Entry {
  uint64_t id = 0;  // the holder the descriptor belongs to now
  std::weak_ptr<LocalFolderLock> holder;
  int fd = -1;  // -1: the folder is used unlocked
};

struct Registry {
  std::mutex mutex;
  uint64_t last_id = 0;
  std::map<std::string, Entry> held;  // by canonical folder
};

// A fork copies the mutex as it is: one held by another thread (a Reclaim on
// the disk) would stay held in the child for good. The fork waits for it.
void LockForFork();
void UnlockAfterFork();

Registry& TheRegistry() {
  static Registry* registry = [] {
    auto* made = new Registry();  // used until exit by detached writers
    pthread_atfork(&LockForFork, &UnlockAfterFork, &UnlockAfterFork);
    return made;
  }();
  return *registry;
}

void LockForFork() { TheRegistry().mutex.lock(); }
void UnlockAfterFork() { TheRegistry().mutex.unlock(); }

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

// Whether `fd` is still the lock file at `path`, not one removed since.
bool IsFileAt(int fd, const std::string& path) {
  struct stat held;
  struct stat there;
  return ::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::lstat(path.c_str(), &there) == 0 &&
         held.st_dev == there.st_dev && held.st_ino == there.st_ino;
}

}  // namespace

std::string CanonicalFolder(const std::string& dir) {
  std::error_code ec;
  std::string name = std::filesystem::weakly_canonical(dir, ec).string();
  if (ec || name.empty()) return dir;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  return name;
}

std::shared_ptr<LocalFolderLock> LocalFolderLock::Acquire(const std::string& dir) {
  CreateDirectories(dir, /*recursive=*/true);
  const std::string key = CanonicalFolder(dir);
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.held.find(key);
  if (it != registry.held.end()) {
    std::shared_ptr<LocalFolderLock> held = it->second.holder.lock();
    if (held) return held;
    // The last holder is on its way out with the descriptor still open: the
    // next one takes the descriptor over, and the old one leaves it alone.
    held.reset(new LocalFolderLock(key, ++registry.last_id));
    it->second.id = held->id_;
    it->second.holder = held;
    return held;
  }
  const std::string path = key + "/" + kFileName;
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
  std::shared_ptr<LocalFolderLock> held(new LocalFolderLock(key, ++registry.last_id));
  registry.held[key] = Entry{held->id_, held, fd};
  return held;
}

std::shared_ptr<LocalFolderLock> LocalFolderLock::Unlocked(const std::string& dir) {
  return std::shared_ptr<LocalFolderLock>(new LocalFolderLock(dir, 0));
}

LocalFolderLock::~LocalFolderLock() {
  if (id_ == 0) return;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.held.find(dir_);
  // Taken over by a later holder, or dropped when another process took the folder.
  if (it == registry.held.end() || it->second.id != id_) return;
  if (it->second.fd >= 0) ::close(it->second.fd);  // releases the lock
  registry.held.erase(it);
}

bool LocalFolderLock::Reclaim() {
  if (id_ == 0) return true;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  if (lost_.load()) return false;
  auto it = registry.held.find(dir_);
  if (it == registry.held.end() || it->second.id != id_ || it->second.fd < 0) return true;
  Entry& entry = it->second;
  const std::string path = dir_ + "/" + kFileName;
  if (IsFileAt(entry.fd, path)) return true;
  // Removed under this process (with its folder, most likely): whatever is
  // written next would sit in a folder nobody has locked.
  CreateDirectories(dir_, /*recursive=*/true);
  int fd = OpenLockFile(path);
  if (fd < 0) {
    ZLOG(lm::kWarn, "%s no lock file '%s': %s; the folder is used unlocked", kTag, path.c_str(),
         std::strerror(errno));
    return true;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err != EWOULDBLOCK) {
      ZLOG(lm::kWarn, "%s cannot lock '%s': %s; the folder is used unlocked", kTag, path.c_str(),
           std::strerror(err));
      return true;
    }
    ZLOG(lm::kWarn, "%s lock file '%s' was removed and another process holds the new one: nothing more is "
         "written there", kTag, path.c_str());
    lost_.store(true);
    ::close(entry.fd);
    registry.held.erase(it);
    return false;
  }
  ZLOG(lm::kInfo, "%s lock file '%s' was removed; locked again", kTag, path.c_str());
  ::close(entry.fd);
  entry.fd = fd;
  return true;
}

std::shared_ptr<LocalFolderLock> LocalFolders::Claim(const std::string& dir, bool create) {
  auto name = names_.find(dir);
  const std::string key = name != names_.end() ? name->second : CanonicalFolder(dir);
  auto it = claims_.find(key);
  if (it != claims_.end()) {
    if (it->second && it->second->lost()) {
      it->second = nullptr;
      ZLOG(lm::kWarn,
           "%s folder '%s' is in use by another process: local report storage and settings cache "
           "off in this one",
           LocalFolderLock::kTag, dir.c_str());
    }
    names_.emplace(dir, key);
    return it->second;
  }
  if (!create && !IsDirectory(key)) return LocalFolderLock::Unlocked(key);
  std::shared_ptr<LocalFolderLock> lock = LocalFolderLock::Acquire(key);
  if (!lock) {
    ZLOG(lm::kWarn,
         "%s folder '%s' is in use by another process: local report storage and settings cache "
         "off in this one",
         LocalFolderLock::kTag, dir.c_str());
  }
  claims_.emplace(key, lock);
  names_.emplace(dir, key);
  return lock;
}

}  // namespace zq
