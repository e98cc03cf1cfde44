/*
 * Serves one player range at a time from a CDN source and an optional peer source, with a phase
 * policy deciding which is asked next. Both sources fill one MixedBuffer; its receive offset is
 * copied into down_pos_ after a body is saved and is where the next plain source range starts,
 * while SendData reads the buffer into the player's writer and moves send_pos_. A phase tick feeds
 * these positions to the policy, and Schedule turns the answer into a request; finished or failed
 * sources and a drained player bring that decision forward. Start must set the range and positions
 * before a source is asked. Stop holds the policy, ends the timers and leaves the task waiting on
 * its delete timer.
 */
#include "quendix/src/core/proxy/play/stellar_guru_task.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/http/http_responder.h"
#include "quendix/netlib/log/header_for_log.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/mixed_buffer.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/base/range_body.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/play_config.h"
#include "quendix/src/core/http/http_peer.h"
#include "quendix/src/core/http/range_head.h"
#include "quendix/src/core/http/range_task.h"
#include "quendix/src/core/proxy/media_info.h"
#include "quendix/src/core/proxy/play/buffered_body_log.h"
#include "quendix/src/core/proxy/play/media_header.h"
#include "quendix/src/core/proxy/play/play_numbers.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/snapshot.h"
#include "quendix/src/core/proxy/snapshot_manager.h"
#include "quendix/src/core/proxy/task_factory.h"
#include "quendix/src/core/report/report_manager.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/stats/stats_task_info.h"
#include "quendix/src/core/swarm/chunk_task.h"

namespace zq {
namespace {


// How the task names itself to the snapshot store.
constexpr int kStellarSnapshotMode = 1;
// Close code handed to an edge-node source the task stops.
constexpr int kStellarRangeCloseCode = -21;
// Play report "mode" values.
constexpr int kReportModePlay = 1;
constexpr int kReportModePreload = 4;

// The phased task answers no failure with 403 and records -4 with a CDN
// error answer.
constexpr PlayTaskCodes kStellarCodes{kSgtOk, kSgtReplaced, kSgtSendTimeout, kSgtPlayerGone, -4, 0};

using play::Clamp32;
using play::LastOf;
using play::Sub;
using play::U;
using play::U64;

}  // namespace

// config_ is fetched before the policy, the retry budget, the buffer and SendBound(), as all of
// them read it. Moving that line down would dereference an unset pointer.
StellarGuruTask::StellarGuruTask(const TaskArgs& args)
    : PlayTaskShell(args, TaskKind::kStellarGuru,
                    NumberedTag<StellarGuruTask>("SGT"), kTaskType, kStellarCodes,
                    kDefaultChunkSize) {
  ZLOG(lm::kInfo, "%s StellarGuruTask create new task:%s", tag_.c_str(), lm::UrlForLog(args.url).c_str());
  ZLOG(lm::kDebug, "%s CREATE %p", tag_.c_str(), static_cast<void*>(this));
  media_header_ =
      std::make_unique<MediaHeader>(tag_, [] { return static_cast<int64_t>(GetSteadyTimeMs()); });
  event_base* base = context_->event_base_;
  rate_timer_.Init(base, [this] { OnRateTimer(); });
  config_ = context_->config_manager_->GetPlayConfig(domain_, false);
  phases_ = std::make_unique<StellarPhasePolicy>(tag_, *config_);
  phase_timer_.Init(base, [this] { OnPhaseTimer(); });
  check_timer_.Init(base, [this] { OnCheckTimer(); });
  cdn_.ResetBudget(config_->cdn_retry_count);
  // A chunk_type of 1 selects mode 0; other values are used as the mode unchanged. OpenP2P and
  // RequestP2P later compare the result with kModeRange to pick between the range source and the
  // chunk source.
  p2p_mode_ = config_->chunk_type == 1 ? 0 : config_->chunk_type;
  reduce_cycle_report_ = config_->enable_reduce_cycle_report;
  buffer_cache_ = config_->enable_buffer_cache;
  buffer_ = std::make_unique<MixedBuffer>(&context_->block_pool_, 0, tag_,
                                          U64(config_->buffer_cache_length), buffer_cache_);
  writer_.set_bound(SendBound());
  writer_.set_send_timeout_ms(config_->send_data_timeout);
  writer_.set_stall_with_queued_bytes(true);
}

// Stop comes first because it still needs the sources, the task info and the report manager to
// close the run and send its report. With reduced cycle reports, Start and Stop leave the cycle's
// own timer alone, so the cycle record is added here instead. The sources are dropped last.
StellarGuruTask::~StellarGuruTask() {
  Stop(kSgtDeleted);
  if (reduce_cycle_report_ && context_->report_manager_) {
    context_->report_manager_->AddRecord(&cycle_, tag_, false);
  }
  ClosePlayerOnDelete();
  DropChunkTask();
  DropRangeTask();
  ZLOG(lm::kInfo, "%s TASK DELETE:%s", tag_.c_str(), lm::UrlForLog(request_.target).c_str());
}

uint64_t StellarGuruTask::Now() const { return GetSteadyTimeMs(); }

// ---------------------------------------------------------------------------
// Set-up

void StellarGuruTask::Start(TaskRequest&& request, const MediaInfo& media) {
  std::string url = request.request.target;
  SetUrl(url, url);
  SetRequest(std::move(request.request), request.preload);
  trace_tag_ = media.cdn_trace_tag;
  // Without a responder no player is set here, yet Start still runs the download into the buffer,
  // which is how a preload can work with nobody reading.
  if (request.responder != nullptr) SetResponder(request.responder);
  Start();
}

// The preload flag follows the latest request, so a play request turns a preloading task into a
// play task. From then on CheckPreloadDone no longer stops it, and the CDN range size, keep time
// and report mode follow the play values.
void StellarGuruTask::SetRequest(http::Request request, bool preload) {
  ApplyRequest(std::move(request));
  if (preload_ && !preload) ZLOG(lm::kDebug, "%s preload task convert to play task", tag_.c_str());
  preload_ = preload;
}

// Has two uses. On an idle task it starts a run; on one whose state_ is already non-zero it only
// moves the range and positions, settles the running sources, and returns before the phase choice,
// the timers and the task info.
void StellarGuruTask::Start() {
  ++cycle_.rc_;
  const uint64_t now = Now();
  phases_->BeginRequest(now);
  // With a known file size a suffix range can become plain offsets now. Otherwise suffix_pending_
  // stays set and OnCdnRange works out the start from the CDN's head.
  ResolveSuffix(file_size_);
  if (RangeInvalid()) {
    Answer416();
    return;
  }
  const bool continue_phase = config_->enable_continue_request_phase;
  // A request continues the last one when it starts right after it: after 0-999, a start at 1000
  // continues and a start at 1001 does not. An open-ended predecessor has no following byte, so it
  // is ruled out.
  continue_ = continue_phase && range_start_ != 0 && last_request_valid_ &&
              last_request_end_ != kOpenEnd && range_start_ == last_request_end_ + 1;
  if (continue_) ZLOG(lm::kDebug, "%s receive continue request", tag_.c_str());
  if (config_->enable_force_continue_request) {
    ZLOG(lm::kDebug, "%s receive continue request", tag_.c_str());
    continue_ = true;
  }
  // A continued request keeps the old start_pos_, so the policy sees neighbouring ranges as one
  // stretch of playback instead of a new start.
  if (!continue_) {
    start_pos_.offset = range_start_;
    UpdateTime(&start_pos_);
  }
  last_request_valid_ = true;
  // Stored before the clamp below, so the next request is compared with the end the player asked
  // for, not the end of the file.
  last_request_end_ = range_end_;
  if (file_size_ != 0 && range_end_ > file_size_ - 1) range_end_ = file_size_ - 1;
  end_pos_.offset = range_end_;
  UpdateTime(&end_pos_);
  // SetRange must come before the two offsets are read: with the cache on, bytes held from an
  // earlier range may already cover the new start, and the receive offset then lies beyond the
  // send offset.
  buffer_->SetRange(range_start_, range_end_);
  download_end_ = false;
  down_pos_.offset = buffer_->GetRecvOffset();
  send_pos_.offset = buffer_->GetSendOffset();
  UpdateTime(&down_pos_);
  UpdateTime(&send_pos_);
  // Different offsets mean the buffer already holds bytes at the new start. A source still running
  // is then kept to carry on from there; otherwise its request is cancelled below, so that the
  // next one begins at the new position.
  const bool keep_running = buffer_cache_ && send_pos_.offset != down_pos_.offset;
  if (!cdn_.IsIdle()) {
    if (keep_running) {
      ZLOG(lm::kInfo, "%s cdn request reuse", tag_.c_str());
    } else {
      cdn_.Retire();
    }
  }
  if (chunk_task_ && chunk_task_->status() == ChunkTask::Status::Request) {
    if (keep_running) {
      ZLOG(lm::kInfo, "%s chunk request reuse", tag_.c_str());
    } else {
      chunk_task_->Close();
    }
  }
  if (range_task_ && range_task_->status_ == kRangeTaskRequesting) {
    if (keep_running) {
      ZLOG(lm::kInfo, "%s duz request reuse", tag_.c_str());
    } else {
      range_task_->Close(kStellarRangeCloseCode);
    }
  }
  ZLOG(lm::kInfo, "%s get data,start:%llu,end:%llu", tag_.c_str(), U(range_start_), U(range_end_));
  ZLOG(lm::kDebug, "%s set play pos, offset %llu, start idx %u, start time %llu, down idx %u, down time %llu",
       tag_.c_str(), U(range_start_), 0u, U(start_pos_.time), static_cast<unsigned>(last_body_end_ / 8192),
       U(down_pos_.time));
  ZLOG(lm::kDebug, "%s start download, state %d", tag_.c_str(), state_);
  // A running task already has its phase, its timers and its task info, so only the new range and
  // positions were needed.
  if (state_ != 0) return;
  state_ = 1;
  phases_->ChooseStart(PhaseInputs(), continue_);
  ZLOG(lm::kDebug, "%s start download, task phase %d", tag_.c_str(), task_phase());
  if (first_start_ms_ == 0) first_start_ms_ = now;
  // With the file size known, the phases can choose a source straight away, and the peer check
  // waits one interval. With the size unknown, the CDN has to be asked first, because its head
  // supplies the size; OnCdnRange then starts both timers.
  if (file_size_ != 0) {
    cdn_.ResetBudget(config_->cdn_retry_count);
    if (!check_timer_.IsActive()) {
      check_timer_.Start(U64(config_->peer_check_interval), U64(config_->peer_check_interval));
    }
    // With the cache on, the first tick runs inside this call. If the held bytes already cover the
    // range, it finds the download ended and asks no source. Without the cache the tick is left to
    // the timer.
    if (buffer_cache_) {
      OnPhaseTimer();
    } else {
      phase_timer_.Start(0);
    }
  } else {
    RequestCdn();
  }
  rates_.Restart(now);
  rate_timer_.Start(1000, 1000);
  if (!task_info_) {
    task_info_ = std::make_unique<StatsTaskInfo>(context_, url_);
    stats_info_ = task_info_.get();
  }
  task_info_->url_ = url_;
  task_info_->SetRange(static_cast<int64_t>(range_start_), request_.range_end, file_size_);
  StartTaskInfo(task_info_.get());
  if (!reduce_cycle_report_) cycle_.Start(U64(std::max(config_->upload_interval, 1)));
  // The previous Stop may have left this timer running; if it stayed active it could remove the
  // task while it serves the new request.
  delete_timer_.Stop();
  // Bytes already in the buffer bring no body callback, so their sending has to be scheduled here.
  if (buffer_->GetBufferedSize() != 0 && writer_.has_player()) writer_.ScheduleSend();
  CheckPreloadDone();
}

// The first non-zero size wins and later calls change nothing. Open or too large ends become the
// last byte of the file: a size of 1000 turns them into 999.
void StellarGuruTask::InitFileSize(uint64_t size) {
  if (file_size_ != 0 || size == 0) return;
  file_size_ = size;
  cycle_.file_size_ = size;
  if (task_info_) task_info_->file_size_ = size;
  buffer_->SetFileSize(size);
  if (end_pos_.offset == kOpenEnd || end_pos_.offset >= size) end_pos_.offset = size - 1;
  if (range_end_ == kOpenEnd || range_end_ >= size) range_end_ = size - 1;
  ZLOG(lm::kInfo, "%s init file size:%llu", tag_.c_str(), U(size));
}

// ---------------------------------------------------------------------------
// Player side

uint64_t StellarGuruTask::SendBound() const {
  // At least 1. With a bound of 0, AboveBound would hold even with nothing buffered and no source
  // would be asked while a player is attached; a negative setting would turn into a huge unsigned
  // bound.
  return static_cast<uint64_t>(std::max<int64_t>(config_->send_buffer_size, 1));
}

uint64_t StellarGuruTask::PendingBytes() const { return writer_.PendingBytes(); }

// Counts what waits for the player: bytes received but not yet sent, plus bytes queued in the
// writer. With down at 900000, send at 700000 and 100000 queued, the sum is 300000, which is above
// a bound of 262144. Without a player there is no bound here; CheckPreloadDone limits a preload
// instead.
bool StellarGuruTask::AboveBound() const {
  if (!writer_.has_player()) return false;
  uint64_t ahead = Sub(down_pos_.offset, send_pos_.offset);
  return ahead + PendingBytes() >= SendBound();
}

PlayShellSettings StellarGuruTask::Settings() const { return PlayShellSettings::Of(*config_); }

void StellarGuruTask::SendData(bool /*force*/) {
  // The player's head and the end of the range depend on the file size and on a settled suffix, so
  // bytes wait in the buffer until both are known.
  if (!writer_.has_player() || file_size_ == 0 || suffix_pending_) return;
  if (!writer_.head_sent()) WritePlayerHead(response_headers_);
  if (send_offset_ > end_pos_.offset) return;
  const uint64_t first = send_offset_;
  const uint64_t piece = static_cast<uint64_t>(std::max(config_->read_buffer_size, 1));
  const bool mp3 = config_->enable_mp3_parse;
  // The writer pulls pieces through the callback and advances send_offset_ itself. The callback
  // also shows the bytes to the media header parser on their way out, so the header is parsed from
  // what the player is sent, not from what was downloaded ahead.
  PlayerWriter::SendResult sent = writer_.Send(
      &send_offset_, end_pos_.offset, piece, true,
      [this, mp3](std::string* data, uint64_t offset, uint64_t want) {
        uint64_t n = buffer_->Read(*data, offset, want);
        int state = media_header_->GetState();
        if (n != 0 && (state == MediaHeader::kNew || state == MediaHeader::kMore)) {
          int now = media_header_->WriteHeader(mp3, reinterpret_cast<const uint8_t*>(data->data()),
                                               static_cast<size_t>(n), offset, file_size_);
          if (now == MediaHeader::kParsed) {
            // The time at the offset file_size_ is the length of the whole file. The positions are
            // refreshed right after because UpdateTime leaves them alone until the header is
            // parsed.
            media_header_->GetTimeByOffset(file_size_, &file_duration_);
            cycle_.media_time_ = file_duration_;
            UpdateTime(&start_pos_);
            UpdateTime(&send_pos_);
            UpdateTime(&down_pos_);
            ZLOG(lm::kDebug, "%s parse file header success, file duration %llu", tag_.c_str(),
                 U(file_duration_));
          }
        }
        return n;
      });
  send_pos_.offset = send_offset_;
  UpdateTime(&send_pos_);
  if (sent.bytes == 0) return;
  WatchPlayerDrain();
  // Recorded once in the task's life, as first_start_ms_ is, so the logged cost belongs to the
  // first start and is not measured again for reused requests.
  if (first_body_ms_ == 0) {
    first_body_ms_ = Now();
    ZLOG(lm::kDebug, "%s response player first body time %llu, start time %llu, cost %llu",
         tag_.c_str(), U(first_body_ms_), U(first_start_ms_),
         U(Sub(first_body_ms_, first_start_ms_)));
  }
  rates_.AddSent(sent.bytes);
  cycle_.AddSendBytes(sent.bytes);
  ZLOG(lm::kDebug,
       "%s send data to player, start offset %lld, end offset %lld, len %lld KB, send buf %zu KB",
       tag_.c_str(), static_cast<long long>(first), static_cast<long long>(send_offset_) - 1,
       static_cast<long long>(sent.bytes / 1024), static_cast<size_t>(PendingBytes() / 1024));
}

void StellarGuruTask::OnDrained() {
  // A source held back at the bound, or a task that asked nothing while the
  // player drained what it held, re-decides now: the phase tick is always
  // pending while the task runs, and a fast player empties its queue long
  // before the next one.
  if (state_ != 1) return;
  // Replaces the pending tick with an immediate one, so the decision runs once from the timer and
  // not inside the drain callback.
  ZLOG(lm::kDebug, "%s player queue drained, update phase now", tag_.c_str());
  phase_timer_.Stop();
  phase_timer_.Start(0);
}

// A source counts only while a request is under way. A peer source that is open and Ready is idle
// here, and WatchPlayerDrain may still arm its wait.
bool StellarGuruTask::SourceRunning() const {
  if (!cdn_.IsIdle()) return true;
  if (chunk_task_ && chunk_task_->status() == ChunkTask::Status::Request) return true;
  return range_task_ && range_task_->status_ == kRangeTaskRequesting;
}

// Covers the case where nothing is downloading and everything received is already with the writer:
// no body or completion callback would come to restart the work, so the writer's queue is watched
// instead.
void StellarGuruTask::WatchPlayerDrain() {
  if (state_ != 1 || download_end_ || !writer_.has_player() || SourceRunning()) return;
  // Bytes of ours still wait for the writer, whose own drain wait covers them.
  if (send_offset_ < down_pos_.offset) return;
  // The byte rule's low mark: below it the phases ask the CDN again.
  const uint64_t low = U64(config_->cdn_peer_phase_piece_count) * chunk_size_;
  // With 4 pieces of 8192 bytes the mark is 32768: a queue of 100000 is watched until it falls to
  // the mark, while one of 20000 is already below it and is left to the phase tick.
  if (low == 0 || PendingBytes() < low) return;
  writer_.WaitForDrain(low);
}

bool StellarGuruTask::OnSendStalled() {
  ZLOG(lm::kError, "%s send data to player timeout, task phase %d", tag_.c_str(), task_phase());
  // IsDownloadEnd puts the policy on hold, so a player that is slow to take the last bytes of a
  // finished download is not cut off. In other phases the writer is closed and the run ends with
  // the time-out code.
  if (phases_->phase() == StellarPhase::kHold) return true;
  writer_.Close();
  Stop(kSgtSendTimeout);
  return false;
}

void StellarGuruTask::OnResponderFinish(bool delete_now) {
  ZLOG(lm::kDebug, "%s send data to player finish.", tag_.c_str());
  if (!delete_now) {
    Stop(kSgtOk);
    // The task is kept when it may be useful again: it caches, it was a preload, its size is
    // unknown, or the last byte sent was not the end of the file. For a file of 1000 without cache
    // or preload, send_offset_ at 1000 removes it now, while 500 keeps it for a further range
    // until the delete timer ends.
    if (buffer_cache_ || preload_ || file_size_ == 0 || send_offset_ != file_size_) {
      if (state_ == 0 && !delete_timer_.IsActive()) {
        // A 416 for a known size on a task that never ran.
        delete_timer_.Start(U64(config_->delete_task_time));
      }
      return;
    }
  }
  RemoveFromProxy();
}

// When LeaveRunning refuses, nothing below runs, so a repeated call sends no second report. The
// policy is held and the timers stopped first, so no later tick asks a source on behalf of the
// ended run.
void StellarGuruTask::Stop(int code) {
  if (!LeaveRunning(code)) return;
  phases_->Hold();
  phase_timer_.Stop();
  check_timer_.Stop();
  rate_timer_.Stop();
  // One more tick by hand, so the bytes since the last one still reach the rates and the published
  // snapshot.
  OnRateTimer();
  // A replaced run leaves its sources alone: the Start that follows decides, from what the buffer
  // holds, whether to keep or cancel them. For other codes a Ready peer source is left open and
  // could serve a later run.
  if (code != kSgtReplaced) {
    cdn_.Retire();
    if (chunk_task_ && chunk_task_->status() != ChunkTask::Status::Ready) chunk_task_->Close();
    if (range_task_ && range_task_->status_ != kRangeTaskReady) range_task_->Close(kStellarRangeCloseCode);
  }
  cdn_.ResetBudget(config_->cdn_retry_count);
  if (!reduce_cycle_report_) cycle_.Stop();
  SendPlayReport(code);
  uint64_t keep = U64(config_->delete_task_time);
  // A preload waits for its player ten times as long as a played task: a setting of 30000 becomes
  // 300000.
  delete_timer_.Start(preload_ ? keep * 10 : keep);
  uint64_t p2p = cycle_.duz_total() + cycle_.source2_total();
  uint64_t cdn = cycle_.cdn_total();
  // The zero test avoids 0/0 when nothing was downloaded. With 300 bytes from peers and 700 from
  // the CDN the result is 30.
  double percent =
      p2p == 0 ? 0.0 : static_cast<double>(p2p) * 100.0 / static_cast<double>(p2p + cdn);
  ZLOG(lm::kDebug, "%s %s stop, url %s, filesize %llu, cdn %llu, p2p %llu, p2p percent %.4f%%", tag_.c_str(),
       preload_ ? "preload" : "play", lm::UrlForLog(cycle_.url_).c_str(), U(file_size_), U(cdn), U(p2p),
       percent);
  if (proxy_ != nullptr) proxy_->OnTaskStopped();
}

void StellarGuruTask::RemoveFromProxy() {
  if (proxy_ != nullptr) proxy_->RemoveTask(this);
}

// ---------------------------------------------------------------------------
// Sources

void StellarGuruTask::Schedule() {
  if (IsDownloadEnd()) return;
  // Whichever way is chosen, a failed request can end in FailRequest and stop the task from inside
  // this switch, so callers must check state_ before they arm anything afterwards.
  switch (phases_->Ask()) {
    case StellarAsk::kCloseP2PThenCdn:
      CloseP2P();
      RequestCdn();
      break;
    case StellarAsk::kP2PThenCdn:
      if (!RequestP2P()) RequestCdn();
      break;
    case StellarAsk::kP2P:
      // The result is ignored on purpose of the phase's answer: here a peer source that cannot
      // take the range is not replaced by the CDN, unlike in the case above.
      RequestP2P();
      break;
    case StellarAsk::kCdn:
      RequestCdn();
      break;
    case StellarAsk::kNothing:
      break;
  }
}

void StellarGuruTask::OnCheckTimer() {
  // The phase decides whether peers are wanted at all. Opening and asking follow each other in one
  // tick, but a source still opening takes no request yet; a later tick or phase decision asks it
  // again.
  if (download_end_ || !phases_->ChecksPeer()) return;
  OpenP2P();
  RequestP2P();
}

// True means the peer side has the work, so Schedule does not turn to the CDN. That includes a
// Ready source whose request was held back, for example at the bound. A busy CDN gives false,
// which keeps both sources from fetching the same offset.
bool StellarGuruTask::RequestP2P() {
  if (!cdn_.IsIdle()) return false;
  if (p2p_mode_ == kModeRange) {
    if (!range_task_) return false;
    if (range_task_->status_ == kRangeTaskReady) {
      RequestDuz();
      return true;
    }
    return range_task_->status_ == kRangeTaskRequesting;
  }
  if (!chunk_task_) return false;
  if (chunk_task_->status() == ChunkTask::Status::Ready) {
    RequestChunk();
    return true;
  }
  return chunk_task_->status() == ChunkTask::Status::Request;
}

// A gap in front of chunks already held beats the policy's size, so those chunks are not fetched
// twice. With a gap of 5000 the answer is 5000; with none, 3 units of 8192 give 24576.
uint64_t StellarGuruTask::GapOr(uint64_t units) const {
  uint64_t gap = buffer_->GetChunkGap();
  if (gap != 0) {
    ZLOG(lm::kDebug, "%s gap size: %llu, range start:%llu", tag_.c_str(), U(gap),
         U(down_pos_.offset));
    return gap;
  }
  return units * chunk_size_;  // 64-bit: never wraps to a small range
}

bool StellarGuruTask::ClampRange(uint64_t start, uint64_t* end) const {
  *end = std::min(*end, end_pos_.offset);
  // Ends are inclusive. In a file of 1000, a range 900-1500 is cut to 900-999, and a start of 1000
  // lies behind the cut end, so the result is false and the caller asks nothing.
  if (file_size_ != 0 && *end >= file_size_) *end = file_size_ - 1;
  return start <= *end;
}

// Asks for at most one CDN range at a time and returns 0 when none was started. The size returned
// is the planned one, which can exceed the range sent after clamping to the end.
uint64_t StellarGuruTask::RequestCdn() {
  if (IsDownloadEnd() || !cdn_.IsIdle()) return 0;
  // A slow player: nothing more is asked until its queue drains.
  if (AboveBound()) {
    // The wait is what restarts the download: once the queue drains, OnDrained runs the phase tick
    // again.
    writer_.WaitForDrain();
    return 0;
  }
  // The phased task asks the origin's own host: "zcd" is the default task's.
  cdn_.Prepare(url_, config_->cdn, std::string(), request_.headers);
  // The start offset is unknown as long as the file size is, so the suffix length itself is sent
  // and OnCdnRange sets the positions from the answer.
  if (suffix_pending_) {
    ZLOG(lm::kDebug, "%s alloc range cdn [-%llu]", tag_.c_str(), U(suffix_length_));
    int rc = cdn_.RequestSuffix(suffix_length_);
    if (rc != 0) {
      ZLOG(lm::kError, "%s cdn request failed: %d", tag_.c_str(), rc);
      // As a failed source: retried while retries last, never left waiting.
      OnCdnError(kSgtRefused);
      return 0;
    }
    return suffix_length_;
  }
  const uint64_t start = down_pos_.offset;
  uint64_t size = GapOr(phases_->CdnUnits(preload_));
  if (size == 0) return 0;
  uint64_t end = std::min(LastOf(start, size), end_pos_.offset);
  ZLOG(lm::kDebug, "%s alloc range cdn [%llu-%llu], size %llu", tag_.c_str(), U(start), U(end),
       U(Sub(end, start) + 1));
  if (!ClampRange(start, &end)) return 0;
  int rc = cdn_.Request(start, end);
  if (rc != 0) {
    ZLOG(lm::kError, "%s cdn request failed: %d", tag_.c_str(), rc);
    // A request that could not start is handled as a failed source, so it costs a retry and the
    // phase timer brings the next attempt.
    OnCdnError(kSgtRefused);
    return 0;
  }
  return size;
}

// Starts at the same receive offset as the CDN would, so either source can carry on where the
// other stopped.
uint64_t StellarGuruTask::RequestChunk() {
  if (IsDownloadEnd() || !chunk_task_ || chunk_size_ == 0) return 0;
  if (!ChunkSourceAsks()) return 0;
  const uint64_t start = down_pos_.offset;
  uint64_t size = GapOr(phases_->PeerUnits());
  if (size == 0) return 0;
  uint64_t end = std::min(LastOf(start, size), end_pos_.offset);
  ZLOG(lm::kDebug, "%s alloc range chunk [%llu-%llu]", tag_.c_str(), U(start), U(end));
  if (!ClampRange(start, &end)) return 0;
  return RequestChunks(start, end, size, kSgtRefused);
}

uint64_t StellarGuruTask::RequestDuz() {
  if (IsDownloadEnd()) return 0;
  // RequestP2P has already checked for a present and Ready source, so this and the next test guard
  // other ways in. Both report through OnRangeError, which puts the source away and schedules
  // again.
  if (!range_task_) {
    ZLOG(lm::kError, "[illegal] send request to duz error: duz is null");
    OnRangeError(-7);
    return 0;
  }
  if (range_task_->status_ != kRangeTaskReady) {
    ZLOG(lm::kError, "[illegal] send request to duz error: check status %lld",
         static_cast<long long>(range_task_->status_));
    OnRangeError(-7);
    return 0;
  }
  if (AboveBound()) {
    writer_.WaitForDrain();
    return 0;
  }
  const uint64_t start = down_pos_.offset;
  uint64_t size = GapOr(phases_->PeerUnits());
  uint64_t end = std::min(LastOf(start, size), end_pos_.offset);
  ZLOG(lm::kDebug, "%s alloc range duz [%llu-%llu]", tag_.c_str(), U(start), U(end));
  if (size == 0 || !ClampRange(start, &end)) return 0;
  int rc = range_task_->Request(start, end);
  if (rc != 0) {
    ZLOG(lm::kDebug, "duz request failed: %d", rc);
    OnRangeError(kSgtRefused);
    return 0;
  }
  return size;
}

// Closes only sources with a request under way; a Ready one stays open and can be asked in a later
// phase without another Open.
void StellarGuruTask::CloseP2P() {
  if (chunk_task_ && chunk_task_->status() == ChunkTask::Status::Request) chunk_task_->Close();
  if (range_task_ && range_task_->status_ == kRangeTaskRequesting) {
    range_task_->Close(kStellarRangeCloseCode);
  }
}

// Opens or reopens the source of the current mode, at most once per check interval. Failed
// attempts set p2p_open_ms_ too, so a broken source is not retried at each check. With an interval
// of 10000 and an attempt at 50000, a call at 60000 returns and one at 60001 goes on.
void StellarGuruTask::OpenP2P() {
  const uint64_t now = Now();
  // 64-bit: a 32-bit difference wraps after 49 days of uptime.
  if (p2p_open_ms_ != 0 && Sub(now, p2p_open_ms_) <= U64(config_->rtmfp_check_peer_list_interval)) {
    return;
  }
  MakePeerStats();
  const PeerSourceArgs args = PeerArgs(p2p_mode_, kPeerModes, config_->peer_sources());
  PeerSourceFactory* factory = context_->peer_source_factory_.get();
  if (p2p_mode_ == kModeRange) {
    if (!range_task_) {
      if (factory != nullptr) range_task_ = factory->CreateRangeTask(args);
      if (!range_task_) {
        ZLOG(lm::kError, "duz open failed: %d", -7);
        p2p_open_ms_ = now;
        return;
      }
      WireRangeTask();
    }
    // Only a new or closed source may be opened; in other states it is opening, ready or busy, and
    // is left as it is.
    if (range_task_->status_ != kRangeTaskInit && range_task_->status_ != kRangeTaskClosed) return;
    if (file_size_ != 0) range_task_->file_size_ = file_size_;
    if (!trace_tag_.empty()) range_task_->user_agent_ = trace_tag_;
    int rc = range_task_->Open(url_, 0);
    p2p_open_ms_ = now;
    if (rc != 0) {
      ZLOG(lm::kError, "duz open failed: %d", rc);
      // Dropped, not kept half open, so the next attempt builds a new source.
      DropRangeTask();
    }
    return;
  }
  if (!chunk_task_) {
    if (factory != nullptr) chunk_task_ = factory->CreateChunkTask(args);
    if (!chunk_task_) {
      ZLOG(lm::kError, "%s chunk open failed: %d", tag_.c_str(), -7);
      p2p_open_ms_ = now;
      return;
    }
    chunk_task_->ordered_delivery_ = config_->enable_chunk_ordered;
    WireChunkTask(/*with_tracker=*/false);
  }
  ChunkTask::Status status = chunk_task_->status();
  if (status != ChunkTask::Status::Init && status != ChunkTask::Status::Closed) return;
  if (!trace_tag_.empty()) chunk_task_->user_agent_ = trace_tag_;
  int32_t rc = chunk_task_->Open(p2p_url_, 0, file_size_);
  p2p_open_ms_ = now;
  if (rc != 0) {
    ZLOG(lm::kError, "%s chunk open failed: %d", tag_.c_str(), rc);
    DropChunkTask();
  }
}

int StellarGuruTask::OnCdnRange(const RangeHead& head, HeaderMap headers) {
  if (suffix_pending_) {
    suffix_pending_ = false;
    // For a file of 1000 and a suffix of 200 the range becomes 800-999. This runs before the range
    // check and InitFileSize, which rely on real offsets, and SetRange comes before the receive
    // offset is read back.
    range_start_ = Sub(head.file_size, suffix_length_);
    send_offset_ = range_start_;
    start_pos_.offset = range_start_;
    buffer_->SetRange(range_start_, head.file_size - 1);
    down_pos_.offset = buffer_->GetRecvOffset();
    send_pos_.offset = range_start_;
  }
  if (range_end_ == kOpenEnd || range_end_ >= head.file_size) range_end_ = head.file_size - 1;
  // The end has just been cut to the file, so for a size of 1000 a request from 1000 has an end of
  // 999, lies behind it and is answered as a bad range.
  if (has_range_ && (range_start_ > range_end_ || range_start_ >= head.file_size)) {
    return AnswerBadRange(head.file_size, std::move(headers));
  }
  // The first size ends the wait that Start left open, so the peer check and the phases both begin
  // at once.
  if (file_size_ == 0) {
    InitFileSize(head.file_size);
    check_timer_.Start(0, U64(config_->peer_check_interval));
    phase_timer_.Start(0);
    UpdateTime(&down_pos_);
    UpdateTime(&end_pos_);
  } else if (file_size_ != head.file_size) {
    const HttpPeer* peer = cdn_.peer();
    ZLOG(lm::kError, "%s receive error file size %llu from cdn %s, file size %llu", tag_.c_str(),
         U(head.file_size), peer ? peer->GetIp().c_str() : "", U(file_size_));
    // Another size means another file, whose bytes must not be mixed with those already buffered.
    // The answer is refused and counted as a CDN failure.
    OnCdnError(kSgtOtherSize);
    return -1;
  }
  WritePlayerHead(std::move(headers));
  return 0;
}

int StellarGuruTask::OnCdnBody(const RangeBody& body) {
  last_body_end_ = body.offset + body.length;
  uint64_t wasted = 0;
  uint64_t saved = buffer_->WriteHttpData(body, &wasted);
  // The full length counts as downloaded even when part of it was of no use; that part is counted
  // again as waste.
  cycle_.AddDownloadBytes(Clamp32(body.length), body.peer_type, body.ip_family);
  if (wasted != 0) cycle_.AddWasteBytes(Clamp32(wasted), body.peer_type);
  if (task_info_) task_info_->AddDownloadBytes(body.length, body.peer_type);
  rates_.AddCdn(body.length, body.ip_family == 2);
  if (phases_->InCdnPhase()) {
    cycle_.dc0_ += body.length;
  } else {
    cycle_.dc1_ += body.length;
  }
  // Read back from the buffer, not taken from the body's end, because the body may have closed a
  // gap in front of chunks held behind it.
  down_pos_.offset = buffer_->GetRecvOffset();
  LogBufferedBody(tag_, "OnCdnBody", body, saved, wasted, down_pos_.offset);
  AfterSave(saved);
  return 0;
}

// CheckPreloadDone can stop the task, so callers run this last, after down_pos_ is up to date. A
// body that saved nothing schedules no send.
void StellarGuruTask::AfterSave(uint64_t saved) {
  if (saved != 0 && writer_.has_player()) writer_.ScheduleSend();
  CheckPreloadDone();
}

void StellarGuruTask::CheckPreloadDone() {
  if (!preload_ || state_ != 1) return;
  // At least 1, since with a cap of 0 a preload would count as done with nothing buffered.
  const uint64_t cap = std::max<uint64_t>(U64(config_->buffer_cache_length), 1);
  if (!IsDownloadEnd() && buffer_->GetTotalSize() < cap) return;
  ZLOG(lm::kInfo, "%s preload done, buffered %llu", tag_.c_str(), U(buffer_->GetTotalSize()));
  Stop(kSgtOk);
}

void StellarGuruTask::OnCdnDone() {
  ZLOG(lm::kError, "%s cdn down, task phase %d", tag_.c_str(), task_phase());
  // The next range is asked at once instead of at the next tick. If that starts nothing, the drain
  // watch takes over.
  Schedule();
  WatchPlayerDrain();
}

// The source is retired first so that it is idle for the retry. While the budget lasts, the phase
// timer brings the next attempt; a tick already pending is kept, as it will schedule anyway. With
// the budget spent, the request fails.
void StellarGuruTask::OnCdnError(int code) {
  ZLOG(lm::kError, "%s OnCDNError:%d", tag_.c_str(), code);
  ZLOG(lm::kDebug, "%s retry count:%d", tag_.c_str(), cdn_.budget());
  cdn_.Retire();
  const RetryBudget::Decision d = cdn_.OnFailure();
  if (!d.retry) {
    if (proxy_ != nullptr) proxy_->RecordException();
    // Before the head the player is sent to the origin, not cut off.
    error_code_ = code;
    FailRequest();
    return;
  }
  if (!phase_timer_.IsActive()) phase_timer_.Start(d.delay_ms);
}

// The peers must serve a file of the size already known. A chunk size of 0 keeps the current one;
// a new one goes to the buffer as well, because GapOr sizes ranges by chunk_size_ and the two have
// to agree.
int StellarGuruTask::OnChunkReady(uint64_t file_size, uint32_t chunk_size) {
  if (file_size != file_size_) {
    OnChunkError(kSgtOtherSize);
    return -1;
  }
  if (chunk_size != 0) {
    chunk_size_ = chunk_size;
    buffer_->SetChunkSize(chunk_size);
  }
  return 0;
}

int StellarGuruTask::OnChunkBody(uint32_t index, std::string& data) {
  uint64_t saved = SaveChunkBody(index, data, false);
  down_pos_.offset = buffer_->GetRecvOffset();
  AfterSave(saved);
  return 0;
}

void StellarGuruTask::OnChunkDone() {
  // Taken in every phase and before the schedule, which may drop the source
  // and its counts with it.
  TakeDecodeCounts();
  if (!phases_->SchedulesAfterPeerDone()) return;
  Schedule();
}

// Moves the source's counts into the task's totals, which SendPlayReport writes out and sets back
// to zero.
void StellarGuruTask::TakeDecodeCounts() {
  AddDecodeCounts(chunk_task_.get(), PeerSourceKindFor(kPeerModes, p2p_mode_), &decode_success_,
                  &decode_failure_);
}

// Depending on the setting, the source is dropped, and OpenP2P builds a new one later, or only
// closed, and OpenP2P reopens the same object. Schedule then lets the policy choose how to go on.
void StellarGuruTask::OnChunkError(int code) {
  ZLOG(lm::kError, "%s OnChunkTaskError:%d", tag_.c_str(), code);
  if (config_->enable_chunk_error_delete) {
    DropChunkTask();
  } else if (chunk_task_) {
    chunk_task_->Close();
  }
  Schedule();
}

int StellarGuruTask::OnRangeHead(const RangeHead& head) {
  if (lm::GetLevel() >= lm::kDebug) {
    for (const auto& [name, value] : head.headers) {
      std::string shown = lm::HeaderForLog(name, value);
      ZLOG(lm::kDebug, "OnDUZHead: [%s: %s]", name.c_str(), shown.c_str());
    }
  }
  // A range source cannot set the file size; it has to match the one already known. The non-zero
  // result refuses the answer after the source has been put away.
  if (head.file_size == file_size_) return 0;
  OnRangeError(kSgtOtherSize);
  return kSgtOtherSize;
}

int StellarGuruTask::OnRangeBody(const RangeBody& body) {
  last_body_end_ = body.offset + body.length;
  uint64_t saved = SaveRangeBody(body);
  down_pos_.offset = buffer_->GetRecvOffset();
  AfterSave(saved);
  return 0;
}

void StellarGuruTask::OnRangeError(int code) {
  ZLOG(lm::kError, "%s OnRangeTaskError:%d", tag_.c_str(), code);
  if (config_->enable_duz_error_delete) {
    DropRangeTask();
  } else if (range_task_) {
    range_task_->Close(kStellarRangeCloseCode);
  }
  Schedule();
}

void StellarGuruTask::OnRangeDone() {
  ZLOG(lm::kDebug, "OnDUZDone");
  if (!phases_->SchedulesAfterPeerDone()) return;
  Schedule();
}

// ---------------------------------------------------------------------------
// Phases

void StellarGuruTask::UpdateTime(Pos* pos) const {
  // Before the header is parsed there is no way from offset to time, so the old time stays in
  // place.
  if (media_header_->GetState() != MediaHeader::kParsed) return;
  media_header_->GetTimeByOffset(pos->offset, &pos->time);
}

// More than a query: the first call that finds the end reached also holds the policy, and the
// answer stays true until Start clears it. The end is inclusive, so for 999 the download is over
// at a receive offset of 1000.
bool StellarGuruTask::IsDownloadEnd() {
  if (download_end_) return true;
  if (down_pos_.offset <= end_pos_.offset) return false;
  download_end_ = true;
  phases_->Hold();
  ZLOG(lm::kDebug, "%s download end, filesize %llu, end offset %llu", tag_.c_str(), U(file_size_),
       U(end_pos_.offset));
  if (task_info_) task_info_->task_state_ = task_phase();
  return true;
}

void StellarGuruTask::OnPhaseTimer() {
  if (IsDownloadEnd()) return;
  // The phase before the update is kept because closing the peers and waking the check depend on
  // the change from one phase to the other. Peers are closed before Schedule, which may then ask
  // the CDN for the same offset.
  const StellarPhase old = phases_->phase();
  UpdatePhase();
  if (task_info_) task_info_->task_state_ = task_phase();
  if (phases_->ClosesP2P(old)) {
    ZLOG(lm::kDebug, "%s update cdn phase, close chunk", tag_.c_str());
    CloseP2P();
  }
  Schedule();
  if (state_ != 1) return;  // the schedule stopped the task
  WatchPlayerDrain();
  if (phases_->WakesCheck(old)) {
    // Entering such a phase runs the peer check at once instead of waiting out the rest of its
    // interval.
    check_timer_.Start(0, U64(config_->peer_check_interval));
  }
  // Armed again only here, after a full tick, so ticks end by themselves once the download has
  // ended or the task has stopped.
  phase_timer_.Start(kPhaseIntervalMs);
}

void StellarGuruTask::UpdatePhase() { phases_->Update(PhaseInputs()); }

StellarPhaseInputs StellarGuruTask::PhaseInputs() {
  StellarPhaseInputs in;
  in.now_ms = Now();
  in.preload = preload_;
  in.header_failed = media_header_->GetState() == MediaHeader::kFailed;
  in.buffer_cache = buffer_cache_;
  in.pending = PendingBytes();
  in.unit = chunk_size_;
  in.start_offset = start_pos_.offset;
  in.send_offset = send_pos_.offset;
  in.down_offset = down_pos_.offset;
  // The player's byte: what was sent less what its stream still holds.
  Pos at = send_pos_;
  if (writer_.has_player()) {
    // Worked out on a copy, so send_pos_ stays at the byte handed to the writer. With 500000 sent
    // and 100000 still queued, the play time is taken at 400000.
    at.offset = Sub(send_pos_.offset, in.pending);
    UpdateTime(&at);
  }
  UpdateTime(&down_pos_);
  in.start_time = start_pos_.time;
  in.send_time = at.time;
  in.download_time = down_pos_.time;
  in.retry = cdn_.budget();
  return in;
}

void StellarGuruTask::SetPlayerBuffer(uint64_t buffer_ms) {
  phases_->OnPlayerBuffer(Now(), buffer_ms, file_duration_);
}

void StellarGuruTask::SetPlayerPos(uint64_t position_ms) {
  // False means the report needs no new start, and the estimate runs on unchanged.
  if (!phases_->OnPlayerPos(Now(), position_ms, start_pos_.time, file_duration_)) return;
  // A jump: the estimate restarts at the reported position, decided at once.
  start_pos_.time = position_ms;
  if (state_ == 1) phase_timer_.Start(0);
}

// ---------------------------------------------------------------------------
// Statistics

void StellarGuruTask::OnRateTimer() {
  // Runs every second and once more from Stop, so it must also work while the task is ending.
  Snapshot snapshot = TickRates();
  const uint64_t cdn_total = rates_.total_cdn_bytes();
  const uint64_t p2p_total = rates_.total_peer_bytes();
  const double share = cdn_total + p2p_total == 0 ? 0.0
                                                  : static_cast<double>(p2p_total) /
                                                        static_cast<double>(cdn_total + p2p_total);
  ZLOG(lm::kDebug,
       "%s down rate (all: %.2f KB/s) (cdn: %.2f KB/s) (p2p: %.2f KB/s) send rate (%.2f KB/s)",
       tag_.c_str(), (rates_.cdn_speed() + rates_.peer_speed()) / 1024, rates_.cdn_speed() / 1024,
       rates_.peer_speed() / 1024, rates_.send_speed() / 1024);
  ZLOG(lm::kDebug, "%s down all bytes (cdn: %llu B) (p2p: %llu B) send (%llu B) ratio (%.2f)",
       tag_.c_str(), U(cdn_total), U(p2p_total), U(cycle_.send_total()), share);
  cdn_.FillSnapshot(&snapshot);
  PublishSnapshot(snapshot, kStellarSnapshotMode);
}

// Called by Stop for each ended run. Without task info no start got as far as making it, so there
// is nothing to report. The decode counts are collected first, so the text includes those of a
// source still open.
void StellarGuruTask::SendPlayReport(int code) {
  if (!task_info_) return;
  TakeDecodeCounts();
  StuckInfo stuck = context_->TakeStuckInfo(task_id());
  char text[kMaxPlayReportBytes + 1];
  snprintf(text, sizeof(text),
           "{\"media_header\":%d,\"file_duration\":%llu,\"stuck\":%zu,\"stuck_time\":%zu,"
           "\"suc\":%u,\"fac\":%u,\"tt\":%d,\"mode\":%d}",
           media_header_->GetState(), U(file_duration_), static_cast<size_t>(stuck.count),
           static_cast<size_t>(stuck.total_ms), decode_success_, decode_failure_, p2p_mode_,
           preload_ ? kReportModePreload : kReportModePlay);
  // Cleared after they are written, so the next report covers only its own run.
  decode_success_ = decode_failure_ = 0;
  ZLOG(lm::kDebug, "%s play report: %s", tag_.c_str(), text);
  task_info_->info_ = text;
  task_info_->error_code_ = code;
  // Set before ReportPeerStats below, so the peer record carries the same start count as the play
  // record.
  if (peer_stats_) peer_stats_->set_start_count(task_info_->start_count_);
  if (context_->report_manager_) {
    context_->report_manager_->AddRecord(task_info_.get(), tag_, task_info_->start_count_ <= 1);
  }
  ReportPeerStats();
}

}  // namespace zq
