#ifndef QUENDIX_SRC_CORE_SWARM_RAPTORQ_DECODER_CORE_H_
#define QUENDIX_SRC_CORE_SWARM_RAPTORQ_DECODER_CORE_H_

#include <cstddef>
#include <cstdint>

namespace zq::raptorq {

// Largest source block this decoder takes: chunks carry at most 160 pieces.
constexpr int kMaxSourceSymbols = 160;
constexpr int kMaxSymbolSize = 65535;
// Symbols beyond K that a block may be decoded from; more add nothing.
constexpr int kMaxExtraSymbols = 8;

// The block parameters of one K' row of the systematic index table.
struct BlockParams {
  int k_prime;
  int j;
  int s;
  int h;
  int w;
};
// The row for the smallest K' >= k, or null when k is 0 or above 160.
const BlockParams* FindBlockParams(int k);

// One LT tuple for internal symbol id x.
struct Tuple {
  uint32_t d, a, b, d1, a1, b1;
};

struct DecoderCore;

// Null when k is 0 or above 160, the symbol size total_size / k is 0 or above
// 65535, or memory is short. Everything a decode needs is allocated here.
DecoderCore* CreateDecoderCore(int k, size_t total_size);
// Solves for the intermediate symbols from count symbols of symbol_size
// bytes: 0 when found, 1 when the symbols do not determine the block. Only
// the first k + 8 symbols are used.
int DecodeSymbols(DecoderCore* core, const int32_t* ids, const uint8_t* const* symbols, int count);
// Writes the encoding symbol with internal id i (for i < K the source symbol)
// after a successful decode: 0, or 1 when size is not the symbol size or the
// block is not decoded.
int RecoverSymbol(DecoderCore* core, uint32_t i, uint8_t* buffer, size_t size);
void FreeDecoderCore(DecoderCore* core);

// Frees the cached HDPC rows so the next decode builds them again. Only for
// measuring cold decodes: no decode may run meanwhile.
void DropHdpcCacheForBenchmark();

int CoreSymbolSize(const DecoderCore* core);
int CoreKPrime(const DecoderCore* core);
Tuple CoreTuple(const DecoderCore* core, uint32_t x);

}  // namespace zq::raptorq

#endif  // QUENDIX_SRC_CORE_SWARM_RAPTORQ_DECODER_CORE_H_
