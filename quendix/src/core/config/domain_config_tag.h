#ifndef QUENDIX_SRC_CORE_CONFIG_DOMAIN_CONFIG_TAG_H_
#define QUENDIX_SRC_CORE_CONFIG_DOMAIN_CONFIG_TAG_H_

#include <string>

namespace zq {

// Log tag of a per-domain settings object: "[Class for domain]", or "[Class]"
// for the general entry.
inline std::string DomainConfigTag(const char* class_name, const std::string& name) {
  if (name.empty()) return std::string("[") + class_name + "]";
  return std::string("[") + class_name + " for " + name + "]";
}

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_DOMAIN_CONFIG_TAG_H_
