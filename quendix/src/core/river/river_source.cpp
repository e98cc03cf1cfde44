/*
 * Registers a maker that builds a new RiverTask on each call and yields null when there is no
 * context.
 */
#include "quendix/src/core/river/river_source.h"

#include <memory>

#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/config/river_config.h"
#include "quendix/src/core/river/river_task.h"

namespace zq {
namespace {

constexpr int32_t kRiverMode = 5;

}  // namespace

void RegisterRiverSource(PeerSourceFactory& factory) {
  factory.SetChunkMaker(kRiverMode, [](const PeerSourceArgs& args) -> std::unique_ptr<ChunkTask> {
    if (args.context == nullptr) return nullptr;
    // A domain without its own record runs on the built-in defaults.
    std::shared_ptr<RiverConfig> config = args.river_config;
    if (!config) {
      // Built when first needed, then shared: tasks without their own record all hold this one
      // object, which lives until exit.
      static std::shared_ptr<RiverConfig> defaults = std::make_shared<RiverConfig>("[river]");
      config = defaults;
    }
    return std::make_unique<RiverTask>(args.context, config, args.stats_cycle, args.owner_tag);
  });
}

}  // namespace zq
