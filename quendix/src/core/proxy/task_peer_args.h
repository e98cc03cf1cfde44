#ifndef QUENDIX_SRC_CORE_PROXY_TASK_PEER_ARGS_H_
#define QUENDIX_SRC_CORE_PROXY_TASK_PEER_ARGS_H_

#include <cstdint>
#include <string>
#include <utility>

#include "quendix/src/core/base/peer_source_factory.h"

namespace zq {

class Context;
class StatsCycle;

// What a proxy task asks the Context's PeerSourceFactory for: a source of
// p2p_mode as `modes` reads it, with the settings of the content's domain.
// The source logs under the task's tag and counts into its cycle record
// (may be null), which must outlive it.
inline PeerSourceArgs TaskPeerArgs(Context* context, const std::string& owner_tag,
                                   StatsCycle* cycle, int32_t p2p_mode, PeerModeTable modes,
                                   std::string domain, PeerSourceSettings settings) {
  PeerSourceArgs args;
  args.context = context;
  args.p2p_mode = p2p_mode;
  args.owner_tag = owner_tag;
  args.domain = std::move(domain);
  args.stats_cycle = cycle;
  args.modes = modes;
  args.settings = std::move(settings);
  return args;
}

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_TASK_PEER_ARGS_H_
