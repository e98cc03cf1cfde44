/*
 * Keeps delivered chunks by index and feeds them to a player's writer. Put stores a chunk; Serve
 * lets the writer pull bytes through Read, adds the progress to the cycle's sent bytes, then has
 * Trim drop what is behind the new position or too far ahead. Requests count from the start of the
 * answer and chunks from the start of the content, with shift between them. The chunk size must
 * not be zero in Serve, since Read and Trim divide by it.
 */
#include "quendix/src/core/proxy/guru/segment_chunk_cache.h"

#include <algorithm>
#include <utility>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/proxy/play/play_numbers.h"
#include "quendix/src/core/proxy/play/player_writer.h"
#include "quendix/src/core/stats/stats_cycle.h"

namespace zq {
namespace {

constexpr int kCacheSourceChunk = 2;
// Chunk ends make short reads; the writer goes on to the next chunk.
constexpr uint64_t kServePieceBytes = 65536;

using play::U;
using play::Clamp32;

}  // namespace

bool SegmentChunkCache::Put(uint32_t index, std::string& data, uint32_t chunk_size,
                            uint64_t chunk_count) {
  // A refused chunk leaves the caller's string as it was; an accepted one is moved out of it.
  if (chunk_size == 0 || index >= chunk_count) {
    cycle_->AddWasteBytes(Clamp32(data.size()), kCacheSourceChunk);
    return false;
  }
  chunks_[index].data = std::move(data);
  return true;
}

uint64_t SegmentChunkCache::Read(std::string* data, uint64_t at, uint64_t response_offset, uint64_t want,
                                 uint32_t chunk_size) {
  // With chunks of 100 bytes, offset 250 falls in chunk 2 with skip 50, so at most 50 bytes come
  // back. A missing chunk or a skip past its data gives 0.
  auto it = chunks_.find(static_cast<uint32_t>(at / chunk_size));
  if (it == chunks_.end()) return 0;
  const uint64_t skip = at % chunk_size;
  if (skip >= it->second.data.size()) return 0;
  const uint64_t n = std::min<uint64_t>(want, it->second.data.size() - skip);
  ZLOG(lm::kDebug, "%s return chunk index: %u, skip: %u, size: %u, %s response offset: %llu", tag_.c_str(),
       it->first, static_cast<unsigned>(skip), static_cast<unsigned>(n), unit_, U(response_offset));
  data->assign(it->second.data, static_cast<size_t>(skip), static_cast<size_t>(n));
  it->second.sent += static_cast<uint32_t>(n);
  return n;
}

void SegmentChunkCache::Serve(PlayerWriter* writer, uint64_t* offset, uint64_t end,
                              uint64_t shift, uint32_t chunk_size, uint64_t low) {
  const uint64_t before = *offset;
  writer->Send(offset, end, kServePieceBytes, false,
               [this, shift, chunk_size](std::string* d, uint64_t o, uint64_t w) {
                 return Read(d, o + shift, o, w, chunk_size);
               });
  if (*offset != before) {
    cycle_->AddSendBytes(*offset - before);
    if (end != UINT64_MAX && *offset == end + 1) {
      ZLOG(lm::kDebug, "%s %s response offset reached range end, send done.", tag_.c_str(), unit_);
    }
  }
  Trim(*offset + shift, chunk_size, low);
}

void SegmentChunkCache::Trim(uint64_t position, uint32_t chunk_size, uint64_t low) {
  const uint64_t current = position / chunk_size;
  for (auto it = chunks_.begin(); it != chunks_.end();) {
    const CachedChunk& e = it->second;
    // Bytes read twice count twice in sent, so the difference could wrap without this check.
    const uint64_t unsent = e.data.size() > e.sent ? e.data.size() - e.sent : 0;
    if (it->first < current) {
      if (unsent != 0) {
        ZLOG(lm::kDebug, "%s chunk index: %u, chunk size: %zu, send size: %u, record waste bytes: %u",
             tag_.c_str(), it->first, e.data.size(), e.sent, static_cast<uint32_t>(unsent));
        cycle_->AddWasteBytes(Clamp32(unsent), kCacheSourceChunk);
      }
      it = chunks_.erase(it);
    } else if (it->first > current && uint64_t{it->first} * chunk_size - position >= low) {
      ZLOG(lm::kDebug,
           "%s clear ahead cache (chunk offset: %llu >= %s response offset: %llu) at chunk index: "
           "%u, waste bytes:%llu",
           tag_.c_str(), U(uint64_t{it->first} * chunk_size), unit_, U(position), it->first,
           U(unsent));
      cycle_->AddWasteBytes(Clamp32(unsent), kCacheSourceChunk);
      it = chunks_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace zq
