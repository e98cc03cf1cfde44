/*
 * Plays a byte range to a player, filling one buffer from either a swarm chunk task or the CDN and
 * sending from it through the writer. Start chooses the road; peer errors use up the peer retries,
 * then lead to the CDN if allowed, and otherwise to the failure timer. The request range and CDN
 * offsets count within the file, while the buffer and chunk requests count within a package,
 * package_offset_ higher. A full player queue holds back CDN requests, and OnDrained resumes
 * whichever source is in use. Stop reports, closes the sources and starts the delete timer, which
 * a later Start cancels.
 */
#include "quendix/src/core/proxy/play/pure_chunk_task.h"

#include <algorithm>
#include <utility>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/http/http_responder.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/mixed_buffer.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/base/range_body.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/pure_chunk_config.h"
#include "quendix/src/core/http/http_peer.h"
#include "quendix/src/core/http/range_head.h"
#include "quendix/src/core/proxy/media_info.h"
#include "quendix/src/core/proxy/play/play_numbers.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/proxy_stats_task_info.h"
#include "quendix/src/core/proxy/snapshot.h"
#include "quendix/src/core/proxy/snapshot_manager.h"
#include "quendix/src/core/proxy/task_factory.h"
#include "quendix/src/core/report/report_manager.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/swarm/chunk_task.h"
#include "quendix/src/core/tracker/tracker_manager.h"

namespace zq {
namespace {


// How the task names itself to the snapshot store.
constexpr int kPureChunkSnapshotMode = 2;

constexpr PlayTaskCodes kPureChunkCodes{kPctOk,         kPctReplaced, kPctSendTimeout,
                               kPctPlayerGone, kPctCdnError, kPctForbidden};

using play::Clamp32;
using play::LastOf;
using play::U;

// The floor is applied while the value is still signed: -5 with a floor of 0 gives 0, where a bare
// cast would give a delay near 2^64.
uint64_t Ms(int32_t value, int32_t floor) { return static_cast<uint64_t>(std::max(value, floor)); }

}  // namespace

PureChunkTask::PureChunkTask(const TaskArgs& args)
    : ByteTaskShell(args, TaskKind::kPureChunk, NumberedTag<PureChunkTask>("PCT"), kTaskType,
                    kPureChunkCodes, kDefaultChunkSize, lm::kDebug) {
  ZLOG(lm::kInfo, "%s PureChunkTask create new task:%s", tag_.c_str(), lm::UrlForLog(args.url).c_str());
  ZLOG(lm::kInfo, "%s CREATE %p", tag_.c_str(), static_cast<void*>(this));
  event_base* base = context_->event_base_;
  status_timer_.Init(base, [this] { ReportStatus(); });
  p2p_timer_.Init(base, [this] { TryP2P(); });
  // The retry budgets, buffer type and send time-out below are all read from config_, so it has to
  // be fetched first.
  config_ = context_->config_manager_->GetPureChunkConfig(domain_, false);
  cdn_.ResetBudget(config_->cdn_retry_count);
  p2p_retry_left_ = config_->p2p_retry_count;
  // Copied once, so that Start, Stop and the destructor agree on how cycle_ is reported even if
  // config_ is parsed again in between.
  reduce_cycle_report_ = config_->enable_reduce_cycle_report;
  buffer_ = std::make_unique<MixedBuffer>(&context_->block_pool_, config_->buffer_type, tag_);
  writer_.set_bound(kSendBoundBytes);
  writer_.set_send_timeout_ms(config_->send_data_timeout);
  // A negative type leaves the mode to Start, which takes it from chunk_type.
  if (args.p2p_type >= 0) p2p_mode_ = args.p2p_type;
  use_pct_ = args.use_pct;
}

PureChunkTask::~PureChunkTask() {
  Stop(kPctPlayerGone);
  // In this mode Start and Stop never start or stop cycle_; its record is added once, here, after
  // Stop has had the chance to set its error code.
  if (reduce_cycle_report_) {
    RecordHeldWaste();
    if (context_->report_manager_) context_->report_manager_->AddRecord(&cycle_, tag_, false);
  }
  ClosePlayerOnDelete();
  DropChunkTask();
  ZLOG(lm::kInfo, "%s TASK DELETE:%s", tag_.c_str(), lm::UrlForLog(request_.target).c_str());
}

// ---------------------------------------------------------------------------
// Set-up by the ProxyManager

void PureChunkTask::Start(TaskRequest&& request, const MediaInfo& media) {
  // Copied before the request is moved away below.
  std::string url = request.request.target;
  SetUrl(url, url);
  SetRequest(std::move(request.request));
  SetMediaInfo(media);
  // Comes after the request and the media info, because ResetRange works on the range and the file
  // size they set. A negative offset counts as 0.
  if (request.rebase) ResetRange(static_cast<uint64_t>(std::max<int64_t>(request.chunk_offset, 0)));
  if (!request.chunk_name.empty()) chunk_name_ = request.chunk_name;
  trace_tag_ = media.cdn_trace_tag;
  // Attached before Start(), which may answer at once with a 416 or 302.
  if (request.responder != nullptr) SetResponder(request.responder);
  Start();
}

void PureChunkTask::SetRequest(http::Request request) { ApplyRequest(std::move(request)); }

void PureChunkTask::SetMediaInfo(const MediaInfo& info) {
  if (info.media_length != 0) InitFileSize(info.media_length);
}

// Zero means the size is unknown and changes nothing. Otherwise a range end past the file is cut
// to its last byte: with size 1000, an end of 1500 becomes 999.
void PureChunkTask::InitFileSize(uint64_t size) {
  if (size == 0) return;
  file_size_ = size;
  cycle_.file_size_ = size;
  if (task_info_) task_info_->file_size_ = size;
  ResolveSuffix(size);
  if (range_end_ >= size) range_end_ = size - 1;
  ZLOG(lm::kInfo, "%s init file size:%llu", tag_.c_str(), U(size));
}

// Takes package offsets. Bytes the buffer drops because they fall outside the new range are
// counted as waste in cycle_.
void PureChunkTask::SetBufferRange(uint64_t start, uint64_t end, const char* why) {
  uint64_t dropped = buffer_->SetRange(start, end);
  if (dropped == 0) return;
  ZLOG(lm::kDebug, "%s record buffer waste size: %llu, %s", tag_.c_str(), U(dropped), why);
  cycle_.AddWasteBytes(Clamp32(dropped), 3);
}

// With a file of 1000 bytes, a range from 200 with an open end and an offset of 5000, range_end_
// becomes 999 and the buffer gets 5200 to 5999. An end still open is passed on unshifted, as
// adding the offset would destroy the kOpenEnd mark.
void PureChunkTask::ResetRange(uint64_t package_offset) {
  package_offset_ = package_offset;
  if (file_size_ != 0 && (range_end_ == kOpenEnd || range_end_ > file_size_ - 1)) {
    range_end_ = file_size_ - 1;
  }
  uint64_t end = range_end_ == kOpenEnd ? kOpenEnd : range_end_ + package_offset_;
  SetBufferRange(range_start_ + package_offset_, end, "by reset range");
}

// Tries size, domain, range and failure rules in that order; the first hit returns true and Start
// turns peers off. The size and domain rules also clear p2p_only_, so the CDN may serve. The other
// two leave it set, and Start then answers 302 for a peers-only task. All but the range rule need
// a p2p_mode_ still below 0, and Start sets the mode only after this call.
bool PureChunkTask::CdnOnlyByRules() {
  const PureChunkConfig& c = *config_;
  if (c.task_choice_filesize && file_size_ != 0 && p2p_mode_ < 0 &&
      (file_size_ < c.task_choice_filesize_min || file_size_ > c.task_choice_filesize_max)) {
    ZLOG(lm::kInfo, "%s file size invalid use cdn, filesize %llu, min %llu, max %llu", tag_.c_str(),
         U(file_size_), U(c.task_choice_filesize_min), U(c.task_choice_filesize_max));
    p2p_only_ = false;
    return true;
  }
  if (!c.black_domains.empty() && p2p_mode_ < 0) {
    std::string domain = UrlUtils::GetDomain(url_);
    if (!domain.empty() && c.black_domains.count(domain) != 0) {
      ZLOG(lm::kInfo, "%s url domain in black set use cdn, domain %s", tag_.c_str(),
           lm::UrlForLog(domain).c_str());
      p2p_only_ = false;
      return true;
    }
  }
  if (c.task_choice_rangesize && range_end_ != kOpenEnd && range_end_ >= range_start_) {
    uint64_t range_size = range_end_ - range_start_ + 1;
    if (range_size <= c.min_support_range) {
      ZLOG(lm::kInfo, "%s range size too small, range_size %llu, min support %llu", tag_.c_str(),
           U(range_size), U(c.min_support_range));
      return true;
    }
    if (chunk_size_ != 0) {
      // Whole chunks from the first to the last: 64-bit, a 32-bit product
      // wraps for large ranges.
      uint64_t count = range_end_ / chunk_size_ - range_start_ / chunk_size_ + 1;
      ZLOG(lm::kDebug, "%s ConvertRangeToIndex, start chunk index: %u counts: %u", tag_.c_str(),
           Clamp32(range_start_ / chunk_size_), Clamp32(count));
      uint64_t span = uint64_t{chunk_size_} * count;
      // In thousandths, although the log says percent. With chunks of 1000 bytes, the range 500 to
      // 2499 touches 3 chunks: span 3000, wanted 2000, waste 1000 * 1000 / 3000 = 333, so a ratio
      // of 300 sends it to the CDN.
      uint64_t waste = (span - range_size) * 1000 / span;
      if (waste > static_cast<uint64_t>(std::max(c.waste_range_ratio, 0))) {
        ZLOG(lm::kInfo,
             "%s range size waste too much, range_size %llu, chunk size %u, chunk cnt %u, waste "
             "percent %llu, waste ratio %d",
             tag_.c_str(), U(range_size), chunk_size_, Clamp32(count), U(waste),
             c.waste_range_ratio);
        return true;
      }
    }
  }
  if (c.task_choice_fail_cnt && p2p_mode_ < 0 && proxy_ != nullptr) {
    int32_t success = 0;
    int32_t fail = 0;
    proxy_->GetUrlOpenCount(task_id(), &success, &fail);
    int64_t total = int64_t{success} + fail;
    // The total must exceed the minimum, not just reach it; the second test prevents a division by
    // zero when the minimum is 0.
    if (total > c.task_choice_min_cnt && total > 0) {
      // Also thousandths: 3 successes and 2 failures give 400.
      int64_t percent = int64_t{fail} * 1000 / total;
      if (percent > c.task_choice_fail_ratio) {
        ZLOG(lm::kInfo,
             "%s task fail too much, min cnt %d, succ %d, fail %d, fail percent %d, fail ratio %d",
             tag_.c_str(), c.task_choice_min_cnt, success, fail, static_cast<int>(percent),
             c.task_choice_fail_ratio);
        return true;
      }
    }
  }
  return false;
}

void PureChunkTask::Start() {
  ++request_count_;
  cycle_.rc_ = static_cast<uint32_t>(request_count_);
  if (RangeInvalid()) {
    Answer416();
    return;
  }
  // Both budgets are renewed for each request, so failures of an earlier one do not count against
  // a reused task.
  cdn_.ResetBudget(config_->cdn_retry_count);
  p2p_retry_left_ = config_->p2p_retry_count;
  p2p_only_ = config_->p2p_only;
  if (file_size_ != 0 && range_end_ > file_size_ - 1) range_end_ = file_size_ - 1;
  // -1 stands for no peers. A configured count of -1 skips the rules, since there is nothing left
  // to turn off.
  if (p2p_retry_left_ >= 0 && CdnOnlyByRules()) p2p_retry_left_ = -1;
  if (p2p_retry_left_ == -1 && p2p_only_) {
    ZLOG(lm::kError, "%s p2p only error, return 302 to player", tag_.c_str());
    Answer302();
    return;
  }
  download_end_ = false;
  ZLOG(lm::kInfo, "%s get data,start:%llu,end:%llu", tag_.c_str(), U(range_start_), U(range_end_));
  // A chunk_type of 1 is stored as mode 0; other values are taken as they are.
  if (p2p_mode_ < 0) p2p_mode_ = config_->chunk_type == 1 ? 0 : config_->chunk_type;
  ZLOG(lm::kDebug, "%s start download, state %d", tag_.c_str(), state_);
  // A task already running goes no further, so its source timers and statistics are not started a
  // second time.
  if (state_ == 1) return;
  state_ = 1;
  if (p2p_retry_left_ < 0 && !p2p_only_) {
    // Before OnChunkReady has recorded a package size, nothing else on the CDN road lays the
    // request's range onto the buffer.
    if (p2p_file_size_ == 0) {
      uint64_t end = range_end_ == kOpenEnd ? kOpenEnd : range_end_ + package_offset_;
      SetBufferRange(range_start_ + package_offset_, end, "by reset range");
    }
    // Both roads begin through a zero timer, so the set-up below is done before the source is
    // first asked.
    cdn_timer_.Start(0);
  } else {
    p2p_timer_.Start(0);
  }
  // Statistics start.
  rates_.Restart(GetSteadyTimeMs());
  status_timer_.Start(1000, 1000);
  if (!reduce_cycle_report_) cycle_.Start(Ms(config_->upload_interval, 1));
  if (!task_info_) {
    task_info_ = std::make_unique<ProxyStatsTaskInfo>(context_, url_, tag_);
    stats_info_ = task_info_.get();
  }
  task_info_->url_ = url_;
  task_info_->file_size_ = file_size_;
  task_info_->SetRange(static_cast<int64_t>(range_start_), static_cast<int64_t>(range_end_),
                       file_size_);
  StartTaskInfo(task_info_.get());
  cycle_.SetInfoNumber("ps", p2p_file_size_);
  // Stop may have started this timer after the previous request; left running, it would go off
  // during this one.
  delete_timer_.Stop();
  // Bytes kept from an earlier request can go out without waiting for a source.
  if (buffer_->GetBufferedSize() != 0 && writer_.has_player()) writer_.ScheduleSend();
}

// ---------------------------------------------------------------------------
// CDN road

uint64_t PureChunkTask::NextRequestSize(uint64_t start) const {
  const uint64_t gap = buffer_->GetChunkGap();
  if (gap != 0) {
    ZLOG(lm::kDebug, "%s gap size: %llu, range start:%llu", tag_.c_str(), U(gap), U(start));
    return gap;
  }
  if (range_end_ == kOpenEnd) {
    return uint64_t{Clamp32(static_cast<uint64_t>(std::max(config_->chunk_req_count, 1)))} * chunk_size_;
  }
  return range_end_ - range_start_ + 1;
}

// Asks for one range at a time and returns 0 when nothing was asked. After a wait for the drain,
// OnDrained starts cdn_timer_ to resume.
uint64_t PureChunkTask::RequestCdnRange() {
  if (IsDownloadEnd() || !cdn_.IsIdle()) return 0;
  // A slow player: ask for nothing more until its queue drains.
  if (AboveBound()) {
    writer_.WaitForDrain();
    return 0;
  }
  cdn_.Prepare(url_, config_->cdn, config_->zq_cdn_domain, request_.headers);
  // A suffix range has no offsets until OnCdnRange learns the file size from the head, so it
  // cannot go through the calculation below.
  if (suffix_pending_) return RequestCdnSuffix(kPctRefused);
  uint64_t recv = buffer_->GetRecvOffset();
  // From package to file offsets: 5200 with a package_offset_ of 5000 gives 200. An offset below
  // the package offset gives 0 instead of wrapping around.
  uint64_t start = recv >= package_offset_ ? recv - package_offset_ : 0;
  uint64_t size = NextRequestSize(start);
  if (size == 0) return 0;
  uint64_t end = std::min(LastOf(start, size), range_end_);
  return RequestCdnBytes(start, end, size, kPctRefused);
}

void PureChunkTask::BeforeCdnHead(const RangeHead& head) {
  if (use_pct_) buffer_->SetMode(1);
  // The buffer counts in package offsets, so the file's end lies package_offset_ further on. A
  // package size known from peers is not overwritten.
  if (p2p_file_size_ == 0) buffer_->SetFileSize(head.file_size + package_offset_);
}

int PureChunkTask::OnCdnRange(const RangeHead& head, HeaderMap headers) {
  // The suffix becomes real offsets first, so that the buffer and AcceptCdnRange both work on the
  // resolved range.
  if (suffix_pending_) {
    ResolveSuffix(head.file_size);
    SetBufferRange(range_start_ + package_offset_, range_end_ + package_offset_, "by suffix");
  }
  return AcceptCdnRange(head, std::move(headers), kPctOtherSize);
}

void PureChunkTask::OnDrained() {
  // An active fail_timer_ means the request is about to end in an error, so no source is woken for
  // it.
  if (state_ != 1 || fail_timer_.IsActive()) return;
  // Resume the source that stopped on the bound between two requests.
  if (cdn_.has_peer() && cdn_.IsIdle()) {
    // A retry waiting out its delay keeps it.
    if (!cdn_timer_.IsActive()) cdn_timer_.Start(0);
  } else if (!cdn_.has_peer()) {
    ContinueP2P();
  }
}

// ---------------------------------------------------------------------------
// Peer road

void PureChunkTask::TryP2P() {
  if (download_end_) return;
  OpenP2P();
  TryRequestChunk();
}

// Makes a chunk task only when none is held, and opens it only from Init or Closed, so calling
// this on one that is opening or ready does no harm. Each failure goes through OnChunkError, which
// decides on a retry, the CDN or the end.
void PureChunkTask::OpenP2P() {
  MakePeerStats();
  if (!chunk_task_) {
    const PeerSourceArgs args = PeerArgs(p2p_mode_, kPeerModes, config_->peer_sources());
    if (context_->peer_source_factory_) {
      chunk_task_ = context_->peer_source_factory_->CreateChunkTask(args);
    }
    if (!chunk_task_) {
      // No chunk source: the chunk-task error road (retry, CDN or the
      // error answer), never a player left waiting.
      ZLOG(lm::kError, "%s chunk open failed: %d", tag_.c_str(), kPctPeerMissing);
      p2p_open_ms_ = GetSteadyTimeMs();
      OnChunkError(kPctPeerMissing);
      return;
    }
    // Delivery order and callbacks are set before Open, so that nothing the task reports is
    // missed.
    chunk_task_->ordered_delivery_ = config_->enable_chunk_ordered;
    WireChunkTask();
  }
  ChunkTask::Status status = chunk_task_->status();
  if (status != ChunkTask::Status::Init && status != ChunkTask::Status::Closed) return;
  if (!trace_tag_.empty()) chunk_task_->user_agent_ = trace_tag_;
  chunk_task_->tracker_mode_ = kPackageTrackerMode;
  int32_t rc = chunk_task_->Open(p2p_url_, 0, 0);
  p2p_open_ms_ = GetSteadyTimeMs();
  if (rc != 0) {
    ZLOG(lm::kError, "%s chunk open failed: %d", tag_.c_str(), rc);
    // Dropped before the error is handled, so a retry builds a new chunk task instead of reopening
    // this one.
    DropChunkTask();
    OnChunkError(rc);
  }
}

// True says that the chunk task was ready, not that a request went out: RequestChunkRange may
// still find nothing to ask for.
bool PureChunkTask::TryRequestChunk() {
  if (!chunk_task_ || chunk_task_->status() != ChunkTask::Status::Ready) return false;
  RequestChunkRange();
  return true;
}

void PureChunkTask::ContinueP2P() {
  if (!IsDownloadEnd()) TryRequestChunk();
}

// Works in package offsets throughout, so here the range end is shifted rather than the start: a
// file end of 999 with an offset of 5000 caps the request at 5999.
uint64_t PureChunkTask::RequestChunkRange() {
  if (IsDownloadEnd() || !chunk_task_ || chunk_size_ == 0) return 0;
  if (!ChunkSourceAsks()) return 0;
  uint64_t start = buffer_->GetRecvOffset();
  uint64_t size = NextRequestSize(start);
  if (size == 0) return 0;
  uint64_t end = LastOf(start, size);
  if (range_end_ != kOpenEnd) end = std::min(end, package_offset_ + range_end_);
  ZLOG(lm::kDebug, "%s alloc range chunk [%llu-%llu]", tag_.c_str(), U(start), U(end));
  return RequestChunks(start, end, size, kPctRefused);
}

// The first call fixes p2p_file_size_, and later calls must report the same size. Returns -1 after
// a mismatch, when OnChunkError has already chosen what comes next; 0 otherwise.
int PureChunkTask::OnChunkReady(uint64_t package_size, uint32_t chunk_size) {
  if (p2p_file_size_ == 0) {
    p2p_file_size_ = package_size;
    cycle_.SetInfoNumber("ps", package_size);
  }
  if (use_pct_) buffer_->SetMode(MixedBuffer::kChunkSendMode);
  buffer_->SetFileSize(p2p_file_size_);
  if (package_url_.empty()) {
    package_url_ = chunk_task_->package_url_;
    TrackerManager* trackers = context_->tracker_manager_.get();
    if (chunk_name_.empty() && trackers != nullptr) {
      chunk_name_ = trackers->GetChunkName(task_id());
    }
    int64_t offset = 0;
    int64_t size =
        trackers != nullptr ? trackers->FindChunkInfo(chunk_name_, package_url_, &offset) : 0;
    // The offset is taken only when the lookup found a size; otherwise the earlier package_offset_
    // stands.
    if (size > 0) package_offset_ = static_cast<uint64_t>(std::max<int64_t>(offset, 0));
    if (file_size_ == 0) {
      InitFileSize(static_cast<uint64_t>(std::max<int64_t>(size, 0)));
    } else if (size > 0 && file_size_ != static_cast<uint64_t>(size)) {
      ZLOG(lm::kError, "%s chunk file_size invalid, %llu : %llu", tag_.c_str(), U(file_size_),
           U(static_cast<uint64_t>(size)));
      OnChunkError(kPctOtherSize);
      return -1;
    }
    // package_offset_ may just have changed, so the buffer's range is laid out again before any
    // chunk is requested.
    uint64_t end = range_end_ == kOpenEnd ? kOpenEnd : range_end_ + package_offset_;
    SetBufferRange(range_start_ + package_offset_, end, "by package");
  }
  if (package_size != p2p_file_size_) {
    ZLOG(lm::kError, "%s murl(pkg-url) file_size invalid, %llu : %llu", tag_.c_str(),
         U(p2p_file_size_), U(package_size));
    OnChunkError(kPctOtherSize);
    return -1;
  }
  if (task_info_) {
    uint64_t now = GetSteadyTimeMs();
    task_info_->swarm_.rc = now - std::min(p2p_open_ms_, now);  // 64-bit, never below 0
    task_info_->SetInfoNumber("perr", 0);
  }
  // Has to precede ContinueP2P: RequestChunkRange asks for nothing while chunk_size_ is 0.
  if (chunk_size != 0) {
    chunk_size_ = chunk_size;
    buffer_->SetChunkSize(chunk_size);
  }
  ContinueP2P();
  return 0;
}

int PureChunkTask::OnChunkBody(uint32_t index, std::string& data) {
  // Taken before SaveChunkBody, which gets the string by non-const reference and may change it.
  const uint64_t length = data.size();
  uint64_t saved = SaveChunkBody(index, data, use_pct_);
  cycle_.AddDownloadBytes(Clamp32(length), 2, 1);
  if (saved != 0 && writer_.has_player()) writer_.ScheduleSend();
  // A delivered chunk restores the peer retries, so only errors without a delivery between them
  // add up. With 3 configured and 1 left, it goes back to 3; max keeps it from ever going down.
  p2p_retry_left_ = std::max(p2p_retry_left_, config_->p2p_retry_count);
  return 0;
}

void PureChunkTask::TakeDecodeCounts() {
  AddDecodeCounts(chunk_task_.get(), PeerSourceKindFor(kPeerModes, p2p_mode_), &decode_success_,
                  &decode_failure_);
}

void PureChunkTask::OnChunkDone() {
  ZLOG(lm::kInfo, "%s OnChunkDone", tag_.c_str());
  TakeDecodeCounts();
  ContinueP2P();
}

// With a retry count of 2, the first two errors leave 1 and 0 and restart the peer timer; the
// third leaves -1 and moves on to the CDN, if peers are not the only source allowed and the CDN
// has retries left. Failing that, the code is kept for the failure timer.
void PureChunkTask::OnChunkError(int code) {
  if (task_info_)
    task_info_->SetInfoNumber("perr", static_cast<uint64_t>(static_cast<int64_t>(code)));
  ZLOG(lm::kError, "%s OnChunkTaskError:%d", tag_.c_str(), code);
  if (config_->enable_chunk_error_delete) {
    DropChunkTask();
  } else if (chunk_task_) {
    // Closed but still held, so OpenP2P can open the same task again.
    chunk_task_->Close();
  }
  p2p_retry_left_ -= 1;
  if (p2p_retry_left_ >= 0) {
    p2p_timer_.Start(Ms(config_->peer_check_interval, 0));
    return;
  }
  if (!p2p_only_ && cdn_.HasRetry()) {
    if (p2p_file_size_ == 0) {
      uint64_t end = range_end_ == kOpenEnd ? kOpenEnd : range_end_ + package_offset_;
      SetBufferRange(range_start_ + package_offset_, end, "by reset range");
    }
    cdn_timer_.Start(0);
    return;
  }
  error_code_ = code;
  fail_timer_.Start(0);
}

// The chunk task survives only when enable_chunk_error_delete is off and the buffer is incomplete.
// After kPctOk it is reopened at once; after any other code it stays closed until OpenP2P needs
// it. In all other cases it is dropped.
void PureChunkTask::CloseP2P(int code) {
  if (!chunk_task_) return;
  if (!config_->enable_chunk_error_delete && !buffer_->IsComplete()) {
    chunk_task_->Close();
    if (code == kPctOk) {
      // Kept open for the next request of a reused task.
      if (chunk_task_->Open(p2p_url_, 0, 0) != 0) DropChunkTask();
      p2p_open_ms_ = GetSteadyTimeMs();
    }
    return;
  }
  DropChunkTask();
}

// ---------------------------------------------------------------------------
// Player side

void PureChunkTask::SendData(bool force) {
  // The writer counts in file coordinates; the buffer reads package ones.
  SendPlayerData(force, kOpenEnd, package_offset_, use_pct_);
}

bool PureChunkTask::OnSendStalled() {
  ZLOG(lm::kError, "%s send data to player timeout", tag_.c_str());
  return ForceSendOrStop();
}

// Does nothing when LeaveRunning returns false, which matters because the destructor calls it as
// well. The timers stop before the sources close, so no retry begins in the middle of the
// shutdown.
void PureChunkTask::Stop(int code) {
  if (!LeaveRunning(code)) return;
  download_end_ = true;
  p2p_timer_.Stop();
  status_timer_.Stop();
  cdn_timer_.Stop();
  ReportStatus();
  // Runs before CloseP2P, which may drop the chunk task whose decode counts this report still
  // collects.
  ReportTaskInfo(code);
  cycle_.error_code_ = code;
  CloseP2P(code);
  cdn_.Retire();
  if (!reduce_cycle_report_) cycle_.Stop();
  delete_timer_.Start(Ms(config_->delete_task_time, 0));
  LogPlayStop(false);
  if (proxy_ != nullptr) proxy_->OnTaskStopped();
}

PlayShellSettings PureChunkTask::Settings() const { return PlayShellSettings::Of(*config_); }

void PureChunkTask::RemoveFromProxy() {
  if (proxy_ != nullptr) proxy_->RemoveTask(this);
}

// ---------------------------------------------------------------------------
// Statistics

void PureChunkTask::ReportStatus() { ReportRates(kPureChunkSnapshotMode); }

// Collects the last decode counts before writing them out, and needs chunk_task_ still in place
// for that. Without a task_info_, which Start creates, there is nothing to report.
void PureChunkTask::ReportTaskInfo(int code) {
  if (!task_info_) return;
  FillTaskInfoHead(task_info_.get(), p2p_mode_);
  task_info_->SetInfoNumber("pt", static_cast<uint64_t>(static_cast<int64_t>(p2p_mode_)));
  task_info_->SetInfoNumber("ps", p2p_file_size_);
  TakeDecodeCounts();
  task_info_->SetInfoNumber("suc", decode_success_);
  task_info_->SetInfoNumber("fac", decode_failure_);
  // Cleared once they are in the report, so the next request of a reused task does not count them
  // again.
  decode_success_ = decode_failure_ = 0;
  if (peer_stats_) peer_stats_->set_start_count(task_info_->start_count_);
  task_info_->error_code_ = code;
  task_info_->Report();
  ReportPeerStats();
}

}  // namespace zq
