#ifndef QUENDIX_SRC_CORE_SWARM_RAPTORQ_DECODER_H_
#define QUENDIX_SRC_CORE_SWARM_RAPTORQ_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zq::raptorq {

struct DecoderCore;

// The RaptorQ decoder of one chunk: K source symbols of T bytes. Shared by
// reference-counted pointer between the chunk task on the network thread,
// which adds symbols, and the decode workers; every call takes its lock, so
// a symbol added during a running decode waits for it.
class Decoder {
 public:
  // T = total_size / k. A block larger than the decoder takes (k above 160,
  // T of 0 or above 65535) holds nothing and never decodes.
  Decoder(int k, size_t total_size);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Keeps a copy of a symbol of exactly T bytes while fewer than K + 8 are
  // held; anything else is ignored.
  void AddSymbol(int32_t id, const uint8_t* data, size_t size);
  // 0 once decoded; K - held while fewer than K are held; 2 when the block
  // cannot be decoded at all; 1 when the held symbols do not suffice yet.
  int32_t Decode();
  // Writes source symbol i (T bytes) after a successful decode.
  bool GetSymbol(int i, uint8_t* buffer, size_t size);

  int symbol_size() const { return symbol_size_; }
  int source_symbols() const { return source_symbols_; }
  bool decoded() const;
  uint32_t held() const;
  // The decoder's lock, for callers that read several symbols in one go.
  std::recursive_mutex& mutex() const { return mutex_; }

 private:
  DecoderCore* core_ = nullptr;  // owned; created by the first full Decode
  int symbol_size_ = 0;
  int source_symbols_ = 0;
  bool decoded_ = false;
  uint32_t held_ = 0;
  bool valid_ = false;
  std::vector<std::unique_ptr<uint8_t[]>> symbols_;  // K + 8 slots
  std::vector<int32_t> ids_;                          // K + 8 slots
  mutable std::recursive_mutex mutex_;
};

}  // namespace zq::raptorq

#endif  // QUENDIX_SRC_CORE_SWARM_RAPTORQ_DECODER_H_
