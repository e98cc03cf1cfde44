/*
 * Judges a tracker cycle by its peer count: enough peers clear the run of short answers, far too
 * few fail at once, and in between the length of the run decides.
 */
#include "quendix/src/core/tracker/tracker_peer_count.h"

#include "quendix/netlib/log/logger.h"

namespace zq {

int32_t CheckTrackerPeerCount(const std::string& tag, uint32_t total, uint32_t expect, double threshold,
                              int32_t max_failed, uint32_t* failed_count) {
  if (total >= expect) {
    *failed_count = 0;
    return 0;
  }
  // With expect 10 and threshold 0.5, 4 peers fail here without touching the run, while 5 to 9
  // extend it.
  if (static_cast<double>(expect) * threshold > static_cast<double>(total)) {
    ZLOG(lm::kError, "%s total peer count: %u < expect peer count: %u * %.2f", tag.c_str(), total, expect,
         threshold);
    return -1;
  }
  ++*failed_count;
  ZLOG(lm::kError, "%s tracker failed count: (%u/%u)", tag.c_str(), *failed_count,
       static_cast<uint32_t>(max_failed));
  // A limit of 0 or less fails the first short answer.
  return static_cast<int64_t>(*failed_count) < max_failed ? 0 : -1;
}

}  // namespace zq
