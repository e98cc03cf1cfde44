#ifndef QUENDIX_SRC_CORE_BASE_LOCAL_FOLDER_LOCK_H_
#define QUENDIX_SRC_CORE_BASE_LOCAL_FOLDER_LOCK_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zq {

// One process per folder: the failed-report file and the settings cache are
// each read once and then rewritten whole from memory, so two processes on
// one folder would lose each other's entries and send stored bodies twice.
// The holder keeps an advisory lock (flock) on kFileName in the folder; it
// goes with the last holder in this process, or with the process (a child
// forked without exec shares it). Any thread.
class LocalFolderLock {
 public:
  static constexpr char kTag[] = "[LocalFolder]";
  static constexpr char kFileName[] = "quendix.lock";
  // A failed write's cause once another process took the folder.
  static constexpr char kTakenCause[] = "folder taken by another process";

  // This process's lock on `dir` (the folder is created when missing),
  // shared by every holder in the process whatever the spelling of `dir`;
  // null when another process holds it. A folder where no lock file can be
  // made is not shared by anyone either: it gives a holder without a lock.
  static std::shared_ptr<LocalFolderLock> Acquire(const std::string& dir);
  // A holder without a lock, for a folder that does not exist yet.
  static std::shared_ptr<LocalFolderLock> Unlocked(const std::string& dir);

  ~LocalFolderLock();
  LocalFolderLock(const LocalFolderLock&) = delete;
  LocalFolderLock& operator=(const LocalFolderLock&) = delete;

  // Right before a write into the folder (worker threads too): a folder or
  // lock file removed under this process is made and locked again first.
  // False when another process took the folder meanwhile; the holder is
  // lost() from then on and nothing may be written there. Blocks on the disk.
  bool Reclaim();
  bool lost() const { return lost_.load(); }

  // The folder as Acquire named it: absolute, without dot segments or links.
  const std::string& dir() const { return dir_; }

 private:
  LocalFolderLock(std::string dir, uint64_t id) : dir_(std::move(dir)), id_(id) {}

  const std::string dir_;
  // Its entry in the process's registry, which holds the descriptor; 0: none.
  const uint64_t id_;
  std::atomic<bool> lost_{false};
};

// The folders a Context works in, each claimed once for its lifetime.
// Network thread only.
class LocalFolders {
 public:
  // The lock when this process owns `dir`; null when another process does
  // (also once it took the folder from this one). Its first refusal logs one
  // warning; the answer then stays. A missing folder holds nothing to share:
  // without `create` it is neither made nor locked (a holder without a lock
  // comes back, and the next claim looks again); a writer passes `create`.
  std::shared_ptr<LocalFolderLock> Claim(const std::string& dir, bool create);

 private:
  // By the folder's canonical name; null: not ours.
  std::map<std::string, std::shared_ptr<LocalFolderLock>> claims_;
  // Spellings met so far -> canonical name: a claim looks at the disk once.
  std::map<std::string, std::string> names_;
};

// `dir` absolute, its links resolved as far as it exists and its dot
// segments and trailing slashes gone: one name per folder.
std::string CanonicalFolder(const std::string& dir);

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_BASE_LOCAL_FOLDER_LOCK_H_
