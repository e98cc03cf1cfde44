/*
 * Filters a tracker's answer for a task: one function checks its file size against the CDN's, the
 * other copies the accepted peers and counts them.
 */
#include "quendix/src/core/tracker/tracker_answer_intake.h"

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/tracker/tracker_fcp.h"

namespace zq {

bool TrackerFileSizeAgrees(const std::string& tag, uint64_t cdn_file_size, const FcpTrackerResult& answer) {
  // A CDN size of 0 agrees with anything, but an answer size of 0 does not agree with a known CDN
  // size.
  if (cdn_file_size == 0 || cdn_file_size == answer.fSize) return true;
  ZLOG(lm::kError, "%s tracker file size: %llu is different from cdn file size: %llu!", tag.c_str(),
       static_cast<unsigned long long>(answer.fSize), static_cast<unsigned long long>(cdn_file_size));
  return false;
}

TrackerPeerIntake TakeTrackerPeers(const std::string& tag, const FcpTrackerResult& answer,
                                   const std::function<bool(const DripPeerInfo&)>& accept,
                                   std::list<DripPeerInfo>* unused, TrackerFCP* tracker) {
  TrackerPeerIntake taken;
  for (const DripPeerInfo& info : answer.peerList) {
    if (!accept(info)) continue;
    ++taken.accepted;
    unused->push_back(info);
    const bool tcp6 = info.CanTcp6();
    const bool zqp6 = info.CanZqp6();
    // A peer with both kinds of IPv6 address counts once, so accepted_v6 never exceeds accepted.
    if (tcp6 || zqp6) {
      ++taken.accepted_v6;
      ZLOG(lm::kInfo, "%s peer [%s] support ipv6-tcp: %llu, ipv6-udp: %llu, ipv6-zqp: %llu, ipv6-zqtp: %llu.",
           tag.c_str(), info.hostname.c_str(), static_cast<unsigned long long>(tcp6), 0ull,
           static_cast<unsigned long long>(zqp6), 0ull);
    }
  }
  ZLOG(lm::kDebug, "%s total peers from tracker: %zu, after filter: %u %u", tag.c_str(), answer.peerList.size(),
       taken.accepted, taken.accepted_v6);
  // Reported even when both counts are 0, so the tracker also hears that the filter kept nothing.
  if (tracker) tracker->SetValidPeerCount(taken.accepted, taken.accepted_v6);
  return taken;
}

}  // namespace zq
