// Private temporary folders and removal at process exit (in place of the
// temporary folder and delete-at-reboot).
#ifndef PLATFORM_TEMP_FILES_H_
#define PLATFORM_TEMP_FILES_H_

#include <string>
#include <vector>

namespace platform {

// A fresh folder "<temporary folder><prefix>XXXXXX" with a random suffix,
// created 0700; `out` ends in '/'.
bool MakePrivateTempDir(const std::string& prefix, std::string* out);

// Removes `path` and, for a directory, everything in it. Symbolic links are
// removed, never followed, at any depth. True when nothing is left.
bool RemoveTreeNoFollow(const std::string& path);

struct ScheduledRemoval {
  std::string path;
  bool removed;
};

// Remembers the file `path` for removal at exit (in scheduling order).
void ScheduleRemovalAtExit(const std::string& path);
// Remembers the folder `path` for removal at exit with everything in it
// (links are removed, never followed). Folders go after the files, the last
// scheduled first, so a folder made for scheduled files goes with them.
void ScheduleTreeRemovalAtExit(const std::string& path);

// Removes what was scheduled and returns what happened, so the caller can log
// it. Anything still scheduled when the process exits is removed then.
std::vector<ScheduledRemoval> RunScheduledRemovals();

}  // namespace platform

#endif  // PLATFORM_TEMP_FILES_H_
