// The download folder: where the package files are stored and the product
// installer runs. Trovane runs as root and the folder lies in a temporary
// folder others can write, so it is made fresh and private (0700, owned by
// us) for each run and no symbolic link is ever followed in it.
#ifndef INSTALLER_DOWNLOAD_FOLDER_H_
#define INSTALLER_DOWNLOAD_FOLDER_H_

#include <string>

constexpr char kDownloadFolderName[] = "{8E27C5D3-1F4B-4A96-B0E8-6D2F9C31A7E5}";

// Empties (or creates) "<temp_dir>{8E27...}" and returns it with a trailing
// '/'. When that name cannot be made ours (an entry we cannot remove, a race)
// a fresh unique folder "<temp_dir>{8E27...}.XXXXXX" is used instead. Empty
// when neither works. `temp_dir` ends in '/'.
std::string PrepareDownloadFolder(const std::string& temp_dir);

// Removes `path` and everything in it without following symbolic links (a
// link is removed, never its target). True when nothing failed; a missing
// path counts as removed.
bool RemoveDirectoryTree(const std::string& path);

// True when `path` is a directory (not a link) owned by us with no group or
// other access.
bool IsPrivateDirectory(const std::string& path);

#endif  // INSTALLER_DOWNLOAD_FOLDER_H_
