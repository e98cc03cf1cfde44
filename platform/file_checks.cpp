/*
 * Answers existence and type questions with one stat or lstat call per check; the wide overloads
 * convert and delegate.
 */
#include "platform/file_checks.h"

#include <sys/stat.h>

#include "platform/utf.h"

namespace platform {
namespace {

bool Stat(const std::string& path, Links links, struct stat* st) {
  if (path.empty()) return false;
  // Any error gives false, a permission failure included, so false does not prove absence.
  return (links == Links::kFollow ? stat(path.c_str(), st) : lstat(path.c_str(), st)) == 0;
}

}  // namespace

bool PathExists(const std::string& path, Links links) {
  struct stat st;
  return Stat(path, links, &st);
}

bool IsRegularFile(const std::string& path, Links links) {
  struct stat st;
  // With kNoFollow a link to a regular file gives false, because lstat reports the link's own
  // type.
  return Stat(path, links, &st) && S_ISREG(st.st_mode);
}

bool IsDirectory(const std::string& path, Links links) {
  struct stat st;
  return Stat(path, links, &st) && S_ISDIR(st.st_mode);
}

bool PathExists(const std::wstring& path, Links links) { return PathExists(Utf8FromWide(path), links); }
bool IsRegularFile(const std::wstring& path, Links links) { return IsRegularFile(Utf8FromWide(path), links); }
bool IsDirectory(const std::wstring& path, Links links) { return IsDirectory(Utf8FromWide(path), links); }

}  // namespace platform
