/*
 * Provides the program's own path and version, bounded file reads, free space, embedded resources
 * and string conversions. The program path is computed once and the program folder is cut from it.
 * LoadResourceData is the base for the version, file-writing and string-resource functions, which
 * take its empty result to mean a missing resource. Wide paths are converted to UTF-8 just before
 * they reach a system call.
 */
#include "common/FileUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/file_checks.h"
#include "platform/resource.h"
#include "platform/system_paths.h"
#include "platform/utf.h"

namespace {

std::string ResourceName(const wchar_t* type, int id) {
  return platform::Utf8FromWide(type ? type : L"") + "/" + std::to_string(id);
}


}  // namespace

namespace FileUtils {

std::string PathUnderRoot(const std::string& root, const char* path) {
  if (root.empty() || root == "/") return path;
  // Trailing slashes are dropped because `path` brings its own: "/tmp/r/" and "/etc/x" give
  // "/tmp/r/etc/x".
  std::string r = root;
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r + path;
}

bool ReadBoundedFile(const std::string& path, size_t max_bytes, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[8192];
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero means the end of the file and is the only successful way out; a negative count is a
      // read error.
      ok = n == 0;
      break;
    }
    // Tested before appending, so `out` never exceeds `max_bytes`, and a file of exactly that size
    // passes. After a failure `out` may hold the part read so far.
    if (out->size() + static_cast<size_t>(n) > max_bytes) {
      ok = false;
      break;
    }
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

const std::wstring& GetCurrentModuleFilePath() {
  static const std::wstring path =
      InitByFunction([](std::wstring& v) { v = platform::WideFromUtf8(platform::ProgramPath()); });
  return path;
}

const std::wstring& GetCurrentAppFolder() {
  static const std::wstring folder = InitByFunction([](std::wstring& v) {
    const std::wstring& p = GetCurrentModuleFilePath();
    size_t slash = p.rfind(L'/');
    if (slash != std::wstring::npos) v = p.substr(0, slash + 1);
  });
  return folder;
}

std::wstring GetCurrentAppFolderWString() { return GetCurrentAppFolder(); }

bool ParseVersionText(const std::string& text, FileVersion* out) {
  unsigned v[4];
  int used = 0;
  if (sscanf(text.c_str(), "%u.%u.%u.%u%n", &v[0], &v[1], &v[2], &v[3], &used) != 4 ||
      static_cast<size_t>(used) != text.size()) {
    return false;
  }
  for (unsigned part : v) {
    if (part > 0xFFFF) return false;
  }
  *out = FileVersion{v[0], v[1], v[2], v[3]};
  return true;
}

bool GetFileVersion(const std::wstring& path, FileVersion* out) {
  struct stat a;
  struct stat b;
  // Device and inode identify the file itself, so a link or another spelling of the program's path
  // still matches.
  if (stat(WStringToUtf8(path).c_str(), &a) != 0 || stat("/proc/self/exe", &b) != 0 ||
      a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
    return false;
  }
  return ParseVersionText(LoadResourceData(L"VERSION", 1), out);
}

std::wstring GetCurrentModuleVersion() {
  FileVersion v;
  if (!GetFileVersion(GetCurrentModuleFilePath(), &v)) return {};
  wchar_t buf[64];
  swprintf(buf, 64, L"%d.%d.%d.%d", v.major, v.minor, v.build, v.revision);
  return buf;
}

}  // namespace FileUtils

bool GetDirFreeSpace(const wchar_t* folder, uint64_t* free_bytes) {
  if (!folder || !free_bytes) return false;
  std::string path = WStringToUtf8(folder);
  if (!platform::IsDirectory(path)) return false;
  struct statvfs vfs;
  // f_bavail counts blocks open to unprivileged users, in units of f_frsize: 1000 blocks of 4096
  // give 4096000 bytes. The cast makes the multiplication 64 bits wide.
  if (statvfs(path.c_str(), &vfs) != 0) return false;
  *free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  return true;
}

std::string LoadResourceData(const wchar_t* type, int id, const void*) {
  platform::ResourceView view{};
  if (!platform::FindResource(ResourceName(type, id), &view) || !view.data) return {};
  return std::string(reinterpret_cast<const char*>(view.data), view.size);
}

bool WriteResourceToFile(const std::wstring& path, const wchar_t* type, int id, const void* module) {
  std::string bytes = LoadResourceData(type, id, module);
  // Must come before open, whose O_TRUNC would already have emptied an existing file.
  if (bytes.empty()) return false;
  int fd = open(WStringToUtf8(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the data, so each round continues at `done`.
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == bytes.size() && fsync(fd) == 0;
  // close stands first so that the descriptor is released even after a failed write; its own error
  // also makes the result false.
  return close(fd) == 0 && ok;
}

bool LoadStringResource(const void* module, const wchar_t* type, int id, std::wstring* out) {
  std::string bytes = LoadResourceData(type, id, module);
  if (bytes.size() <= 4) return false;
  // Two bytes make one unit, so an odd last byte is left out. memcpy avoids reading the bytes
  // through a pointer that may not be aligned for char16_t.
  std::u16string units(bytes.size() / 2, u'\0');
  memcpy(units.data(), bytes.data(), units.size() * 2);
  *out = platform::WideFromUtf16(units.data(), units.size());
  return true;
}

std::wstring Utf8ToWString(const std::string& utf8) { return platform::WideFromUtf8(utf8); }
std::string WStringToUtf8(const std::wstring& wide) { return platform::Utf8FromWide(wide); }
std::string WStringToAnsi(const std::wstring& wide) { return WStringToUtf8(wide); }
std::wstring Utf8ToCString(const std::string& utf8) { return Utf8ToWString(utf8); }
