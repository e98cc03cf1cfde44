#ifndef QUENDIX_SRC_CORE_CONFIG_HEAD_CONFIG_H_
#define QUENDIX_SRC_CORE_CONFIG_HEAD_CONFIG_H_

#include <string>

#include "quendix/src/core/config/domain_config_tag.h"

struct cJSON;

namespace zq {

// Per-domain settings of the HeadTask (section "head"), one object per domain
// key in the ConfigManager. Network thread only.
// TODO(tasks): the fields and their keys arrive with their readers (HeadTask);
// until then Parse has nothing to take.
class HeadConfig {
 public:
  explicit HeadConfig(const std::string& name) : tag_(DomainConfigTag("HeadConfig", name)) {}

  void Parse(cJSON* /*object*/) {}
  const std::string& tag() const { return tag_; }

 private:
  std::string tag_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_HEAD_CONFIG_H_
