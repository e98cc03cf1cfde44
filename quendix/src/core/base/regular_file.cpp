/*
 * Reads and removes files by identity rather than by path alone, since what a path names can
 * change between two calls. ReadRegularFile checks the opened descriptor and hands back its device
 * and inode, which RemoveIfSameFile later compares before it unlinks. Whatever is not a regular
 * file goes through MoveAside, which frees the path by renaming.
 */
#include "quendix/src/core/base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "quendix/netlib/log/logger.h"

namespace zq {
namespace {

// Enough for a few crashes' leftovers; past that the thing stays and reads fail.
constexpr int kMaxAsideNames = 16;

const char* KindName(mode_t mode) {
  if (S_ISLNK(mode)) return "symlink";
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISSOCK(mode)) return "socket";
  return "special file";
}

// Renamed, never followed or deleted, so the thing stays for a look.
bool MoveAside(const std::string& path, const struct stat& seen, const char* tag) {
  struct stat now;
  if (::lstat(path.c_str(), &now) != 0) return errno == ENOENT;
  // Something else took the path since the first look: leave it alone, and report success only if
  // it is a regular file.
  if (now.st_dev != seen.st_dev || now.st_ino != seen.st_ino) return S_ISREG(now.st_mode);
  for (int i = 1; i <= kMaxAsideNames; ++i) {
    std::string aside = path + ".aside." + std::to_string(i);
    // RENAME_NOREPLACE fails with EEXIST instead of overwriting an earlier leftover, and the loop
    // then tries the next number.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      ZLOG(lm::kWarn, "%s '%s' is a %s, not a file: moved aside to '%s'", tag, path.c_str(),
           KindName(seen.st_mode), aside.c_str());
      return true;
    }
    if (errno != EEXIST) break;
  }
  ZLOG(lm::kError, "%s '%s' is a %s, not a file, and cannot be moved aside: %d", tag, path.c_str(),
       KindName(seen.st_mode), errno);
  return false;
}

}  // namespace

bool MoveAsideUnlessRegular(const std::string& path, const char* tag) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (S_ISREG(st.st_mode)) return false;
  return MoveAside(path, st, tag);
}

bool ReadRegularFile(const std::string& path, std::string* out, FileId* id, size_t max_bytes,
                     const char* tag, bool* cut) {
  if (cut != nullptr) *cut = false;
  // O_NONBLOCK lets the open of a FIFO return without waiting for a writer; O_NOFOLLOW makes a
  // link at the end of the path fail.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd < 0) {
    // ELOOP for a link, ENXIO for a socket: look at what is there.
    if (errno != ENOENT && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      MoveAside(path, st, tag);
    }
    return false;
  }
  // Asks the descriptor, not the path, so the answer is about the file that will be read.
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && !S_ISREG(st.st_mode)) {
    ::close(fd);
    MoveAside(path, st, tag);
    return false;
  }
  if (ok) *id = FileId{st.st_dev, st.st_ino};
  char block[64 * 1024];
  while (ok) {
    ssize_t n = ::read(fd, block, sizeof(block));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    // Bytes already in *out count towards the limit. With max_bytes 100000 and full blocks, the
    // first adds 65536 and the second would reach 131072, so with `cut` only 34464 more are kept.
    // A file of exactly max_bytes is not cut.
    if (out->size() + static_cast<size_t>(n) > max_bytes) {
      if (cut == nullptr) {
        ok = false;
        break;
      }
      *cut = true;
      out->append(block, max_bytes - out->size());
      break;
    }
    out->append(block, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

void RemoveIfSameFile(const std::string& path, const FileId& id) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  // Inode numbers are unique only within one device, so both have to match.
  if (st.st_dev != id.dev || st.st_ino != id.ino) return;
  ::unlink(path.c_str());
}

}  // namespace zq
