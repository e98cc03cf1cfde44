// The peer side of a DASH session: one chunk source from the Context's
// PeerSourceFactory whose content is every file of the manifest one after
// the other, a cache of its chunks that serves the segment requests, and the
// checks that hand a request back to the CDN.
#include <algorithm>
#include <utility>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/config/guru_dash_config.h"
#include "quendix/src/core/proxy/guru/guru_dash_task.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/snapshot.h"
#include "quendix/src/core/proxy/snapshot_manager.h"
#include "quendix/src/core/report/report_config.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/swarm/chunk_task.h"

namespace zq {
namespace {

constexpr int32_t kContentOfAllFiles = 3;  // the chunk source's tracker mode

unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }
uint64_t Pos(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

}  // namespace

void GuruDashTask::StartStatusTimer() {
  EnsureConfig();
  const uint64_t interval = Pos(config_->snapshot_update_interval);
  if (interval == 0 || status_timer_.IsActive()) return;
  status_timer_.Start(interval, interval);
  last_snapshot_ms_ = GetSteadyTimeMs();
}

void GuruDashTask::ReportStatus() {
  if (!config_) return;
  const int ok = cycle_.connect_ok_total(1);
  const int total = ok + cycle_.connect_fail_total(1);
  const uint64_t cdn = cycle_.cdn_total();
  const uint64_t chunk = cycle_.source2_total();
  const uint64_t down = cdn + chunk;
  const uint64_t waste = cycle_.waste_total(1);
  auto percent = [](double part, double whole) { return whole == 0 ? 0.0 : part * 100.0 / whole; };
  const double success = percent(ok, total);
  const double ratio = percent(static_cast<double>(chunk), static_cast<double>(down));
  const double waste1 = percent(static_cast<double>(waste), static_cast<double>(chunk));
  const double waste2 = chunk > waste ? percent(static_cast<double>(waste), static_cast<double>(chunk - waste)) : 0.0;
  int cdn_rate = 0;
  int chunk_rate = 0;
  int send_rate = 0;
  cycle_.GetRates(&cdn_rate, nullptr, &chunk_rate, &send_rate);
  ZLOG(lm::kDebug,
       "%s DownBytes: %llu (cdn: %llu, chunk: %llu), SendBytes: %llu, P2PRatio: %.2f%%, WasteBytes: %llu, "
       "WasteRatio: (%.2f%% %.2f%%)",
       tag_.c_str(), U(down), U(cdn), U(chunk), U(cycle_.send_total()), ratio, U(waste), waste1, waste2);
  if (config_->snapshot_update_interval == 0) return;
  UpdateSnapshot();
  if (!config_->update_task_info) return;
  char text[4096];
  snprintf(text, sizeof(text),
           "== GURU-DASH-TASK ==\nConnectSuccess: %.2f%% (%u/%u)\nConnectTime: (<=200: %d, <=500: %d, >500: "
           "%d)\nDownRate: (cdn: %u, chunk: %u)\nDownBytes: %llu (cdn: %llu, chunk: %llu)\nP2PRatio: "
           "%.2f%%\nWasteBytes: %llu\nWasteRatio: (%.2f%% %.2f%%)\nSendBytes: %llu\nSendRate: %u\n",
           success, static_cast<unsigned>(ok), static_cast<unsigned>(total), cycle_.connect_cost_total(3),
           cycle_.connect_cost_total(4), cycle_.connect_cost_total(5), static_cast<unsigned>(cdn_rate),
           static_cast<unsigned>(chunk_rate), U(down), U(cdn), U(chunk), ratio, U(waste), waste1, waste2,
           U(cycle_.send_total()), static_cast<unsigned>(send_rate));
  if (proxy_ != nullptr && proxy_->snapshot_manager() != nullptr) {
    proxy_->snapshot_manager()->SetInternalSnapshot(parser_.fid_, text);
  }
}

void GuruDashTask::UpdateSnapshot() {
  const uint64_t now = GetSteadyTimeMs();
  if (now == last_snapshot_ms_) return;
  const double t = static_cast<double>(now > last_snapshot_ms_ ? now - last_snapshot_ms_ : 1) / 1000.0;
  Snapshot snapshot;
  snapshot.down_cdn = period_cdn_bytes_;
  snapshot.down_peer = period_chunk_bytes_;
  snapshot.down_cdn_speed = static_cast<double>(period_cdn_bytes_) / t;
  snapshot.down_peer_speed = static_cast<double>(period_chunk_bytes_) / t;
  snapshot.url = mpd_request_.target;
  snapshot.ip = last_cdn_ip_;
  // The video and the audio task of a session write under the manifest's key.
  if (proxy_ != nullptr && proxy_->snapshot_manager() != nullptr) {
    proxy_->snapshot_manager()->SetSnapshot(mpd_request_.path_key, snapshot, 9);
  }
  period_cdn_bytes_ = 0;
  period_chunk_bytes_ = 0;
  last_snapshot_ms_ = now;
}

uint64_t GuruDashTask::LowCache() const {
  return Pos(media_type_ == 1 ? config_->chunk_video_low_cache : config_->chunk_audio_low_cache);
}

void GuruDashTask::StopSpeedCheck() {
  if (!speed_timer_.IsActive()) return;
  ZLOG(lm::kDebug, "%s stop check chunk speed. ", tag_.c_str());
  speed_timer_.Stop();
}

void GuruDashTask::CloseChunkTask() {
  if (chunk_task_) {
    ++chunk_generation_;
    chunk_task_->Close();
    // This may run inside the source's own callback: it goes on the next turn.
    dead_chunk_tasks_.push_back(std::move(chunk_task_));
    reap_timer_.Start(0);
  }
  chunk_idle_timer_.Stop();
  speed_check_rounds_ = 0;
  StopSpeedCheck();
}

void GuruDashTask::OpenChunkTask() {
  EnsureConfig();
  const GuruDashConfig& c = *config_;
  if (c.chunk_disable) {
    ZLOG(lm::kDebug, "%s chunk is disabled.", tag_.c_str());
    return;
  }
  if (chunk_task_) return;
  if (!peer_stats_ && LocalStaticConfig<ReportConfig>::Instance().EnableReportPeerStats) {
    peer_stats_ = std::make_unique<StatsPeerStats>(parser_.url_);
  }
  if (!(c.preload_open_chunk && state_ == kPreload)) {
    if (c.chunk_threshold != 0 && dash_request_count_ <= static_cast<uint32_t>(std::max(c.chunk_threshold, 0))) {
      ZLOG(lm::kInfo, "%s dash request count: %u <= threshold: %u, do not open chunk task.", tag_.c_str(),
           dash_request_count_, static_cast<uint32_t>(c.chunk_threshold));
      return;
    }
    if (c.chunk_error_threshold != 0 &&
        chunk_error_count_ >= static_cast<uint32_t>(std::max(c.chunk_error_threshold, 0))) {
      ZLOG(lm::kDebug, "%s chunk error count: %u >= threshold: %u, do not open chunk task. disable interval: %llu",
           tag_.c_str(), chunk_error_count_, static_cast<uint32_t>(c.chunk_error_threshold),
           U(Pos(c.chunk_disable_interval)));
      if (!chunk_disable_timer_.IsActive()) chunk_disable_timer_.Start(Pos(c.chunk_disable_interval));
      return;
    }
    if (c.chunk_slow_threshold != 0 &&
        chunk_slow_count_ >= static_cast<uint32_t>(std::max(c.chunk_slow_threshold, 0))) {
      ZLOG(lm::kDebug, "%s chunk slow count: %u >= threshold: %u, do not open chunk task. disable interval: %llu",
           tag_.c_str(), chunk_slow_count_, static_cast<uint32_t>(c.chunk_slow_threshold),
           U(Pos(c.chunk_disable_interval)));
      if (!chunk_disable_timer_.IsActive()) chunk_disable_timer_.Start(Pos(c.chunk_disable_interval));
      return;
    }
    if (c.chunk_access_min_criteria != 0 && recent_cdn_speed_ < Pos(c.chunk_access_min_criteria)) {
      ZLOG(lm::kDebug, "%s recent cdn speed: %llu < threshold: %llu, do not open chunk task.", tag_.c_str(),
           U(recent_cdn_speed_), U(Pos(c.chunk_access_min_criteria)));
      return;
    }
  }
  PeerSourceArgs args;
  args.context = context_;
  args.p2p_mode = c.chunk_task_mode;
  args.owner_tag = tag_;
  args.domain = UrlUtils::GetDomain(parser_.url_);
  args.stats_cycle = &cycle_;
  args.modes = kPeerModes;
  args.settings = c.peer_sources();
  if (context_->peer_source_factory_) chunk_task_ = context_->peer_source_factory_->CreateChunkTask(args);
  if (!chunk_task_) return;  // no source of this mode: the CDN serves
  const uint64_t gen = ++chunk_generation_;
  ChunkTask& t = *chunk_task_;
  t.tracker_mode_ = kContentOfAllFiles;
  t.peer_stats_ = peer_stats_.get();
  t.ordered_delivery_ = true;
  t.onReadyCallback_ = [this, gen](uint64_t size, uint32_t cs) {
    return gen == chunk_generation_ ? OnChunkReady(size, cs) : -1;
  };
  t.onBodyCallback_ = [this, gen](uint32_t index, std::string& data) {
    return gen == chunk_generation_ ? OnChunkBody(index, data) : -1;
  };
  t.onDoneCallback_ = [this, gen] {
    if (gen == chunk_generation_) OnChunkEmpty();
  };
  t.onErrorCallback_ = [this, gen](int32_t code) {
    if (gen == chunk_generation_) OnChunkError(code);
  };
  const int32_t rc = t.Open(parser_.url_, 0, 0);
  if (rc != 0) OnChunkError(rc);
}

int GuruDashTask::OnChunkReady(uint64_t file_size, uint32_t chunk_size) {
  ZLOG(lm::kInfo, "%s OnChunkReady, file size: %llu, chunk size: %u", tag_.c_str(), U(file_size), chunk_size);
  const std::vector<uint64_t>& sizes = chunk_task_->part_lengths_;
  auto refuse = [this] {
    ++chunk_error_count_;
    CloseChunkTask();
    return -1;
  };
  if (chunk_size == 0 || file_size == 0 || file_size / chunk_size >= UINT32_MAX) {
    ZLOG(lm::kError, "%s chunk size: %u, file size: %llu, delete chunk.", tag_.c_str(), chunk_size, U(file_size));
    return refuse();
  }
  if (chunk_size_ != 0) {
    if (file_size != chunk_file_size_) {
      ZLOG(lm::kError, "%s expect file size: %llu, got: %llu, delete chunk.", tag_.c_str(), U(chunk_file_size_),
           U(file_size));
      return refuse();
    }
    if (chunk_size != chunk_size_) {
      ZLOG(lm::kError, "%s expect chunk size: %u, got: %u, delete chunk.", tag_.c_str(), chunk_size_, chunk_size);
      return refuse();
    }
    if (sizes.size() != parser_.ranges_.size()) {
      ZLOG(lm::kError, "%s expect dash sizes count: %zu, got: %d, delete chunk.", tag_.c_str(),
           parser_.ranges_.size(), static_cast<int>(sizes.size()));
      return refuse();
    }
    return 0;
  }
  if (parser_.ranges_.empty()) {
    if (sizes.size() != parser_.GetFileCount()) {
      ZLOG(lm::kError, "%s dash size count: %zu, dash file count: %u, delete chunk.", tag_.c_str(), sizes.size(),
           parser_.GetFileCount());
      return refuse();
    }
    // Checked before anything is kept: a refused ready leaves no ranges.
    std::vector<MPDRange> ranges;
    uint64_t offset = 0;
    bool wrapped = false;
    for (uint64_t size : sizes) {
      if (offset + size < offset) wrapped = true;
      MPDRange r;
      r.offset = offset;
      r.size = size;
      ranges.push_back(r);
      offset += size;
    }
    if (wrapped || offset != file_size) {
      ZLOG(lm::kError, "%s dash size sum: %llu != file size: %llu, delete chunk.", tag_.c_str(), U(offset),
           U(file_size));
      return refuse();
    }
    parser_.ranges_ = std::move(ranges);
  } else if (sizes.size() != parser_.ranges_.size()) {
    ZLOG(lm::kError, "%s dash size count: %zu, dash file count: %u, delete chunk.", tag_.c_str(), sizes.size(),
         static_cast<uint32_t>(parser_.ranges_.size()));
    return refuse();
  }
  cycle_.file_size_ = file_size;
  chunk_file_size_ = file_size;
  chunk_size_ = chunk_size;
  chunk_count_ = (file_size + chunk_size - 1) / chunk_size;
  return 0;
}

int GuruDashTask::OnChunkBody(uint32_t index, std::string& data) {
  ZLOG(lm::kDebug, "%s OnChunkBody, chunk index:%llu, body size:%llu", tag_.c_str(), U(index), U(data.size()));
  period_chunk_bytes_ += data.size();
  if (!chunk_cache_.Put(index, data, chunk_size_, chunk_count_)) return 0;
  SendData();
  return 0;
}

void GuruDashTask::OnChunkEmpty() {
  ZLOG(lm::kDebug, "%s on chunk empty", tag_.c_str());
  chunk_request_timer_.Start(0);
  StopSpeedCheck();
}

void GuruDashTask::OnChunkError(int code) {
  ++chunk_error_count_;
  ZLOG(lm::kError, "%s on chunk error: %d, error count: %u", tag_.c_str(), code, chunk_error_count_);
  CloseChunkTask();
  ZLOG(lm::kDebug, "%s reset dash_request_count %u to %d.", tag_.c_str(), dash_request_count_, 0);
  dash_request_count_ = 0;
  speed_check_rounds_ = 0;
  if (!seg_cdn_.IsIdle() || !dash_open_ || response_offset_ > RangeEnd()) return;
  ZLOG(lm::kInfo, "%s dash request '%s' not finish yet, try http.", tag_.c_str(),
       lm::UrlForLog(dash_request_.target).c_str());
  RequestCdn();
}

void GuruDashTask::RequestChunks(uint64_t offset) {
  if (!chunk_task_ || chunk_size_ == 0 || parser_.ranges_.empty()) return;
  const GuruDashConfig& c = *config_;
  const bool video = media_type_ == 1;
  uint64_t length = 0;
  if (c.chunk_request_dash) {
    length = chunk_file_size_ / parser_.ranges_.size() *
             Pos(video ? c.chunk_video_request_dash : c.chunk_audio_request_dash);
  } else {
    length = Pos(video ? c.chunk_video_request_length : c.chunk_audio_request_length);
  }
  if (length == 0 || offset > file_range_end_offset_) return;
  const uint64_t end = std::min(file_range_end_offset_, offset + length - 1);
  // Every chunk from the one holding offset to the one holding end.
  const uint64_t first = offset / chunk_size_;
  const uint64_t count = end / chunk_size_ - first + 1;
  const int32_t rc = chunk_task_->Request(static_cast<uint32_t>(first),
                                          static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX)));
  if (rc != 0) OnChunkError(rc);
}

void GuruDashTask::RequestNextChunks() {
  if (!seg_cdn_.IsIdle() || !chunk_task_ || chunk_task_->status() != ChunkTask::Status::Ready) return;
  const uint64_t low = LowCache();
  const uint64_t cached = uint64_t{chunk_size_} * chunk_cache_.size();
  if (cached > low) {
    ZLOG(lm::kDebug, "%s cached chunk size: %llu (count: %zu) > config low cache: %u, skip chunk request.",
         tag_.c_str(), U(cached), chunk_cache_.size(), static_cast<uint32_t>(low));
    return;
  }
  if (chunk_cache_.empty()) return;
  const uint64_t c = chunk_cache_.last_index();
  if (chunk_count_ == c + 1) {
    ZLOG(lm::kDebug, "%s last chunk has finished, close chunk task.", tag_.c_str());
    CloseChunkTask();
    return;
  }
  ZLOG(lm::kDebug, "%s total cache size is less than %u, try start new request.", tag_.c_str(),
       static_cast<uint32_t>(low));
  const uint64_t next = uint64_t{chunk_size_} * (c + 1);
  if (next >= file_range_end_offset_) return;
  if (config_->check_speed_interval != 0 && !speed_timer_.IsActive()) {
    ZLOG(lm::kDebug, "%s start check chunk speed with interval %u", tag_.c_str(),
         static_cast<uint32_t>(config_->check_speed_interval));
    speed_timer_.Start(Pos(config_->check_speed_interval));
  }
  RequestChunks(next);
}

void GuruDashTask::CheckChunkSpeed() {
  if (!chunk_task_) {
    ZLOG(lm::kDebug, "%s stop check chunk_ speed. ", tag_.c_str());
    return;
  }
  if (!dash_open_ || response_offset_ > RangeEnd()) {
    ZLOG(lm::kDebug, "%s dash request '%s' (%llu-%llu) is finished, stop check chunk speed", tag_.c_str(),
         lm::UrlForLog(dash_request_.target).c_str(), U(dash_request_.range_start), U(RangeEnd()));
    return;
  }
  const GuruDashConfig& c = *config_;
  const double drs = static_cast<double>(chunk_task_->GetRecvSpeed());
  const double dss = static_cast<double>(chunk_task_->GetSendSpeed());
  const double rcs = static_cast<double>(recent_cdn_speed_);
  int32_t factor = c.recv_speed_factor;
  if (speed_check_rounds_ < static_cast<uint32_t>(std::max(c.begin_speed_immune, 0))) {
    ++speed_check_rounds_;
    factor = c.begin_speed_factor;
  }
  double required = rcs / 100.0 * factor;
  const double max = static_cast<double>(Pos(c.chunk_max_speed_criteria));
  if (required > max) {
    ZLOG(lm::kDebug, "%s rsf %.2f > chunk_max_speed_criteria %llu, set rsf = chunk_max_speed_criteria.",
         tag_.c_str(), required, U(Pos(c.chunk_max_speed_criteria)));
    required = max;
  }
  ZLOG(lm::kDebug, "%s recv speed factor %u, rcs:%.2f, drs:%.2f, dss:%.2f,", tag_.c_str(),
       static_cast<uint32_t>(factor), rcs, drs, dss);
  if (required <= drs && static_cast<double>(Pos(c.chunk_access_min_criteria)) <= drs) {
    speed_timer_.Start(Pos(c.check_speed_interval));
    return;
  }
  ++chunk_slow_count_;
  dash_request_count_ = 0;
  ZLOG(lm::kDebug, "%s chunk peer is slow, error count %u, slow count: %u, try switch to cdn.", tag_.c_str(),
       chunk_error_count_, chunk_slow_count_);
  CloseChunkTask();
  RequestCdn();
  ZLOG(lm::kDebug, "%s stop check chunk speed. ", tag_.c_str());
}

void GuruDashTask::CloseIdleChunkTask() {
  ZLOG(lm::kDebug, "%s long time no request, close chunk.", tag_.c_str());
  CloseChunkTask();
}

void GuruDashTask::ResetChunkCounts() {
  if (chunk_error_count_ != 0) {
    ZLOG(lm::kDebug, "%s chunk error count: %u, reset it to %d.", tag_.c_str(), chunk_error_count_, 0);
    chunk_error_count_ = 0;
  }
  if (chunk_slow_count_ != 0) {
    ZLOG(lm::kDebug, "%s chunk slow count: %u, reset it to %d.", tag_.c_str(), chunk_slow_count_, 0);
    chunk_slow_count_ = 0;
  }
}

void GuruDashTask::SendCachedChunks() {
  // CDN bytes on their way go first; the cache continues where they end.
  if (!mapped_ || chunk_size_ == 0 || chunk_cache_.empty() || !pending_.empty() || !seg_cdn_.IsIdle() ||
      !writer_.has_player() || !writer_.head_sent() || response_offset_ > RangeEnd()) {
    return;
  }
  chunk_cache_.Serve(&writer_, &response_offset_, RangeEnd(), range_offset_, chunk_size_,
                     LowCache());
  pending_offset_ = response_offset_;
}

}  // namespace zq
