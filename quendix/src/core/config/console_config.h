#ifndef QUENDIX_SRC_CORE_CONFIG_CONSOLE_CONFIG_H_
#define QUENDIX_SRC_CORE_CONFIG_CONSOLE_CONFIG_H_

#include <cstdint>
#include <string>

#include "quendix/src/core/config/local_static_config.h"

namespace zq {

// Settings of the diagnostics console (the object "cons" of section "bxc").
// Network thread only.
class ConsoleConfig : public LocalStaticConfig<ConsoleConfig> {
 public:
  static constexpr char kTag[] = "[ConsoleConfig]";
  static constexpr char kDefaultConsoleUrl[] =
      "http://console.velunai.example/console/index.html?host=";
  // Each bound keeps a document from making the console spin, hold an
  // unbounded history or walk past the port range.
  static constexpr uint32_t kMaxBindTryCount = 1000;
  static constexpr uint32_t kMaxHistoryLines = 100000;
  static constexpr uint32_t kMinSendLogIntervalMs = 10;
  static constexpr uint32_t kMaxSendLogIntervalMs = 60000;

  // "ce", "cu", "clp", "cbtc", "chlmc", "csli" in that order, each only when
  // present with its JSON type and within its range; logs what it stores.
  void Parse(cJSON* object) override;

  bool ConsoleEnable = false;
  std::string ConsoleUrl = kDefaultConsoleUrl;
  uint32_t ConsoleListenPort = 2525;
  uint32_t ConsoleBindTryCount = 20;
  uint32_t ConsoleHistoryLogMaxCount = 500;
  uint32_t ConsoleSendLogInterval = 100;  // ms
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_CONSOLE_CONFIG_H_
