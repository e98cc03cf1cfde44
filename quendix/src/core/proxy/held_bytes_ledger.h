#ifndef QUENDIX_SRC_CORE_PROXY_HELD_BYTES_LEDGER_H_
#define QUENDIX_SRC_CORE_PROXY_HELD_BYTES_LEDGER_H_

#include <cstdint>

namespace zq {

// The bytes the default downloads hold for their players (buffered plus
// queued on the connection), summed over the proxy, against one budget.
// Each download keeps its own entry and moves it wherever its held bytes
// change (a body saved, bytes sent or drained, a range reset) and when it
// stops or goes, so the total holds what every download holds. A download
// reads its bound from the total less its own entry, which is exact
// whatever that entry's age.
//
// Owned by the ProxyManager; outlives its tasks. Network thread only.
class HeldBytesLedger {
 public:
  // The budget: a thousand players that read nothing cost tens of MiB of
  // held bytes, not a GiB, whatever order they came in. What 2,000 of them
  // (200 files) cost the process (load_bench.sh "stalled"): about 160 KiB
  // a player over https, 125 KiB over plain http. Of that, held bytes: at
  // most about 90 KiB on average by the bound (the budget, then the 64 KiB
  // floor each); the download's objects (task, both connections, client,
  // buffers' spare room): the other 35 KiB or so; an https origin's TLS
  // session and libssl buffers, with the record read past the mark: about
  // 35 KiB more. An answer's head keeps only its own bytes, not the read
  // it came in (up to 256 KiB).
  static constexpr uint64_t kDefaultBudgetBytes = uint64_t{64} << 20;

  // Moves one download's entry (*entry, what it counted before) to held.
  void Set(uint64_t* entry, uint64_t held) {
    total_ = total_ - *entry + held;
    *entry = held;
  }
  uint64_t total() const { return total_; }

  uint64_t budget_bytes() const { return budget_bytes_; }
  // Tests: a budget small enough for a few players to fill.
  void set_budget_bytes(uint64_t bytes) { budget_bytes_ = bytes; }

 private:
  uint64_t total_ = 0;
  uint64_t budget_bytes_ = kDefaultBudgetBytes;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_HELD_BYTES_LEDGER_H_
