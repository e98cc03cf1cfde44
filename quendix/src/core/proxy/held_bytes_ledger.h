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
  // The budget: a thousand players that read nothing cost tens of MiB, not
  // a GiB, whatever order they came in.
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
