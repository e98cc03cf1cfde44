/*
 * Maps registry-style keys and values onto directories and small files. Reads go in two steps:
 * OpenKey turns a root and sub-key into a directory path, and the query methods then join a value
 * name and type suffix to it. Writes take the root and sub-key directly, create the directories
 * and replace the value file by a rename. Every name passes through the same component check
 * before it reaches a path. The mutex covers the two root strings, not the files.
 */
#include "platform/registry_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/file_checks.h"
#include "platform/system_paths.h"
#include "platform/utf.h"

namespace platform {
namespace {

// One path component from a key or value name: lower case, never a separator
// or a dot name, so a name cannot leave its key's directory.
bool Component(std::wstring_view name, std::string* out) {
  // An empty name would make a value file with nothing but a suffix, and the dot names would step
  // to the same or the parent directory.
  if (name.empty() || name == L"." || name == L"..") return false;
  std::wstring lower;
  lower.reserve(name.size());
  for (wchar_t c : name) {
    if (c == L'/' || c == L'\0') return false;
    // Folds only A to Z, so the stored name does not depend on the locale; other characters stay
    // as they are.
    lower.push_back((c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c);
  }
  *out = Utf8FromWide(lower);
  return true;
}

// Reads a whole value file into `out`. A false result can leave part of the content there, so
// callers use it only on success.
bool ReadSmallFile(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // Checked on the open descriptor, so the type and size belong to the very file that is read
  // next.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<size_t>(st.st_size) <= kMaxRegValueBytes;
  out->clear();
  char buf[4096];
  while (ok) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
    // The file can grow after fstat, so the limit is applied again to what was really read.
    // Exactly kMaxRegValueBytes is still accepted.
    if (out->size() > kMaxRegValueBytes) ok = false;
  }
  close(fd);
  return ok;
}

}  // namespace

RegistryStore& RegistryStore::Get() {
  // Built once on first use and never deleted, so it stays usable while other statics are
  // destroyed. Without a home directory the user root is empty, and KeyDir then refuses
  // current-user keys.
  static RegistryStore* store = [] {
    std::string home = SessionUserHome();
    std::string user_root = home.empty() ? std::string() : home + "/.local/share/velunai/registry";
    return new RegistryStore("/var/lib/velunai/registry", user_root);
  }();
  return *store;
}

RegistryStore::RegistryStore(std::string machine_root, std::string user_root)
    : machine_root_(std::move(machine_root)), user_root_(std::move(user_root)) {}

void RegistryStore::SetRoots(std::string machine_root, std::string user_root) {
  std::lock_guard<std::mutex> lock(mu_);
  machine_root_ = std::move(machine_root);
  user_root_ = std::move(user_root);
}

// Builds the directory path without checking that it exists, which lets OpenKey and WriteValue
// share it. On failure `dir` may hold a partial path.
bool RegistryStore::KeyDir(RegRoot root, std::wstring_view sub_key, uint32_t access,
                           std::string* dir) const {
  {
    // The roots are copied into `dir` under the lock; the walk over the sub-key below needs no
    // shared state.
    std::lock_guard<std::mutex> lock(mu_);
    if (root == RegRoot::kLocalMachine) {
      if (machine_root_.empty()) return false;
      *dir = machine_root_ + ((access & kKeyWow64_32Key) ? "/HKLM/32" : "/HKLM/64");
    } else {
      if (user_root_.empty()) return false;
      *dir = user_root_ + "/HKCU";
    }
  }
  size_t pos = 0;
  // The sub-key "Software\\Foo\" adds "/software/foo", because empty parts are skipped. An empty
  // sub-key makes one pass with an empty part and leaves the root's own directory.
  while (pos <= sub_key.size()) {
    size_t next = sub_key.find(L'\\', pos);
    if (next == std::wstring_view::npos) next = sub_key.size();
    std::wstring_view part = sub_key.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty()) continue;  // doubled or trailing separators
    std::string comp;
    if (!Component(part, &comp)) return false;
    dir->append("/").append(comp);
  }
  return true;
}

bool RegistryStore::OpenKey(RegRoot root, std::wstring_view sub_key, uint32_t access,
                            std::string* key_dir) const {
  // Works on a local path so that `key_dir` is untouched when the key is refused or absent.
  std::string dir;
  if (!KeyDir(root, sub_key, access, &dir)) return false;
  if (!IsDirectory(dir)) return false;
  *key_dir = dir;
  return true;
}

long RegistryStore::QueryString(const std::string& key_dir, std::wstring_view name,
                                std::wstring* out) const {
  std::string comp;
  if (!Component(name, &comp)) return kRegInvalidParameter;
  std::string bytes;
  if (!ReadSmallFile(key_dir + "/" + comp + ".sz", &bytes)) {
    // With no readable text file, a .dword file of the same name tells a wrong type from a missing
    // value.
    return IsRegularFile(key_dir + "/" + comp + ".dword", Links::kNoFollow) ? kRegUnsupportedType
                                                                            : kRegFileNotFound;
  }
  *out = WideFromUtf8(bytes);
  return kRegSuccess;
}

long RegistryStore::QueryDword(const std::string& key_dir, std::wstring_view name,
                               uint32_t* out) const {
  std::string comp;
  if (!Component(name, &comp)) return kRegInvalidParameter;
  std::string bytes;
  if (!ReadSmallFile(key_dir + "/" + comp + ".dword", &bytes)) {
    return IsRegularFile(key_dir + "/" + comp + ".sz", Links::kNoFollow) ? kRegUnsupportedType
                                                                            : kRegFileNotFound;
  }
  char* end = nullptr;
  // strtoull reports overflow through errno but does not clear it on success, so an old error
  // would otherwise reject a good number.
  errno = 0;
  unsigned long long v = strtoull(bytes.c_str(), &end, 10);
  while (end && (*end == '\n' || *end == ' ')) ++end;
  // The whole text must be used up: "42\n" gives 42, while "42x" stops at the x and is refused.
  // 4294967296 is one past the largest 32-bit value and is refused too.
  if (bytes.empty() || errno != 0 || !end || *end != '\0' || v > 0xFFFFFFFFull) {
    return kRegUnsupportedType;
  }
  *out = static_cast<uint32_t>(v);
  return kRegSuccess;
}

// Shared by both setters; the suffix selects the value type and `bytes` is stored as given.
bool RegistryStore::WriteValue(RegRoot root, std::wstring_view sub_key, uint32_t access,
                               std::wstring_view name, const char* suffix,
                               const std::string& bytes) {
  std::string dir;
  std::string comp;
  if (!KeyDir(root, sub_key, access, &dir) || !Component(name, &comp)) return false;
  if (!MakeDirs(dir, 0755)) return false;
  std::string path = dir + "/" + comp + suffix;
  std::string tmp = path + ".tmp";
  // O_TRUNC clears what an interrupted earlier write may have left under the same temporary name.
  // The temporary file sits in the key's own directory, so the rename stays within one directory.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // A short write counts as failure, so a cut value is never renamed into place.
  bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  // close stands first in the expression so that it runs even after a failed write; it can also
  // report a late write error.
  ok = (close(fd) == 0) && ok;
  // Rename so a reader never sees half a value.
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool RegistryStore::SetString(RegRoot root, std::wstring_view sub_key, uint32_t access,
                              std::wstring_view name, std::wstring_view value) {
  return WriteValue(root, sub_key, access, name, ".sz", Utf8FromWide(value));
}

bool RegistryStore::SetDword(RegRoot root, std::wstring_view sub_key, uint32_t access,
                             std::wstring_view name, uint32_t value) {
  // Decimal text, the form that QueryDword parses back.
  return WriteValue(root, sub_key, access, name, ".dword", std::to_string(value));
}

}  // namespace platform
