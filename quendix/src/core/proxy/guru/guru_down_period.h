#ifndef QUENDIX_SRC_CORE_PROXY_GURU_GURU_DOWN_PERIOD_H_
#define QUENDIX_SRC_CORE_PROXY_GURU_GURU_DOWN_PERIOD_H_

#include <cstdint>
#include <string>

namespace zq {

class HttpPeer;
class ProxyManager;
class StatsCycle;

// One status period of the download and mixed tasks, which measure, log and
// show it alike. Rates are in KB/s.
struct GuruDownPeriod {
  const char* mode = "";
  uint64_t cdn_total = 0;
  uint64_t duz_total = 0;
  uint64_t source2_total = 0;
  uint64_t p2p_total = 0;  // edge-node and chunk sources together
  double share = 0;        // percent of all bytes from the peers
  uint64_t period_cdn_bytes = 0;
  uint64_t period_p2p_bytes = 0;
  double cdn_rate = 0;
  double p2p_rate = 0;
  double send_rate = 0;
  uint64_t pending = 0;  // bytes queued on the player's connection
};

// The figures of a period of `seconds` (> 0): totals from the cycle record,
// rates from the period's byte counts. sent_bytes counts from the period's
// start including what was queued then.
GuruDownPeriod MeasureGuruDownPeriod(const StatsCycle& cycle, uint64_t period_cdn_bytes,
                                     uint64_t period_p2p_bytes, uint64_t sent_bytes,
                                     uint64_t pending, double seconds, bool suspended);
// Hands the period's download snapshot of task_id to the proxy's snapshot
// manager, if there is one; cdn_peer may be null.
void SetGuruDownSnapshot(ProxyManager* proxy, const std::string& task_id, const std::string& url,
                         const HttpPeer* cdn_peer, uint64_t period_cdn_bytes,
                         uint64_t period_p2p_bytes, double seconds);
// The period's two info lines.
void LogGuruDownPeriod(const std::string& tag, const GuruDownPeriod& p);
// The internal snapshot text of the period, also handed to the proxy's
// snapshot manager if there is one.
std::string PublishGuruDownText(ProxyManager* proxy, const std::string& task_id,
                                const GuruDownPeriod& p, uint64_t file_size, uint64_t chunk_size,
                                uint64_t request_start, uint64_t request_end,
                                uint64_t response_offset, uint64_t p2p_ready_cost);

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_GURU_GURU_DOWN_PERIOD_H_
