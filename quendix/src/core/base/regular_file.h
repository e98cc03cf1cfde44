#ifndef QUENDIX_SRC_CORE_BASE_REGULAR_FILE_H_
#define QUENDIX_SRC_CORE_BASE_REGULAR_FILE_H_

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace zq {

// Which file was read: a removal later checks that it is still the same one.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool known() const { return ino != 0; }
};

// The local stores' files (the failed-report file, the settings cache) sit in
// a folder anyone may have touched. Only a regular file is read: a link is
// never followed and a FIFO or device never holds the thread. Anything else
// at the path (link, FIFO, directory, socket) is renamed to
// "<path>.aside.N" with a warning so that the next write can put the file
// back, and the read fails. Reads at most max_bytes (more fails; with `cut`,
// the first max_bytes are read and *cut tells it was not all); `id` names
// the file that was opened (also when the read then failed). `tag` starts the
// log lines. Blocks on the disk: worker threads only.
bool ReadRegularFile(const std::string& path, std::string* out, FileId* id, size_t max_bytes,
                     const char* tag, bool* cut = nullptr);

// Renames whatever is at `path` aside when it is not a regular file; true
// when the path is free afterwards (moved, or nothing was there).
bool MoveAsideUnlessRegular(const std::string& path, const char* tag);

// Removes `path` only while it is still the file `id` names: one that a
// writer renamed into place meanwhile stays.
void RemoveIfSameFile(const std::string& path, const FileId& id);

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_BASE_REGULAR_FILE_H_
