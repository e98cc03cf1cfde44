/*
 * Supplies the GF(256) arithmetic for the decoder's matrix and symbol rows. A table set built
 * during static initialisation backs all of it, so calls must come after that. MulAddRow picks an
 * AVX2 or a scalar loop by CPU and factor, and the AVX2 loops hand their tails to the scalar ones,
 * so both routes give the same bytes.
 */
#include "quendix/src/core/swarm/raptorq/gf256.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define RAPTORQ_X86 1
#endif

namespace zq::raptorq {

namespace {

Gf256Tables* BuildTables() {
  static Gf256Tables t;
  int x = 1;
  for (int i = 0; i < 255; ++i) {
    t.exp[i] = static_cast<uint8_t>(x);
    // The second copy lets two logs be added without a modulo: the largest sum, 254 + 254 = 508,
    // is still in range.
    t.exp[i + 255] = static_cast<uint8_t>(x);
    t.log[x] = static_cast<uint8_t>(i);
    x <<= 1;
    // Reduces by the field polynomial: 128 doubled is 0x100, which becomes 0x1d.
    if (x & 0x100) x ^= 0x11d;
  }
  t.log[0] = 0;  // never read: zero is special-cased below
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      t.product[a][b] = (a == 0 || b == 0) ? 0 : t.exp[t.log[a] + t.log[b]];
    }
    // The inverse of alpha^n is alpha^(255 - n). For a = 2 that is alpha^254 = 142.
    t.inv[a] = a == 0 ? 0 : t.exp[(255 - t.log[a]) % 255];
    for (int n = 0; n < 16; ++n) {
      t.nibble_lo[a][n] = t.product[a][n];
      t.nibble_hi[a][n] = t.product[a][n << 4];
    }
  }
  return &t;
}

const Gf256Tables* const g_tables = BuildTables();  // built at process start

void XorScalar(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    // memcpy allows word access at addresses of any alignment.
    memcpy(&a, dst + i, 8);
    memcpy(&b, src + i, 8);
    a ^= b;
    memcpy(dst + i, &a, 8);
  }
  for (; i < n; ++i) dst[i] ^= src[i];  // the tail of odd symbol sizes
}

void MulAddScalar(uint8_t* dst, const uint8_t* src, uint8_t factor, size_t n) {
  const uint8_t* p = g_tables->product[factor];
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t a;
    memcpy(&a, dst + i, 8);
    uint64_t m = 0;
    // Byte k of the product word goes to bits 8k and up, the little-endian place of dst[i + k].
    for (int k = 0; k < 8; ++k) m |= static_cast<uint64_t>(p[src[i + k]]) << (8 * k);
    a ^= m;
    memcpy(dst + i, &a, 8);
  }
  for (; i < n; ++i) dst[i] ^= p[src[i]];
}

#ifdef RAPTORQ_X86
// Compiled for AVX2 whatever the build flags, so it may be called only when g_avx2 is true. For 45
// bytes, one vector step leaves 13 to XorScalar.
__attribute__((target("avx2"))) void XorAvx2(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(a, b));
  }
  XorScalar(dst + i, src + i, n - i);
}

__attribute__((target("avx2"))) void MulAddAvx2(uint8_t* dst, const uint8_t* src, uint8_t factor,
                                                size_t n) {
  // The shuffle looks up within each 16-byte lane, so both lanes need the table.
  const __m256i lo = _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(g_tables->nibble_lo[factor])));
  const __m256i hi = _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(g_tables->nibble_hi[factor])));
  const __m256i mask = _mm256_set1_epi8(0x0f);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    __m256i l = _mm256_shuffle_epi8(lo, _mm256_and_si256(s, mask));
    // The 64-bit shift pulls bits in from the neighbouring byte; the mask removes them. A product
    // is the XOR of its two nibble products.
    __m256i h = _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi64(s, 4), mask));
    __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                        _mm256_xor_si256(d, _mm256_xor_si256(l, h)));
  }
  MulAddScalar(dst + i, src + i, factor, n - i);
}

const bool g_avx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

const Gf256Tables& Gf() { return *g_tables; }

void MulAddRow(uint8_t* dst, const uint8_t* src, uint8_t factor, size_t n) {
  // Adding zero times a row changes nothing.
  if (factor == 0 || n == 0) return;
#ifdef RAPTORQ_X86
  if (g_avx2) {
    if (factor == 1) {
      XorAvx2(dst, src, n);
    } else {
      MulAddAvx2(dst, src, factor, n);
    }
    return;
  }
#endif
  if (factor == 1) {
    XorScalar(dst, src, n);
  } else {
    MulAddScalar(dst, src, factor, n);
  }
}

// Works in place, one table lookup per byte. DecodeSymbols passes the inverse of a nonzero pivot,
// so a row is never wiped there.
void ScaleRow(uint8_t* row, uint8_t factor, size_t n) {
  if (factor == 1) return;
  const uint8_t* p = g_tables->product[factor];
  for (size_t i = 0; i < n; ++i) row[i] = p[row[i]];
}

}  // namespace zq::raptorq

#undef RAPTORQ_X86
