/*
 * Reads registry values through briefly opened keys and builds the product lookups on them.
 * GetInstallLocation reads the product's uninstall entry and falls back to FindInstallFolder,
 * which tries further registry views and can derive a folder from file paths stored there.
 * GetData32CfgValue joins the install folder with the configuration file's name, reads that file
 * within a size limit and hands the text to FindCfgValue. The lookups that return a string give an
 * empty one when they find nothing, so a caller cannot tell a missing value from an empty one.
 */
#include "common/AppHelper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/FileUtils.h"
#include "platform/file_checks.h"
#include "platform/text_util.h"

namespace {

std::wstring UninstallKey(const std::wstring& guid) { return AppHelper::kUninstallKeyPrefix + guid; }

}  // namespace

bool RegOpenKey(RegRoot root, const std::wstring& sub_key, uint32_t access, RegKey* key) {
  key->open = platform::RegistryStore::Get().OpenKey(root, sub_key, access, &key->dir);
  return key->open;
}

void CloseRegKey(RegKey* key) {
  key->dir.clear();
  key->open = false;
}

long RegQueryStringValue(const RegKey& key, const std::wstring& value_name, std::wstring* result) {
  result->clear();
  // `result` is already cleared here, so a failed query never leaves text from an earlier one.
  if (!key.open) return platform::kRegInvalidParameter;
  std::wstring value;
  long rc = platform::RegistryStore::Get().QueryString(key.dir, value_name, &value);
  if (rc == platform::kRegSuccess) *result = value;
  return rc;
}

bool RegReadString(RegRoot root, const std::wstring& sub_key, const std::wstring& value_name,
                   std::wstring* result, uint32_t access) {
  RegKey key;
  if (!RegOpenKey(root, sub_key, access, &key)) return false;
  long rc = RegQueryStringValue(key, value_name, result);
  CloseRegKey(&key);
  return rc == platform::kRegSuccess;
}

bool RegReadDword(RegRoot root, const std::wstring& sub_key, const std::wstring& value_name,
                  uint32_t* result, uint32_t access) {
  RegKey key;
  if (!RegOpenKey(root, sub_key, access, &key)) return false;
  // The value goes to a local first, so a default the caller put in `*result` survives a missing
  // key or value.
  uint32_t v = 0;
  long rc = platform::RegistryStore::Get().QueryDword(key.dir, value_name, &v);
  CloseRegKey(&key);
  if (rc != platform::kRegSuccess) return false;
  *result = v;
  return true;
}

namespace AppHelper {

std::wstring CAppHelper::GetInstallLocation() const {
  std::wstring location;
  if (RegReadString(RegRoot::kLocalMachine, UninstallKey(GetAppGuid()), L"InstallLocation",
                    &location, access_)) {
    return location;
  }
  return FindInstallFolder(GetAppGuid());
}

std::wstring CAppHelper::GetDisplayVersion() const {
  std::wstring version;
  if (!RegReadString(RegRoot::kLocalMachine, UninstallKey(GetAppGuid()), L"DisplayVersion",
                     &version, access_)) {
    return {};
  }
  return version;
}

std::string FindCfgValue(const std::string& content, const std::string& key) {
  if (key.empty()) return {};
  const std::string needle = key + ":";
  size_t pos = 0;
  for (;;) {
    // With key "port" and content "xport:1\nport:80\r\n", the hit at 1 follows 'x' and is passed
    // over. The hit at 8 follows a newline, so the value starts at 13, and dropping the '\r'
    // leaves "80".
    pos = content.find(needle, pos);
    if (pos == std::string::npos) return {};
    if (pos == 0 || content[pos - 1] == '\n') break;  // whole key at a line's start
    ++pos;
  }
  size_t start = pos + needle.size();
  size_t end = content.find('\n', start);
  if (end == std::string::npos) end = content.size();
  if (end > start && content[end - 1] == '\r') --end;
  return content.substr(start, end - start);
}

std::string CAppHelper::GetData32CfgValue(const std::string& key, const std::wstring& file) const {
  std::wstring path = file;
  if (path.empty()) {
    std::wstring folder = GetInstallLocation();
    if (folder.empty()) return {};
    path = JoinPath(folder, kData32CfgName);
  }
  int fd = open(WStringToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string content;
  struct stat st;
  // Checking the open descriptor rather than the path ties the answer to the file that is then
  // read. A directory, device or oversized file leaves `content` empty.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<size_t>(st.st_size) <= kMaxData32CfgBytes) {
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) content.append(buf, static_cast<size_t>(n));
      // The file can grow after fstat, so the limit is enforced again while reading. The loop
      // overshoots by at most one buffer, and the test after close turns that into an empty
      // result.
      if (content.size() > kMaxData32CfgBytes) break;
    }
  }
  close(fd);
  if (content.size() > kMaxData32CfgBytes) return {};
  return FindCfgValue(content, key);
}

const std::wstring& CAppHelper::DynamicGetCurrentAppRegistryPath() {
  static const std::wstring path =
      InitByFunction([](std::wstring& v) { v = L"SOFTWARE\\Caldrix\\Aventro"; });
  return path;
}

std::wstring JoinPath(const std::wstring& folder, const std::wstring& name) {
  // An empty folder yields `name` alone, which keeps it relative instead of moving it to the root.
  if (folder.empty() || folder.back() == L'/') return folder + name;
  return folder + L"/" + name;
}

std::wstring GetContainingFolder(const std::wstring& path) {
  if (path.empty()) return {};
  std::wstring p = path;
  while (p.size() > 1 && p.back() == L'/') p.pop_back();
  // Trailing slashes are gone by now, so "/opt/app/bin/" gives "/opt/app/" and not the same folder
  // again.
  size_t slash = p.rfind(L'/');
  if (slash == std::wstring::npos) return L"/";
  return p.substr(0, slash) + L"/";
}

// Tries readings from the most literal to the loosest: the whole text, the part in leading quotes,
// the text without icon index and quotes, then ever shorter prefixes. The order matters because a
// real path may itself contain commas or spaces.
std::wstring ResolveExistingFile(const std::wstring& text) {
  if (text.empty()) return {};
  std::wstring candidate;
  if (platform::PathExists(text)) {
    candidate = text;
  } else if (text[0] == L'"' && text.find(L'"', 2) != std::wstring::npos &&
             platform::PathExists(text.substr(1, text.find(L'"', 2) - 1))) {
    // For "/opt/a b/run" in quotes followed by -x, the closing quote is at 13, so 12 characters
    // from index 1 are taken.
    candidate = text.substr(1, text.find(L'"', 2) - 1);
  } else {
    std::wstring t = text;
    size_t comma = t.rfind(L',');
    // Cuts an icon index: "/opt/app/run,0" becomes "/opt/app/run".
    if (comma != std::wstring::npos && comma > 0) t = t.substr(0, comma);
    std::wstring unquoted;
    for (wchar_t c : t) {
      if (c != L'"') unquoted.push_back(c);
    }
    unquoted = platform::Trim(unquoted);
    if (platform::PathExists(unquoted)) {
      candidate = unquoted;
    } else {
      // Starts again from the uncut text and drops one word at a time from the end: "/opt/my
      // app/run -u now" shrinks to "/opt/my app/run", the longest prefix that exists.
      std::wstring rest = text;
      for (;;) {
        size_t space = rest.rfind(L' ');
        if (space == std::wstring::npos || space == 0) break;
        rest = rest.substr(0, space);
        if (platform::PathExists(rest)) {
          candidate = rest;
          break;
        }
      }
    }
  }
  // The tests above also accept directories, so this one makes sure that only a file is returned.
  if (candidate.empty() || !platform::PathExists(candidate) || platform::IsDirectory(candidate)) return {};
  return candidate;
}

std::wstring FindInstallFolder(const std::wstring& guid) {
  struct View {
    RegRoot root;
    uint32_t access;
  };
  const View views[] = {
      {RegRoot::kLocalMachine, platform::kKeyRead | platform::kKeyWow64_32Key},
      {RegRoot::kLocalMachine, platform::kKeyRead | platform::kKeyWow64_64Key},
      {RegRoot::kCurrentUser, platform::kKeyRead},
  };
  RegKey key;
  for (const View& v : views) {
    // Leaves the key open for the queries below. The first view that opens is the only one used,
    // even if its values lead to no folder.
    if (RegOpenKey(v.root, UninstallKey(guid), v.access, &key)) break;
  }
  if (!key.open) return {};
  std::wstring result;
  std::wstring value;
  if (RegQueryStringValue(key, L"InstallLocation", &value) == platform::kRegSuccess &&
      platform::IsDirectory(value)) {
    result = value;
  }
  // Reached with an empty `result` when InstallLocation is missing or not a directory; the folder
  // is then taken from the file that one of these values names.
  for (const wchar_t* name : {L"DisplayIcon", L"uninstallString"}) {
    if (!result.empty()) break;
    if (RegQueryStringValue(key, name, &value) != platform::kRegSuccess) continue;
    std::wstring file = ResolveExistingFile(value);
    if (file.empty()) continue;
    std::wstring folder = GetContainingFolder(file);
    if (platform::IsDirectory(folder)) result = folder;
  }
  if (!result.empty() && result.back() != L'/') result.push_back(L'/');
  CloseRegKey(&key);
  return result;
}

}  // namespace AppHelper
