#include "quendix/src/core/proxy/task_kind.h"

namespace zq {
namespace {

// The download tasks' closed states; every other kind is free at 0.
constexpr int32_t kGuruDownClosed = 4;
constexpr int32_t kGuruMixClosed = 5;

// In TaskKind order.
constexpr TaskKindTraits kTraits[kTaskKindCount] = {
    {"PureTask", 0, false, false},
    {"PureChunkTask", 0, true, false},
    {"StellarGuruTask", 0, false, false},
    {"GuruPlayTask", 0, false, false},
    {"GuruDownTask", kGuruDownClosed, false, false},
    {"GuruMixTask", kGuruMixClosed, false, false},
    {"GuruHlsTask", 0, false, true},
    {"GuruDashTask", 0, false, true},
    {"HeadTask", 0, false, false},
};
constexpr TaskKindTraits kUnknown = {"UnknownTask", 0, false, false};

}  // namespace

const TaskKindTraits& TraitsOf(TaskKind kind) {
  const auto index = static_cast<size_t>(kind);
  return index < kTaskKindCount ? kTraits[index] : kUnknown;
}

}  // namespace zq
