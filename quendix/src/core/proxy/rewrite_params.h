#ifndef QUENDIX_SRC_CORE_PROXY_REWRITE_PARAMS_H_
#define QUENDIX_SRC_CORE_PROXY_REWRITE_PARAMS_H_

#include <cstdint>
#include <string>

namespace zq {

// What the rewrite exports hand to ProxyManager::RewriteUrl.
struct RewriteParams {
  int32_t mode = 0;
  uint64_t file_size = 0;   // zqfs when not 0
  uint64_t range_size = 0;  // zqrangesize when not 0
  int32_t p2pmfc = 0;       // zqp2pmfc when > 0
  int32_t a = -1;           // zq_rewrite_url_ex extras; not read by the rewrite
  int32_t b = -1;
  std::string text;         // zq_rewrite_url_compact_parms text; not read
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_REWRITE_PARAMS_H_
