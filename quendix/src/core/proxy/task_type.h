#ifndef QUENDIX_SRC_CORE_PROXY_TASK_TYPE_H_
#define QUENDIX_SRC_CORE_PROXY_TASK_TYPE_H_

#include <cstdint>

namespace zq {

// Values of the zqtt query key and of the four task-type settings of a
// domain. Hosts and configuration documents write these numbers; never
// renumber them.
enum TaskType : int32_t {
  kTaskTypeGuruPlay = 3,     // seekable play task
  kTaskTypeGuruDown = 4,     // download task
  kTaskTypeGuruHls = 5,      // HLS playlist or segment
  kTaskTypeGuruMix = 6,      // mixed download task
  kTaskTypeDownload7 = 7,    // forced by zqtt: the domain's DownTaskType
  kTaskTypeHlsSegment = 8,   // HLS, as the playlist rewrite writes it
  kTaskTypeDownload9 = 9,    // forced by zqtt: the domain's DownTaskType
  kTaskTypeStellarGuru = 10, // phased play task
  kTaskTypePure = 11,        // default play task; also every unlisted value
  kTaskTypePureChunk = 12,   // chunked default play task
  kTaskTypeGuruDash = 13,    // DASH manifest or segment
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_TASK_TYPE_H_
