/*
 * Reads a key from the "Aventro" section and cuts the result, a returned default included, to 259
 * bytes.
 */
#include "installer/aventro_setting.h"

#include "platform/config_ini.h"

namespace {

constexpr size_t kMaxSettingChars = 259;

}  // namespace

std::string GetConfigIniValue(const std::string& key, const std::string& default_value) {
  std::string v = platform::ConfigIniReadString("Aventro", key, default_value);
  if (v.size() > kMaxSettingChars) v.resize(kMaxSettingChars);
  return v;
}
