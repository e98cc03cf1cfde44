/*
 * Wraps stdio and POSIX calls for files, directories and path text. Paths pass through SystemPath
 * just before a system call, so callers need not convert them first. Results are plain values, and
 * the reason for a failure stays in errno until another call changes it. Tree removal works from
 * open directory descriptors rather than full paths, while directory creation walks the path
 * prefix by prefix.
 */
#include "quendix/netlib/base/file_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace zq {
namespace {

constexpr size_t kReadBlockBytes = 4096;
constexpr size_t kWorkingDirBytes = 2048;
constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kFileMode = 0644;

// Callers may write either separator; the system only knows '/'.
std::string SystemPath(const std::string& path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Some file systems leave the type unknown, and then the entry itself is examined without
// following links. A link to a directory therefore counts as a non-directory and is unlinked. A
// failed lookup also gives false, so the caller tries a plain unlink.
bool IsEntryDirectory(int dir_fd, const dirent* entry) {
  if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
  struct stat st;
  if (fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(st.st_mode);
}

// Empties and removes the directory `name` below parent_fd. It is opened with
// O_NOFOLLOW relative to its parent, so a link (even one swapped in while we
// work) is never entered; links are unlinked like files.
void RemoveTreeAt(int parent_fd, const char* name) {
  int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // On success the stream owns fd and closedir closes it; on failure it is still ours to close.
  // One descriptor stays open per level of nesting.
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return;
  }
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (IsEntryDirectory(fd, entry)) {
      RemoveTreeAt(fd, entry->d_name);
    } else {
      unlinkat(fd, entry->d_name, 0);
    }
  }
  closedir(dir);
  // Must come after the entries are gone, as the system removes only empty directories.
  unlinkat(parent_fd, name, AT_REMOVEDIR);
}

}  // namespace

bool ReadFile(const std::string& path, std::string& out, size_t max_size) {
  FILE* f = std::fopen(SystemPath(path).c_str(), "rbe");
  if (f == nullptr) return false;
  char block[kReadBlockBytes];
  while (true) {
    size_t n = std::fread(block, 1, sizeof(block), f);
    if (n == 0) {
      // fread returns 0 both at the end and on an error, so the stream flags decide which it was.
      bool ok = std::feof(f) && !std::ferror(f);
      std::fclose(f);
      return ok;
    }
    // The limit covers what out already held. With max_size 5000 and 4096 bytes stored, a block of
    // 904 fits and 905 fails. Testing out.size() first keeps the subtraction from wrapping.
    if (max_size != 0 && (out.size() > max_size || n > max_size - out.size())) {
      std::fclose(f);
      return false;
    }
    out.append(block, n);
  }
}

bool WriteFile(const std::string& path, const std::string& data, bool append) {
  FILE* f = std::fopen(SystemPath(path).c_str(), append ? "abe" : "wbe");
  if (f == nullptr) return false;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // Buffered bytes may only fail to reach the file at close.
  if (std::fclose(f) != 0) ok = false;
  return ok;
}

bool FileExists(const std::string& path) {
  // stat follows links, so a link whose target is missing counts as absent.
  struct stat st;
  return stat(SystemPath(path).c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(SystemPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  if (stat(SystemPath(path).c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int GetDiskSpace(const std::string& path, uint64_t* free_bytes, uint64_t* total_bytes) {
  struct statvfs vfs;
  if (statvfs(SystemPath(path).c_str(), &vfs) != 0) return errno;
  // Block counts are in units of f_frsize. Widening before the multiplication keeps it in 64 bits
  // even where the fields are narrower.
  if (free_bytes != nullptr) *free_bytes = static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize;
  if (total_bytes != nullptr) *total_bytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  return 0;
}

bool CreateDirectories(const std::string& path, bool recursive) {
  const std::string p = SystemPath(path);
  // The first search starts at the second byte so "/x" has no empty prefix.
  size_t sep = p.empty() ? std::string::npos : p.find('/', 1);
  while (true) {
    // With recursive set, "a/b/c" is tried as "a", "a/b" and "a/b/c", parents first because mkdir
    // creates one level only.
    std::string prefix = sep == std::string::npos ? p : p.substr(0, sep);
    if (!prefix.empty() && prefix != "." && prefix != "..") {
      if (prefix.back() != '/') prefix += '/';
      // EEXIST is tolerated because another thread or process may create the directory after the
      // check. If a plain file holds the name instead, the final IsDirectory reports failure.
      if (!IsDirectory(prefix) && MakeDirectory(prefix) != 0 && errno != EEXIST) return false;
    }
    if (!recursive || sep == std::string::npos) break;
    sep = p.find('/', sep + 1);
  }
  return IsDirectory(p);
}

void RemoveDirectoryRecursive(const char* path) {
  if (path == nullptr || *path == '\0') return;
  std::string p = SystemPath(path);
  // A trailing '/' would make the kernel resolve a link named by the path.
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // AT_FDCWD resolves a relative path from the working directory; an absolute path ignores it.
  RemoveTreeAt(AT_FDCWD, p.c_str());
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  std::string out = SystemPath(dir);
  // An empty dir gets no '/', which would turn a relative name into an absolute one.
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string GetDirectoryPart(const std::string& path) {
  // Separators are kept as written: "a/b\c" gives "a/b\".
  size_t pos = path.find_last_of("/\\");
  if (pos == std::string::npos) return std::string();
  return path.substr(0, pos + 1);
}

std::string GetWorkingDirectory() {
  char buf[kWorkingDirBytes];
  // A path that does not fit the buffer with its NUL makes getcwd fail, which gives "".
  if (getcwd(buf, sizeof(buf)) == nullptr) return std::string();
  return buf;
}

bool CreateSizedFile(const std::string& path, uint64_t size) {
  // off_t is signed, so a larger size could not be passed on intact.
  if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
  int fd = open(SystemPath(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (fd < 0) return false;
  // Extends the empty file without writing data; the new range reads as zeros.
  bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
  if (close(fd) != 0) ok = false;
  return ok;
}

int MakeDirectory(const std::string& path) {
  // The process umask may clear bits of the requested mode.
  return mkdir(SystemPath(path).c_str(), kDirectoryMode) == 0 ? 0 : -1;
}

// Read it right after the failing call, before another one overwrites errno.
uint32_t GetLastSystemError() { return static_cast<uint32_t>(errno); }

}  // namespace zq
