#ifndef QUENDIX_SRC_CORE_PROXY_REQUEST_MODE_H_
#define QUENDIX_SRC_CORE_PROXY_REQUEST_MODE_H_

#include <cstdint>

namespace zq {

// Values of the zqmod query key (the mode argument of the rewrite exports).
// Without zqtt the mode picks one of the domain's task-type settings. Hosts
// write these numbers; never renumber them.
enum RequestMode : int32_t {
  kRequestModeNone = 0,          // key absent: as download
  kRequestModePlay = 1,          // PlayTaskType
  kRequestModeDownload = 2,      // DownTaskType
  kRequestModeHls = 3,           // HlsTaskType
  kRequestModePreload = 4,       // PlayTaskType, started as a preload
  kRequestModePureDownload = 8,  // DownTaskType, MediaInfo pure_download
  kRequestModeDash = 9,          // DashTaskType
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_REQUEST_MODE_H_
