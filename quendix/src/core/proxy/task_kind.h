#ifndef QUENDIX_SRC_CORE_PROXY_TASK_KIND_H_
#define QUENDIX_SRC_CORE_PROXY_TASK_KIND_H_

#include <cstddef>
#include <cstdint>

namespace zq {

// The task classes the proxy creates. The first six are kept per task id in
// registries; the last three in plain sets.
enum class TaskKind : int {
  kPure = 0,         // PureTask: default play task
  kPureChunk = 1,    // PureChunkTask: chunked default play task
  kStellarGuru = 2,  // StellarGuruTask: phased play task
  kGuruPlay = 3,     // GuruPlayTask: seekable play task
  kGuruDown = 4,     // GuruDownTask: download task
  kGuruMix = 5,      // GuruMixTask: mixed download task
  kGuruHls = 6,      // GuruHlsTask: HLS session
  kGuruDash = 7,     // GuruDashTask: DASH session
  kHead = 8,         // HeadTask: one HEAD request
};

constexpr size_t kTaskKindCount = 9;
constexpr size_t kRegistryKindCount = 6;  // kPure .. kGuruMix

constexpr bool HasIdRegistry(TaskKind kind) {
  return static_cast<size_t>(kind) < kRegistryKindCount;
}

// What the proxy reads from a task's kind rather than from the task.
struct TaskKindTraits {
  // The class name, for logs and for the answer of a type not built yet.
  const char* name;
  // The state() in which a task of the kind is free: it may take the next
  // request of its id, and it counts as not running.
  int32_t free_state;
  // Free only once it knows its chunk package (ChunkPackageMember).
  bool needs_package;
  // An HLS or DASH session: its end lets the session caches go.
  bool stream_session;
};

// The entry of kind; an unknown value gets "UnknownTask" with the defaults.
const TaskKindTraits& TraitsOf(TaskKind kind);

inline const char* TaskKindName(TaskKind kind) { return TraitsOf(kind).name; }

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_TASK_KIND_H_
