// A small file-backed key store in place of the Windows registry.
//
// Layout: each key is a directory, each value a file in it named after the
// value with the suffix ".sz" (UTF-8 text) or ".dword" (decimal text). Key and
// value names match case-insensitively (stored in lower case).
//   <machine root>/HKLM/64/...   HKEY_LOCAL_MACHINE, native (64-bit) view
//   <machine root>/HKLM/32/...   HKEY_LOCAL_MACHINE with KEY_WOW64_32KEY
//   <user root>/HKCU/...         HKEY_CURRENT_USER of the session's user
// Defaults: machine root "/var/lib/velunai/registry", user root
// "<session user's home>/.local/share/velunai/registry".
#ifndef PLATFORM_REGISTRY_STORE_H_
#define PLATFORM_REGISTRY_STORE_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace platform {

enum class RegRoot { kLocalMachine, kCurrentUser };

// Access bits keep their Windows values so callers pass the masks they know.
constexpr uint32_t kKeyRead = 0x20019;
constexpr uint32_t kKeyWow64_64Key = 0x0100;
constexpr uint32_t kKeyWow64_32Key = 0x0200;

// Results keep the Windows error values callers compare against.
enum RegStatus : long {
  kRegSuccess = 0,
  kRegFileNotFound = 2,       // no such key or value
  kRegInvalidParameter = 87,  // a name that cannot be a key or value name
  kRegUnsupportedType = 1630, // the value exists with another type
};

// A value file larger than this is treated as unreadable.
constexpr size_t kMaxRegValueBytes = 1 << 20;

class RegistryStore {
 public:
  // The process-wide store with the default roots.
  static RegistryStore& Get();

  RegistryStore(std::string machine_root, std::string user_root);

  // Tests point the store at temporary roots.
  void SetRoots(std::string machine_root, std::string user_root);

  // Opens an existing key; `key_dir` receives the handle (its directory).
  bool OpenKey(RegRoot root, std::wstring_view sub_key, uint32_t access,
               std::string* key_dir) const;
  long QueryString(const std::string& key_dir, std::wstring_view name,
                   std::wstring* out) const;
  long QueryDword(const std::string& key_dir, std::wstring_view name,
                  uint32_t* out) const;

  // Create the key as needed and store the value (setup tools and tests).
  bool SetString(RegRoot root, std::wstring_view sub_key, uint32_t access,
                 std::wstring_view name, std::wstring_view value);
  bool SetDword(RegRoot root, std::wstring_view sub_key, uint32_t access,
                std::wstring_view name, uint32_t value);

 private:
  bool KeyDir(RegRoot root, std::wstring_view sub_key, uint32_t access,
              std::string* dir) const;
  bool WriteValue(RegRoot root, std::wstring_view sub_key, uint32_t access,
                  std::wstring_view name, const char* suffix,
                  const std::string& bytes);

  mutable std::mutex mu_;  // guards the roots
  std::string machine_root_;
  std::string user_root_;
};

}  // namespace platform

#endif  // PLATFORM_REGISTRY_STORE_H_
