#include "quendix/src/core/drip/mdrip_peer_pool.h"

#include <limits>
#include <utility>

namespace zq {

MDripPoolRules::CloseRule MDripPoolRules::ClassifyClose(int32_t code) {
  switch (code) {
    case 1: case 2: case 307: case 317: case 320: case 331: case 332: case 333:
      return {3, kBlockForNow};
    case 6: case 7: case 9: case 12: case 13: case 14: case 15: case 24: case 302: case 308:
    case 310: case 311: case 312: case 321: case 323: case 324: case 327: case 328: case 329:
    case 330: case 334:
      return {4, kBlockForLife};
    case 304: case 305: case 306:
      return {2, kNoBlock};
    default:
      return {0, kNoBlock};
  }
}

uint64_t MDripPoolRules::RecruitWalk(uint64_t target, bool opening, double connect_success_ratio) {
  if (!opening || !(connect_success_ratio > 0)) return target;
  // A ratio below 0.01 truncates to 0: recruit to the unscaled target.
  const uint64_t pct = static_cast<uint64_t>(connect_success_ratio * 100);
  if (pct == 0 || target > std::numeric_limits<uint64_t>::max() / 100) return target;
  return target * 100 / pct;
}

void MDripPoolRules::Order(std::vector<Rank>* ranks) {
  auto before = [](const Rank& a, const Rank& b) {
    if (a.rate != 0 && b.rate != 0 && a.rate != b.rate) return a.rate > b.rate;
    return a.handshake < b.handshake;
  };
  // The two keys together are not a strict weak order, which std::sort needs;
  // an insertion sort is safe with any comparison and the lists are short.
  std::vector<Rank>& r = *ranks;
  for (size_t i = 1; i < r.size(); ++i) {
    for (size_t j = i; j > 0 && before(r[j], r[j - 1]); --j) std::swap(r[j], r[j - 1]);
  }
}

}  // namespace zq
