#ifndef QUENDIX_SRC_CORE_BASE_LOCAL_FOLDER_LOCK_H_
#define QUENDIX_SRC_CORE_BASE_LOCAL_FOLDER_LOCK_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zq {

// One process per folder: the failed-report file and the settings cache are
// each read once and then rewritten whole from memory, so two processes on
// one folder would lose each other's entries and send stored bodies twice.
// The holder keeps an advisory lock (flock) on kFileName in the folder; it
// goes with the last holder in this process, or with the process. Any thread.
class LocalFolderLock {
 public:
  static constexpr char kTag[] = "[LocalFolder]";
  static constexpr char kFileName[] = "quendix.lock";

  // This process's lock on `dir` (the folder is created when missing),
  // shared by every holder in the process; null when another process holds
  // it. A folder where no lock file can be made is not shared by anyone
  // either: it gives a holder without a lock.
  static std::shared_ptr<LocalFolderLock> Acquire(const std::string& dir);
  // A holder without a lock, for a folder that does not exist yet.
  static std::shared_ptr<LocalFolderLock> Unlocked(const std::string& dir);

  ~LocalFolderLock();
  LocalFolderLock(const LocalFolderLock&) = delete;
  LocalFolderLock& operator=(const LocalFolderLock&) = delete;

  const std::string& dir() const { return dir_; }

 private:
  LocalFolderLock(std::string dir, int fd) : dir_(std::move(dir)), fd_(fd) {}

  const std::string dir_;
  const int fd_;  // -1: no lock file could be made
};

// The folders a Context works in, each claimed once for its lifetime.
// Network thread only.
class LocalFolders {
 public:
  // The lock when this process owns `dir`; null when another process does.
  // Its first refusal logs one warning; the answer then stays. A missing
  // folder holds nothing to share: without `create` it is neither made nor
  // locked (a holder without a lock comes back, and the next claim looks
  // again); a writer passes `create`.
  std::shared_ptr<LocalFolderLock> Claim(const std::string& dir, bool create);

 private:
  std::map<std::string, std::shared_ptr<LocalFolderLock>> claims_;  // null: not ours
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_BASE_LOCAL_FOLDER_LOCK_H_
