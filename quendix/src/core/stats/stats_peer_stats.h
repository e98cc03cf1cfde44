#ifndef QUENDIX_SRC_CORE_STATS_STATS_PEER_STATS_H_
#define QUENDIX_SRC_CORE_STATS_STATS_PEER_STATS_H_

#include <cstdint>
#include <map>
#include <string>

#include "quendix/src/core/report/stats_base.h"

namespace zq {

// The "peer_stats" record: how a task's peer connections went, per transport
// and address family, per NAT type and per peer device type. The owning task
// holds it through a shared pointer and hands its chunk task a pointer; the
// chunk task and its peers add to it. The owner reports it while dirty();
// each report ends with Reset. Network thread only.
class StatsPeerStats : public StatsBase {
 public:
  static constexpr int kKind = kStatsKindPeerStats;

  // Transport ids of a peer connection: odd IPv4, even IPv6.
  enum Transport : int {
    kTcp4 = 1,
    kTcp6 = 2,
    kRtmfp4 = 3,
    kRtmfp6 = 4,
    kZqp4 = 5,
    kZqp6 = 6,
    kZqtp4 = 7,
    kZqtp6 = 8,
  };

  // The counters of one kind of connection; JSON keys are the block's prefix
  // followed by the member name.
  struct TransportBlock {
    uint32_t cs4 = 0;   // connect successes IPv4
    uint32_t cf4 = 0;   // connect failures IPv4
    uint32_t cs6 = 0;
    uint32_t cf6 = 0;
    uint32_t hs4 = 0;   // handshake successes IPv4
    uint32_t hf4 = 0;   // handshake failures IPv4
    uint32_t hs6 = 0;
    uint32_t hf6 = 0;
    uint32_t acc4 = 0;  // average connect ms IPv4
    uint32_t acc6 = 0;
    uint32_t aht4 = 0;  // average handshake ms IPv4
    uint32_t aht6 = 0;
  };

  // Connect results with one peer device type.
  struct DeviceEntry {
    int32_t tcp4_ok = 0, tcp4_failed = 0, tcp4_cost_ms = 0;
    int32_t zqp4_ok = 0, zqp4_failed = 0, zqp4_cost_ms = 0;
    int32_t tcp6_ok = 0, tcp6_failed = 0, tcp6_cost_ms = 0;
    int32_t zqp6_ok = 0, zqp6_failed = 0, zqp6_cost_ms = 0;
  };

  struct NatResult {
    uint32_t failures = 0;
    uint32_t successes = 0;
  };

  // Peer fates the chunk tasks count ("ftp", "fcp", "fup", "fbp").
  enum class Fate { kFtp, kFcp, kFup, kFbp };

  explicit StatsPeerStats(std::string url);

  // StatsBase
  ReportRecord ToJson() override;
  int Kind() const override { return kKind; }
  // Clears the per-report counters; keeps "fbp", the start count, the URL and
  // the dirty mark.
  void Reset() override;

  // Transports 1 and 2 count in the "b" block when duz is set. A cost bucket
  // counts every success, whatever its transport.
  void AddConnectResult(bool ok, int transport, uint32_t cost_ms, bool duz);
  // Byte i of flags stands for transport i + 1; each non-zero byte is one
  // connect failure.
  void AddConnectFailures(uint64_t flags, bool duz);
  void AddHandshakeResult(bool ok, int transport, uint32_t cost_ms);
  // Neither of these two marks the record dirty.
  void AddNatConnectResult(int nat_type, int transport, bool ok);
  void AddDeviceConnectResult(const std::string& device_type, int transport, bool ok, int cost_ms);
  // Category 0 ... 4 of a failed peer; also counts "ffp".
  void AddFailedPeer(int category);

  // Owner-written counters: every write marks the record dirty.
  void AddFate(Fate fate, uint32_t n = 1);
  void AddZqpCloseCode(int code);
  // The chunk task's current backup pool size ("fbp"); marks the record dirty.
  void SetBackupCount(uint32_t n) {
    fbp_ = n;
    dirty_ = true;
  }
  uint32_t backup_count() const { return fbp_; }
  // A copy of the task's start count; does not mark the record dirty.
  void set_start_count(uint32_t count) { start_count_ = count; }
  uint32_t start_count() const { return start_count_; }

  bool dirty() const { return dirty_; }
  const std::string& url() const { return url_; }
  // The last info text built ("{}" after a reset).
  const std::string& info() const { return info_; }

  // (average, count, sample): the first non-zero sample sets the average,
  // later ones fold in with 32-bit truncating arithmetic; count grows always.
  static void RunningAverage(uint32_t& average, uint32_t& count, uint32_t sample);

 private:
  // The block of a transport code (TCP of edge nodes in b_ when duz), or
  // null for an unknown code.
  TransportBlock* BlockOf(int transport, bool duz);
  std::string BuildInfo() const;

  std::string url_;
  TransportBlock r_;     // "r": RTMFP
  TransportBlock t_;     // "t": TCP
  TransportBlock zqp_;   // "zqp"
  TransportBlock zqtp_;  // "zqtp"
  TransportBlock b_;     // "b": TCP for DUZ peers
  uint32_t ftp_ = 0;
  uint32_t fcp_ = 0;
  uint32_t fup_ = 0;
  uint32_t fbp_ = 0;     // kept across reports
  uint32_t ffp_ = 0;
  std::map<int, uint32_t> failed_by_category_;
  uint32_t pcc50_ = 0;   // connect costs <= 50 ms
  uint32_t pcc200_ = 0;  // <= 200 ms
  uint32_t pcc500_ = 0;  // <= 500 ms
  uint32_t pcco_ = 0;    // above 500 ms
  uint32_t start_count_ = 0;
  std::map<int, int32_t> zqp_close_codes_;
  std::string info_ = "{}";
  bool dirty_ = false;
  std::map<std::string, DeviceEntry> devices_;
  std::map<int, NatResult> nat4_;
  std::map<int, NatResult> nat6_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_STATS_STATS_PEER_STATS_H_
