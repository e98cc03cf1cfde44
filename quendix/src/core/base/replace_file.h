#ifndef QUENDIX_SRC_CORE_BASE_REPLACE_FILE_H_
#define QUENDIX_SRC_CORE_BASE_REPLACE_FILE_H_

#include <string>

namespace zq {

// Replaces `path` (a file in `dir`) with `data` so that a reader or a crash
// sees the old file or the new one whole, never a torn one: the data goes to
// a sibling temporary (0600, "<name>.XXXXXX"), is synced and renamed over it.
// Temporaries left by writers killed before their rename are removed first.
// False leaves the old file as it was. Blocks on the disk: worker threads only.
bool ReplaceFileWhole(const std::string& dir, const std::string& path, const std::string& data);

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_BASE_REPLACE_FILE_H_
