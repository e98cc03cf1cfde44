// Feeds arbitrary pieces to a chunk decoder: K and T from the first bytes,
// then (id, symbol) records. Nothing may crash or read out of bounds,
// whatever the ids, sizes and counts. Then a round trip: a source block made
// from the input is encoded (the block solved from its source symbols gives
// every repair symbol), some source symbols are lost and repair symbols take
// their place, and a decoder that decodes must give back the source bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quendix/src/core/swarm/raptorq/decoder.h"
#include "quendix/src/core/swarm/raptorq/decoder_core.h"

namespace {

namespace raptorq = zq::raptorq;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// xorshift64, seeded from the input: the losses and repair ids it picks.
struct Random {
  uint64_t state;
  uint64_t Next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

void RoundTrip(const uint8_t* data, size_t size) {
  const int k = 1 + data[0] % raptorq::kMaxSourceSymbols;
  const size_t t = 1 + data[1] % 40;
  const uint8_t* tail = data + 2;
  const size_t tail_size = size - 2;
  Random random{0x9e3779b97f4a7c15ull};
  for (size_t i = 0; i < tail_size; ++i) random.state = (random.state ^ tail[i]) * 0x100000001b3ull;
  if (random.state == 0) random.state = 1;

  std::vector<uint8_t> source(static_cast<size_t>(k) * t);
  for (size_t i = 0; i < source.size(); ++i) {
    source[i] = tail_size > 0 ? static_cast<uint8_t>(tail[i % tail_size] + i / tail_size) : static_cast<uint8_t>(i);
  }

  // The encoder: the block solved from its K source symbols, which always
  // determine it, gives them back and every repair symbol.
  raptorq::DecoderCore* core = raptorq::CreateDecoderCore(k, source.size());
  Check(core != nullptr);
  std::vector<int32_t> ids(static_cast<size_t>(k));
  std::vector<const uint8_t*> symbols(static_cast<size_t>(k));
  for (int i = 0; i < k; ++i) {
    ids[static_cast<size_t>(i)] = i;
    symbols[static_cast<size_t>(i)] = source.data() + static_cast<size_t>(i) * t;
  }
  Check(raptorq::DecodeSymbols(core, ids.data(), symbols.data(), k) == 0);
  std::vector<uint8_t> symbol(t);
  for (int i = 0; i < k; ++i) {
    Check(raptorq::RecoverSymbol(core, static_cast<uint32_t>(i), symbol.data(), t) == 0);
    Check(std::memcmp(symbol.data(), symbols[static_cast<size_t>(i)], t) == 0);
  }

  // Losses: each source symbol with a probability the input picks; as many
  // repair symbols as were lost, and up to 8 more, from an id the input picks.
  const uint64_t loss_percent = random.Next() % 101;
  raptorq::Decoder decoder(k, source.size());
  int lost = 0;
  for (int i = 0; i < k; ++i) {
    if (random.Next() % 100 < loss_percent) {
      ++lost;
    } else {
      decoder.AddSymbol(i, symbols[static_cast<size_t>(i)], t);
    }
  }
  const int repairs = lost + static_cast<int>(random.Next() % 9);
  const uint32_t first_repair =
      static_cast<uint32_t>(raptorq::FindBlockParams(k)->k_prime) + static_cast<uint32_t>(random.Next() % 1000);
  for (int j = 0; j < repairs; ++j) {
    Check(raptorq::RecoverSymbol(core, first_repair + static_cast<uint32_t>(j), symbol.data(), t) == 0);
    decoder.AddSymbol(static_cast<int32_t>(first_repair) + j, symbol.data(), t);
  }
  raptorq::FreeDecoderCore(core);

  const int32_t result = decoder.Decode();
  // K source symbols always decode; with repair symbols in their place a
  // decode may fail (rarely), but never give other bytes.
  if (lost == 0) Check(result == 0);
  if (result != 0) return;
  for (int i = 0; i < k; ++i) {
    Check(decoder.GetSymbol(i, symbol.data(), t));
    Check(std::memcmp(symbol.data(), source.data() + static_cast<size_t>(i) * t, t) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int k = data[0] % 170;  // past 160 too: such blocks must be refused
  const size_t t = 1 + data[1] % 40;
  size_t off = 2;
  zq::raptorq::Decoder dec(k, static_cast<size_t>(k) * t);
  while (off + 3 <= size) {
    int32_t id = static_cast<int32_t>(data[off] | data[off + 1] << 8) - 64;
    size_t len = t + (data[off + 2] % 5 == 0 ? 1 : 0);  // now and then a wrong size
    off += 3;
    if (off + len > size) break;
    dec.AddSymbol(id, data + off, len);
    off += len;
  }
  if (dec.Decode() == 0) {
    std::vector<uint8_t> out(t);
    for (int i = 0; i < k; ++i) dec.GetSymbol(i, out.data(), out.size());
  }
  RoundTrip(data, size);
  return 0;
}
