// The package files the check stage receives, the window holds and the
// download, install and disk-space steps read.
#ifndef INSTALLER_DOWNLOAD_FILE_INFO_H_
#define INSTALLER_DOWNLOAD_FILE_INFO_H_

#include <cstdint>
#include <map>
#include <string>

// Orders names by their UTF-16 code units.
struct Utf16NameLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const;
};

struct DownloadFileInfo {
  std::wstring name;  // lower case; ".exe" appended for the main file
  std::wstring url;
  std::string hash;   // expected SHA-256, lower-case hexadecimal
  bool main = false;
};

// The package files by name.
using DownloadFileMap = std::map<std::wstring, DownloadFileInfo, Utf16NameLess>;

struct DownloadInfoList {
  int32_t status = 0;
  DownloadFileMap files;
};

#endif  // INSTALLER_DOWNLOAD_FILE_INFO_H_
