#ifndef QUENDIX_SRC_CORE_CONFIG_GURU_MIX_CONFIG_H_
#define QUENDIX_SRC_CORE_CONFIG_GURU_MIX_CONFIG_H_

#include <string>

#include "quendix/src/core/config/domain_config_tag.h"

struct cJSON;

namespace zq {

// Per-domain settings of the GuruMixTask (section "gmt"), one object per domain
// key in the ConfigManager. Network thread only.
// TODO(tasks): the fields and their keys arrive with their readers (GuruMixTask);
// until then Parse has nothing to take.
class GuruMixConfig {
 public:
  explicit GuruMixConfig(const std::string& name) : tag_(DomainConfigTag("GuruMixConfig", name)) {}

  void Parse(cJSON* /*object*/) {}
  const std::string& tag() const { return tag_; }

 private:
  std::string tag_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_GURU_MIX_CONFIG_H_
