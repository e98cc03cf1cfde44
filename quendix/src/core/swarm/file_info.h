#ifndef QUENDIX_SRC_CORE_SWARM_FILE_INFO_H_
#define QUENDIX_SRC_CORE_SWARM_FILE_INFO_H_

#include <cstdint>
#include <string>

namespace zq {

// A file's chunk geometry as an fcp tracker names it. Copied into every peer
// of a chunk task; registered with the decode pool per task.
struct FileInfo {
  std::string FileIndex;
  uint64_t FileSize = 0;
  uint16_t PieceSize = 0;
  uint16_t PPC = 0;
  uint32_t ChunkCount = 0;     // filled only when workers detach chunks
  uint32_t LastChunkSize = 0;  // same

  // PieceSize x PPC, a 32-bit product.
  uint32_t GetChunkSize() const {
    return static_cast<uint32_t>(PieceSize) * static_cast<uint32_t>(PPC);
  }
  // Ceiling of FileSize / chunk size; 0 when the chunk size is 0.
  uint32_t ComputeChunkCount() const {
    const uint64_t cs = GetChunkSize();
    if (cs == 0) return 0;
    return static_cast<uint32_t>((FileSize + cs - 1) / cs);
  }
  // The last chunk holds the remainder, or a full chunk when there is none.
  uint32_t ComputeLastChunkSize() const {
    const uint64_t cs = GetChunkSize();
    if (cs == 0 || FileSize == 0) return 0;
    const uint64_t rem = FileSize % cs;
    return static_cast<uint32_t>(rem == 0 ? cs : rem);
  }
  // Bytes of chunk `index`: the chunk size, the last chunk's size, or 0 past the end.
  uint32_t SizeOfChunk(uint32_t index) const {
    const uint32_t count = ComputeChunkCount();
    if (index >= count) return 0;
    return index + 1 == count ? ComputeLastChunkSize() : GetChunkSize();
  }
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_SWARM_FILE_INFO_H_
