#ifndef QUENDIX_SRC_CORE_TRACKER_TRACKER_PEER_COUNT_H_
#define QUENDIX_SRC_CORE_TRACKER_TRACKER_PEER_COUNT_H_

#include <cstdint>
#include <string>

namespace zq {

// The chunk tasks' verdict on the peers a tracker cycle left them: 0 when
// there are enough, or too few but still within the tolerated failures; -1
// when fewer than threshold x expect are left, or when max_failed short
// answers came in a row. failed_count: the task's run of short answers,
// cleared by an answer with enough peers.
int32_t CheckTrackerPeerCount(const std::string& tag, uint32_t total, uint32_t expect, double threshold,
                              int32_t max_failed, uint32_t* failed_count);

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_TRACKER_TRACKER_PEER_COUNT_H_
