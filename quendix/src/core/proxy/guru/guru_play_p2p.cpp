// The seekable task's peer sources: opening the chunk and edge-node
// sources, asking them for ranges, closing them and their speed checks.
#include "quendix/src/core/proxy/guru/guru_play_task.h"

#include <algorithm>
#include <utility>

#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/base/range_body.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/config/guru_play_config.h"
#include "quendix/src/core/http/range_head.h"
#include "quendix/src/core/http/range_task.h"
#include "quendix/src/core/proxy/guru/guru_play_helpers.h"
#include "quendix/src/core/proxy/play/play_numbers.h"
#include "quendix/src/core/proxy/proxy_stats_task_info.h"
#include "quendix/src/core/proxy/task_peer_args.h"
#include "quendix/src/core/report/report_config.h"
#include "quendix/src/core/stats/stats_cycle.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/swarm/chunk_task.h"

namespace zq {
namespace {

using guru_play::ChunkStatus;
using guru_play::NonNegative;
using guru_play::RangeStatus;
using guru_play::kChunkIdle;
using guru_play::kChunkRequesting;
using guru_play::kSourceClosed;
using play::U;

}  // namespace

// Gives -1 when the current mode has no source. Both kinds share the status numbers, so callers
// can compare the result without asking which kind is in use.
int GuruPlayTask::SourceStatus() const {
  return IsRangeMode() ? RangeStatus(duz_.get()) : ChunkStatus(skj_.get());
}

bool GuruPlayTask::IsP2PRequesting() const { return SourceStatus() == kChunkRequesting; }

void GuruPlayTask::BindChunkTask(ChunkTask* task) {
  // Each callback checks it still comes from the current source; a released
  // one is unwired as well.
  task->onReadyCallback_ = [this, task](uint64_t fs, uint32_t cs) {
    // The captured pointer is only compared here, not dereferenced, so a late call from a replaced
    // source is dropped without touching it.
    if (closed_ || task != skj_.get()) return -1;
    return OnChunkReady(fs, cs);
  };
  task->onBodyCallback_ = [this, task](uint32_t index, std::string& data) {
    if (closed_ || task != skj_.get()) return -1;
    return OnChunkBody(index, data);
  };
  task->onErrorCallback_ = [this, task](int32_t code) {
    if (!closed_ && task == skj_.get()) OnDripError(code);
  };
  task->onDoneCallback_ = [this, task] {
    if (!closed_ && task == skj_.get()) OnChunkDone();
  };
  task->peer_stats_ = peer_stats_.get();
  task->ordered_delivery_ = true;
}

// Uses the same guard as BindChunkTask, against duz_. The task must already be stored in duz_ when
// its callbacks run, or they are all ignored.
void GuruPlayTask::BindRangeTask(RangeTask* task) {
  task->onReadyCallback_ = [this, task] {
    if (!closed_ && task == duz_.get()) OnDuzReady();
  };
  task->onHeadCallback_ = [this, task](const RangeHead& h) {
    if (closed_ || task != duz_.get()) return -1;
    return OnDuzHead(h);
  };
  task->onBodyCallback_ = [this, task](const RangeBody& b) {
    if (closed_ || task != duz_.get()) return -1;
    return OnDuzBody(b);
  };
  task->onErrorCallback_ = [this, task](int code) {
    if (!closed_ && task == duz_.get()) OnDuzError(code);
  };
  task->onDoneCallback_ = [this, task] {
    if (!closed_ && task == duz_.get()) OnDuzDone();
  };
  task->peer_stats_ = peer_stats_.get();
}

// Cuts the callbacks and the raw peer_stats_ pointer first, then hands ownership to dead_sources_
// instead of deleting the source here, as the release may have been set off by the source's own
// callback. With skj_ empty, the next CreateP2P has to build a new source.
void GuruPlayTask::ReleaseSkj() {
  if (!skj_) return;
  skj_->Unwire();
  skj_->peer_stats_ = nullptr;
  dead_sources_.Bury(std::move(skj_));
}

void GuruPlayTask::ReleaseDuz() {
  if (!duz_) return;
  duz_->Unwire();
  duz_->peer_stats_ = nullptr;
  dead_sources_.Bury(std::move(duz_));
}

// Opens or reopens the source of the current mode but requests no range; StartDuz and StartSkj do
// that once the source is idle. A result of 0 means it is open, opening or already busy. The
// refusals come first and leave existing sources untouched.
int GuruPlayTask::CreateP2P() {
  int rc = 0;
  const GuruPlayConfig& c = cfg();
  const uint64_t now = Now();
  auto refuse = [this](int code) {
    // Reason 16 marks a refusal. StartDuz and StartSkj fill in their own reason 5 only when none
    // is set, so this one survives.
    switch_reason_ = 16;
    last_create_p2p_result_ = code;
    return code;
  };
  if (c.disable_drip) {
    ZLOG(lm::kInfo, "%s disable use p2p.", tag_.c_str());
    return refuse(kP2PDisabled);
  }
  if (!peer_stats_ && ReportConfig::Instance().EnableReportPeerStats) {
    peer_stats_ = std::make_unique<StatsPeerStats>(request_.target);
    // The statistics object may be created after a source already exists, so it is handed to that
    // source here. Sources built later receive it when they are bound.
    if (skj_) skj_->peer_stats_ = peer_stats_.get();
    if (duz_) duz_->peer_stats_ = peer_stats_.get();
  }
  // Applies only in mode 1, and a configured count of 0 turns it off. With a count of 3, the open
  // is refused while 0, 1 or 2 CDN ranges have been counted.
  if (c.create_p2p_mode == 1 && c.http_request_count != 0 &&
      http_request_count_ < NonNegative(c.http_request_count)) {
    ZLOG(lm::kInfo, "%s http request count: %zu < threshold: %zu, do not create p2p task.",
         tag_.c_str(), static_cast<size_t>(http_request_count_),
         static_cast<size_t>(NonNegative(c.http_request_count)));
    return refuse(kP2PTooFewCdnRanges);
  }
  const uint64_t limit = NonNegative(c.p2p_max_fail_count);
  ZLOG(lm::kDebug, "%s p2p_max_failed_cnt from config:%zu, from caller:%d, final:%zu", tag_.c_str(),
       static_cast<size_t>(limit), 0, static_cast<size_t>(limit));
  // A limit of 0 means errors never block the open.
  if (limit != 0 && p2p_error_count_ >= limit) {
    ZLOG(lm::kDebug,
         "%s p2p error count: %zu >= threshold: %zu, do not open p2p task. disable interval: %llu",
         tag_.c_str(), static_cast<size_t>(p2p_error_count_), static_cast<size_t>(limit),
         U(NonNegative(c.p2p_disable_interval)));
    // Started only when not already running; otherwise each refused attempt would push the end of
    // the waiting time further away.
    if (!p2p_error_reset_timer_.IsActive()) {
      p2p_error_reset_timer_.Start(NonNegative(c.p2p_disable_interval));
    }
    return refuse(kP2PFailLimit);
  }
  // Ends the reopening that CheckSendBuffer asks for during a suspend, so a player paused for long
  // does not keep peer connections coming back.
  if (mode_ == kSuspend && suspend_start_ts_ != 0 &&
      now - suspend_start_ts_ > NonNegative(c.suspend_duration_threshold)) {
    ZLOG(lm::kDebug,
         "%s mode is Mode::Suspend, suspend_start_ts_:%llu, suspend_duration_threshold:%zu",
         tag_.c_str(), U(suspend_start_ts_),
         static_cast<size_t>(NonNegative(c.suspend_duration_threshold)));
    return refuse(kP2PSuspendedTooLong);
  }
  if (skj_) {
    // Any status other than closed counts as success, including a source that is still opening or
    // is serving a range. Only a closed one is opened again, and this path skips
    // open_p2p_interval, which guards the building of new sources.
    if (ChunkStatus(skj_.get()) != kSourceClosed) return last_create_p2p_result_ = 0;
    rc = skj_->Open(request_.target, 0, file_size_);
    p2p_open_ms_ = now;
    if (rc != 0) {
      ZLOG(lm::kError, "%s reopen drip '%s' failed: %d", tag_.c_str(), lm::UrlForLog(request_.target).c_str(), rc);
      // Released before the error is reported, so OnDripError runs with no skj_ and anything it
      // starts cannot pick up the failed source.
      ReleaseSkj();
      OnDripError(rc);
    }
    stats_task_info_->SetInfoNumber("perr", 1);
    return last_create_p2p_result_ = rc;
  }
  if (duz_) {
    if (duz_->status_ != kSourceClosed) return last_create_p2p_result_ = 0;
    if (file_size_ != 0) duz_->media_size_ = file_size_;
    if (!user_agent_.empty()) duz_->user_agent_ = user_agent_;
    rc = duz_->Open(request_.target, 0);
    p2p_open_ms_ = now;
    if (rc != 0) {
      ZLOG(lm::kError, "%s CreateDuz, reopen duz '%s' failed: %d", tag_.c_str(),
           lm::UrlForLog(request_.target).c_str(), rc);
      ReleaseDuz();
      OnDuzError(rc);
    }
    stats_task_info_->SetInfoNumber("perr", 1);
    return last_create_p2p_result_ = rc;
  }
  const uint64_t opi = NonNegative(c.open_p2p_interval);
  // The flag keeps the first open from being measured against a time that was never set. With an
  // interval of 5000 and a last open at 10000, an attempt at 14999 is refused and one at 15000
  // goes ahead.
  if (opi != 0 && p2p_opened_once_ && now - last_p2p_open_ms_ < opi) {
    ZLOG(lm::kError,
         "%s now time %llu - last open p2p time: %llu  < open p2p interval: %zu, do not open p2p "
         "task.",
         tag_.c_str(), U(now), U(last_p2p_open_ms_), static_cast<size_t>(opi));
    return refuse(kP2POpenTooSoon);
  }
  // Stamped before the attempt, so a failed open also counts and the interval spaces out retries.
  last_p2p_open_ms_ = now;
  p2p_opened_once_ = true;
  const PeerSourceArgs args = TaskPeerArgs(context_, tag_, cycle_.get(), p2p_mode_, kPeerModes,
                                           UrlUtils::GetDomain(request_.target), c.peer_sources());
  PeerSourceFactory* factory = context_->peer_source_factory_.get();
  if (IsRangeMode()) {
    if (factory != nullptr) duz_ = factory->CreateRangeTask(args);
    if (!duz_) {
      // No source of this mode in the build: the open failed.
      ZLOG(lm::kError, "%s duz open failed: %d", tag_.c_str(), -1);
      OnDuzError(-1);
      return last_create_p2p_result_ = -1;
    }
    // Bound after duz_ holds the task and before Open, so a callback that arrives during Open is
    // wired and passes the check for the current source.
    BindRangeTask(duz_.get());
    if (duz_->status_ != 0 && duz_->status_ != kSourceClosed) return last_create_p2p_result_ = -1;
    if (!user_agent_.empty()) duz_->user_agent_ = user_agent_;
    if (file_size_ != 0) duz_->media_size_ = file_size_;
    duz_->task_type_ = kTaskType;
    rc = duz_->Open(request_.target, 0);
    p2p_open_ms_ = now;
    if (rc != 0) {
      ReleaseDuz();
      ZLOG(lm::kError, "%s duz open failed: %d", tag_.c_str(), rc);
      OnDuzError(rc);
    }
  } else {
    if (factory != nullptr) skj_ = factory->CreateChunkTask(args);
    if (!skj_) {
      ZLOG(lm::kError, "%s open drip '%s' failed: %d", tag_.c_str(), lm::UrlForLog(request_.target).c_str(), -1);
      OnDripError(-1);
      return last_create_p2p_result_ = -1;
    }
    BindChunkTask(skj_.get());
    if (ChunkStatus(skj_.get()) != 0 && ChunkStatus(skj_.get()) != kSourceClosed) {
      return last_create_p2p_result_ = -1;
    }
    if (!user_agent_.empty()) skj_->user_agent_ = user_agent_;
    skj_->task_type_ = kTaskType;
    rc = skj_->Open(request_.target, 0, file_size_);
    p2p_open_ms_ = now;
    if (rc != 0) {
      ReleaseSkj();
      ZLOG(lm::kError, "%s open drip '%s' failed: %d", tag_.c_str(), lm::UrlForLog(request_.target).c_str(), rc);
      OnDripError(rc);
    }
  }
  if (stats_task_info_) stats_task_info_->SetInfoNumber("perr", 1);
  return last_create_p2p_result_ = rc;
}

// Code 0 ends a running request only and leaves an idle source open. Other codes either close the
// source but keep the object, which CreateP2P can reopen directly, or release it, so that a new
// one must be built under open_p2p_interval. Each source kind has its own list of codes to keep: 7
// keeps duz_ but releases skj_.
void GuruPlayTask::CloseP2PTask(int code) {
  ZLOG(lm::kError, "%s CloseP2PTask with error:%d", tag_.c_str(), code);
  // With this setting on, the keep lists no longer matter and every non-zero code releases the
  // source. Code 0 is not affected.
  const bool delete_on_error = code != 0 && cfg().enable_delete_p2p_when_error;
  if (skj_) {
    bool keep = false;
    switch (code) {
      case 0:
      case -22:
      case -21:
      case -12:
      case -8:
      case -4:
      case -3:
        keep = true;
        break;
      default:
        keep = false;
    }
    if (code == 0) {
      if (ChunkStatus(skj_.get()) == kChunkRequesting) skj_->Close();
    } else if (keep && !delete_on_error) {
      skj_->Close();
    } else {
      ReleaseSkj();
    }
  }
  if (duz_) {
    bool keep = false;
    switch (code) {
      case 0:
      case -22:
      case -21:
      case 4:
      case 7:
      case 10:
      case 1032:
      case 1104:
        keep = true;
        break;
      default:
        keep = false;
    }
    if (code == 0) {
      if (duz_->status_ == kChunkRequesting) duz_->Close(0);
    } else if (delete_on_error) {
      duz_->Close(code);
      ReleaseDuz();
    } else if (keep) {
      duz_->Close(code);
    } else {
      ReleaseDuz();
    }
  }
}

void GuruPlayTask::OnTryP2P() {
  if (closed_) return;
  if (IsRangeMode()) {
    TryDuz();
  } else {
    TryDrip();
  }
  ZLOG(lm::kInfo, "%s, OnTryP2P, p2p_mode:%d", tag_.c_str(), p2p_mode_);
}

void GuruPlayTask::TryDuz() {
  if (mode_ == kSuspend || status_ == 3 || closed_) return;
  ZLOG(lm::kInfo, "%s try duz, status: %d", tag_.c_str(), status_);
  // A result of 0 means the peers took the range; anything else falls through to the CDN so the
  // player still gets data. closed_ is read again because the error handling inside StartDuz may
  // have closed the task.
  if (StartDuz() == 0 || closed_) return;
  // A CDN range already running (started by the P2P error path) goes on.
  if (!cdn_.IsIdle()) return;
  const int rc = StartCdn();
  if (rc != 0) OnCDNError(rc);
}

void GuruPlayTask::TryDrip() {
  if (mode_ == kSuspend || status_ == 3 || closed_) return;
  ZLOG(lm::kInfo, "%s try drip, status: %d", tag_.c_str(), status_);
  // Zero also covers a request that was completed from the cached chunk, where neither peers nor
  // the CDN are needed any more.
  if (StartSkj() == 0 || closed_) return;
  // A CDN range already running (started by the P2P error path) goes on.
  if (!cdn_.IsIdle()) return;
  const int rc = StartCdn();
  if (rc != 0) OnCDNError(rc);
}

int GuruPlayTask::StartDuz() {
  const GuruPlayConfig& c = cfg();
  if (c.disable_drip) {
    ZLOG(lm::kInfo, "%s StartDuz, disable use duz.", tag_.c_str());
    return kP2PDisabled;
  }
  if (!duz_ || duz_->status_ != kChunkIdle) {
    ZLOG(lm::kInfo, "%s, StartDuz, duz_:%p, status:%d", tag_.c_str(),
         static_cast<void*>(duz_.get()), RangeStatus(duz_.get()));
    // The result is not used: even a successful open leaves this attempt at -5, the CDN serves the
    // current range, and a later attempt finds the source idle.
    CreateP2P();
    if (switch_reason_ == -1) switch_reason_ = 5;
    AddReason(switch_reason_, cdn_range_length_);
    return -5;
  }
  // A source can be open and idle yet held back here until enough CDN ranges have been counted. A
  // continued request or ready_p2p_first_enable skips the wait.
  if (!c.ready_p2p_first_enable && !is_continue_request_ && c.http_request_count != 0 &&
      http_request_count_ < NonNegative(c.http_request_count)) {
    ZLOG(lm::kInfo, "%s StartDuz, http request count: %zu < threshold: %zu, do not start duz task.",
         tag_.c_str(), static_cast<size_t>(http_request_count_),
         static_cast<size_t>(NonNegative(c.http_request_count)));
    AddReason(1, cdn_range_length_);
    switch_reason_ = 1;
    return -12;
  }
  if (c.drip_available_via_speed && !GetP2PAvailableBySpeed()) {
    AddReason(7, cdn_range_length_);
    switch_reason_ = 7;
    return -12;
  }
  // Clears the idle clock, so time before this range is not counted when CheckP2PIdle next finds
  // the source idle.
  p2p_idle_start_ts_ = 0;
  uint64_t end = RequestEnd();
  // The end is inclusive. From offset 1000 with a length of 500 and a request end of 9999, the
  // range becomes 1000 to 1499. The offset must not lie past the request's end, as the unsigned
  // difference would wrap.
  if (end - response_offset_ >= p2p_range_length_) end = response_offset_ + p2p_range_length_ - 1;
  ZLOG(lm::kDebug, "%s StartDuz, range:[%llu, %llu]", tag_.c_str(), U(response_offset_), U(end));
  const int rc = duz_->Request(response_offset_, end);
  if (rc != 0) {
    ZLOG(lm::kError, "%s GuruPlayTask::StartDuz, Request failed, code:%d", tag_.c_str(), rc);
    OnDuzError(rc);
    return rc;
  }
  ZLOG(lm::kDebug, "%s start check duz speed. ", tag_.c_str());
  p2p_speed_timer_.Start(p2p_speed_interval_);
  return 0;
}

int GuruPlayTask::StartSkj() {
  const GuruPlayConfig& c = cfg();
  if (c.disable_drip) {
    ZLOG(lm::kInfo, "%s, StartSkj, disable use drip.", tag_.c_str());
    return kP2PDisabled;
  }
  // The test for a zero chunk_size_ also protects the divisions below.
  if (!skj_ || ChunkStatus(skj_.get()) != kChunkIdle || chunk_size_ == 0) {
    ZLOG(lm::kError, "%s, StartSkj, drip is not ready, skj_:%p, call CreateP2P", tag_.c_str(),
         static_cast<void*>(skj_.get()));
    CreateP2P();
    if (switch_reason_ == -1) switch_reason_ = 5;
    AddReason(switch_reason_, cdn_range_length_);
    return -5;
  }
  // With chunks of 1000, offset 2300 gives index 2 and 300 bytes inside it. Peers are asked for
  // whole chunks, so an offset inside one can go on only if that chunk is cached; otherwise -4
  // sends TryDrip to the CDN.
  const uint64_t index = response_offset_ / chunk_size_;
  const uint64_t inside = response_offset_ % chunk_size_;
  if (inside != 0) {
    auto cached = cache_chunk_.find(static_cast<uint32_t>(index));
    if (!c.enable_cache_partial_chunk) {
      ZLOG(lm::kError, "%s p2p response offset: %llu is not align chunk size:%llu .", tag_.c_str(),
           U(response_offset_), U(chunk_size_));
      reduce_range_ = true;
      return -4;
    }
    if (cached == cache_chunk_.end()) {
      ZLOG(lm::kError,
           "%s p2p response offset: %llu is not align chunk size:%llu, and index[%llu] not found "
           "in cache_chunk_",
           tag_.c_str(), U(response_offset_), U(chunk_size_), U(index));
      reduce_range_ = true;
      return -4;
    }
    ZLOG(lm::kDebug, "%s response_offset_:%llu, offset:%d", tag_.c_str(), U(response_offset_),
         static_cast<int>(inside));
    const std::string& data = cached->second;
    if (inside < data.size()) {
      // The cached rest, but never past the request's end.
      const uint64_t rest =
          std::min<uint64_t>(data.size() - inside, RequestEnd() - response_offset_ + 1);
      // With chunks of 1000, offset 2300 and a full cached chunk, 700 bytes go out and the offset
      // reaches 3000. If the request ends at 2499, only 200 go out and the offset becomes 2500.
      WriteToPlayer(data.data() + inside, static_cast<size_t>(rest));
      response_offset_ += rest;
      tick_sent_bytes_ += rest;
      cycle_->AddSendBytes(rest);
    }
    // The size is copied for the log line because data refers into the cache entry that is erased
    // next.
    const size_t chunk_data_size = data.size();
    cache_chunk_.erase(cached);
    ZLOG(
        lm::kDebug,
        "%s response_offset_:%llu, chunk_size_:%llu, chunk_data_size:%zu, no need to chunk aligned",
        tag_.c_str(), U(response_offset_), U(chunk_size_), chunk_data_size);
    if (response_offset_ > RequestEnd()) {
      EndResponse();
      return 0;
    }
    // A cached chunk shorter than chunk_size_ leaves the offset off the boundary: 800 cached bytes
    // of chunk 2 end at 2800, so the CDN has to take over.
    if (response_offset_ % chunk_size_ != 0) {
      reduce_range_ = true;
      return -4;
    }
  }
  if (small_range_mode_ && reduce_range_) reduce_range_ = false;
  if (!c.ready_p2p_first_enable && !is_continue_request_ && c.http_request_count != 0 &&
      http_request_count_ < NonNegative(c.http_request_count)) {
    ZLOG(lm::kInfo, "%s http request count: %zu < threshold: %zu, do not start drip task.",
         tag_.c_str(), static_cast<size_t>(http_request_count_),
         static_cast<size_t>(NonNegative(c.http_request_count)));
    AddReason(1, cdn_range_length_);
    switch_reason_ = 1;
    return -7;
  }
  if (c.drip_available_via_speed && !GetP2PAvailableBySpeed()) {
    AddReason(7, cdn_range_length_);
    switch_reason_ = 7;
    return -7;
  }
  p2p_idle_start_ts_ = 0;
  const uint64_t length = std::min(RequestEnd() - response_offset_ + 1, p2p_range_length_);
  const uint32_t first = static_cast<uint32_t>(response_offset_ / chunk_size_);
  // Rounds up so a partly needed last chunk is included. With chunks of 1000, offset 3000 and a
  // length of 2500, chunks 3, 4 and 5 are requested, which may run past the request's end. The
  // byte positions below serve only the log lines.
  const uint32_t count = static_cast<uint32_t>((length + chunk_size_ - 1) / chunk_size_);
  const uint64_t from = uint64_t{first} * chunk_size_;
  const uint64_t to = std::min(RequestEnd(), (uint64_t{first} + count) * chunk_size_);
  ZLOG(lm::kDebug,
       "%s begin to request p2p, chunk_index: %u chunk_count: %u, range offset: %llu-%llu",
       tag_.c_str(), first, count, U(from), U(to));
  ZLOG(lm::kInfo, "%s alloc range chunk [%llu-%llu], size %llu", tag_.c_str(), U(from), U(to),
       U(to - from + 1));
  const int rc = skj_->Request(first, count);
  if (rc != 0) {
    ZLOG(lm::kError, "%s request p2p error, code: %d", tag_.c_str(), rc);
    OnDripError(rc);
    // OnDripError has already handled the real code and may have started a CDN range, which is why
    // TryDrip checks cdn_ before starting one itself.
    return -1;
  }
  ZLOG(lm::kDebug, "%s start check drip speed. ", tag_.c_str());
  p2p_speed_timer_.Start(p2p_speed_interval_);
  return 0;
}

void GuruPlayTask::CheckP2PSpeed() {
  if (closed_) return;
  const GuruPlayConfig& c = cfg();
  if (!skj_ && !duz_) {
    ZLOG(lm::kInfo, "%s, p2p_mode_:%d, p2p is null, return", tag_.c_str(), p2p_mode_);
    return;
  }
  uint64_t speed = 0;
  if (calc_p2p_speed_mode_ != 0) {
    ++p2p_speed_checks_;
    // Average over the session in bytes per second, with the interval in milliseconds. At the
    // third check with an interval of 1000, 300000 bytes give 300000 * 1000 / 3000 = 100000.
    speed = p2p_session_bytes_ * 1000 / (p2p_speed_interval_ * p2p_speed_checks_);
  } else if (IsRangeMode()) {
    speed = duz_ ? duz_->GetSpeed() : 0;
  } else {
    speed = skj_ ? skj_->GetRecvSpeed() : 0;
  }
  p2p_speed_ = speed;
  ZLOG(lm::kDebug, "%s p2p_speed_:%llu", tag_.c_str(), U(p2p_speed_));
  int64_t factor = c.p2p_speed_factor;
  // The first begin_speed_immune checks use their own factor, so a source that is just starting
  // can be judged by a different measure.
  if (speed_check_count_ < NonNegative(c.begin_speed_immune)) {
    factor = c.p2p_first_speed_factor;
    ++speed_check_count_;
  }
  // The factor is a percentage of the CDN speed, capped by p2p_speed_max_criteria. A CDN speed of
  // 200000 with factor 50 gives 100000, and a cap of 80000 lowers that to 80000. The peers must be
  // strictly faster.
  const double required = std::min(static_cast<double>(c.p2p_speed_max_criteria),
                                   static_cast<double>(factor) * cdn_speed_criteria_ / 100.0);
  if (static_cast<double>(speed) > required) {
    ZLOG(lm::kInfo, "%s normal speed (slaver %llu master %.2f) factor %d", tag_.c_str(), U(speed),
         cdn_speed_criteria_, static_cast<int>(factor));
  } else if (player_buffer_ > 0 && player_buffer_ > c.max_player_buffer) {
    ZLOG(lm::kInfo, "%s player buffer enough %llu, low speed ok (slaver %llu master %.2f)",
         tag_.c_str(), U(static_cast<uint64_t>(player_buffer_)), U(speed), cdn_speed_criteria_);
  } else {
    ZLOG(lm::kInfo, "%s low speed (slaver %llu master %.2f) factor %d", tag_.c_str(), U(speed),
         cdn_speed_criteria_, static_cast<int>(factor));
    // This count leads to the limit in CreateP2P, so repeated slow spells end in a refusal to open
    // peers at all.
    ++p2p_error_count_;
    ++p2p_error_report_count_;
    ++peer_switch_fail_count_;
    peer_error_ = true;
    AddReason(7, cdn_range_length_);
    switch_reason_ = 7;
    speed_check_count_ = 0;
    http_request_count_ = 0;
    ZLOG(lm::kDebug, "%s p2p error count %zu, reset http request count to %zu, try switch to http",
         tag_.c_str(), static_cast<size_t>(p2p_error_count_),
         static_cast<size_t>(http_request_count_));
    // Back to "not measured", so the old reading does not bar a later attempt; the error count and
    // the CDN-first rule hold the peers back instead.
    p2p_speed_ = 0;
    CloseP2PTask(kP2PTooSlow);
    if (stats_task_info_) {
      stats_task_info_->SetInfoNumber("perr", static_cast<uint64_t>(int64_t{kP2PLowSpeedSwitch}));
    }
    ZLOG(lm::kDebug, "%s stop check p2p speed. ", tag_.c_str());
    p2p_speed_timer_.Stop();
    // Comes after the peer source is closed, so the CDN takes over from response_offset_ without
    // the two delivering side by side.
    OnTryCdn();
    return;
  }
  // The timer runs once per start, so each passed check arms the next. The low-speed path leaves
  // it off until StartDuz or StartSkj gets another range accepted.
  p2p_speed_timer_.Start(p2p_speed_interval_);
  peer_error_ = false;
  peer_switch_fail_count_ = 0;
}

// More than a query: it refreshes p2p_speed_, and each false result counts towards a reset of the
// speed.
bool GuruPlayTask::GetP2PAvailableBySpeed() {
  const GuruPlayConfig& c = cfg();
  // Zero means no measurement, and reading the source then could turn an untried one into a slow
  // one. In the session-average mode the value from CheckP2PSpeed is kept.
  if (p2p_speed_ != 0 && calc_p2p_speed_mode_ == 0) {
    if (IsRangeMode() && duz_) p2p_speed_ = duz_->GetSpeed();
    if (!IsRangeMode() && skj_) p2p_speed_ = skj_->GetRecvSpeed();
  }
  const double required =
      static_cast<double>(c.p2p_available_speed_factor) * cdn_speed_criteria_ / 100.0;
  // A CDN speed of 200000 with factor 50 asks for more than 100000. Once a peer speed is known, a
  // CDN speed of 0 gives nothing to compare with and does not pass.
  const bool ok =
      p2p_speed_ == 0 || (cdn_speed_criteria_ > 0 && static_cast<double>(p2p_speed_) > required);
  ZLOG(lm::kDebug,
       "%s GuruPlayTask::GetP2PAvailableBySpeed, is_continue_request_:%d, p2p_ok:%d, "
       "p2p_speed:%llu, cdn_speed_criteria_:%.2f",
       tag_.c_str(), is_continue_request_ ? 1 : 0, ok ? 1 : 0, U(p2p_speed_), cdn_speed_criteria_);
  if (ok) return true;
  if (player_buffer_ > 0 && player_buffer_ >= c.middel_player_buffer) {
    ZLOG(lm::kDebug,
         "%s GuruPlayTask::GetP2PAvailableBySpeed, p2p speed not satisfy, buffer enough: %llu",
         tag_.c_str(), U(static_cast<uint64_t>(player_buffer_)));
    return true;
  }
  ++p2p_unavailable_count_;
  // With a setting of 3, the third refusal starts the reset timer and the count begins again. This
  // call still returns false.
  if (p2p_unavailable_count_ >= NonNegative(c.p2p_unavailable_times)) {
    p2p_unavailable_count_ = 0;
    p2p_speed_reset_timer_.Start(0);
  }
  ZLOG(lm::kInfo,
       "%s GuruPlayTask::GetP2PAvailableBySpeed, p2p speed not satisfy requirement, return false",
       tag_.c_str());
  return false;
}

void GuruPlayTask::CheckP2PIdle() {
  if (SourceStatus() != kChunkIdle) return;
  const uint64_t now = Now();
  // The first idle sighting only starts the clock; closing needs a later check past the threshold.
  if (p2p_idle_start_ts_ == 0) {
    p2p_idle_start_ts_ = now;
    return;
  }
  const uint64_t threshold = NonNegative(cfg().p2p_idle_duration_threshold);
  if (now - p2p_idle_start_ts_ <= threshold) return;
  ZLOG(lm::kInfo, "%s p2p is idle too long, now:%llu, p2p_idle_start_ts_:%llu, threshold:%zu",
       tag_.c_str(), U(now), U(p2p_idle_start_ts_), static_cast<size_t>(threshold));
  p2p_idle_start_ts_ = now;
  p2p_speed_ = 0;
  // The idle status checked at the top also proves that the source of this mode exists, since a
  // missing one reports -1. It is closed but not released, so CreateP2P can reopen it.
  if (IsRangeMode()) {
    duz_->Close(kP2PAbandoned);
  } else {
    skj_->Close();
  }
}

void GuruPlayTask::CloseReadyChunkTask() {
  // A chunk source that is serving a range is left running, and the range source is not touched.
  if (skj_ && ChunkStatus(skj_.get()) == kChunkIdle) skj_->Close();
}

void GuruPlayTask::ResetP2PErrorCount() {
  if (p2p_error_count_ == 0) return;
  ZLOG(lm::kDebug, "%s p2p error count: %zu, reset it to %d.", tag_.c_str(),
       static_cast<size_t>(p2p_error_count_), 0);
  // Brings the count back under the limit, so CreateP2P no longer refuses for too many errors.
  p2p_error_count_ = 0;
}

}  // namespace zq
