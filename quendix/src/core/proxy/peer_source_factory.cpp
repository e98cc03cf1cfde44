/*
 * Keeps two separate tables of makers, one for chunk sources and one for range sources, and runs
 * the maker that fits a request's mode. Registration goes through Put, and every lookup goes
 * through Find, so both tables follow the same fallback rule.
 */
#include "quendix/src/core/proxy/peer_source_factory.h"

#include <utility>

namespace zq {
namespace {

// An exact mode wins over kAnyMode. The pointer leads into the map, so it holds only until that
// entry is removed.
template <typename Map>
const typename Map::mapped_type* Find(const Map& makers, int32_t mode) {
  auto it = makers.find(mode);
  if (it == makers.end()) it = makers.find(PeerSourceFactory::kAnyMode);
  return it == makers.end() ? nullptr : &it->second;
}

// Empty makers are never stored, so the create methods can call what Find returns without testing
// it.
template <typename Map, typename Maker>
void Put(Map& makers, int32_t mode, Maker maker) {
  if (maker) {
    makers[mode] = std::move(maker);
  } else {
    makers.erase(mode);
  }
}

}  // namespace

void PeerSourceFactory::SetChunkMaker(int32_t mode, ChunkMaker maker) {
  Put(chunk_makers_, mode, std::move(maker));
}

void PeerSourceFactory::SetRangeMaker(int32_t mode, RangeMaker maker) {
  Put(range_makers_, mode, std::move(maker));
}

// Also true when only the kAnyMode maker would serve this mode.
bool PeerSourceFactory::HasChunkMaker(int32_t mode) const {
  return Find(chunk_makers_, mode) != nullptr;
}

bool PeerSourceFactory::HasRangeMaker(int32_t mode) const {
  return Find(range_makers_, mode) != nullptr;
}

std::unique_ptr<ChunkTask> PeerSourceFactory::CreateChunkTask(const PeerSourceArgs& args) const {
  const ChunkMaker* maker = Find(chunk_makers_, args.p2p_mode);
  return maker ? (*maker)(args) : nullptr;
}

std::unique_ptr<RangeTask> PeerSourceFactory::CreateRangeTask(const PeerSourceArgs& args) const {
  const RangeMaker* maker = Find(range_makers_, args.p2p_mode);
  return maker ? (*maker)(args) : nullptr;
}

void PeerSourceFactory::Clear() {
  chunk_makers_.clear();
  range_makers_.clear();
}

}  // namespace zq
