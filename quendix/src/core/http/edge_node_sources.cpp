/*
 * Teaches the peer source factory to build the two kinds of edge-node range task, with a new task
 * for each call of a maker.
 */
#include "quendix/src/core/http/edge_node_sources.h"

#include <memory>

#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/http/duz_multi_http_task.h"
#include "quendix/src/core/http/http_task.h"

namespace zq {

void RegisterEdgeNodeSources(PeerSourceFactory& factory) {
  factory.SetRangeMaker(kEdgeNodeSingleMode,
                        [](const PeerSourceArgs& args) -> std::unique_ptr<RangeTask> {
                          if (args.context == nullptr) return nullptr;
                          return std::make_unique<HttpTask>(args.context, args.http_config,
                                                            args.stats_cycle, args.owner_tag);
                        });
  factory.SetRangeMaker(kEdgeNodeParallelMode,
                        [](const PeerSourceArgs& args) -> std::unique_ptr<RangeTask> {
                          // Without a context the caller gets a null pointer and must check for
                          // it; the DuzMultiHttpTask constructor reads the context's event base at
                          // once, so it cannot be built without one.
                          if (args.context == nullptr) return nullptr;
                          return std::make_unique<DuzMultiHttpTask>(
                              args.context, args.http_config, args.stats_cycle, args.owner_tag);
                        });
}

}  // namespace zq
