/*
 * Derives the library's default directory from the environment on every call; it only builds the
 * text and creates nothing on disk.
 */
#include "quendix/src/core/config/library_data_directory.h"

#include <cstdlib>

namespace zq {
namespace {

constexpr char kLibraryDirName[] = "quendix";

// An empty variable fails too, its first character being the terminator.
bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

}  // namespace

std::string LibraryDataDirectory() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (IsAbsolute(cache)) return std::string(cache) + "/" + kLibraryDirName;
  const char* home = std::getenv("HOME");
  if (IsAbsolute(home)) return std::string(home) + "/.cache/" + kLibraryDirName;
  return std::string();
}

}  // namespace zq
