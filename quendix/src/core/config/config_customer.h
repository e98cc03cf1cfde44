#ifndef QUENDIX_SRC_CORE_CONFIG_CONFIG_CUSTOMER_H_
#define QUENDIX_SRC_CORE_CONFIG_CONFIG_CUSTOMER_H_

#include <string>

#include "quendix/src/core/config/local_static_config.h"

namespace zq {

// The built-in default document ("CustomerDefaultConfig"): applied once per
// process by the first configuration start, then dropped. Network thread
// only.
class ConfigCustomer : public LocalStaticConfig<ConfigCustomer> {
 public:
  static constexpr char kSourceName[] = "CustomerDefaultConfig";

  ConfigCustomer();

  // The document is applied as a whole by the configuration updater.
  void Parse(cJSON* /*object*/) override {}

  const std::string& text() const { return text_; }
  // Empties the text and releases its memory.
  void Clear();

 private:
  std::string text_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_CONFIG_CUSTOMER_H_
