// What is at a path, asked one way everywhere. Checks that decide what the
// elevated program writes, removes or runs use Links::kNoFollow, so a link
// planted at the path is seen as a link, never as what it points at.
#ifndef PLATFORM_FILE_CHECKS_H_
#define PLATFORM_FILE_CHECKS_H_

#include <string>

namespace platform {

enum class Links { kFollow, kNoFollow };

// False for an empty path.
bool PathExists(const std::string& path, Links links = Links::kFollow);
bool IsRegularFile(const std::string& path, Links links = Links::kFollow);
bool IsDirectory(const std::string& path, Links links = Links::kFollow);
// Wide paths, converted to UTF-8 first.
bool PathExists(const std::wstring& path, Links links = Links::kFollow);
bool IsRegularFile(const std::wstring& path, Links links = Links::kFollow);
bool IsDirectory(const std::wstring& path, Links links = Links::kFollow);

}  // namespace platform

#endif  // PLATFORM_FILE_CHECKS_H_
