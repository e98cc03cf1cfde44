// Statistics and reports of the seekable task: task information, status
// snapshots, peer statistics, cycle reports and the closing summary.
#include "quendix/src/core/proxy/guru/guru_play_task.h"

#include <algorithm>
#include <cstdio>

#include "quendix/netlib/http/dns_manager.h"
#include "quendix/netlib/http/http_client_config.h"
#include "quendix/netlib/http/http_responder.h"
#include "quendix/netlib/http/http_stream.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/config/guru_play_config.h"
#include "quendix/src/core/config/http_client_config.h"
#include "quendix/src/core/config/http_config.h"
#include "quendix/src/core/http/http_peer.h"
#include "quendix/src/core/http/range_task.h"
#include "quendix/src/core/proxy/guru/guru_play_helpers.h"
#include "quendix/src/core/proxy/play/play_numbers.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/proxy_stats_task_info.h"
#include "quendix/src/core/proxy/snapshot.h"
#include "quendix/src/core/proxy/snapshot_manager.h"
#include "quendix/src/core/report/report_manager.h"
#include "quendix/src/core/stats/stats_cycle.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/swarm/chunk_task.h"

namespace zq {
namespace {

using play::U;

// The host of a task id ("host[:port]/path", "[v6]:port/path").
std::string TaskHost(const std::string& task_id) {
  // Without a slash, find gives npos and the whole id is taken as the host part.
  std::string host = task_id.substr(0, task_id.find('/'));
  // A v6 host holds colons itself, so it is cut at the brackets: "[::1]:8080/a" gives "::1". A
  // missing closing bracket gives an empty host.
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    return close == std::string::npos ? std::string() : host.substr(1, close - 1);
  }
  return host.substr(0, host.find(':'));
}

constexpr int kSnapshotPlay = 1;
constexpr int kSnapshotPreload = 4;
// Size of a buffer on the stack; UpdateSnapshot cuts longer text to 4095 characters.
constexpr size_t kInternalSnapshotMax = 4096;
constexpr int kPeerTypeHttp3Cdn = 7;

// A percentage, 1 of 4 giving 25.0. A whole of 0 gives 0.0 instead of dividing by zero, so callers
// may pass empty totals.
double Ratio(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) * 100.0 / static_cast<double>(whole);
}

}  // namespace

// Sends the request's report at most once: report_ti_already_ is set here and cleared by Start.
// The first caller's code wins, so the destructor's call sends nothing if ClearTask has already
// reported.
void GuruPlayTask::EventInfoReport(int code) {
  if (!stats_task_info_ || report_ti_already_) {
    ZLOG(lm::kInfo, "%s GuruPlayTask::EventInfoReport, stats_task_info_:%p, report_ti_already_:%d",
         tag_.c_str(), static_cast<void*>(stats_task_info_.get()), report_ti_already_ ? 1 : 0);
    return;
  }
  report_ti_already_ = true;
  ProxyStatsTaskInfo& ti = *stats_task_info_;
  ti.SetError(code, status_);
  if (skj_) ti.UpdateP2PStats(skj_.get(), p2p_mode_ == 3 ? 3 : 0);
  // Zero entries are left out, which is why the size mismatch mark under key 11 is looked up
  // separately below.
  for (const auto& [key, value] : report_numbers_) {
    if (value != 0) ti.SetInfoNumber(std::to_string(key), value);
  }
  // Fetches what the live source has counted since the last call, before the totals are sent and
  // zeroed.
  TakeDecodeCounts();
  ti.SetInfoNumber("suc", decode_success_count_);
  ti.SetInfoNumber("fac", decode_failure_count_);
  decode_success_count_ = 0;
  decode_failure_count_ = 0;
  if (report_numbers_.count(11) != 0) ti.SetInfoNumber("psize", 0);
  // The mode is still -1 when the very first request is refused before Start picks one; the double
  // cast keeps the sign in the 64-bit value.
  ti.SetInfoNumber("tt", static_cast<uint64_t>(static_cast<int64_t>(p2p_mode_)));
  ti.SetInfoNumber("pr", if_preload_ ? 1 : 0);
  if (peer_stats_) peer_stats_->set_start_count(static_cast<uint32_t>(ti.start_count_));
  ZLOG(lm::kDebug, "%s EventInfoReport, ti info:%s, error_code:%d", tag_.c_str(),
       ti.BuildInfoJson().c_str(), code);
  const uint64_t end = RequestEnd();
  // An open range of a file of unknown size ends at UINT64_MAX, which is reported as -1.
  ti.SetRange(static_cast<int64_t>(request_start_),
              end == UINT64_MAX ? -1 : static_cast<int64_t>(end), file_size_);
  ti.SetInfoNumber("pec", p2p_error_report_count_);
  p2p_error_report_count_ = 0;
  ti.Report();
  // Cleared only after Report, so sums such as those of SetPlayerStuck start anew for the next
  // report.
  report_numbers_.clear();
  ReportPeerStats();
}

// Sends the peer statistics only if something changed. It relies on EventInfoReport having stored
// the start count; the last argument is true for a count of 0 or 1.
void GuruPlayTask::ReportPeerStats() {
  if (!peer_stats_ || !peer_stats_->dirty() || !context_->report_manager_) return;
  context_->report_manager_->AddRecord(peer_stats_.get(), tag_, peer_stats_->start_count() < 2);
}

// Called by the destructor when reduced reporting is on, as the cycle's timer is then not started.
void GuruPlayTask::ReportCycle() {
  if (cycle_ && context_->report_manager_)
    context_->report_manager_->AddRecord(cycle_.get(), tag_, false);
}

void GuruPlayTask::UpdateP2PReadyTime() {
  const uint64_t now = Now();
  // 0 means not yet set: the first source to become ready fixes this value until Start clears it,
  // while the time since p2p_open_ms_ is measured anew for each source.
  if (first_data_ms_ == 0) first_data_ms_ = now - start_ms_;
  report_numbers_[9] = now - p2p_open_ms_;
  if (stats_task_info_) {
    stats_task_info_->SetInfoNumber("cc", first_data_ms_);
    stats_task_info_->SetInfoNumber("rc", now - p2p_open_ms_);
  }
}

// Turns the bytes counted since the last tick into rates, publishes them and begins a new tick.
// The timer runs it, and ClearTask once more for the last part of a request.
void GuruPlayTask::UpdateSnapshot() {
  const uint64_t now = Now();
  if (now <= last_tick_ms_) return;  // a tick of 0 ms measures nothing
  const uint64_t pending = PendingBytes();
  int socket_buffer = 0;
  if (responder_ != nullptr && responder_->stream() != nullptr) {
    socket_buffer = std::max(0, responder_->stream()->GetSendBufferSize());
  }
  // The two kinds of peer source keep separate totals; the mode decides which one is compared with
  // the CDN.
  const uint64_t p2p_total = IsRangeMode() ? cycle_->duz_total() : cycle_->source2_total();
  const uint64_t cdn_total = cycle_->cdn_total();
  const double share = Ratio(p2p_total, p2p_total + cdn_total);
  const double seconds = static_cast<double>(now - last_tick_ms_) / 1000.0;
  // What still waits in the buffer has not been sent. If 500 bytes were written and 200 wait, 300
  // were sent, and the 200 are carried over. With 100 more written and 50 waiting, the next tick
  // sent 200 + 100 - 50 = 250.
  const uint64_t sent = tick_sent_bytes_ > pending ? tick_sent_bytes_ - pending : 0;
  const double send_rate = static_cast<double>(sent) / seconds;
  const double cdn_rate = static_cast<double>(tick_cdn_bytes_) / seconds;
  const double p2p_rate = static_cast<double>(tick_peer_bytes_) / seconds;
  const char* mode_text = mode_ == kSuspend ? "suspend" : "normal";
  ZLOG(
      lm::kInfo,
      "%s == Mode:%s DownAll:(cdn:%llu, p2p:%llu), DownRate:(cdn:%.2f, p2p:%.2f) P2pRatio:(%.2f%%)",
      tag_.c_str(), mode_text, U(cdn_total), U(p2p_total), cdn_rate / 1024, p2p_rate / 1024, share);
  ZLOG(lm::kInfo, "%s == SendRate:%.2f SendBuffer:%zu SocketBuffer:%zu", tag_.c_str(),
       send_rate / 1024, static_cast<size_t>(pending), static_cast<size_t>(socket_buffer));
  if (proxy_ != nullptr && proxy_->snapshot_manager() != nullptr) {
    proxy_->snapshot_manager()->short_speed_samples = cfg().snap_short_speed_samples;
  }
  if (cfg().update_task_info && proxy_ != nullptr && proxy_->snapshot_manager() != nullptr) {
    char text[kInternalSnapshotMax];
    const uint64_t end = RequestEnd();
    int n = snprintf(text, sizeof(text),
                     "== guru play task ==\n mode: %s\nfile size: %llu, chunk size: %llu\n"
                     "request range: %llu-%llu\nresponse offset: %llu\n"
                     "down bytes all: cdn=%llu, p2p=%llu\npeer ratio: %.2f%%\n"
                     "down bytes: cdn=%llu, p2p=%llu\ndown speed: cdn=%.2f, p2p=%.2f\n"
                     "send speed: %.2f\nsend buffer size: %zu\npeer error: %d\n"
                     "peer switch fail count: %d\n",
                     mode_text, U(file_size_), U(chunk_size_), U(request_start_), U(end),
                     U(response_offset_), U(cdn_total), U(cycle_->source2_total()), share,
                     U(tick_cdn_bytes_), U(tick_peer_bytes_), cdn_rate / 1024, p2p_rate / 1024,
                     send_rate / 1024, static_cast<size_t>(pending), peer_error_ ? 1 : 0,
                     peer_switch_fail_count_);
    // snprintf returns the length the full text would need, even if it was cut, so it is limited
    // to what the buffer holds. A negative result means an error and publishes nothing.
    if (n > 0) {
      proxy_->snapshot_manager()->SetInternalSnapshot(
          task_id(), std::string(text, std::min<size_t>(static_cast<size_t>(n), sizeof(text) - 1)));
    }
  }
  // Must come before the counters are cleared, as PublishSnapshot reads them directly.
  PublishSnapshot(cdn_rate, p2p_rate);
  tick_cdn_bytes_ = 0;
  tick_cdn6_bytes_ = 0;
  tick_peer_bytes_ = 0;
  tick_peer6_bytes_ = 0;
  tick_sent_bytes_ = pending;
  last_tick_ms_ = now;
}

// The speeds passed in are bytes per second; only the log and the text above divide by 1024.
void GuruPlayTask::PublishSnapshot(double cdn_speed, double peer_speed) {
  if (proxy_ == nullptr || proxy_->snapshot_manager() == nullptr) return;
  Snapshot s;
  s.down_cdn = tick_cdn_bytes_;
  s.down_peer = tick_peer_bytes_;
  s.down_cdn6 = tick_cdn6_bytes_;
  s.down_peer6 = tick_peer6_bytes_;
  s.down_cdn_speed = cdn_speed;
  s.down_peer_speed = peer_speed;
  s.url = request_.target;
  s.ip = cdn_ip_;
  if (!cdn_ip_.empty()) s.ip_not_from_dns = CheckIpSource(cdn_ip_) != kDnsSourcePreset;
  s.local_ip = local_bind_ip_;
  if (const HttpPeer* peer = cdn_.peer()) {
    const StatsRangeEnd& re = peer->range_report_;
    // Negative times are turned into 0 before the cast, since they would otherwise become huge
    // unsigned values.
    s.dns_cost = static_cast<uint32_t>(std::max(0, re.dt));
    s.connect_cost = static_cast<uint32_t>(std::max(0, re.ct));
    // The header cost runs from the start of the request: 20, 30 and 50 add up to 100.
    s.header_cost = static_cast<uint32_t>(std::max(0, re.dt + re.ct + re.rt));
    // For results 0 and -10 the value of hc is the more useful one; otherwise the error itself is
    // shown.
    s.cdn_status = (re.r == 0 || re.r == -10) ? re.hc : re.r;
    s.http3 = peer->peer_info_.type == kPeerTypeHttp3Cdn;
  }
  proxy_->snapshot_manager()->SetSnapshot(task_id(), s,
                                          if_preload_ ? kSnapshotPreload : kSnapshotPlay);
}

// Looks the address up in the DNS cache and remembers the answer for that address. A miss returns
// the last ip_source_ and leaves looked_up_ip_ alone, so the next snapshot tries again.
int32_t GuruPlayTask::CheckIpSource(const std::string& ip) {
  if (ip == looked_up_ip_) return ip_source_;
  const HttpPeer* peer = cdn_.peer();
  if (context_->dns_manager_ == nullptr || peer == nullptr) return ip_source_;
  const DnsCache& cache = context_->dns_manager_->GetCache(peer->config()->client()->dns_ip_type);
  auto it = cache.find(TaskHost(task_id()));
  if (it == cache.end()) return ip_source_;
  for (const DnsIPAddr& addr : it->second.ips) {
    if (addr.ip != ip) continue;
    ip_source_ = it->second.source;
    looked_up_ip_ = ip;
    ZLOG(lm::kDebug, "%s check ip %s from %d", tag_.c_str(), ip.c_str(), ip_source_);
    break;
  }
  return ip_source_;
}

// Reads everything from cycle_, so the destructor has to call it before releasing that object.
void GuruPlayTask::LogSummary() {
  const bool range_mode = IsRangeMode();
  const uint64_t http = cycle_->cdn_total();
  const uint64_t p2p = range_mode ? cycle_->duz_total() : cycle_->source2_total();
  const uint64_t down = http + p2p;
  // Waste groups follow the source ids: 1 edge nodes, 2 peer chunks.
  const uint64_t waste = cycle_->waste_total(range_mode ? 1 : 2);
  // Successes are the timed connections, failures the failed ones, over all
  // transport groups.
  unsigned ok = 0;
  unsigned fail = 0;
  // In range mode the loop does not run, so the connection figures are logged as 0.00% (0/0).
  for (int i = 0; !range_mode && i < 3; ++i) {
    ok += static_cast<unsigned>(std::max(0, cycle_->connect_cost_total(i)));
    fail += static_cast<unsigned>(std::max(0, cycle_->failure_total(i)));
  }
  // p2p - waste never wraps: waste above p2p leaves no divisor.
  const uint64_t kept = p2p > waste ? p2p - waste : 0;
  // The waste is given twice, against all peer bytes and against those kept: 200 wasted of 1000
  // gives 20% and 25%.
  ZLOG(lm::kInfo,
       "%s DownBytes: %llu (http: %llu, p2p: %llu, ratio: %.2f%%), ConnectSuccess: %.2f%% (%u/%u), "
       "WasteBytes: %llu, WasteRatio: (%.2f%% %.2f%%) SendBytes: %llu",
       tag_.c_str(), U(down), U(http), U(p2p), Ratio(p2p, down), Ratio(ok, ok + fail), ok,
       ok + fail, U(waste), Ratio(waste, p2p), Ratio(waste, kept), U(cycle_->send_total()));
}

}  // namespace zq
