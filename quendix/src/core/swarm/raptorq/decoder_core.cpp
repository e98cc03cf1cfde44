/*
 * Solves a RaptorQ block for its intermediate symbols and rebuilds encoding symbols from them.
 * CreateDecoderCore picks the table row for K, derives the sizes and takes two buffers from a
 * small spare pool or the heap. DecodeSymbols has BuildMatrix lay out one linear equation per row,
 * peels the sparse part, eliminates the dense rest and keeps pointers to the solved symbols, which
 * RecoverSymbol sums by the same tuples that built the matrix. A core has no lock of its own, so
 * calls on one core must not overlap; the HDPC cache and the spare pool are shared between cores
 * under their own mutexes.
 */
#include "quendix/src/core/swarm/raptorq/decoder_core.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "quendix/src/core/swarm/raptorq/gf256.h"
#include "quendix/src/core/swarm/raptorq/rand_tables.h"

namespace zq::raptorq {

namespace {

// Systematic index table rows up to K' = 160: K', J(K'), S(K'), H(K'), W(K').
constexpr BlockParams kBlockTable[] = {
    {10, 254, 7, 10, 17},   {12, 630, 7, 10, 19},   {18, 682, 11, 10, 29},
    {20, 293, 11, 10, 31},  {26, 80, 11, 10, 37},   {30, 566, 11, 10, 41},
    {32, 860, 11, 10, 43},  {36, 267, 11, 10, 47},  {42, 822, 11, 10, 53},
    {46, 506, 13, 10, 59},  {48, 589, 13, 10, 61},  {49, 87, 13, 10, 61},
    {55, 520, 13, 10, 67},  {60, 159, 13, 10, 71},  {62, 235, 13, 10, 73},
    {69, 157, 13, 10, 79},  {75, 502, 17, 10, 89},  {84, 334, 17, 10, 97},
    {88, 583, 17, 10, 101}, {91, 66, 17, 10, 103},  {95, 352, 17, 10, 107},
    {97, 365, 17, 10, 109}, {101, 562, 17, 10, 113}, {114, 5, 19, 10, 127},
    {119, 603, 19, 10, 131}, {125, 721, 19, 10, 137}, {127, 28, 19, 10, 139},
    {138, 660, 19, 10, 149}, {140, 829, 19, 10, 151}, {149, 900, 23, 10, 163},
    {153, 930, 23, 10, 167}, {160, 814, 23, 10, 173},
};
constexpr int kBlockRows = sizeof(kBlockTable) / sizeof(kBlockTable[0]);

// Cumulative degree distribution: degree d for f[d-1] <= v < f[d].
constexpr uint32_t kDegreeF[31] = {
    0,       5243,    529531,  704294,  791675,  844104,  879057,  904023,
    922747,  937311,  948962,  958494,  966438,  973160,  978921,  983914,
    988283,  992138,  995565,  998631,  1001391, 1003887, 1006157, 1008229,
    1010129, 1011876, 1013490, 1014983, 1016370, 1017662, 1048576,
};

// The cap of w - 2 keeps the degree below the number of LT columns: with W = 17 a drawn degree of
// 30 becomes 15.
uint32_t Deg(uint32_t v, uint32_t w) {
  uint32_t d = 1;
  while (d < 30 && v >= kDegreeF[d]) ++d;
  return std::min(d, w - 2);
}

bool IsPrime(int n) {
  if (n < 2) return false;
  for (int f = 2; f * f <= n; ++f) {
    if (n % f == 0) return false;
  }
  return true;
}

// The HDPC rows (H rows of K' + S coefficients) depend on K' alone: built by
// the first decode of each K' under g_hdpc_mutex and published complete;
// later decodes read them without the lock.
std::atomic<const uint8_t*> g_hdpc[kBlockRows];
std::mutex g_hdpc_mutex;

const uint8_t* BuildHdpcRows(int index) {
  const BlockParams& bp = kBlockTable[index];
  const int n = bp.k_prime + bp.s;
  const int h = bp.h;
  std::unique_ptr<uint8_t[]> mt(new uint8_t[static_cast<size_t>(h) * n]());
  for (int j = 0; j + 1 < n; ++j) {
    uint32_t i1 = Rand(j + 1, 6, h);
    // The added offset lies in 1 to h - 1, so i2 differs from i1 and the column gets two ones in
    // distinct rows.
    uint32_t i2 = (i1 + Rand(j + 1, 7, h - 1) + 1) % h;
    mt[i1 * n + j] = 1;
    mt[i2 * n + j] = 1;
  }
  for (int i = 0; i < h; ++i) mt[i * n + n - 1] = Gf().exp[i];
  // MT x GAMMA with GAMMA[i][j] = alpha^(i-j) below the diagonal: a running
  // sum from the right, multiplied by alpha at each step.
  uint8_t* rows = new uint8_t[static_cast<size_t>(h) * n];
  for (int i = 0; i < h; ++i) {
    uint8_t acc = 0;
    for (int j = n - 1; j >= 0; --j) {
      // Horner's scheme: each step left multiplies the sum of the columns to the right by alpha,
      // so a one in column j + 2 counts as alpha^2 in column j.
      acc = static_cast<uint8_t>(GfMul(acc, 2) ^ mt[i * n + j]);
      rows[i * n + j] = acc;
    }
  }
  return rows;
}

const uint8_t* HdpcRows(int index) {
  // The acquire pairs with the release store below, so a thread that sees the pointer also sees
  // the finished rows.
  const uint8_t* rows = g_hdpc[index].load(std::memory_order_acquire);
  if (rows != nullptr) return rows;
  std::lock_guard<std::mutex> lock(g_hdpc_mutex);
  // Another thread may have built the rows while this one waited for the mutex, hence the second
  // look.
  rows = g_hdpc[index].load(std::memory_order_relaxed);
  if (rows == nullptr) {
    rows = BuildHdpcRows(index);
    g_hdpc[index].store(rows, std::memory_order_release);
  }
  return rows;
}

struct AlignedFree {
  void operator()(uint8_t* p) const { free(p); }
};
using AlignedBuffer = std::unique_ptr<uint8_t, AlignedFree>;

// Rounds the size up to whole 32-byte units (945 bytes become 960). The memory is uninitialised
// and comes from posix_memalign, so it must be released with free, not delete.
AlignedBuffer AllocAligned(size_t bytes) {
  void* p = nullptr;
  if (posix_memalign(&p, 32, (bytes + 31) & ~static_cast<size_t>(31)) != 0) return nullptr;
  return AlignedBuffer(static_cast<uint8_t*>(p));
}

// Matrices of freed cores, kept for the next core of the same shape: chunks
// of one file share K and T, and a warm buffer spares a fresh mapping and its
// page faults per chunk. Bounded, so an idle process keeps little.
struct SpareMatrix {
  size_t coef_bytes = 0;
  size_t sym_bytes = 0;
  AlignedBuffer coef;
  AlignedBuffer sym;
};
constexpr size_t kMaxSpareMatrices = 8;
std::mutex g_spare_mutex;
std::vector<SpareMatrix>* g_spares = new std::vector<SpareMatrix>;  // never freed: used at exit

// Only an exact match of both sizes is taken. The buffers still hold the values of an earlier
// block, so BuildMatrix has to write each row it uses.
bool TakeSpare(size_t coef_bytes, size_t sym_bytes, AlignedBuffer* coef, AlignedBuffer* sym) {
  std::lock_guard<std::mutex> lock(g_spare_mutex);
  for (size_t i = 0; i < g_spares->size(); ++i) {
    SpareMatrix& s = (*g_spares)[i];
    if (s.coef_bytes == coef_bytes && s.sym_bytes == sym_bytes) {
      *coef = std::move(s.coef);
      *sym = std::move(s.sym);
      g_spares->erase(g_spares->begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  }
  return false;
}

void GiveSpare(size_t coef_bytes, size_t sym_bytes, AlignedBuffer coef, AlignedBuffer sym) {
  if (!coef || !sym) return;
  std::lock_guard<std::mutex> lock(g_spare_mutex);
  // The oldest entry sits at the front and is dropped first, so shapes no longer in use leave the
  // pool.
  if (g_spares->size() >= kMaxSpareMatrices) g_spares->erase(g_spares->begin());
  SpareMatrix s;
  s.coef_bytes = coef_bytes;
  s.sym_bytes = sym_bytes;
  s.coef = std::move(coef);
  s.sym = std::move(sym);
  g_spares->push_back(std::move(s));
}

}  // namespace

struct DecoderCore {
  int k = 0;
  int table_index = 0;
  // l = K' + S + H counts the unknowns, of which the first w are LT columns and the last p are
  // permanently inactive; p1 is the smallest prime not below p.
  int kp = 0, s = 0, h = 0, w = 0, l = 0, p = 0, p1 = 0;
  uint32_t tuple_a = 0, tuple_b = 0;
  int t = 0;
  size_t sym_stride = 0;
  int max_rows = 0;
  AlignedBuffer coef_mem;  // max_rows rows of l coefficient bytes
  AlignedBuffer sym_mem;   // max_rows symbols, each on a 32-byte boundary
  // Row pointers into the two buffers. A row swap exchanges pointers and copies no data.
  std::vector<uint8_t*> coef;
  std::vector<uint8_t*> sym;
  std::vector<int> col;  // column position -> intermediate symbol index
  std::vector<int> r;    // nonzeros of each row among the active columns
  // These point into sym_mem, so they hold only until the next DecodeSymbols or the release of the
  // core.
  std::vector<const uint8_t*> c;  // the intermediate symbols once decoded
  bool decoded = false;
};

const BlockParams* FindBlockParams(int k) {
  if (k <= 0 || k > kMaxSourceSymbols) return nullptr;
  // The table ascends in K', so the first row that fits is the smallest: k = 11 gives 12.
  for (const BlockParams& bp : kBlockTable) {
    if (bp.k_prime >= k) return &bp;
  }
  return nullptr;
}

Tuple CoreTuple(const DecoderCore* core, uint32_t x) {
  Tuple t;
  uint32_t y = core->tuple_b + x * core->tuple_a;  // modulo 2^32
  uint32_t v = Rand(y, 0, 1u << 20);
  t.d = Deg(v, core->w);
  // The step is never zero and each W in the table is prime, so a walk of at most W - 2 columns
  // meets no column twice.
  t.a = 1 + Rand(y, 1, core->w - 1);
  t.b = Rand(y, 2, core->w);
  t.d1 = t.d < 4 ? 2 + Rand(x, 3, 2) : 2;
  t.a1 = 1 + Rand(x, 4, core->p1 - 1);
  t.b1 = Rand(x, 5, core->p1);
  return t;
}

namespace {

// Calls f(column) for each intermediate symbol the LT row of the tuple sums.
template <class F>
void ForEachLtColumn(const DecoderCore& core, const Tuple& t, F f) {
  // The second walk runs modulo the prime p1 and skips values that name no column. With p = 10 and
  // p1 = 11, b1 = 8 and a1 = 2 give 8, then 10, which is skipped, then 1.
  const uint32_t w = core.w, p = core.p, p1 = core.p1;
  uint32_t b = t.b;
  f(b);
  for (uint32_t j = 1; j < t.d; ++j) {
    b = (b + t.a) % w;
    f(b);
  }
  uint32_t b1 = t.b1;
  while (b1 >= p) b1 = (b1 + t.a1) % p1;
  f(w + b1);
  for (uint32_t j = 1; j < t.d1; ++j) {
    b1 = (b1 + t.a1) % p1;
    while (b1 >= p) b1 = (b1 + t.a1) % p1;
    f(w + b1);
  }
}

// All m rows are swapped, finished ones included, because back-substitution still reads their
// tails; col records where each unknown went.
void SwapColumns(DecoderCore& core, int m, int a, int b) {
  if (a == b) return;
  for (int row = 0; row < m; ++row) std::swap(core.coef[row][a], core.coef[row][b]);
  std::swap(core.col[a], core.col[b]);
}

void SwapRows(DecoderCore& core, int a, int b) {
  if (a == b) return;
  std::swap(core.coef[a], core.coef[b]);
  std::swap(core.sym[a], core.sym[b]);
  std::swap(core.r[a], core.r[b]);
}

void LtRow(DecoderCore& core, int row, uint32_t id) {
  uint8_t* cr = core.coef[row];
  ForEachLtColumn(core, CoreTuple(&core, id), [cr](uint32_t c) { cr[c] ^= 1; });
}

// Fills the m rows of the constraint matrix for count received symbols.
void BuildMatrix(DecoderCore& core, const int32_t* ids, const uint8_t* const* symbols, int count,
                 int m) {
  const int l = core.l, t = core.t;
  for (int row = 0; row < m; ++row) {
    core.coef[row] = core.coef_mem.get() + static_cast<size_t>(row) * l;
    core.sym[row] = core.sym_mem.get() + static_cast<size_t>(row) * core.sym_stride;
    memset(core.coef[row], 0, l);
  }
  for (int n = 0; n < count; ++n) {
    LtRow(core, n, static_cast<uint32_t>(ids[n]));
    memcpy(core.sym[n], symbols[n], t);
  }
  int row = count;
  for (int x = core.k; x < core.kp; ++x, ++row) {  // padding symbols are zero
    LtRow(core, row, static_cast<uint32_t>(x));
    memset(core.sym[row], 0, t);
  }
  const int s = core.s, w = core.w, p = core.p;
  // Each of these columns enters three LDPC rows. For S = 7 and i = 8 the step is 2 and the start
  // 1, giving rows 1, 3 and 5.
  for (int i = 0; i < w - s; ++i) {
    int a = 1 + i / s;
    int b = i % s;
    core.coef[row + b][i] ^= 1;
    b = (b + a) % s;
    core.coef[row + b][i] ^= 1;
    b = (b + a) % s;
    core.coef[row + b][i] ^= 1;
  }
  for (int i = 0; i < s; ++i) {
    uint8_t* cr = core.coef[row + i];
    // An identity block over the last S of the LT columns, then two neighbouring inactive columns,
    // wrapping at p.
    cr[w - s + i] ^= 1;
    cr[w + i % p] ^= 1;
    cr[w + (i + 1) % p] ^= 1;
    memset(core.sym[row + i], 0, t);
  }
  row += s;
  const int hn = core.kp + s;
  const uint8_t* hdpc = HdpcRows(core.table_index);
  for (int i = 0; i < core.h; ++i) {
    uint8_t* cr = core.coef[row + i];
    memcpy(cr, hdpc + static_cast<size_t>(i) * hn, hn);
    // The cached part covers the first K' + S columns; the identity over the last H columns
    // completes the row.
    cr[hn + i] = 1;
    memset(core.sym[row + i], 0, t);
  }
}

}  // namespace

DecoderCore* CreateDecoderCore(int k, size_t total_size) {
  const BlockParams* bp = FindBlockParams(k);
  if (bp == nullptr) return nullptr;
  // Integer division: 9 bytes over 10 symbols give T = 0, which is refused below.
  size_t t = total_size / static_cast<size_t>(k);
  if (t == 0 || t > static_cast<size_t>(kMaxSymbolSize)) return nullptr;
  std::unique_ptr<DecoderCore> core(new (std::nothrow) DecoderCore);
  if (!core) return nullptr;
  core->k = k;
  core->table_index = static_cast<int>(bp - kBlockTable);
  core->kp = bp->k_prime;
  core->s = bp->s;
  core->h = bp->h;
  core->w = bp->w;
  core->l = bp->k_prime + bp->s + bp->h;
  core->p = core->l - core->w;
  core->p1 = core->p;
  while (!IsPrime(core->p1)) ++core->p1;
  core->tuple_a = 53591 + 997 * static_cast<uint32_t>(bp->j);
  // Forces the multiplier to be odd: J = 5 gives 58576, which becomes 58577.
  core->tuple_a |= 1;
  core->tuple_b = 10267 * (static_cast<uint32_t>(bp->j) + 1);
  core->t = static_cast<int>(t);
  // Padding each symbol to 32 bytes keeps the next one aligned; T = 1283 takes a stride of 1312.
  core->sym_stride = (t + 31) & ~static_cast<size_t>(31);
  core->max_rows = core->l + kMaxExtraSymbols;
  // The vectors can throw when memory is short; the unique_ptr then releases the half-built core
  // and the caller gets null.
  try {
    const size_t coef_bytes = static_cast<size_t>(core->max_rows) * core->l;
    const size_t sym_bytes = static_cast<size_t>(core->max_rows) * core->sym_stride;
    if (!TakeSpare(coef_bytes, sym_bytes, &core->coef_mem, &core->sym_mem)) {
      core->coef_mem = AllocAligned(coef_bytes);
      core->sym_mem = AllocAligned(sym_bytes);
    }
    if (!core->coef_mem || !core->sym_mem) return nullptr;
    core->coef.resize(core->max_rows);
    core->sym.resize(core->max_rows);
    core->col.resize(core->l);
    core->r.resize(core->max_rows);
    core->c.resize(core->l);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return core.release();
}

int DecodeSymbols(DecoderCore* core, const int32_t* ids, const uint8_t* const* symbols, int count) {
  if (core == nullptr || count < 0) return 1;
  DecoderCore& d = *core;
  // Cleared first, so after a failed decode RecoverSymbol refuses instead of using old pointers.
  d.decoded = false;
  // This cap keeps m within max_rows, the number of rows the buffers were sized for.
  count = std::min(count, d.k + kMaxExtraSymbols);
  const int l = d.l, t = d.t;
  const int m = count + (d.kp - d.k) + d.s + d.h;  // at most l + 8
  BuildMatrix(d, ids, symbols, count, m);
  for (int j = 0; j < l; ++j) d.col[j] = j;

  // Phase 1: peel rows with the fewest active nonzeros; the other active
  // columns of each chosen row are inactivated (moved to the dense tail).
  int i = 0;
  // Columns split into solved [0, i), active [i, l - u) and inactive [l - u, l). The last P
  // columns start out inactive.
  int u = d.p;
  for (int row = 0; row < m; ++row) {
    int n = 0;
    for (int c = 0; c < d.w; ++c) n += d.coef[row][c] != 0;
    d.r[row] = n;
  }
  while (i + u < l) {
    int best = -1, best_r = INT_MAX;
    for (int row = i; row < m; ++row) {
      int rr = d.r[row];
      if (rr > 0 && rr < best_r) {
        best = row;
        best_r = rr;
        // No row can have fewer nonzeros than one, so the search stops.
        if (rr == 1) break;
      }
    }
    // Active columns remain but are zero in all remaining rows, so the rank is short.
    if (best < 0) return 1;
    SwapRows(d, i, best);
    const int vend = l - u;
    uint8_t* pr = d.coef[i];
    int first = i;
    while (pr[first] == 0) ++first;
    SwapColumns(d, m, i, first);
    // Scanning from the right gathers the row's other nonzeros at the end of the active range.
    // With i = 0, vend = 6 and nonzeros at 0, 2 and 4, columns 4 and 2 move to 5 and 4, and u
    // grows by 2.
    int end = vend - 1;
    for (int c = vend - 1; c > i; --c) {
      if (pr[c] != 0) {
        SwapColumns(d, m, c, end);
        --end;
      }
    }
    u += (vend - 1) - end;
    const int nv = l - u;
    // Counts drop by the nonzeros in the pivot column and the newly inactive ones. They stay exact
    // through the elimination below, since the pivot row is zero in the columns that remain
    // active.
    for (int row = i + 1; row < m; ++row) {
      const uint8_t* cr = d.coef[row];
      int dec = cr[i] != 0;
      for (int c = nv; c < vend; ++c) dec += cr[c] != 0;
      d.r[row] -= dec;
    }
    if (pr[i] != 1) {
      uint8_t inv = GfInv(pr[i]);
      ScaleRow(pr + nv, inv, l - nv);
      ScaleRow(d.sym[i], inv, t);
      pr[i] = 1;
    }
    for (int row = i + 1; row < m; ++row) {
      uint8_t* cr = d.coef[row];
      uint8_t beta = cr[i];
      if (beta == 0) continue;
      // Cleared by hand because the row addition starts at nv; the columns between are zero in the
      // pivot row.
      cr[i] = 0;
      MulAddRow(cr + nv, pr + nv, beta, l - nv);
      MulAddRow(d.sym[row], d.sym[i], beta, t);
    }
    ++i;
  }

  // Phase 2: Gaussian elimination over the inactivated columns.
  for (int c = i; c < l; ++c) {
    int piv = c;
    while (piv < m && d.coef[piv][c] == 0) ++piv;
    // No pivot is left for this column, so the symbols do not determine the block. Having fewer
    // than l rows also ends in a failure return.
    if (piv == m) return 1;
    SwapRows(d, c, piv);
    uint8_t* pr = d.coef[c];
    if (pr[c] != 1) {
      uint8_t inv = GfInv(pr[c]);
      ScaleRow(pr + c, inv, l - c);
      ScaleRow(d.sym[c], inv, t);
    }
    for (int row = c + 1; row < m; ++row) {
      uint8_t beta = d.coef[row][c];
      if (beta == 0) continue;
      MulAddRow(d.coef[row] + c, pr + c, beta, l - c);
      MulAddRow(d.sym[row], d.sym[c], beta, t);
    }
  }
  // Back-substitution of the inactivated columns into every row above.
  for (int c = l - 1; c >= i; --c) {
    for (int row = 0; row < c; ++row) {
      uint8_t beta = d.coef[row][c];
      if (beta != 0) MulAddRow(d.sym[row], d.sym[c], beta, t);
    }
  }
  // Undoes the column swaps: row j solves the unknown that now stands at position j.
  for (int j = 0; j < l; ++j) d.c[d.col[j]] = d.sym[j];
  d.decoded = true;
  return 0;
}

// The first column is copied and the rest are XORed in, so the old content of buffer does not
// matter.
int RecoverSymbol(DecoderCore* core, uint32_t i, uint8_t* buffer, size_t size) {
  if (core == nullptr || size != static_cast<size_t>(core->t) || !core->decoded) return 1;
  const size_t t = core->t;
  bool first = true;
  ForEachLtColumn(*core, CoreTuple(core, i), [&](uint32_t c) {
    if (first) {
      memcpy(buffer, core->c[c], t);
      first = false;
    } else {
      MulAddRow(buffer, core->c[c], 1, t);
    }
  });
  return 0;
}

void FreeDecoderCore(DecoderCore* core) {
  if (core == nullptr) return;
  // The sizes must be computed as in CreateDecoderCore, or TakeSpare would not match the buffers
  // to the next core.
  GiveSpare(static_cast<size_t>(core->max_rows) * core->l,
            static_cast<size_t>(core->max_rows) * core->sym_stride, std::move(core->coef_mem),
            std::move(core->sym_mem));
  delete core;
}

void DropHdpcCacheForBenchmark() {
  std::lock_guard<std::mutex> lock(g_hdpc_mutex);
  // Emptied slots become null, which sends the next HdpcRows call back to building.
  for (std::atomic<const uint8_t*>& e : g_hdpc) delete[] e.exchange(nullptr);
}

int CoreSymbolSize(const DecoderCore* core) { return core->t; }
int CoreKPrime(const DecoderCore* core) { return core->kp; }

}  // namespace zq::raptorq
