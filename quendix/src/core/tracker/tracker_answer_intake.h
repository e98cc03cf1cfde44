// What the Drip and River tasks take alike from an fcp tracker's answer.
#ifndef QUENDIX_SRC_CORE_TRACKER_TRACKER_ANSWER_INTAKE_H_
#define QUENDIX_SRC_CORE_TRACKER_TRACKER_ANSWER_INTAKE_H_

#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include "quendix/src/core/swarm/drip_peer_info.h"

namespace zq {

struct FcpTrackerResult;
class TrackerFCP;

// False, with its error line, when the answer names another file size than
// the CDN gave (cdn_file_size 0: none yet); the task then uses no part of it.
bool TrackerFileSizeAgrees(const std::string& tag, uint64_t cdn_file_size, const FcpTrackerResult& answer);

// The peers one answer added to a task.
struct TrackerPeerIntake {
  uint32_t accepted = 0;
  uint32_t accepted_v6 = 0;  // of those, the ones with an IPv6 TCP or zqp address
};

// Appends the answer's peers that `accept` takes to `unused`, in answer
// order (so `accept` sees the ones appended before it and can refuse a name
// listed twice), logs each IPv6-capable one and the counts, and tells the
// tracker, when there is one, how many were kept.
TrackerPeerIntake TakeTrackerPeers(const std::string& tag, const FcpTrackerResult& answer,
                                   const std::function<bool(const DripPeerInfo&)>& accept,
                                   std::list<DripPeerInfo>* unused, TrackerFCP* tracker);

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_TRACKER_TRACKER_ANSWER_INTAKE_H_
