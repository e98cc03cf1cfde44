#ifndef QUENDIX_SRC_CORE_STATS_STATS_CYCLE_H_
#define QUENDIX_SRC_CORE_STATS_STATS_CYCLE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/src/core/report/stats_base.h"

namespace zq {

class Context;

// The "cycle" record: the running account of one proxy task - bytes by
// source and transport, waste, bytes sent to the player, peer connection
// results and costs, player stalls. The task hands a pointer to its sources,
// which add to it as bytes and connection results arrive.
//
// Periodic mode: after Start the cycle timer reports every interval, each
// report covering the interval just ended. On-delete mode: no timer; one
// report from the destructor, covering the record's whole life. Owned by its
// task; network thread only.
class StatsCycle : public StatsBase {
 public:
  using Clock = std::function<uint64_t()>;  // steady milliseconds
  static constexpr int kKind = kStatsKindCycle;
  static constexpr char kTag[] = "[StatsCycle]";

  // context: not owned, outlives the record; its loop carries the cycle
  // timer and its report manager takes the reports.
  StatsCycle(Context* context, std::string owner_tag, bool report_on_delete);
  // Reports once more: always in on-delete mode, else when the timer runs.
  ~StatsCycle() override;
  StatsCycle(const StatsCycle&) = delete;
  StatsCycle& operator=(const StatsCycle&) = delete;

  // StatsBase
  ReportRecord ToJson() override;
  int Kind() const override { return kKind; }
  void Reset() override;

  // Periodic mode only, and only when not running already.
  void Start(uint64_t interval_ms);
  // Reports the pending interval and stops, when running.
  void Stop();
  void ReportNow();

  // Source ids: 0 and 7 CDN; 1 and 4 edge nodes; 2 peer chunks; 3 and 5 other
  // sources. Transport ids: 1 TCP IPv4, 2 TCP IPv6, 3/4 RTMFP IPv4/IPv6,
  // 5/6 zqp IPv4/IPv6, 7/8 zqtp IPv4/IPv6 (the HTTP sources pass their IP
  // family, 1 or 2).
  void AddDownloadBytes(uint32_t bytes, int source, int transport);
  void AddWasteBytes(uint32_t bytes, int source);
  void AddSendBytes(uint64_t bytes);
  void AddConnectResult(bool ok, int transport);
  // One byte per transport id (byte i for transport i + 1); non-zero counts.
  void AddConnectFailures(uint64_t flags);
  void AddConnectCost(uint64_t ms, int transport);
  void UpdatePeerConnectCost(uint64_t ms, int transport, int peer_kind);
  void AddCloseReason(int code);
  void AddDelaySample(uint64_t value);
  void SetInfoNumber(std::string name, uint64_t value);
  void SetInfoString(std::string name, std::string value);
  // Bytes per second since the previous call (the first call measures from
  // the cycle start); each output may be null.
  void GetRates(int* cdn, int* duz, int* peer, int* send);

  // Totals since creation that the owners read for their own log lines.
  uint64_t cdn_total() const { return cdn_total_; }
  uint64_t duz_total() const { return duz_total_; }
  uint64_t source2_total() const { return source2_total_; }
  uint64_t waste_total(int group) const { return waste_totals_[group]; }
  uint64_t send_total() const { return send_total_; }
  int failure_total(int group) const { return failure_totals_[group]; }
  // Connect results of a group (0 TCP IPv4, 1 IPv4 over UDP, 2 IPv6) since creation.
  int connect_ok_total(int group) const { return connect_ok_totals_[group]; }
  int connect_fail_total(int group) const { return connect_fail_totals_[group]; }
  int close_class_count(int close_class) const;
  uint64_t close_code_count(int code) const;
  uint64_t peer_cost_max(int peer_kind) const { return peer_cost_max_[PeerKindSlot(peer_kind)]; }
  uint64_t peer_cost_histogram(int bucket) const { return peer_cost_histogram_[bucket]; }
  int connect_cost_total(int bucket) const { return cost_totals_[bucket]; }

  // Tests: a virtual clock for the cycle start, "ui" and GetRates.
  void set_clock(Clock clock);
  bool timer_active() const { return cycle_timer_.IsActive(); }
  uint64_t Now() const { return clock_(); }

  // Written by the owner.
  uint64_t cycle_start_ms_ = 0;
  std::string url_;          // "u"
  int error_code_ = 0;       // "ec"
  int task_state_ = 0;       // "ts"
  int task_type_ = -1;       // "tt"
  uint64_t file_size_ = 0;   // "fs"
  uint64_t media_time_ = 0;  // "fd"
  uint64_t ub_ = 0;          // folded into "uba" at each report
  uint64_t dc0_ = 0;
  uint64_t dc1_ = 0;
  uint64_t dp1_ = 0;
  int rc_ = 0;               // "rc": requests taken
  int64_t range_start_ = -1;  // "so"
  int64_t range_end_ = -1;    // "eo"

 private:
  static int PeerKindSlot(int peer_kind) {
    return peer_kind >= 0 && peer_kind <= 5 ? peer_kind : 6;
  }
  // Connection group of a transport: 0 TCP IPv4, 1 IPv4 over UDP, 2 IPv6; -1 none.
  static int ConnectGroup(int transport);
  void AddTransportSplit(uint32_t bytes, int transport);

  Clock clock_;
  const bool report_on_delete_;
  uint64_t ui_ = 0;  // "ui": ms of the reported interval
  uint64_t dc_ = 0;
  uint64_t db_ = 0;
  uint64_t ds_ = 0;
  uint64_t dp_ = 0;
  uint64_t source5_bytes_ = 0;
  uint64_t dc4_ = 0;
  uint64_t dc6_ = 0;
  uint64_t ds0_ = 0;
  uint64_t ds1_ = 0;
  uint64_t ds3_ = 0;
  uint64_t wb_[4] = {};
  uint64_t sb_ = 0;
  uint64_t send_total_ = 0;
  int connect_ok_[3] = {};    // "scs0".."scs2"
  int connect_fail_[3] = {};  // "scf0".."scf2"
  int failure_totals_[3] = {};
  int connect_ok_totals_[3] = {};    // never reset
  int connect_fail_totals_[3] = {};  // never reset
  int close_classes_[7] = {};  // classes 5, 4, 0, 1, 2, 3, 6 in this order
  int delay_histogram_[6] = {};
  int tcp_cost_[3] = {};  // "tcc50", "tcc200", "tcc0"
  int udp_cost_[3] = {};  // "ucc200", "ucc500", "ucc0"
  int cost_totals_[6] = {};  // the six cost buckets above, never reset
  uint64_t stuck_count_ = 0;
  uint64_t avg_stuck_ms_ = 0;
  uint64_t cdn_total_ = 0;      // "dca"
  uint64_t source2_total_ = 0;  // "dsa"
  uint64_t source3_total_ = 0;  // "dpa"
  uint64_t duz_total_ = 0;
  uint64_t waste_totals_[4] = {};
  uint64_t uba_ = 0;
  Context* context_;  // not owned
  std::string owner_tag_;
  EventTimer cycle_timer_;  // ReportNow every interval in periodic mode
  std::map<std::string, int64_t> info_numbers_;
  std::map<std::string, std::string> info_strings_;
  uint64_t rate_ms_ = 0;  // 0: GetRates not called yet
  uint64_t rate_cdn_ = 0;
  uint64_t rate_duz_ = 0;
  uint64_t rate_peer_ = 0;
  uint64_t rate_send_ = 0;
  uint64_t peer_cost_max_[7] = {};
  uint64_t peer_cost_histogram_[3] = {};  // transport 4: <= 50, <= 200, above
  std::map<int, uint64_t> close_codes_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_STATS_STATS_CYCLE_H_
