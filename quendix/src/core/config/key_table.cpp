/*
 * Turns JSON doubles into unsigned settings without an out-of-range cast, and warns about integers
 * below a field's minimum before ApplyField can store them.
 */
#include "quendix/src/core/config/key_table.h"

#include <cmath>

namespace zq {
namespace key_table {

uint64_t NumberToUint64(double value) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isnan(value)) return 0;
  if (value >= kTwo63) {
    if (value >= 2 * kTwo63) return UINT64_MAX;
    // Casting 2^63 or more to int64_t is undefined, so 2^63 is taken off first: 2^63 + 2048 casts
    // 2048 and adds the top bit back.
    return static_cast<uint64_t>(value - kTwo63) + (uint64_t{1} << 63);
  }
  if (value <= -kTwo63) return uint64_t{1} << 63;
  return static_cast<uint64_t>(static_cast<int64_t>(value));
}

bool Refused(const std::string& tag, const char* name, int64_t value, int64_t min, Style::Refusal refusal) {
  if (value >= min) return false;
  if (refusal == Style::Refusal::kKeepColon) {
    ZLOG(lm::kWarn, "%s %s, rejected:%lld, keep:%s", tag.c_str(), name, static_cast<long long>(value),
         "previous value");
  } else {
    ZLOG(lm::kWarn, "%s %s, rejected:%d, keep previous value", tag.c_str(), name, static_cast<int>(value));
  }
  return true;
}

}  // namespace key_table
}  // namespace zq
