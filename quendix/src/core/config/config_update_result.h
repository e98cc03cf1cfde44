#ifndef QUENDIX_SRC_CORE_CONFIG_CONFIG_UPDATE_RESULT_H_
#define QUENDIX_SRC_CORE_CONFIG_CONFIG_UPDATE_RESULT_H_

#include <cstdint>
#include <string>

namespace zq {

// How one exchange with the configuration server went. Owned by the
// configuration updater, filled across the exchange and the cache write that
// follows it, then reported (the "conf" record) and reset.
struct ConfigUpdateResult {
  int32_t r = 0;     // result of the exchange (ConfigUpdater::Result)
  int32_t cec = 0;   // the HTTP client's error code, 0 when it completed
  int32_t hc = 0;    // response status
  int32_t rl = 0;    // received body bytes
  std::string addr;  // server address connected to
  int32_t qt = 0;    // total ms
  int32_t dt = 0;    // resolve ms
  int32_t ct = 0;    // connect ms
  int32_t rt = 0;    // request ms
  int32_t rc = -1;   // last local read code
  int32_t wc = -1;   // last local write code
  int32_t qc = 0;    // online requests so far
  std::string info;  // a JSON object text, or empty
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_CONFIG_UPDATE_RESULT_H_
