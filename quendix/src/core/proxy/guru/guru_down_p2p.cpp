// The peer side of the download task: one source from the Context's
// PeerSourceFactory, opened, asked and closed here. A chunk source takes runs
// of chunks with missions the CDN patches when they expire; an edge-node range
// source takes one byte range from the send offset at a time. Both are
// compared with the CDN's speed periodically.
#include <algorithm>
#include <utility>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/base/range_body.h"
#include "quendix/src/core/config/guru_down_config.h"
#include "quendix/src/core/http/range_head.h"
#include "quendix/src/core/http/range_task.h"
#include "quendix/src/core/proxy/guru/guru_down_helpers.h"
#include "quendix/src/core/proxy/guru/guru_down_task.h"
#include "quendix/src/core/proxy/play/play_numbers.h"
#include "quendix/src/core/proxy/proxy_stats_task_info.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/swarm/chunk_task.h"

namespace zq {
namespace {

using guru_down::kRangeDropped;
using guru_down::kSourceChunk;
using play::Pos;
using play::U;

constexpr uint64_t kBigRange = 4294967295u;
// A chunk source's slowness has no code of its own.
constexpr int kSlowCode = -1001;

}  // namespace

// Shared shape of the three state queries: a range source, if there is one, answers alone and the
// chunk source is not looked at. With neither present the answer is false, so callers need no null
// check of their own.
bool GuruDownTask::P2PReady() const {
  if (range_task_) return range_task_->status_ == kRangeTaskReady;
  return chunk_task_ != nullptr && chunk_task_->status() == ChunkTask::Status::Ready;
}

bool GuruDownTask::P2PInRequest() const {
  if (range_task_) return range_task_->status_ == kRangeTaskRequesting;
  return chunk_task_ != nullptr && chunk_task_->status() == ChunkTask::Status::Request;
}

bool GuruDownTask::P2POpening() const {
  if (range_task_) return range_task_->status_ == kRangeTaskOpening;
  return chunk_task_ != nullptr && chunk_task_->status() == ChunkTask::Status::Opened;
}

void GuruDownTask::RetryP2PAfter(uint64_t delay_ms) { open_p2p_timer_.Start(delay_ms); }

// Raising chunk_generation_ silences the callbacks wired in OpenRangeTask: each compares the
// number it captured with the current one, so a late answer from the old source is ignored or gets
// -1. With no source it returns before touching the number.
void GuruDownTask::DeleteP2P() {
  if (!chunk_task_ && !range_task_) return;
  ++chunk_generation_;
  // This may run inside the source's own callback: it goes on the next turn.
  DropChunkTask();
  DropRangeTask(kRangeDropped);
}

// Does not raise chunk_generation_, so a caller that uses it directly has to do that first, as
// OnP2PHead does. The object is handed to dead_sources_ instead of being destroyed here.
void GuruDownTask::DropRangeTask(int code) {
  if (!range_task_) return;
  range_task_->Unwire();
  range_task_->Close(code);
  dead_sources_.Bury(std::move(range_task_));
}

// Unlike DeleteP2P, this keeps the source objects and the generation, so their callbacks stay
// valid and ReopenP2P can open the same objects again.
void GuruDownTask::CloseP2P() {
  if (chunk_task_) chunk_task_->Close();
  if (range_task_) range_task_->Close(kRangeDropped);
}

// Opens the source that is still held, without creating or wiring one. The range source is given
// the size and the trace tag again, as either may have become known since it was created. Returns
// -1 when there is no source, otherwise the result of Open.
int GuruDownTask::ReopenP2P() {
  if (task_info_) task_info_->SetInfoNumber("perr", 1);
  if (range_task_) {
    if (file_size_ != 0) range_task_->file_size_ = file_size_;
    if (!trace_tag_.empty()) range_task_->user_agent_ = trace_tag_;
    return range_task_->Open(url_, 0);
  }
  if (!chunk_task_) return -1;
  return chunk_task_->Open(url_, 0, file_size_);
}

// The count is raised before the delay is worked out, so the wait grows linearly from the first
// failure: with an interval of 2000 ms the third failure waits 6000 ms.
void GuruDownTask::OpenFailed(int code) {
  ++p2p_fail_count_;
  RetryP2PAfter(Pos(config_->create_drip_interval) * p2p_fail_count_);
  ZLOG(lm::kError, "%s open p2p failed, code: %d, p2p failure count: %zu", tag_.c_str(), code,
       static_cast<size_t>(p2p_fail_count_));
}

void GuruDownTask::OpenP2P() {
  if (!PrepareP2P()) return;
  if (UsesChunkTask()) {
    OpenChunkTask();
  } else {
    OpenRangeTask();
  }
}

bool GuruDownTask::P2PDisabled() const {
  if (!config_->disable_p2p) return false;
  ZLOG(lm::kInfo, "%s disable use p2p.", tag_.c_str());
  return true;
}

// The count is shared by failed opens, sizes that do not fit, refused runs and source errors. A
// source dropped for low speed goes to p2p_slow_count_ instead and does not use up these attempts.
bool GuruDownTask::P2PFailedTooOften() const {
  const int64_t max = config_->p2p_max_fail_count;
  if (p2p_fail_count_ < Pos(max)) return false;
  ZLOG(lm::kError, "%s fail count: %zu >= max fail count: %zu, stop try p2p.", tag_.c_str(),
       static_cast<size_t>(p2p_fail_count_), static_cast<size_t>(max));
  return true;
}

void GuruDownTask::OpenRangeTask() {
  if (P2PDisabled() || range_task_ || P2PFailedTooOften()) return;
  if (context_->peer_source_factory_) {
    range_task_ = context_->peer_source_factory_->CreateRangeTask(PeerArgs(kPeerModes, config_->peer_sources()));
  }
  if (!range_task_) {
    // No source of this mode: the open-failure road.
    OpenFailed(-1);
    return;
  }
  // The number is captured by value in each callback below. Once DeleteP2P or a newer source moves
  // chunk_generation_ on, the comparison fails and the old source can no longer change the task's
  // state.
  const uint64_t gen = ++chunk_generation_;
  RangeTask& t = *range_task_;
  t.onReadyCallback_ = [this, gen] {
    if (gen == chunk_generation_) OnRangeReady();
  };
  t.onHeadCallback_ = [this, gen](const RangeHead& head) {
    // A stale source gets -1 here and for bodies, the same value the handlers return when they
    // have given the source up.
    return gen == chunk_generation_ ? OnP2PHead(head) : -1;
  };
  t.onBodyCallback_ = [this, gen](const RangeBody& body) {
    return gen == chunk_generation_ ? OnP2PBody(body) : -1;
  };
  t.onErrorCallback_ = [this, gen](int code) {
    if (gen == chunk_generation_) OnRangeTaskError(code);
  };
  t.onDoneCallback_ = [this, gen] {
    if (gen == chunk_generation_) OnP2PEnd();
  };
  t.peer_stats_ = peer_stats_.get();
  t.task_type_ = static_cast<int>(kTaskType);
  if (file_size_ != 0) t.file_size_ = file_size_;
  if (!trace_tag_.empty()) t.user_agent_ = trace_tag_;
  // Taken before Open, because OnRangeReady measures the ready cost from this moment and must not
  // find the time of an earlier source if the answer comes quickly.
  p2p_open_ms_ = Now();
  const int rc = t.Open(url_, 0);
  if (rc != 0) {
    // The source has to go before the retry is scheduled: OpenRangeTask returns at once while
    // range_task_ is set, so a leftover would block the next attempt.
    DeleteP2P();
    OpenFailed(rc);
  }
}

void GuruDownTask::OpenChunkTask() {
  if (P2PDisabled() || chunk_task_) return;
  // Unlike the range road, giving up here also records a reason for using the CDN.
  if (P2PFailedTooOften()) {
    cdn_reason_ = 16;
    return;
  }
  const GuruDownConfig& c = *config_;
  if (context_->peer_source_factory_) {
    chunk_task_ = context_->peer_source_factory_->CreateChunkTask(PeerArgs(kPeerModes, config_->peer_sources()));
  }
  if (!chunk_task_) {
    // No source of this mode: the open-failure road.
    OpenFailed(-1);
    return;
  }
  WireChunkTask(c.enable_drip_order);
  p2p_open_ms_ = Now();
  const int32_t rc = chunk_task_->Open(url_, 0, file_size_);
  if (rc != 0) {
    DeleteP2P();
    OpenFailed(rc);
  }
}

// Returns -1 when the source has been deleted on the way and 0 otherwise, including when the task
// is already finished and the news is ignored.
int GuruDownTask::OnP2PReady(uint64_t file_size, uint32_t chunk_size) {
  ZLOG(lm::kInfo, "%s OnP2PReady FileSize:%llu ChunkSize:%u", tag_.c_str(), U(file_size), chunk_size);
  const GuruDownConfig& c = *config_;
  const uint64_t interval = Pos(c.create_drip_interval);
  if (chunk_size == 0 || file_size == 0) {
    // Chunk arithmetic and the player's head need both: a failed source.
    ZLOG(lm::kError, "%s p2p chunk size is 0, delete p2p", tag_.c_str());
    DeleteP2P();
    ++p2p_fail_count_;
    RetryP2PAfter(interval * p2p_fail_count_);
    return -1;
  }
  chunk_size_ = chunk_size;
  InitFileSize(file_size);
  RecordReadyCost(Now());
  if (status_ == kAllPieces || status_ == kClosed) {
    ZLOG(lm::kDebug, "%s status is Closed, ignore it", tag_.c_str());
    return 0;
  }
  // Compared after InitFileSize, against the size the task holds by then. Bytes from a file of
  // another length must not be mixed into one response, so the source is dropped and retried
  // later.
  if (file_size != file_size_) {
    ZLOG(lm::kError, "%s p2p file size is different from cdn, delete p2p. p2p: %llu, cdn: %llu",
         tag_.c_str(), U(file_size), U(file_size_));
    DeleteP2P();
    p2p_size_mismatch_ = true;
    ++p2p_fail_count_;
    RetryP2PAfter(interval * p2p_fail_count_);
    ZLOG(lm::kDebug, "%s p2p fail count: %zu, delay %zu ms retry p2p", tag_.c_str(),
         static_cast<size_t>(p2p_fail_count_), static_cast<size_t>(interval * p2p_fail_count_));
    return -1;
  }
  if (task_info_) task_info_->SetInfoNumber("perr", 0);
  // The CDN has no peer, so the ready source takes over: the pending CDN attempt is stopped first,
  // then a P2P turn is scheduled. With a CDN peer in place the running download is left alone.
  if (p2p_support_ && status_ == kPureCdn && !cdn_.has_peer()) {
    ZLOG(lm::kDebug, "%s cdn not available, begin to p2p support", tag_.c_str());
    cdn_timer_.Stop();
    p2p_timer_.Start(0);
    status_ = kPureP2P;
  }
  return 0;
}

// Later choices override earlier ones: configured length, then everything left of the request,
// then the length derived from the player's buffer limit. The result is at least 1, which TryP2P
// relies on when it subtracts 1 from it.
uint64_t GuruDownTask::P2PRunLength() const {
  const GuruDownConfig& c = *config_;
  const uint64_t prl = std::max<uint64_t>(Pos(c.p2p_range_length), 1);
  uint64_t length = c.enable_big_p2p_range_length ? kBigRange : prl;
  if (c.task_choice_left_size) length = request_end_ - response_offset_ + 1;
  if (buffer_limit_active_) {
    const uint64_t rlt = Pos(c.range_limit_threshold);
    // Takes rlt thousandths of the limit, split in two so the product stays small. For a limit of
    // 2500500 and rlt 800 this is 2500 * 800 + 500 * 800 / 1000 = 2000400.
    length = std::max<uint64_t>(send_buffer_limit_ / 1000 * rlt + send_buffer_limit_ % 1000 * rlt / 1000, 1);
  }
  // A run is also the most the chunk cache may hold: longer runs go in
  // windows of this size, one after the other.
  return std::min(length, prl);
}

void GuruDownTask::TryP2P() {
  ZLOG(lm::kInfo, "%s try p2p, status: %d", tag_.c_str(), status_);
  if (status_ == kAllPieces || status_ == kClosed) return;
  const GuruDownConfig& c = *config_;
  // The test file_size_ >= response_offset_ guards the unsigned subtraction after it, which would
  // otherwise wrap to a huge remainder.
  if (c.task_choice_left_size && file_size_ != 0 && file_size_ >= response_offset_ &&
      file_size_ - response_offset_ <= Pos(c.task_choice_left_size_min)) {
    ZLOG(lm::kDebug, "%s left size too small, not use p2p, left %llu, config %llu", tag_.c_str(),
         U(file_size_ - response_offset_), U(c.task_choice_left_size ? 1 : 0));
    cdn_reason_ = 18;
    cdn_grow_count_ *= 2;
    cdn_timer_.Start(0);
    status_ = kPureCdn;
    DeleteP2P();
    return;
  }
  if (!P2PReady()) {
    WaitForP2P();
    return;
  }
  // Chunks cached from the previous run are counted as waste and dropped; the new run starts at
  // the send offset and asks for them again.
  ClearChunkCache();
  // Missions still open from the previous run keep their expiry: a source
  // that ends every run without some chunks would otherwise push them out
  // forever and the CDN would never patch them.
  std::map<uint32_t, uint64_t> earlier;
  earlier.swap(missions_);
  // The head has to be written before the run is requested, since body bytes may follow as soon as
  // chunks arrive. If it fails, no run is started.
  if (!head_sent_) {
    cdn_head_headers_.clear();
    if (SendResponseHead() != 0) return;
  }
  const uint64_t length = P2PRunLength();
  // Compared as a distance, so adding a large length to the offset cannot overflow. With offset
  // 1000, request end 5000 and length 3000, end is 3999; chunks of 1024 bytes then give first 0,
  // last 3 and count 4. The first chunk may begin before the offset, and OnChunkBody skips that
  // part.
  const uint64_t end = length - 1 < request_end_ - response_offset_ ? response_offset_ + length - 1
                                                                     : request_end_;
  const uint64_t first = response_offset_ / chunk_size_;
  const uint64_t last = end / chunk_size_;
  if (last > UINT32_MAX) {
    // Chunk indexes are 32-bit: such a file cannot come from this source.
    ZLOG(lm::kError, "%s chunk index %llu out of range, delete p2p", tag_.c_str(), U(last));
    DeleteP2P();
    p2p_forbidden_ = true;
    status_ = kPureCdn;
    cdn_timer_.Start(0);
    return;
  }
  const uint32_t count = static_cast<uint32_t>(last - first + 1);
  cdn_reason_ = -1;
  ZLOG(lm::kDebug, "%s begin drip request, start_index:%u, chunk_cnt:%u", tag_.c_str(),
       static_cast<uint32_t>(first), count);
  ZLOG(lm::kInfo, "%s alloc range chunk [%llu-%llu], size %llu", tag_.c_str(), U(first * chunk_size_),
       U(end), U(end - response_offset_ + 1));
  const int32_t rc = chunk_task_->Request(static_cast<uint32_t>(first), count);
  if (rc != 0) {
    RunRefused();
    return;
  }
  UpdateMissions(static_cast<uint32_t>(first), static_cast<uint32_t>(last));
  // The earlier of the two expiries wins. A chunk left open with expiry 5000 that UpdateMissions
  // has just set to 9000 goes back to 5000; chunks outside the new run are forgotten.
  for (const auto& [index, expiry] : earlier) {
    auto it = missions_.find(index);
    if (it != missions_.end()) it->second = std::min(it->second, expiry);
  }
  status_ = kPureP2P;
  // Runs may end faster than these periods: restarting them with every run
  // would keep the checks from ever looking.
  if (!chunk_timer_.IsActive()) chunk_timer_.Start(std::max<uint64_t>(Pos(c.check_replenish_time), 1));
  if (!speed_timer_.IsActive()) speed_timer_.Start(speed_check_interval_);
}

// Both run roads end here when the source refuses a request. The CDN continues at once from the
// send offset, while the next P2P turn waits longer with each failure.
void GuruDownTask::RunRefused() {
  DeleteP2P();
  ++p2p_fail_count_;
  p2p_timer_.Start(Pos(config_->create_drip_interval) * p2p_fail_count_);
  cdn_timer_.Start(0);
  status_ = kPureCdn;
}

void GuruDownTask::WaitForP2P() {
  ZLOG(lm::kError, "%s p2p is not ready.", tag_.c_str());
  // A request already under way will report its own end or error, so neither the status nor the
  // timers are touched.
  if (P2PInRequest()) return;
  cdn_reason_ = 5;
  // Nobody else moves the request on.
  if (status_ == kPureP2P) {
    status_ = kPureCdn;
    cdn_timer_.Start(0);
  }
}

void GuruDownTask::TryP2POrDuz() {
  if (UsesChunkTask()) {
    TryP2P();
  } else {
    TryDuz();
  }
}

// The range source's counterpart of TryP2P. It does not write the response head itself: OnP2PHead
// does that when the source's head arrives. There are no missions either, so the speed check is
// the one timer started.
void GuruDownTask::TryDuz() {
  ZLOG(lm::kInfo, "%s try p2p, status: %d", tag_.c_str(), status_);
  if (status_ == kAllPieces || status_ == kClosed) return;
  if (!P2PReady() || suffix_pending_) {
    // A suffix needs the size first, which the CDN's head gives.
    WaitForP2P();
    return;
  }
  const GuruDownConfig& c = *config_;
  // The range source cannot be paused: what it sends beyond the player's
  // pace waits in the connection's queue, so a range is at most one
  // p2p_range_length too (the big length goes in windows, as chunk runs do).
  const uint64_t prl = std::max<uint64_t>(Pos(c.p2p_range_length), 1);
  uint64_t length = c.enable_big_p2p_range_length ? kBigRange : prl;
  if (buffer_limit_active_) length = LimitedRangeLength();
  length = std::min(length, prl);
  // Same overflow-free form as in TryP2P; it needs length to be at least 1 and the send offset not
  // to be past request_end_.
  const uint64_t end = length - 1 < request_end_ - response_offset_ ? response_offset_ + length - 1
                                                                     : request_end_;
  cdn_reason_ = -1;
  ZLOG(lm::kDebug, "%s begin duz request, response_offset_:%llu, end_offset:%llu", tag_.c_str(),
       U(response_offset_), U(end));
  const int rc = range_task_->Request(response_offset_, end);
  if (rc != 0) {
    ZLOG(lm::kError, "%s duz request refused: %d", tag_.c_str(), rc);
    RunRefused();
    return;
  }
  status_ = kPureP2P;
  if (!speed_timer_.IsActive()) speed_timer_.Start(speed_check_interval_);
}

// Zero stands for no samples as well as for a measured zero. GetSingleChunkCost then falls back to
// its configured cost, and in CheckP2PSpeed an empty CDN history leaves the minimum criterion as
// the bar.
uint64_t GuruDownTask::GetAverageSpeed(int source) const {
  const std::deque<uint32_t>& q = source == 0 ? cdn_speed_samples_ : p2p_speed_samples_;
  if (q.empty()) return 0;
  uint64_t sum = 0;
  for (uint32_t v : q) sum += v;
  return sum / q.size();
}

uint32_t GuruDownTask::GetSingleChunkCost() {
  const GuruDownConfig& c = *config_;
  const uint64_t a = GetAverageSpeed(kSourceChunk);
  if (a != 0 && chunk_size_ != 0) {
    // Milliseconds for one chunk at the average speed, capped by chunk_max_time: 1048576 bytes at
    // 524288 bytes per second give 2000 ms. The a != 0 test above also protects this division.
    const uint64_t cost = std::min<uint64_t>(chunk_size_ * 1000 / a, Pos(c.chunk_max_time));
    ZLOG(lm::kDebug, "%s except single chunk cost time: %u", tag_.c_str(), static_cast<uint32_t>(cost));
    return static_cast<uint32_t>(cost);
  }
  ZLOG(lm::kDebug, "%s no p2p speed, use default value to set except single chunk cost time: %zu",
       tag_.c_str(), static_cast<size_t>(c.chunk_cost_time));
  return static_cast<uint32_t>(std::min<uint64_t>(Pos(c.chunk_cost_time), UINT32_MAX));
}

// Takes one sample per speed_check_interval_ and keeps or drops the source. Bytes count on
// arrival, before duplicates are sorted out: 2000000 bytes in 5000 ms make a sample of 400000
// bytes per second.
void GuruDownTask::CheckP2PSpeed() {
  const GuruDownConfig& c = *config_;
  const uint64_t speed = speed_p2p_bytes_ * 1000 / speed_check_interval_;
  ZLOG(lm::kInfo, "%s period p2p download size: %llu, cost time: %llu, speed: %llu)", tag_.c_str(),
       U(speed_p2p_bytes_), U(speed_check_interval_), U(speed));
  p2p_speed_samples_.push_back(static_cast<uint32_t>(std::min<uint64_t>(speed, UINT32_MAX)));
  while (p2p_speed_samples_.size() > std::max<uint64_t>(Pos(c.p2p_speed_sample), 1)) {
    p2p_speed_samples_.pop_front();
  }
  uint64_t factor = Pos(segment_mode_ ? c.pure_dl_p2p_speed_factor : c.p2p_speed_factor);
  // A single sample means the source has just begun, so it is judged by its own factor.
  if (p2p_speed_samples_.size() == 1) {
    factor = Pos(segment_mode_ ? c.pure_dl_p2p_first_speed_factor : c.p2p_first_speed_factor);
  }
  const uint64_t cdn = GetAverageSpeed(0);
  const uint64_t p2p = GetAverageSpeed(kSourceChunk);
  // The bar is a percentage of the CDN speed, held down by the maximum and then lifted to the
  // minimum, which wins if the two conflict. CDN 800000 with factor 50 gives 400000; a maximum of
  // 300000 lowers it to 300000, and a minimum of 100000 changes nothing.
  const uint64_t compare =
      std::max(std::min(Pos(c.p2p_speed_max_criteria), cdn * factor / 100), Pos(c.p2p_speed_min_criteria));
  ZLOG(lm::kDebug, "%s p2p speed: %.2f KB/s, compare speed: %.2f KB/s, cdn speed: %.2f KB/s, factor: %zu",
       tag_.c_str(), static_cast<double>(p2p) / 1024, static_cast<double>(compare) / 1024,
       static_cast<double>(cdn) / 1024, static_cast<size_t>(factor));
  if (p2p >= compare) {
    speed_p2p_bytes_ = 0;
    speed_timer_.Start(speed_check_interval_);
    return;
  }
  ZLOG(lm::kWarn, "%s p2p low speed, delete p2p, try cdn", tag_.c_str());
  DeleteP2P();
  chunk_timer_.Stop();
  missions_.clear();
  // Old samples would pull down the average of the next source and deprive it of the first-sample
  // factor.
  p2p_speed_samples_.clear();
  speed_p2p_bytes_ = 0;
  cdn_reason_ = 7;
  // Widened to 64 bits while still signed, so the negative code is stored as its 64-bit two's
  // complement pattern.
  if (task_info_) task_info_->SetInfoNumber("perr", static_cast<uint64_t>(int64_t{kSlowCode}));
  // The configured set decides between a ban and a retry. Without a ban the wait grows with each
  // slow source: at an interval of 10000 ms the second one waits 20000 ms.
  if (c.p2p_error_set.count(kSlowCode) == 0) {
    ++p2p_slow_count_;
    const uint64_t delay = p2p_slow_count_ * Pos(c.p2p_slow_retry_interval);
    RetryP2PAfter(delay);
    ZLOG(lm::kDebug, "%s p2p slow count: %zu, delay %zu ms retry", tag_.c_str(),
         static_cast<size_t>(p2p_slow_count_), static_cast<size_t>(delay));
  } else {
    ZLOG(lm::kDebug, "%s p2p slow code in p2p_error_set, forbid p2p", tag_.c_str());
    p2p_forbidden_ = true;
  }
  cdn_timer_.Start(0);
  status_ = kPureCdn;
}

}  // namespace zq
