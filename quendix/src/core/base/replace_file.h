#ifndef QUENDIX_SRC_CORE_BASE_REPLACE_FILE_H_
#define QUENDIX_SRC_CORE_BASE_REPLACE_FILE_H_

#include <string>

namespace zq {

// Why a local file could not be written, for the failure's log line.
struct FileError {
  int err = 0;                   // errno of the step that failed; 0 when none
  const char* cause = nullptr;   // what failed when no errno tells it
  std::string path;              // the file or folder that step worked on
  // "<error text> '<path>'" (no path when none was involved).
  std::string Describe() const;
};

// Replaces `path` (a file in `dir`) with `data` so that a reader or a crash
// sees the old file or the new one whole, never a torn one: the data goes to
// a sibling temporary (0600, "<name>.XXXXXX"), is synced and renamed over it.
// Temporaries left by writers killed before their rename are removed first.
// Calls in one process run one at a time. False
// leaves the old file as it was and fills `error` when given. Blocks on the
// disk: worker threads only.
bool ReplaceFileWhole(const std::string& dir, const std::string& path, const std::string& data,
                      FileError* error = nullptr);

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_BASE_REPLACE_FILE_H_
