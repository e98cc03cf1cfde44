// The installer's own section "Aventro" of the developer settings file.
#ifndef INSTALLER_AVENTRO_SETTING_H_
#define INSTALLER_AVENTRO_SETTING_H_

#include <string>

// The value of `key`, cut to 259 characters; `default_value` when missing.
std::string GetConfigIniValue(const std::string& key, const std::string& default_value);

#endif  // INSTALLER_AVENTRO_SETTING_H_
