/*
 * Collects the encoded symbols of one chunk and rebuilds its source symbols once enough are held.
 * AddSymbol copies symbols in arrival order, Decode feeds them all to a core created on first
 * need, and GetSymbol reads single source symbols after a Decode that returned 0. They share one
 * recursive mutex, so symbols may arrive on one thread while another decodes.
 */
#include "quendix/src/core/swarm/raptorq/decoder.h"

#include <cstring>

#include "quendix/src/core/swarm/raptorq/decoder_core.h"

namespace zq::raptorq {

Decoder::Decoder(int k, size_t total_size) : source_symbols_(k) {
  if (k > 0) {
    // The division drops a remainder: 65536 bytes in 64 symbols give 1024 each.
    size_t t = total_size / static_cast<size_t>(k);
    symbol_size_ = t > static_cast<size_t>(kMaxSymbolSize) ? 0 : static_cast<int>(t);
  }
  // Both sizes come from a tracker: bound them before anything is allocated.
  valid_ = k > 0 && k <= kMaxSourceSymbols && symbol_size_ > 0;
  if (valid_) {
    symbols_.resize(k + kMaxExtraSymbols);
    ids_.resize(k + kMaxExtraSymbols);
  }
}

Decoder::~Decoder() { FreeDecoderCore(core_); }

void Decoder::AddSymbol(int32_t id, const uint8_t* data, size_t size) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!valid_ || data == nullptr || size != static_cast<size_t>(symbol_size_)) return;
  if (held_ >= symbols_.size()) return;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
  memcpy(copy.get(), data, size);
  symbols_[held_] = std::move(copy);
  ids_[held_] = id;
  ++held_;
}

// Only 0 means success: with 64 source symbols and 60 held the result is 4, but 1 and 2 also stand
// for a decode that failed or could not start. The core is kept after a failure, and a later call
// passes it all held symbols again.
int32_t Decoder::Decode() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (decoded_) return 0;
  if (!valid_) return 2;
  if (held_ < static_cast<uint32_t>(source_symbols_)) {
    return source_symbols_ - static_cast<int32_t>(held_);
  }
  if (core_ == nullptr) {
    core_ = CreateDecoderCore(source_symbols_,
                              static_cast<size_t>(source_symbols_) * symbol_size_);
    if (core_ == nullptr) return 2;
  }
  std::vector<const uint8_t*> ptrs(held_);
  for (uint32_t i = 0; i < held_; ++i) ptrs[i] = symbols_[i].get();
  if (DecodeSymbols(core_, ids_.data(), ptrs.data(), static_cast<int>(held_)) != 0) return 1;
  decoded_ = true;
  return 0;
}

bool Decoder::GetSymbol(int i, uint8_t* buffer, size_t size) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!decoded_ || buffer == nullptr || size < static_cast<size_t>(symbol_size_) || i < 0 ||
      i >= source_symbols_) {
    return false;
  }
  return RecoverSymbol(core_, static_cast<uint32_t>(i), buffer, symbol_size_) == 0;
}

bool Decoder::decoded() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return decoded_;
}

uint32_t Decoder::held() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return held_;
}

}  // namespace zq::raptorq
