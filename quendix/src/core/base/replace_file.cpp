#include "quendix/src/core/base/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace zq {
namespace {

// A writer's temporary must not look stale to another writer of the same
// file in this process (a closing library's last write and a reopened one).
std::mutex& WriteMutex() {
  static std::mutex mutex;
  return mutex;
}

bool Fail(FileError* error, int err, const std::string& path) {
  if (error != nullptr) {
    error->err = err;
    error->path = path;
  }
  return false;
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// "<name>.XXXXXX" as mkostemp makes it: a temporary of this file.
bool IsTemporaryOf(const std::string& entry, const std::string& name) {
  if (entry.size() != name.size() + 7 || entry.compare(0, name.size(), name) != 0 ||
      entry[name.size()] != '.') {
    return false;
  }
  for (size_t i = name.size() + 1; i < entry.size(); ++i) {
    if (!isalnum(static_cast<unsigned char>(entry[i]))) return false;
  }
  return true;
}

// Temporaries of writers killed before their rename hold nothing the file
// does not: drop them so they never pile up.
void RemoveStaleTemporaries(const std::string& dir, const std::string& path) {
  const std::string name = path.substr(path.find_last_of('/') + 1);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    if (IsTemporaryOf(e->d_name, name)) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

// The data goes into an unnamed file first, so a writer killed while writing
// leaves nothing behind; the file gets a temporary name only for the rename.
// Until then a failure names `path`, the file the data was for.
bool WriteUnnamedThenName(const std::string& dir, const std::string& path, std::string* temp,
                          const std::string& data, bool* unsupported, FileError* error) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    *unsupported = errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL;
    // A missing folder names the folder; a read-only one the file not written.
    const bool no_folder = errno == ENOENT || errno == ENOTDIR;
    return Fail(error, errno, no_folder ? dir : path);
  }
  bool ok = WriteAll(fd, data) && ::fsync(fd) == 0;
  if (!ok) Fail(error, errno, path);
  if (ok) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    ok = false;
    for (int attempt = 0; attempt < 8 && !ok; ++attempt) {
      unsigned char bytes[6];
      if (RAND_bytes(bytes, sizeof(bytes)) != 1) break;
      static const char kAlnum[] =
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
      for (size_t i = 0; i < sizeof(bytes); ++i) {
        (*temp)[temp->size() - 6 + i] = kAlnum[bytes[i] % (sizeof(kAlnum) - 1)];
      }
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp->c_str(), AT_SYMLINK_FOLLOW) == 0) {
        ok = true;
      } else if (errno != EEXIST) {
        Fail(error, errno, *temp);
        *unsupported = true;  // no /proc, or links refused: name it the old way
        break;
      }
    }
  }
  if (::close(fd) != 0 && ok) {
    Fail(error, errno, *temp);
    ::unlink(temp->c_str());
    ok = false;
  }
  return ok;
}



}  // namespace

std::string FileError::Describe() const {
  const char* what = err != 0 ? std::strerror(err) : cause != nullptr ? cause : "unknown error";
  return path.empty() ? std::string(what) : std::string(what) + " '" + path + "'";
}

bool ReplaceFileWhole(const std::string& dir, const std::string& path, const std::string& data,
                      FileError* error) {
  std::lock_guard<std::mutex> lock(WriteMutex());
  RemoveStaleTemporaries(dir, path);
  std::string temp = path + ".XXXXXX";
  bool unsupported = false;
  bool ok = WriteUnnamedThenName(dir, path, &temp, data, &unsupported, error);
  if (!ok && unsupported) {
    // A file system without unnamed files: a named temporary from the start.
    temp = path + ".XXXXXX";
    int fd = ::mkostemp(&temp[0], O_CLOEXEC);  // 0600, never an existing file
    if (fd < 0) return Fail(error, errno, path);  // no name was made
    ok = WriteAll(fd, data) && ::fsync(fd) == 0;
    if (!ok) Fail(error, errno, temp);
    if (::close(fd) != 0 && ok) ok = Fail(error, errno, temp);
    if (!ok) ::unlink(temp.c_str());
  }
  if (!ok) return false;
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    Fail(error, errno, path);
    ::unlink(temp.c_str());
    return false;
  }
  // The new name is durable only once the directory is.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return true;
}

}  // namespace zq
