#include "quendix/src/core/proxy/task_kind.h"

namespace zq {

const char* TaskKindName(TaskKind kind) {
  switch (kind) {
    case TaskKind::kPure: return "PureTask";
    case TaskKind::kPureChunk: return "PureChunkTask";
    case TaskKind::kStellarGuru: return "StellarGuruTask";
    case TaskKind::kGuruPlay: return "GuruPlayTask";
    case TaskKind::kGuruDown: return "GuruDownTask";
    case TaskKind::kGuruMix: return "GuruMixTask";
    case TaskKind::kGuruHls: return "GuruHlsTask";
    case TaskKind::kGuruDash: return "GuruDashTask";
    case TaskKind::kHead: return "HeadTask";
  }
  return "UnknownTask";
}

}  // namespace zq
