// Installed-product facts: the product's folder and version from its
// uninstall entry, values of its configuration file "data32.cfg", and the
// registry reads the whole program uses (backed by platform::RegistryStore).
#ifndef COMMON_APPHELPER_H_
#define COMMON_APPHELPER_H_

#include <cstdint>
#include <string>

#include "common/CommonDef.h"
#include "platform/registry_store.h"

using platform::RegRoot;

// An open registry key; CloseRegKey clears it.
struct RegKey {
  std::string dir;
  bool open = false;
};

bool RegOpenKey(RegRoot root, const std::wstring& sub_key, uint32_t access, RegKey* key);
void CloseRegKey(RegKey* key);
// Returns a RegStatus value (0 on success); clears `result` first.
long RegQueryStringValue(const RegKey& key, const std::wstring& value_name, std::wstring* result);
// HKEY_CURRENT_USER is the session user's part of the store even when the
// program runs elevated.
bool RegReadString(RegRoot root, const std::wstring& sub_key, const std::wstring& value_name,
                   std::wstring* result, uint32_t access);
bool RegReadDword(RegRoot root, const std::wstring& sub_key, const std::wstring& value_name,
                  uint32_t* result, uint32_t access);

namespace AppHelper {

constexpr wchar_t kUninstallKeyPrefix[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr wchar_t kProductGuid[] = L"3B9D6E41-7C2A-4F58-9E13-5A0D8C7F2B94";
constexpr wchar_t kData32CfgName[] = L"data32.cfg";
// A configuration file larger than this is not read.
constexpr size_t kMaxData32CfgBytes = 4 << 20;

class CAppHelper {
 public:
  virtual ~CAppHelper() = default;
  virtual std::wstring GetAppGuid() const = 0;

  // "InstallLocation" as stored, else the fallback search (ends in '/').
  std::wstring GetInstallLocation() const;
  std::wstring GetDisplayVersion() const;
  // The value of `key` in the configuration file (the install folder's
  // "data32.cfg" when `file` is empty): the text after "key:" at the start of
  // a line, up to the line's end; empty when absent.
  std::string GetData32CfgValue(const std::string& key, const std::wstring& file) const;
  // "SOFTWARE\Caldrix\Aventro", computed once.
  static const std::wstring& DynamicGetCurrentAppRegistryPath();

 protected:
  uint32_t access_ = platform::kKeyRead;
};

class CGlobalAppHelper : public CAppHelper, public CommonDef::CSingleBase<CGlobalAppHelper> {
 public:
  std::wstring GetAppGuid() const override { return kProductGuid; }
};

// The install folder from the uninstall entry of `guid` in the 32-bit, 64-bit
// and user views (first that opens), with a trailing '/'; empty when none.
std::wstring FindInstallFolder(const std::wstring& guid);
// The existing file a registry value names, with or without quotes,
// arguments or an icon index; empty when none.
std::wstring ResolveExistingFile(const std::wstring& text);
// `path` without its last component, with a trailing '/'.
std::wstring GetContainingFolder(const std::wstring& path);
// `folder` + `name`, with a '/' between them when `folder` lacks one.
std::wstring JoinPath(const std::wstring& folder, const std::wstring& name);
// Pure lookup behind GetData32CfgValue.
std::string FindCfgValue(const std::string& content, const std::string& key);

}  // namespace AppHelper

#endif  // COMMON_APPHELPER_H_
