#ifndef QUENDIX_SRC_CORE_PROXY_PEER_SOURCE_FACTORY_H_
#define QUENDIX_SRC_CORE_PROXY_PEER_SOURCE_FACTORY_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "quendix/src/core/drip/chunk_task.h"
#include "quendix/src/core/http/range_task.h"

namespace zq {

class Context;
class DripConfig;
class HttpConfig;
class RiverConfig;
class StatsCycle;

// What a proxy task tells the factory when it wants a peer source.
struct PeerSourceArgs {
  Context* context = nullptr;  // not owned
  int32_t p2p_mode = 0;        // selects the source
  std::string owner_tag;       // the owner's log tag
  std::string domain;          // the content's domain, for per-domain settings
  StatsCycle* stats_cycle = nullptr;        // the owner's cycle record; may be null
  std::shared_ptr<HttpConfig> http_config;  // range sources: the owner's source settings
  std::shared_ptr<DripConfig> drip_config;  // chunk sources: the domain's record, if any
  std::shared_ptr<RiverConfig> river_config;  // River sources: the domain's record, if any
};

// The one place every proxy task gets its peer source from, keyed by p2p
// mode. Each source registers a maker at start-up; tests install scripted
// fakes. A mode without a maker falls back to the maker registered for
// kAnyMode, if any. A null result means no source: the owner takes its
// open-failure road to the CDN. Network thread only.
class PeerSourceFactory {
 public:
  static constexpr int32_t kAnyMode = -1;

  using ChunkMaker = std::function<std::unique_ptr<ChunkTask>(const PeerSourceArgs&)>;
  using RangeMaker = std::function<std::unique_ptr<RangeTask>(const PeerSourceArgs&)>;

  // Replaces any maker of that mode; an empty function removes it.
  void SetChunkMaker(int32_t mode, ChunkMaker maker);
  void SetRangeMaker(int32_t mode, RangeMaker maker);
  bool HasChunkMaker(int32_t mode) const;
  bool HasRangeMaker(int32_t mode) const;

  std::unique_ptr<ChunkTask> CreateChunkTask(const PeerSourceArgs& args) const;
  std::unique_ptr<RangeTask> CreateRangeTask(const PeerSourceArgs& args) const;

  void Clear();

 private:
  std::map<int32_t, ChunkMaker> chunk_makers_;
  std::map<int32_t, RangeMaker> range_makers_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_PEER_SOURCE_FACTORY_H_
