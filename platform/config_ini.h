// The developer settings file (Windows "C:\config.ini"): an INI file at
// /etc/velunai/config.ini with the same sections and keys. Read with the
// semantics of the Windows profile functions: names match case-insensitively,
// a missing file, section or key gives the default.
#ifndef PLATFORM_CONFIG_INI_H_
#define PLATFORM_CONFIG_INI_H_

#include <cstdint>
#include <string>

namespace platform {

constexpr char kDefaultConfigIniPath[] = "/etc/velunai/config.ini";

// A file larger than this is not read (treated as missing).
constexpr size_t kMaxConfigIniBytes = 1 << 20;

// Current path of the settings file; tests point it elsewhere.
std::string ConfigIniPath();
void SetConfigIniPath(const std::string& path);

bool ConfigIniExists();

// The value with surrounding blanks (and one pair of enclosing quotes) removed.
std::string ConfigIniReadString(const std::string& section, const std::string& key,
                                const std::string& default_value);

// The leading decimal integer of the value (sign allowed); a value without
// digits gives 0, a missing key `default_value`.
int64_t ConfigIniReadInt(const std::string& section, const std::string& key,
                         int64_t default_value);

}  // namespace platform

#endif  // PLATFORM_CONFIG_INI_H_
