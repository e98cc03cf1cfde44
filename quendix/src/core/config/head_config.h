#ifndef QUENDIX_SRC_CORE_CONFIG_HEAD_CONFIG_H_
#define QUENDIX_SRC_CORE_CONFIG_HEAD_CONFIG_H_

#include <cstdint>
#include <memory>
#include <string>

#include "quendix/src/core/config/http_client_config.h"

struct cJSON;

namespace zq {

// Per-domain settings of the HEAD task (section "head"): redirect the player
// to the origin, or relay the origin's head with these client settings. The
// ConfigManager keeps one per domain key and re-parses it in place; tasks
// hold the shared pointer. Network thread only.
class HeadConfig {
 public:
  explicit HeadConfig(const std::string& name);

  // Applies one object of the section. Every key present with its JSON type
  // is stored (and logged) each time; missing or mistyped keys keep their
  // value, and so does a timeout below 1 ms, which would leave a silent
  // origin holding the player for ever.
  void Parse(cJSON* object);
  const std::string& tag() const { return tag_; }

  bool redirect_to_origin = true;         // "rto"
  int32_t domain_resolve_timeout = 2000;  // "drt", ms
  int32_t connect_timeout = 2000;         // "ct", ms
  int32_t request_timeout = 2000;         // "rt", ms: the receive timeout
  bool disable_http_log = true;           // "dhl"
  bool enable_h2 = false;                 // "eh": parsed, read by nothing
  bool enable_h3 = false;                 // "eh3": parsed; this build speaks HTTP/1.1 only

  // "client": applied to the task's client before the three timeouts above.
  // Made here and never replaced.
  const std::shared_ptr<HttpClientConfig> client;

 private:
  std::string tag_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_HEAD_CONFIG_H_
