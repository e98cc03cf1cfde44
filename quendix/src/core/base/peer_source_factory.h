#ifndef QUENDIX_SRC_CORE_BASE_PEER_SOURCE_FACTORY_H_
#define QUENDIX_SRC_CORE_BASE_PEER_SOURCE_FACTORY_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>

namespace zq {

class ChunkTask;
class Context;
class DripConfig;
class HttpConfig;
class RangeTask;
class RiverConfig;
class StatsCycle;

// The peer sources, numbered by the p2p mode that names each in every task.
enum class PeerSourceKind : int32_t {
  kDrip = 0,          // DripTask, "drip" settings
  kEdge = 2,          // HttpTask, one edge node at a time ("duz" / "http")
  kMDrip = 3,         // MDripTask, "mdrip" settings
  kParallelEdge = 4,  // DuzMultiHttpTask ("mbkj" / "bmhttp")
  kRiver = 5,         // RiverTask, "river" settings
};

// How a task type reads its p2p mode. One table for all of them, so a mode
// names the same source in every task that can run that source.
enum class PeerModeTable {
  kPlay,       // default and download tasks: 2, 3, 4, 5 as numbered, any other Drip
  kPhased,     // phased play: 2 and 3 as numbered, any other Drip
  kChunkOnly,  // chunk package, mixed download, HLS, DASH: 3, 5, any other Drip
  kSeekable,   // seekable play: 2, 3, and 4 and above or negative the parallel edge source
};

PeerSourceKind PeerSourceKindFor(PeerModeTable table, int32_t mode);
inline bool IsRangeSource(PeerSourceKind kind) {
  return kind == PeerSourceKind::kEdge || kind == PeerSourceKind::kParallelEdge;
}
inline bool IsRangeMode(PeerModeTable table, int32_t mode) {
  return IsRangeSource(PeerSourceKindFor(table, mode));
}
// The sources that rebuild chunks from coded pieces and count how each
// decode went; the others have no decode counts to give.
inline bool CountsDecodes(PeerSourceKind kind) {
  return kind == PeerSourceKind::kDrip || kind == PeerSourceKind::kRiver;
}

// A task's per-domain settings of every source kind it may open; a kind the
// task's settings lack stays null.
struct PeerSourceSettings {
  std::shared_ptr<DripConfig> drip;
  std::shared_ptr<DripConfig> mdrip;
  std::shared_ptr<RiverConfig> river;
  std::shared_ptr<HttpConfig> edge;           // single-node edge source
  std::shared_ptr<HttpConfig> parallel_edge;  // parallel edge source
};

// What a proxy task tells the factory when it wants a peer source.
struct PeerSourceArgs {
  Context* context = nullptr;  // not owned
  int32_t p2p_mode = 0;        // selects the source through `modes`
  PeerModeTable modes = PeerModeTable::kPlay;
  std::string owner_tag;       // the owner's log tag
  std::string domain;          // the content's domain, for per-domain settings
  StatsCycle* stats_cycle = nullptr;  // the owner's cycle record; may be null
  PeerSourceSettings settings;        // the domain's settings of every kind
  // The settings of the chosen kind, filled in by the factory from `settings`
  // when that holds them; a maker reads only these.
  std::shared_ptr<HttpConfig> http_config;    // range sources
  std::shared_ptr<DripConfig> drip_config;    // Drip and M-Drip sources
  std::shared_ptr<RiverConfig> river_config;  // River sources
};

// The one place every proxy task gets its peer source from. Each source
// registers a maker from its own folder at start-up, under the number of its
// kind; tests install scripted fakes. A kind without a maker falls back to
// the maker registered for kAnyMode, if any. A null result means no source:
// the owner takes its open-failure road to the CDN. Network thread only.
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

  // The source the args' table gives for their mode, built with the settings
  // of its kind. A chunk source is never made for a range mode, nor the other
  // way round. Templates only so that this folder needs no source interface:
  // they are instantiated where the caller sees ChunkTask and RangeTask.
  template <typename Task = ChunkTask>
  std::unique_ptr<Task> CreateChunkTask(const PeerSourceArgs& args) const {
    static_assert(std::is_same_v<Task, ChunkTask>);
    PeerSourceArgs resolved;
    const ChunkMaker* maker = ChunkMakerFor(args, &resolved);
    if (maker == nullptr) return nullptr;
    return (*maker)(resolved);
  }
  template <typename Task = RangeTask>
  std::unique_ptr<Task> CreateRangeTask(const PeerSourceArgs& args) const {
    static_assert(std::is_same_v<Task, RangeTask>);
    PeerSourceArgs resolved;
    const RangeMaker* maker = RangeMakerFor(args, &resolved);
    if (maker == nullptr) return nullptr;
    return (*maker)(resolved);
  }

  // The maker of the args' kind and, in *resolved, the args it is to get;
  // null when no source of that kind exists.
  const ChunkMaker* ChunkMakerFor(const PeerSourceArgs& args, PeerSourceArgs* resolved) const;
  const RangeMaker* RangeMakerFor(const PeerSourceArgs& args, PeerSourceArgs* resolved) const;

  void Clear();

 private:
  std::map<int32_t, ChunkMaker> chunk_makers_;
  std::map<int32_t, RangeMaker> range_makers_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_BASE_PEER_SOURCE_FACTORY_H_
