// The peer side of an HLS session: one chunk source from the Context's
// PeerSourceFactory whose content is the playlist's media (one ranged file,
// or all segment files in order), a cache of its chunks that serves the
// segment requests, and the checks that hand a request back to the CDN.
#include <algorithm>
#include <numeric>
#include <utility>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/config/guru_hls_config.h"
#include "quendix/src/core/proxy/guru/guru_hls_task.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/snapshot.h"
#include "quendix/src/core/proxy/snapshot_manager.h"
#include "quendix/src/core/swarm/chunk_task.h"

namespace zq {
namespace {


unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }
uint64_t Pos(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

}  // namespace

bool GuruHlsTask::ChunkSourceFits() const {
  if (!parser_.is_range_byte_) return !parser_.segments_.empty();
  // Cached chunks carry no file identity: every segment must be a range of
  // one and the same file.
  for (const M3u8Segment& s : parser_.segments_) {
    if (s.range_end == UINT64_MAX || s.uri != parser_.segments_.front().uri) return false;
  }
  return !parser_.segments_.empty();
}

uint64_t GuruHlsTask::GetMappedOffset() const {
  return parser_.is_range_byte_ ? ts_response_offset_ : ts_response_offset_ + mapped_start_;
}

std::string GuruHlsTask::ChunkUrl() const {
  return parser_.is_range_byte_ ? ts_request_.target : parser_.url_;
}

void GuruHlsTask::StopSpeedCheck() {
  if (!speed_timer_.IsActive()) return;
  ZLOG(lm::kDebug, "%s stop check chunk speed. ", tag_.c_str());
  speed_timer_.Stop();
}

void GuruHlsTask::DeleteChunkTask() {
  if (chunk_task_) {
    ++chunk_generation_;
    chunk_task_->Close();
    // This may run inside the source's own callback: it goes on the next turn.
    dead_chunk_tasks_.push_back(std::move(chunk_task_));
    reap_timer_.Start(0);
  }
  idle_timer_.Stop();
  speed_check_count_ = 0;
  StopSpeedCheck();
}

void GuruHlsTask::OpenChunkTask() {
  const GuruHlsConfig& c = *config_;
  if (c.drip_disable) {
    ZLOG(lm::kDebug, "%s chunk is disabled.", tag_.c_str());
    return;
  }
  if (chunk_task_) return;
  if (!ChunkSourceFits()) {
    ZLOG(lm::kDebug, "%s playlist ranges span several files, no chunk task.", tag_.c_str());
    return;
  }
  if (c.drip_threshold != 0 && ts_request_count_ <= static_cast<uint32_t>(std::max(c.drip_threshold, 0))) {
    ZLOG(lm::kInfo, "%s ts request count: %u <= threshold: %u, do not open chunk task.", tag_.c_str(),
         ts_request_count_, static_cast<uint32_t>(c.drip_threshold));
    return;
  }
  bool disabled = false;
  if (c.drip_error_threshold != 0 &&
      chunk_error_count_ >= static_cast<uint32_t>(std::max(c.drip_error_threshold, 0))) {
    ZLOG(lm::kDebug, "%s chunk error count: %u >= threshold: %u, do not open chunk task. disable interval: %llu",
         tag_.c_str(), chunk_error_count_, static_cast<uint32_t>(c.drip_error_threshold),
         U(Pos(c.drip_disable_interval)));
    disabled = true;
  } else if (c.drip_slow_threshold != 0 &&
             chunk_slow_count_ >= static_cast<uint32_t>(std::max(c.drip_slow_threshold, 0))) {
    ZLOG(lm::kDebug, "%s chunk slow count: %u >= threshold: %u, do not open chunk task. disable interval: %llu",
         tag_.c_str(), chunk_slow_count_, static_cast<uint32_t>(c.drip_slow_threshold),
         U(Pos(c.drip_disable_interval)));
    disabled = true;
  }
  if (disabled) {
    if (!disable_timer_.IsActive()) disable_timer_.Start(Pos(c.drip_disable_interval));
    return;
  }
  if (c.drip_access_min_criteria != 0 && recent_cdn_speed_ < Pos(c.drip_access_min_criteria)) {
    ZLOG(lm::kDebug, "%s recent cdn speed: %llu < threshold: %llu, do not open chunk task.", tag_.c_str(),
         U(recent_cdn_speed_), U(Pos(c.drip_access_min_criteria)));
    return;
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
  // 0: one ranged file; 1: the segment files one after the other.
  t.tracker_mode_ = parser_.is_range_byte_ ? 0 : 1;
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
  const int32_t rc = t.Open(ChunkUrl(), 0, 0);
  if (rc != 0) OnChunkError(rc);
}

int GuruHlsTask::OnChunkReady(uint64_t file_size, uint32_t chunk_size) {
  ZLOG(lm::kInfo, "%s on chunk ready, file size: %llu, chunk size: %u", tag_.c_str(), U(file_size), chunk_size);
  auto refuse = [this](const char* why) {
    ZLOG(lm::kError, "%s %s, delete chunk.", tag_.c_str(), why);
    DeleteChunkTask();
    return -1;
  };
  if (chunk_size == 0 || file_size == 0) return refuse("chunk size or file size is 0");
  if (file_size / chunk_size >= UINT32_MAX) return refuse("content beyond 32-bit chunk indexes");
  const std::vector<uint64_t>& sizes = chunk_task_->part_lengths_;
  if (chunk_size_ == 0) {
    if (parser_.is_range_byte_) {
      if (file_size_ != 0 && file_size != file_size_) {
        ZLOG(lm::kError, "%s expect file size: %llu, got: %llu, delete chunk.", tag_.c_str(), U(file_size_),
             U(file_size));
        DeleteChunkTask();
        return -1;
      }
    } else {
      if (sizes.size() != parser_.segments_.size()) {
        ZLOG(lm::kError, "%s ts size count: %zu, ts file count: %zu, delete chunk.", tag_.c_str(), sizes.size(),
             parser_.segments_.size());
        DeleteChunkTask();
        return -1;
      }
      // Checked before anything is kept: a refused ready leaves no sizes behind.
      uint64_t sum = 0;
      bool wrapped = false;
      for (uint64_t v : sizes) {
        if (v == 0 || sum + v < sum) wrapped = true;
        sum += v;
      }
      if (wrapped || sum != file_size) {
        ZLOG(lm::kError, "%s ts size sum: %llu != file size: %llu, delete chunk.", tag_.c_str(), U(sum),
             U(file_size));
        DeleteChunkTask();
        return -1;
      }
      uint64_t offset = 0;
      for (size_t i = 0; i < sizes.size(); ++i) {
        M3u8Segment& s = parser_.segments_[i];
        s.range_offset = offset;
        s.range_size = sizes[i];
        s.range_end = offset + sizes[i] - 1;
        offset += sizes[i];
      }
      ts_sizes_ = sizes;
      cycle_.file_size_ = file_size;
    }
    file_size_ = file_size;
    chunk_size_ = chunk_size;
    chunk_count_ = (file_size + chunk_size - 1) / chunk_size;
    return 0;
  }
  if (file_size != file_size_) {
    ZLOG(lm::kError, "%s expect file size: %llu, got: %llu, delete chunk.", tag_.c_str(), U(file_size_),
         U(file_size));
    DeleteChunkTask();
    return -1;
  }
  if (chunk_size != chunk_size_) {
    ZLOG(lm::kError, "%s expect chunk size: %u, got: %u, delete chunk.", tag_.c_str(), chunk_size_, chunk_size);
    DeleteChunkTask();
    return -1;
  }
  if (!parser_.is_range_byte_) {
    if (sizes.size() != ts_sizes_.size()) {
      ZLOG(lm::kError, "%s expect ts sizes count: %zu, got: %zu, delete chunk.", tag_.c_str(),
           parser_.segments_.size(), sizes.size());
      DeleteChunkTask();
      return -1;
    }
    if (sizes != ts_sizes_) {
      ZLOG(lm::kError, "%s ts sizes changed, delete chunk.", tag_.c_str());
      DeleteChunkTask();
      return -1;
    }
  }
  return 0;
}

int GuruHlsTask::OnChunkBody(uint32_t index, std::string& data) {
  ZLOG(lm::kDebug, "%s OnChunkBody, chunk index:%llu, body size:%llu", tag_.c_str(), U(index), U(data.size()));
  p2p_bytes_ += data.size();
  if (!chunk_cache_.Put(index, data, chunk_size_, chunk_count_)) return 0;
  SendCachedChunks();
  return 0;
}

void GuruHlsTask::RequestChunks(uint64_t offset) {
  if (!chunk_task_ || chunk_size_ == 0) return;
  const uint64_t end = std::min(file_size_, offset + Pos(config_->drip_request_length));
  if (end <= offset) return;
  // Whole chunks up to the end, the last one counted when it is partial.
  const uint64_t count = (end - offset + chunk_size_ - 1) / chunk_size_;
  const int32_t rc = chunk_task_->Request(static_cast<uint32_t>(offset / chunk_size_),
                                          static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX)));
  if (rc != 0) OnChunkError(rc);
}

void GuruHlsTask::SendCachedChunks() {
  // CDN bytes on their way go first; the cache continues where they end.
  if (!ts_open_ || !writer_.has_player() || !writer_.head_sent() || chunk_cache_.empty() ||
      chunk_size_ == 0 || !pending_.empty() || !ts_cdn_.IsIdle() || ts_response_offset_ > RangeEnd()) {
    return;
  }
  const uint64_t shift = parser_.is_range_byte_ ? 0 : mapped_start_;
  chunk_cache_.Serve(&writer_, &ts_response_offset_, RangeEnd(), shift, chunk_size_,
                     Pos(config_->drip_low_cache));
  pending_offset_ = ts_response_offset_;
}

void GuruHlsTask::CheckChunkCache() {
  if (!ts_cdn_.IsIdle() || !chunk_task_ || chunk_task_->status() != ChunkTask::Status::Ready) return;
  const GuruHlsConfig& c = *config_;
  const uint64_t cached = uint64_t{chunk_size_} * chunk_cache_.size();
  if (cached > Pos(c.drip_low_cache)) {
    ZLOG(lm::kDebug, "%s cached chunk size: %llu (count: %zu) > config low cache: %u, skip chunk request.",
         tag_.c_str(), U(cached), chunk_cache_.size(), static_cast<uint32_t>(c.drip_low_cache));
    return;
  }
  if (chunk_cache_.empty()) return;
  const uint64_t last = chunk_cache_.last_index();
  if (chunk_count_ == last + 1) {
    ZLOG(lm::kDebug, "%s last chunk has finished, close chunk task.", tag_.c_str());
    DeleteChunkTask();
    return;
  }
  ZLOG(lm::kDebug, "%s total cache size is less than %u, try start new request.", tag_.c_str(),
       static_cast<uint32_t>(c.drip_low_cache));
  const uint64_t next = uint64_t{chunk_size_} * (last + 1);
  if (next >= file_size_) return;
  if (c.check_speed_interval != 0 && !speed_timer_.IsActive()) {
    ZLOG(lm::kDebug, "%s start check chunk speed with interval %u", tag_.c_str(),
         static_cast<uint32_t>(c.check_speed_interval));
    speed_timer_.Start(Pos(c.check_speed_interval));
  }
  RequestChunks(next);
}

void GuruHlsTask::OnChunkEmpty() {
  ZLOG(lm::kDebug, "%s on chunk empty", tag_.c_str());
  chunk_timer_.Start(0);
  StopSpeedCheck();
}

void GuruHlsTask::OnChunkError(int code) {
  ++chunk_error_count_;
  ZLOG(lm::kError, "%s on chunk error: %d, error count: %u", tag_.c_str(), code, chunk_error_count_);
  DeleteChunkTask();
  ZLOG(lm::kDebug, "%s reset ts_request_count %u to %d.", tag_.c_str(), ts_request_count_, 0);
  ts_request_count_ = 0;
  speed_check_count_ = 0;
  if (!ts_cdn_.IsIdle() || !ts_open_ || ts_response_offset_ > RangeEnd()) return;
  if (parser_.is_range_byte_) {
    ZLOG(lm::kInfo, "%s ts request '%s' (%llu-%llu) not finish yet, try http.", tag_.c_str(),
         lm::UrlForLog(ts_request_.target).c_str(), U(ts_request_.range_start), U(RangeEnd()));
  } else {
    ZLOG(lm::kInfo, "%s ts request '%s' not finish yet, try http.", tag_.c_str(),
         lm::UrlForLog(ts_request_.target).c_str());
  }
  FetchSegment();
}

void GuruHlsTask::CheckChunkSpeed() {
  if (!chunk_task_) {
    ZLOG(lm::kDebug, "%s stop check chunk speed. ", tag_.c_str());
    return;
  }
  if (!ts_open_ || ts_response_offset_ > RangeEnd()) {
    ZLOG(lm::kDebug, "%s ts request '%s' (%llu-%llu) is finished, stop check chunk speed", tag_.c_str(),
         lm::UrlForLog(ts_request_.target).c_str(), U(ts_request_.range_start), U(RangeEnd()));
    return;
  }
  const GuruHlsConfig& c = *config_;
  const double drs = static_cast<double>(chunk_task_->GetRecvSpeed());
  const double dss = static_cast<double>(chunk_task_->GetSendSpeed());
  const double rcs = static_cast<double>(recent_cdn_speed_);
  int32_t factor = c.recv_speed_factor;
  if (speed_check_count_ < static_cast<uint32_t>(std::max(c.begin_speed_immune, 0))) {
    ++speed_check_count_;
    factor = c.begin_speed_factor;
  }
  double required = rcs / 100.0 * factor;
  const double max = static_cast<double>(Pos(c.drip_max_speed_criteria));
  if (required > max) {
    ZLOG(lm::kDebug, "%s rsf %.2f > drip_max_speed_criteria %llu, set rsf = drip_max_speed_criteria.",
         tag_.c_str(), required, U(Pos(c.drip_max_speed_criteria)));
    required = max;
  }
  ZLOG(lm::kDebug, "%s recv speed factor %u, rcs:%.2f, drs:%.2f, dss:%.2f,", tag_.c_str(),
       static_cast<uint32_t>(factor), rcs, drs, dss);
  if (drs >= required && drs >= static_cast<double>(Pos(c.drip_access_min_criteria))) {
    speed_timer_.Start(Pos(c.check_speed_interval));
    return;
  }
  ++chunk_slow_count_;
  ts_request_count_ = 0;
  ZLOG(lm::kDebug, "%s chunk peer is slow, error count %u, slow count: %u, try switch to http.", tag_.c_str(),
       chunk_error_count_, chunk_slow_count_);
  DeleteChunkTask();
  FetchSegment();
  ZLOG(lm::kDebug, "%s stop check chunk speed. ", tag_.c_str());
}

void GuruHlsTask::OnChunkIdle() {
  ZLOG(lm::kDebug, "%s long time no request, close chunk.", tag_.c_str());
  DeleteChunkTask();
}

void GuruHlsTask::ResetChunkCounts() {
  if (chunk_error_count_ != 0) {
    ZLOG(lm::kDebug, "%s chunk error count: %u, reset it to %d.", tag_.c_str(), chunk_error_count_, 0);
    chunk_error_count_ = 0;
  }
  if (chunk_slow_count_ != 0) {
    ZLOG(lm::kDebug, "%s chunk slow count: %u, reset it to %d.", tag_.c_str(), chunk_slow_count_, 0);
    chunk_slow_count_ = 0;
  }
}

void GuruHlsTask::StartStatusTimer() {
  const uint64_t interval = Pos(config_->snapshot_update_interval);
  if (interval != 0 && !status_timer_.IsActive()) status_timer_.Start(interval, interval);
  if (last_snapshot_ms_ == 0) last_snapshot_ms_ = GetSteadyTimeMs();
}

void GuruHlsTask::ReportStatus() {
  const uint64_t cdn = cycle_.cdn_total();
  const uint64_t p2p = cycle_.source2_total();
  const uint64_t waste = cycle_.waste_total(1);
  const uint64_t sent = cycle_.send_total();
  const int ok = cycle_.connect_ok_total(1);
  const int failed = cycle_.connect_fail_total(1);
  int cdn_rate = 0;
  int peer_rate = 0;
  int send_rate = 0;
  cycle_.GetRates(&cdn_rate, nullptr, &peer_rate, &send_rate);
  auto percent = [](double part, double whole) { return whole == 0 ? 0.0 : part * 100.0 / whole; };
  const double success = percent(ok, static_cast<double>(ok) + failed);
  const double ratio = percent(static_cast<double>(p2p), static_cast<double>(cdn + p2p));
  const double waste1 = percent(static_cast<double>(waste), static_cast<double>(p2p));
  const double waste2 = p2p > waste ? percent(static_cast<double>(waste), static_cast<double>(p2p - waste)) : 0.0;
  ZLOG(lm::kDebug,
       "%s DownBytes: %llu (cdn: %llu, p2p: %llu), SendBytes: %llu, P2PRatio: %.2f%%, WasteBytes: %llu, "
       "WasteRatio: (%.2f%% %.2f%%)",
       tag_.c_str(), U(cdn + p2p), U(cdn), U(p2p), U(sent), ratio, U(waste), waste1, waste2);
  if (config_->snapshot_update_interval == 0) return;
  UpdateSnapshot();
  if (!config_->update_task_info) return;
  char text[4096];
  snprintf(text, sizeof(text),
           "== GURU-HLS-TASK-V2 ==\nConnectSuccess: %.2f%% (%u/%u)\nConnectTime: (<=200: %d, <=500: %d, >500: "
           "%d)\nDownRate: (cdn: %u, p2p: %u)\nDownBytes: %llu (cdn: %llu, p2p: %llu)\nP2PRatio: "
           "%.2f%%\nWasteBytes: %llu\nWasteRatio: (%.2f%% %.2f%%)\nSendBytes: %llu\nSendRate: %u\n",
           success, static_cast<unsigned>(ok), static_cast<unsigned>(ok + failed), cycle_.connect_cost_total(3),
           cycle_.connect_cost_total(4), cycle_.connect_cost_total(5), static_cast<unsigned>(cdn_rate),
           static_cast<unsigned>(peer_rate), U(cdn + p2p), U(cdn), U(p2p), ratio, U(waste), waste1, waste2,
           U(sent), static_cast<unsigned>(send_rate));
  status_text_ = text;
  if (proxy_ != nullptr && proxy_->snapshot_manager() != nullptr) {
    proxy_->snapshot_manager()->SetInternalSnapshot(parser_.fid_, status_text_);
  }
}

void GuruHlsTask::UpdateSnapshot() {
  const uint64_t now = GetSteadyTimeMs();
  if (now == last_snapshot_ms_) return;
  const double t = static_cast<double>(now > last_snapshot_ms_ ? now - last_snapshot_ms_ : 1) / 1000.0;
  Snapshot snapshot;
  snapshot.down_cdn = cdn_bytes_;
  snapshot.down_peer = p2p_bytes_;
  snapshot.down_cdn_speed = static_cast<double>(cdn_bytes_) / t;
  snapshot.down_peer_speed = static_cast<double>(p2p_bytes_) / t;
  snapshot.url = m3u8_request_.target;
  snapshot.ip = peer_ip_;
  if (proxy_ != nullptr && proxy_->snapshot_manager() != nullptr) {
    proxy_->snapshot_manager()->SetSnapshot(parser_.fid_, snapshot, 1);
  }
  cdn_bytes_ = 0;
  p2p_bytes_ = 0;
  last_snapshot_ms_ = now;
}

void GuruHlsTask::OnWriterTurn() {
  SendPending();
  SendCachedChunks();
}

}  // namespace zq
