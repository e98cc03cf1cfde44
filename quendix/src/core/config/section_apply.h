#ifndef QUENDIX_SRC_CORE_CONFIG_SECTION_APPLY_H_
#define QUENDIX_SRC_CORE_CONFIG_SECTION_APPLY_H_

#include <functional>
#include <memory>
#include <string>

#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/config_updater.h"
#include "quendix/src/core/config/local_static_config.h"

struct cJSON;

namespace zq {

// Apply functions the components register for their sections (see
// config_sections.h).

// The whole section to the process-wide settings object T.
template <typename T>
void ApplySingleton(ConfigUpdater*, cJSON* section) {
  LocalStaticConfig<T>::Instance().Parse(section);
}

// visit("", nullptr) for the section's general entry, then visit(key, own)
// for each named member of its "domains" object in document order; own is
// the member when it is an object, else null.
void ForEachDomainEntry(cJSON* section, const std::function<void(const char* key, cJSON* own)>& visit);

// The section's own keys make the general entry; each member of "domains"
// makes the entry of its domain key from the section's keys with the
// member's keys on top.
template <typename T, std::shared_ptr<T> (ConfigManager::*Get)(const std::string&, bool)>
void ApplyDomainSection(ConfigUpdater* updater, cJSON* section) {
  ConfigManager* manager = updater->manager();
  if (manager == nullptr) return;
  ForEachDomainEntry(section, [manager, section](const char* key, cJSON* own) {
    std::shared_ptr<T> entry = (manager->*Get)(key, true);
    entry->Parse(section);
    if (own != nullptr) entry->Parse(own);
  });
}

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_SECTION_APPLY_H_
