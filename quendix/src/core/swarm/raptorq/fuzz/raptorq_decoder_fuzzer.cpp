// Feeds arbitrary pieces to a chunk decoder: K and T from the first bytes,
// then (id, symbol) records. Nothing may crash or read out of bounds,
// whatever the ids, sizes and counts.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quendix/src/core/swarm/raptorq/decoder.h"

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
  return 0;
}
