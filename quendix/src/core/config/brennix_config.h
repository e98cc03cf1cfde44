#ifndef QUENDIX_SRC_CORE_CONFIG_BRENNIX_CONFIG_H_
#define QUENDIX_SRC_CORE_CONFIG_BRENNIX_CONFIG_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

struct cJSON;

namespace zq {

class HttpConfig;

// One domain the pre-connector warms up.
struct PreConnectDomain {
  std::string domain;  // host name, optionally ":" port
  bool preconn = false;  // false: resolve only; true: also connect
  // Client settings of its requests ("[PCT][http]"); never null. A started
  // request keeps its own reference, so replacing the list disturbs nothing.
  std::shared_ptr<HttpConfig> http_config;
};

// Settings of the add-ons (section "bxc"), shared by the ConfigManager and the
// add-ons manager and rewritten in place on the network thread. The console's
// own settings ("cons") live in the ConsoleConfig singleton.
class BrennixConfig {
 public:
  static constexpr char kTag[] = "[BrennixConfig]";
  // A pause below this would make the pre-connect timer spin (0 is "the next
  // loop turn"); such values are refused.
  static constexpr int32_t kMinCheckIntervalMs = 100;
  // More domains than this would open as many sockets per cycle.
  static constexpr size_t kMaxPreconnDomains = 64;

  BrennixConfig() = default;

  // "cons", "ci", "dhl", "pcd" in that order; each only when present with its
  // JSON type. A "pcd" array replaces the whole list.
  void Parse(cJSON* object);

  std::list<PreConnectDomain> pre_connect_domains;
  int32_t check_interval = 60000;  // ms between pre-connect cycles
  bool disable_http_log = false;   // quiet pre-connect clients
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_BRENNIX_CONFIG_H_
