/*
 * Holds one descriptor and takes an exclusive flock on it, with the timed wait built from repeated
 * non-blocking attempts. Open has to succeed first, since the lock calls return false without a
 * descriptor.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace platform {
namespace {

constexpr int kPollMs = 2;


}  // namespace

FileLock::~FileLock() { Close(); }

bool FileLock::Open(const std::string& path) {
  Close();
  fd_ = open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  return fd_ >= 0;
}

bool FileLock::TryLock() {
  if (fd_ < 0) return false;
  while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  locked_ = true;
  return true;
}

bool FileLock::LockFor(int timeout_ms) {
  if (fd_ < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (TryLock()) return true;
    // Reads the errno left by TryLock: only a lock held elsewhere is worth waiting for. The
    // deadline is tested after the attempt, so a timeout of 0 still tries once.
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return false;
    struct timespec ts = {0, kPollMs * 1000000L};
    nanosleep(&ts, nullptr);
  }
}

void FileLock::Unlock() {
  if (fd_ >= 0 && locked_) flock(fd_, LOCK_UN);
  locked_ = false;
}

void FileLock::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  locked_ = false;
}

}  // namespace platform
