// A cross-process lock on a lock file (flock), in place of a named mutex.
#ifndef PLATFORM_FILE_LOCK_H_
#define PLATFORM_FILE_LOCK_H_

#include <string>

namespace platform {

// Locks belong to the open file, so two FileLocks on one path exclude each
// other even inside one process. One FileLock must not be shared by threads
// without a lock of their own. Closing (or the process ending) releases it.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Opens (creating it 0644 when missing) the lock file; never follows a
  // symbolic link at `path`.
  bool Open(const std::string& path);
  bool is_open() const { return fd_ >= 0; }

  bool TryLock();
  // Waits at most `timeout_ms` for the lock; false on time-out.
  bool LockFor(int timeout_ms);
  void Unlock();
  void Close();

 private:
  int fd_ = -1;
  bool locked_ = false;
};

}  // namespace platform

#endif  // PLATFORM_FILE_LOCK_H_
