/*
 * Turns a task's p2p mode into a source kind, then finds the maker stored under that kind's
 * number. ChunkMakerFor and RangeMakerFor share one path: the mode goes through the task's table,
 * a kind of the other family is refused, the settings are resolved, and the maker is looked up.
 * The chunk and range maps are separate but obey the same store and lookup rules. Makers have to
 * be registered before a task asks, since a lookup that finds nothing yields null.
 */
#include "quendix/src/core/base/peer_source_factory.h"

#include <utility>


namespace zq {
namespace {

// The result points into the map, so it is good only until that entry is erased or the map is
// cleared.
template <typename Map>
const typename Map::mapped_type* Find(const Map& makers, int32_t mode) {
  auto it = makers.find(mode);
  if (it == makers.end()) it = makers.find(PeerSourceFactory::kAnyMode);
  return it == makers.end() ? nullptr : &it->second;
}

template <typename Map, typename Maker>
void Put(Map& makers, int32_t mode, Maker maker) {
  // An empty function is erased rather than stored: a stored one would be found, hide the kAnyMode
  // fallback and throw when called.
  if (maker) {
    makers[mode] = std::move(maker);
  } else {
    makers.erase(mode);
  }
}

// The args a maker sees: the chosen kind's settings taken from the task's
// settings, when the task gave them.
PeerSourceArgs Resolve(const PeerSourceArgs& args, PeerSourceKind kind) {
  // Works on a copy, so the caller's args stay as they were and a config already set there
  // survives when the matching setting is null.
  PeerSourceArgs out = args;
  const PeerSourceSettings& s = args.settings;
  switch (kind) {
    case PeerSourceKind::kDrip:
      if (s.drip) out.drip_config = s.drip;
      break;
    case PeerSourceKind::kMDrip:
      if (s.mdrip) out.drip_config = s.mdrip;
      break;
    case PeerSourceKind::kRiver:
      // The River source's owner also names its Drip record, as for Drip.
      if (s.river) out.river_config = s.river;
      if (s.drip) out.drip_config = s.drip;
      break;
    case PeerSourceKind::kEdge:
      if (s.edge) out.http_config = s.edge;
      break;
    case PeerSourceKind::kParallelEdge:
      if (s.parallel_edge) out.http_config = s.parallel_edge;
      break;
  }
  return out;
}

}  // namespace

PeerSourceKind PeerSourceKindFor(PeerModeTable table, int32_t mode) {
  switch (mode) {
    case 2:
      if (table != PeerModeTable::kChunkOnly) return PeerSourceKind::kEdge;
      break;
    case 3:
      return PeerSourceKind::kMDrip;
    case 4:
      if (table == PeerModeTable::kPlay) return PeerSourceKind::kParallelEdge;
      break;
    case 5:
      if (table != PeerModeTable::kSeekable && table != PeerModeTable::kPhased) return PeerSourceKind::kRiver;
      break;
    default:
      break;
  }
  // Catches the modes that broke out of the switch: under kSeekable, 4, 5, 9 and -1 all end here,
  // while 1 goes on to Drip.
  if (table == PeerModeTable::kSeekable && (mode >= 4 || mode < 0)) {
    return PeerSourceKind::kParallelEdge;
  }
  return PeerSourceKind::kDrip;
}

void PeerSourceFactory::SetChunkMaker(int32_t mode, ChunkMaker maker) {
  Put(chunk_makers_, mode, std::move(maker));
}

void PeerSourceFactory::SetRangeMaker(int32_t mode, RangeMaker maker) {
  Put(range_makers_, mode, std::move(maker));
}

bool PeerSourceFactory::HasChunkMaker(int32_t mode) const {
  // The kAnyMode fallback counts too, so this can be true for a mode with no maker of its own.
  return Find(chunk_makers_, mode) != nullptr;
}

bool PeerSourceFactory::HasRangeMaker(int32_t mode) const {
  return Find(range_makers_, mode) != nullptr;
}

const PeerSourceFactory::ChunkMaker* PeerSourceFactory::ChunkMakerFor(
    const PeerSourceArgs& args, PeerSourceArgs* resolved) const {
  const PeerSourceKind kind = PeerSourceKindFor(args.modes, args.p2p_mode);
  if (IsRangeSource(kind)) return nullptr;
  *resolved = Resolve(args, kind);
  // Looked up by kind, not by the raw mode: mode 9 under kPlay becomes Drip and finds the maker
  // stored under 0.
  return Find(chunk_makers_, static_cast<int32_t>(kind));
}

const PeerSourceFactory::RangeMaker* PeerSourceFactory::RangeMakerFor(
    const PeerSourceArgs& args, PeerSourceArgs* resolved) const {
  const PeerSourceKind kind = PeerSourceKindFor(args.modes, args.p2p_mode);
  if (!IsRangeSource(kind)) return nullptr;
  *resolved = Resolve(args, kind);
  return Find(range_makers_, static_cast<int32_t>(kind));
}

void PeerSourceFactory::Clear() {
  chunk_makers_.clear();
  range_makers_.clear();
}

}  // namespace zq
