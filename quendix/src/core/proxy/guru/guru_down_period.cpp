/*
 * Turns the byte counts of one period into the figures a task shows, and hands them out as a
 * structured snapshot, as log lines and as a text block. MeasureGuruDownPeriod has to run first
 * for the log and the text, which print the struct it fills and do no arithmetic of their own; the
 * structured snapshot is built from the raw byte counts instead. Totals and share come from the
 * cycle record, rates from the passed period alone. Nothing is kept between calls.
 */
#include "quendix/src/core/proxy/guru/guru_down_period.h"

#include <cstdio>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/http/http_peer.h"
#include "quendix/src/core/proxy/play/play_numbers.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/snapshot.h"
#include "quendix/src/core/proxy/snapshot_manager.h"
#include "quendix/src/core/stats/stats_cycle.h"

namespace zq {
namespace {

constexpr int kSnapshotMode = 2;

using play::U;

}  // namespace

GuruDownPeriod MeasureGuruDownPeriod(const StatsCycle& cycle, uint64_t period_cdn_bytes,
                                     uint64_t period_p2p_bytes, uint64_t sent_bytes,
                                     uint64_t pending, double seconds, bool suspended) {
  GuruDownPeriod p;
  p.pending = pending;
  p.cdn_total = cycle.cdn_total();
  p.duz_total = cycle.duz_total();
  p.source2_total = cycle.source2_total();
  p.p2p_total = p.duz_total + p.source2_total;
  const uint64_t all = p.cdn_total + p.p2p_total;
  // A cycle without bytes would give 0 / 0, so its share is set to 0. With 300 bytes from the CDN
  // and 100 from the peers the share is 100 * 100 / 400 = 25.
  p.share = all == 0 ? 0 : static_cast<double>(p.p2p_total) * 100.0 / static_cast<double>(all);
  // String literals live as long as the program, so the bare pointer stays valid in copies of the
  // struct.
  p.mode = suspended ? "suspended" : "downloading";
  p.period_cdn_bytes = period_cdn_bytes;
  p.period_p2p_bytes = period_p2p_bytes;
  // For example, 1048576 bytes in 2 seconds give 1048576 / 1024 / 2 = 512 KB/s.
  p.cdn_rate = static_cast<double>(period_cdn_bytes) / 1024.0 / seconds;
  p.p2p_rate = static_cast<double>(period_p2p_bytes) / 1024.0 / seconds;
  // Bytes still queued are not sent yet; the rate never wraps below zero.
  p.send_rate = static_cast<double>(sent_bytes > pending ? sent_bytes - pending : 0) / 1024.0 / seconds;
  return p;
}

void SetGuruDownSnapshot(ProxyManager* proxy, const std::string& task_id, const std::string& url,
                         const HttpPeer* cdn_peer, uint64_t period_cdn_bytes,
                         uint64_t period_p2p_bytes, double seconds) {
  Snapshot snapshot;
  snapshot.url = url;
  snapshot.down_cdn = period_cdn_bytes;
  snapshot.down_peer = period_p2p_bytes;
  // Bytes per second, unlike the KB/s of GuruDownPeriod: 2048 bytes in 2 seconds are 1024 here and
  // 1.00 there.
  snapshot.down_cdn_speed = static_cast<double>(period_cdn_bytes) / seconds;
  snapshot.down_peer_speed = static_cast<double>(period_p2p_bytes) / seconds;
  if (cdn_peer != nullptr) snapshot.ip = cdn_peer->GetIp();
  if (proxy != nullptr && proxy->snapshot_manager() != nullptr) {
    proxy->snapshot_manager()->SetSnapshot(task_id, snapshot, kSnapshotMode);
  }
}

void LogGuruDownPeriod(const std::string& tag, const GuruDownPeriod& p) {
  ZLOG(lm::kInfo,
       "%s == Mode:%s DownAll:(cdn:%llu B, p2p:%llu B), Period DownRate:(cdn:%.2f KB/s, p2p:%.2f "
       "KB/s) P2pShareRatio:(%.2f%%)",
       tag.c_str(), p.mode, U(p.cdn_total), U(p.p2p_total), p.cdn_rate, p.p2p_rate, p.share);
  ZLOG(lm::kInfo, "%s == SendRate: %.2f KB/s SendBuffer: %zu B SocketBuffer:%zu B", tag.c_str(),
       p.send_rate, static_cast<size_t>(p.pending), static_cast<size_t>(0));
}

std::string PublishGuruDownText(ProxyManager* proxy, const std::string& task_id,
                                const GuruDownPeriod& p, uint64_t file_size, uint64_t chunk_size,
                                uint64_t request_start, uint64_t request_end,
                                uint64_t response_offset, uint64_t p2p_ready_cost) {
  char text[4096];
  // The arguments must keep the order of the labels: http prints duz_total and drip prints
  // source2_total, the two parts of p2p_total. snprintf ends the text within the buffer even if it
  // has to cut it.
  snprintf(text, sizeof(text),
           "== guru down task ==\n mode: %s\nfile size: %llu, chunk size: %llu\nrequest range: "
           "%llu-%llu\nresponse offset: %llu\ndown bytes all: cdn=%llu, http=%llu, drip=%llu\nshare "
           "ratio: %.2f%%\ndown bytes: cdn=%llu, p2p=%llu\ndown speed: cdn=%.2f, p2p=%.2f\nsend "
           "speed: %.2f\nsend buffer size: %zu\np2p ready cost: %llu ms\n",
           p.mode, U(file_size), U(chunk_size), U(request_start), U(request_end), U(response_offset),
           U(p.cdn_total), U(p.duz_total), U(p.source2_total), p.share, U(p.period_cdn_bytes),
           U(p.period_p2p_bytes), p.cdn_rate, p.p2p_rate, p.send_rate, static_cast<size_t>(p.pending),
           U(p2p_ready_cost));
  if (proxy != nullptr && proxy->snapshot_manager() != nullptr) {
    proxy->snapshot_manager()->SetInternalSnapshot(task_id, text);
  }
  // The return type makes a std::string copy of the stack buffer, so the text outlives the call.
  return text;
}

}  // namespace zq
