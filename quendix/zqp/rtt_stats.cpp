/*
 * Folds round-trip samples into running extremes, a plain average and a smoothed value with its
 * variation, and prints them on one line for the logs.
 */
#include "quendix/zqp/rtt_stats.h"

#include <algorithm>

#include "quendix/zqp/util.h"

namespace zqp {

void RttStats::Update(uint64_t s) {
  if (s == 0) return;
  if (init == 0) init = s;
  total += s;
  ++count;
  avg = total / count;
  latest = s;
  min = std::min(min, s);
  max = std::max(max, s);
  if (smoothed == 0) {
    smoothed = s;
    var = s / 2;
  } else {
    // The new sample weighs 1/4 in var and 1/8 in smoothed: from smoothed 8000 and var 4000, a
    // sample of 16000 gives 5000 and 9000.
    uint64_t diff = s > smoothed ? s - smoothed : smoothed - s;
    var = (diff + 3 * var) >> 2;
    smoothed = (s + 7 * smoothed) >> 3;
  }
}

std::string RttStats::Describe() const {
  return Format("rtt latest/init/min/max/avg/smo/var = %llu/%llu/%llu/%llu/%llu/%llu/%llu",
                static_cast<unsigned long long>(latest), static_cast<unsigned long long>(init),
                static_cast<unsigned long long>(min), static_cast<unsigned long long>(max),
                static_cast<unsigned long long>(avg), static_cast<unsigned long long>(smoothed),
                static_cast<unsigned long long>(var));
}

}  // namespace zqp
