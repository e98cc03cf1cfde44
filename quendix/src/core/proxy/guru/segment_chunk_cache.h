#ifndef QUENDIX_SRC_CORE_PROXY_GURU_SEGMENT_CHUNK_CACHE_H_
#define QUENDIX_SRC_CORE_PROXY_GURU_SEGMENT_CHUNK_CACHE_H_

#include <cstdint>
#include <map>
#include <string>

namespace zq {

class PlayerWriter;
class StatsCycle;

// The chunks an HLS or DASH session's peer source delivered, in the chunk
// content's coordinates, kept until the player's position passes them. It
// feeds the segment requests from what it holds and counts what goes unsent
// as chunk waste.
//
// Owned by its session task. Network thread only.
class SegmentChunkCache {
 public:
  // tag: the task's; cycle: the task's, outlives this; unit names the
  // segments in log lines ("ts", "dash").
  SegmentChunkCache(const std::string& tag, StatsCycle* cycle, const char* unit)
      : tag_(tag), cycle_(cycle), unit_(unit) {}

  bool empty() const { return chunks_.empty(); }
  size_t size() const { return chunks_.size(); }
  uint32_t last_index() const { return chunks_.rbegin()->first; }

  // A chunk past the content (or with no chunk size known) is counted as
  // waste and dropped; false then.
  bool Put(uint32_t index, std::string& data, uint32_t chunk_size, uint64_t chunk_count);
  // Sends from *offset to end (request coordinates; + shift gives the
  // content's) what the cache holds without a break, then drops the chunks
  // behind the new position and those low bytes or more ahead of it.
  void Serve(PlayerWriter* writer, uint64_t* offset, uint64_t end, uint64_t shift,
             uint32_t chunk_size, uint64_t low);

 private:
  struct CachedChunk {
    std::string data;
    uint32_t sent = 0;
  };

  // at: content offset; response_offset: the same byte in the player's answer.
  uint64_t Read(std::string* data, uint64_t at, uint64_t response_offset, uint64_t want, uint32_t chunk_size);
  void Trim(uint64_t position, uint32_t chunk_size, uint64_t low);

  const std::string& tag_;  // the task's; outlives this
  StatsCycle* cycle_;
  const char* unit_;
  std::map<uint32_t, CachedChunk> chunks_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_GURU_SEGMENT_CHUNK_CACHE_H_
