#include "installer/download_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/logger.h"

namespace {

constexpr mode_t kPrivateDirMode = 0700;

// Empties the directory open at `dir_fd` (which it closes).
bool RemoveContents(int dir_fd) {
  DIR* dir = fdopendir(dir_fd);
  if (dir == nullptr) {
    close(dir_fd);
    return false;
  }
  bool ok = true;
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  for (const std::string& name : names) {
    struct stat st;
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) ok = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW: a directory swapped for a link in between is not entered.
      int sub = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0 || !RemoveContents(sub)) ok = false;
      if (unlinkat(dirfd(dir), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) ok = false;
    } else if (unlinkat(dirfd(dir), name.c_str(), 0) != 0 && errno != ENOENT) {
      ok = false;
    }
  }
  closedir(dir);
  return ok;
}

std::string StripSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Makes `path` a new private directory; false when anything was in the way.
bool MakeFreshPrivateDir(const std::string& path) {
  if (mkdir(path.c_str(), kPrivateDirMode) != 0) return false;
  // The umask may have taken bits away, never added: still check it is ours.
  return IsPrivateDirectory(path);
}

}  // namespace

bool IsPrivateDirectory(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

bool RemoveDirectoryTree(const std::string& path_in) {
  const std::string path = StripSlash(path_in);
  if (path.empty()) return false;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0;
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = RemoveContents(fd);
  if (rmdir(path.c_str()) != 0 && errno != ENOENT) ok = false;
  return ok;
}

std::string PrepareDownloadFolder(const std::string& temp_dir) {
  if (temp_dir.empty()) return "";
  const std::string path = temp_dir + kDownloadFolderName;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) TLOG_INF(L"dir have already exist, to clear it");
    // Whatever is there (a folder of an earlier run, or something planted)
    // goes; the folder is always made anew.
    if (!RemoveDirectoryTree(path)) TLOG_INF(L"clear dir err");
  }
  if (MakeFreshPrivateDir(path)) return path + "/";
  TLOG_ERR(L"download dir not private: %S (%d)", path.c_str(), errno);
  std::string unique = path + ".XXXXXX";
  if (mkdtemp(&unique[0]) != nullptr && IsPrivateDirectory(unique)) return unique + "/";
  TLOG_ERR(L"create download dir err: %d", errno);
  return "";
}
