// Whole-file reads and writes, directory trees and path text. Both '/' and
// '\\' are accepted as separators. Failures show in the result only: none of
// these throws or logs; GetLastSystemError tells why afterwards.
#ifndef QUENDIX_NETLIB_BASE_FILE_UTILS_H_
#define QUENDIX_NETLIB_BASE_FILE_UTILS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace zq {

// Appends the file to out. max_size 0 means no limit; a block that would
// take out past max_size is not appended and the call fails (earlier blocks
// stay). A read error fails too.
bool ReadFile(const std::string& path, std::string& out, size_t max_size);
// Writes every byte, replacing the file or appending to it; true only when
// all bytes reached the file and it closed cleanly.
bool WriteFile(const std::string& path, const std::string& data, bool append);

bool FileExists(const std::string& path);  // a file or a directory
bool IsDirectory(const std::string& path);
int64_t FileSize(const std::string& path);  // -1 when it cannot be read

// Free bytes of the whole volume (not the caller's quota) and its size.
// 0, or the errno value with both outputs untouched.
int GetDiskSpace(const std::string& path, uint64_t* free_bytes, uint64_t* total_bytes);

// Creates each missing directory along path (only the first one when
// recursive is false); true when path is a directory at the end.
bool CreateDirectories(const std::string& path, bool recursive);
// Deletes a directory tree. Symbolic links inside are removed as links,
// never followed, so nothing outside the tree is touched; a path that is
// itself a link is left alone. Failures of single deletions are ignored.
void RemoveDirectoryRecursive(const char* path);

// dir with '\\' turned into '/', a '/' when needed, then name unchanged.
std::string JoinPath(const std::string& dir, const std::string& name);
// Up to and including the last separator; "" when there is none.
std::string GetDirectoryPart(const std::string& path);
std::string GetWorkingDirectory();  // "" when it cannot be read

// Creates a new file (fails when the path exists) of the given length.
bool CreateSizedFile(const std::string& path, uint64_t size);
// One directory; 0 on success, -1 with the reason in GetLastSystemError.
int MakeDirectory(const std::string& path);
// The calling thread's last system error (errno).
uint32_t GetLastSystemError();

}  // namespace zq

#endif  // QUENDIX_NETLIB_BASE_FILE_UTILS_H_
