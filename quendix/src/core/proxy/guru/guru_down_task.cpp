#include "quendix/src/core/proxy/guru/guru_down_task.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/http/http_responder.h"
#include "quendix/netlib/http/http_stream.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/range_body.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/guru_down_config.h"
#include "quendix/src/core/context.h"
#include "quendix/src/core/http/http_peer.h"
#include "quendix/src/core/http/range_head.h"
#include "quendix/src/core/http/range_task.h"
#include "quendix/src/core/proxy/media_info.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/proxy_stats_task_info.h"
#include "quendix/src/core/proxy/snapshot.h"
#include "quendix/src/core/proxy/snapshot_manager.h"
#include "quendix/src/core/proxy/task_factory.h"
#include "quendix/src/core/report/report_manager.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/swarm/chunk_task.h"

namespace zq {
namespace {

constexpr int kStatusOk = 200;
constexpr int kStatusPartial = 206;
constexpr int kStatusFound = 302;
constexpr int kStatusBadRange = 416;
constexpr int kSnapshotMode = 2;
// P2P forbidden: one range reaches the rest of the request.
constexpr uint64_t kWholeRange = 4294967295u;

std::atomic<uint64_t> g_counter{0};

unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

GuruDownTask::GuruDownTask(const TaskArgs& args)
    : ProxyTask(TaskKind::kGuruDown, args.task_id),
      tag_("[GDT " + std::to_string(++g_counter) + "]"),
      context_(args.context),
      proxy_(args.proxy),
      url_(args.url),
      p2p_mode_(args.p2p_mode),
      cycle_(args.context, "", false),
      cdn_(tag_, args.context,
           CdnSource::Callbacks{[this](const RangeHead& h) { return OnCdnHeader(h); },
                                [this](const RangeBody& b) { return OnCdnBody(b); },
                                [this] { OnCdnDone(); }, [this](int code) { OnCdnError(code); },
                                [this] { return writer_.head_out(); }}),
      writer_(tag_, args.context->event_base_,
              PlayerWriter::Callbacks{nullptr, nullptr, [] { return true; },
                                      [this](bool) { OnResponderFinish(); },
                                      [this](int code) { OnResponderError(code); }}) {
  event_base* base = context_->event_base_;
  cdn_timer_.Init(base, [this] { TryCdn(); });
  buffer_timer_.Init(base, [this] { CheckSendBuffer(); });
  drain_timer_.Init(base, [this] { CheckSendBuffer(); });
  status_timer_.Init(base, [this] { ReportStatus(); });
  delete_timer_.Init(base, [this] { DeleteSelf(); });
  open_p2p_timer_.Init(base, [this] { OpenP2P(); });
  p2p_timer_.Init(base, [this] { TryP2POrDuz(); });
  speed_timer_.Init(base, [this] { CheckP2PSpeed(); });
  chunk_timer_.Init(base, [this] { CheckChunkTimeout(); });
  reap_timer_.Init(base, [this] {
    dead_chunk_tasks_.clear();
    dead_range_tasks_.clear();
  });
  now_ms_ = [] { return GetSteadyTimeMs(); };
  // The connection's queue is bounded by the suspend rule, not by the writer.
  writer_.set_bound(UINT64_MAX);
  domain_ = UrlUtils::GetDomain(url_);
  config_ = context_->config_manager_->GetGuruDownConfig(domain_, false);
  ZLOG(lm::kInfo, "%s CREATE ", tag_.c_str());
}

GuruDownTask::~GuruDownTask() {
  Close(kGuruDownPlayerGone);
  StopTimers();
  delete_timer_.Stop();
  open_p2p_timer_.Stop();
  reap_timer_.Stop();
  ++chunk_generation_;
  if (chunk_task_) chunk_task_->Close();
  chunk_task_.reset();
  dead_chunk_tasks_.clear();
  if (range_task_) range_task_->Close(-21);
  range_task_.reset();
  dead_range_tasks_.clear();
  writer_.Close();
  ZLOG(lm::kInfo, "%s TASK DELETE: %s", tag_.c_str(), lm::UrlForLog(url_).c_str());
}

void GuruDownTask::Start(TaskRequest&& request, const MediaInfo& media) {
  StartRequest(std::move(request), media);
}

int GuruDownTask::StartRequest(TaskRequest&& start, const MediaInfo& media) {
  delete_timer_.Stop();
  StopTimers();
  http::Request request = std::move(start.request);
  url_ = request.target;
  domain_ = UrlUtils::GetDomain(url_);
  const std::string key = buffer_limit_ != 0 ? domain_ + ".buffer.limit" : domain_;
  config_ = context_->config_manager_->GetGuruDownConfig(key, false);
  const GuruDownConfig& c = *config_;
  segment_mode_ = media.pure_download;
  trace_tag_ = media.cdn_trace_tag;
  if (c.enable_force_http_url && url_.find("https://") != std::string::npos) {
    // A remote setting must not drop TLS.
    ZLOG(lm::kWarn, "%s enable_force_http_url ignored, keep url: %s", tag_.c_str(),
         lm::UrlForLog(url_).c_str());
  }
  send_buffer_limit_ =
      buffer_limit_active_ ? buffer_limit_ : static_cast<uint64_t>(std::max<int64_t>(c.resume_threshold, 1));
  if (!c.disable_p2p && c.task_choice_filesize && file_size_ != 0 &&
      (file_size_ < c.task_choice_filesize_min || file_size_ > c.task_choice_filesize_max)) {
    ZLOG(lm::kDebug, "%s file size invalid, forbid p2p, filesize %llu, min %llu, max %llu",
         tag_.c_str(), U(file_size_), U(c.task_choice_filesize_min), U(c.task_choice_filesize_max));
    p2p_forbidden_ = true;
  }
  if (writer_.has_player()) {
    ZLOG(lm::kInfo, "%s last request not finished, close it", tag_.c_str());
    writer_.Close();
    cdn_.Retire();
    if (has_p2p() && !P2POpening() && !P2PReady()) {
      ZLOG(lm::kDebug, "%s p2p not ready state, close it", tag_.c_str());
      CloseP2P();
      ReopenP2P();
    }
    cycle_.file_size_ = file_size_;
    if (c.cycle_mode_ != 1) cycle_.Stop();
    if (task_info_) task_info_->SetError(kGuruDownReplaced, status_);
    ReportTaskInfo();
  }
  if (status_ == kInit) {
    ZLOG(lm::kInfo, "%s GuruDownloadTask create new task: %s", tag_.c_str(), lm::UrlForLog(url_).c_str());
  }
  ZLOG(lm::kInfo, "%s get data,start:%llu,end:%lld", tag_.c_str(), U(request.range_start),
       static_cast<long long>(request.range_end));
  request_ = std::move(request);
  request_.headers.erase("Connection");
  request_.headers.erase("Range");
  request_.headers.erase("Host");
  has_range_ = request_.has_range;
  request_start_ = request_.range_start;
  request_end_ = request_.range_end < 0 ? UINT64_MAX : static_cast<uint64_t>(request_.range_end);
  suffix_pending_ = request_.has_range && request_.range_is_suffix;
  suffix_length_ = suffix_pending_ ? request_.range_suffix_length : 0;
  // 0 would divide the speed check by zero.
  speed_check_interval_ = static_cast<uint64_t>(std::max<int64_t>(c.check_p2p_speed_interval_, 1));
  p2p_support_ = c.enable_p2p_support;
  if (p2p_mode_ == -1) p2p_mode_ = c.p2p_task_mode == 1 ? 0 : static_cast<int32_t>(c.p2p_task_mode);

  if (!task_info_) {
    task_info_ = std::make_unique<ProxyStatsTaskInfo>(context_, url_, tag_);
    const uint64_t tui = static_cast<uint64_t>(std::max<int64_t>(c.taskinfo_update_interval, 1));
    task_info_->Start(tui, tui);
  }
  task_info_->SetTaskType(kTaskType);
  cycle_.SetInfoNumber("tt", static_cast<uint64_t>(static_cast<int64_t>(p2p_mode_)));
  cycle_.url_ = url_;
  cycle_.task_type_ = kTaskType;
  cycle_.Start(static_cast<uint64_t>(std::max<int64_t>(c.cycle_report_interval, 1)));
  ++task_info_->start_count_;

  if (start.responder != nullptr) {
    writer_.Attach(start.responder, c.socket_buffer);
    if (c.limit_send_rate != 0 && c.limit_rate_interval != 0) {
      ZLOG(lm::kDebug, "%s limit send rate: %zu", tag_.c_str(),
           static_cast<size_t>(c.limit_send_rate));
      start.responder->SetSendRate(static_cast<uint64_t>(c.limit_send_rate),
                                   static_cast<uint64_t>(c.limit_rate_interval));
    }
  }
  if (suffix_pending_ && file_size_ != 0 && suffix_length_ != 0) {
    request_start_ = file_size_ > suffix_length_ ? file_size_ - suffix_length_ : 0;
    request_end_ = file_size_ - 1;
    suffix_pending_ = false;
  }
  if (file_size_ != 0 && request_end_ >= file_size_) {
    request_end_ = file_size_ - 1;
    ZLOG(lm::kDebug, "%s correct player request end to %llu", tag_.c_str(), U(request_end_));
  }
  // An empty suffix selects nothing of any file.
  if (request_end_ < request_start_ || (suffix_pending_ && suffix_length_ == 0)) {
    ZLOG(lm::kError, "%s invalid request range.", tag_.c_str());
    SendErrorHead(kStatusBadRange);
    response_ended_ = false;
    Close(kGuruDownBadRange);
    return -1;
  }
  ZLOG(lm::kInfo, "%s receive range:[%lld,%lld] URL: %s", tag_.c_str(),
       static_cast<long long>(request_start_), static_cast<long long>(request_end_),
       lm::UrlForLog(url_).c_str());
  ResetForRequest();
  if (file_size_ != 0 && SendResponseHead() != 0) return -1;
  if (P2PReady()) {
    task_info_->SetInfoNumber("perr", 0);
    p2p_timer_.Start(0);
    status_ = kPureP2P;
  } else {
    task_info_->SetInfoNumber("perr", 255);
    cdn_reason_ = file_size_ != 0 && has_p2p() ? 5 : 0;
    open_p2p_timer_.Start(0);
    cdn_timer_.Start(0);
    status_ = kPureCdn;
  }
  status_timer_.Start(1000, 1000);
  period_start_ms_ = GetSteadyTimeMs();
  return 0;
}

void GuruDownTask::ResetForRequest() {
  response_offset_ = request_start_;
  suspended_ = false;
  head_sent_ = false;
  response_ended_ = false;
  period_cdn_bytes_ = 0;
  sent_bytes_ = 0;
  cdn_grow_count_ = 0;
  cdn_fail_count_ = 0;
  cdn_speed_samples_.clear();
  range_size_ = 0;
  range_delivered_ = 0;
  request_start_ms_ = Now();
  p2p_fail_count_ = 0;
  p2p_slow_count_ = 0;
  p2p_speed_samples_.clear();
  speed_p2p_bytes_ = 0;
  period_p2p_bytes_ = 0;
  ClearChunkCache();
  missions_.clear();
  decode_normal_ = 0;
  decode_extra_ = 0;
  last_p2p_error_ = 0;
  p2p_size_mismatch_ = false;
}

void GuruDownTask::InitFileSize(uint64_t size) {
  if (file_size_ != 0 || size == 0) return;
  file_size_ = size;
  ZLOG(lm::kDebug, "%s init file size %llu", tag_.c_str(), U(size));
  if (task_info_) task_info_->file_size_ = size;
  const GuruDownConfig& c = *config_;
  if (!c.config_choice_filesize) return;
  const bool has_min = c.config_choice_filesize_min != 0;
  const bool has_max = c.config_choice_filesize_max != UINT64_MAX;
  const char* suffix = nullptr;
  if (has_min && size < c.config_choice_filesize_min) {
    suffix = ".minfs";
  } else if (has_max && size > c.config_choice_filesize_max) {
    suffix = ".maxfs";
  } else if (has_min && has_max && size >= c.config_choice_filesize_min &&
             size <= c.config_choice_filesize_max) {
    suffix = ".midfs";
  }
  if (suffix != nullptr) config_ = context_->config_manager_->GetGuruDownConfig(domain_ + suffix, false);
}

int GuruDownTask::SendResponseHead() {
  ZLOG(lm::kDebug, "%s init file size:%llu", tag_.c_str(), U(file_size_));
  if (suffix_pending_ && suffix_length_ != 0) {
    request_start_ = file_size_ > suffix_length_ ? file_size_ - suffix_length_ : 0;
    request_end_ = file_size_ - 1;
    response_offset_ = request_start_;
    suffix_pending_ = false;
  }
  if (request_end_ >= file_size_) {
    request_end_ = file_size_ - 1;
    ZLOG(lm::kDebug, "%s correct player request end to %llu", tag_.c_str(), U(request_end_));
  }
  if (request_start_ > request_end_) {
    ZLOG(lm::kError, "%s invalid request range.", tag_.c_str());
    cdn_head_headers_["Content-Range"] = "bytes */" + std::to_string(file_size_);
    SendErrorHead(kStatusBadRange);
    Close(kGuruDownBadRange);
    return -1;
  }
  if (!answers_.WriteRangeHead(&cdn_head_headers_, has_range_, request_start_, request_end_,
                               file_size_)) {
    Close(kGuruDownWriteError);
    return -1;
  }
  head_sent_ = true;
  return 0;
}

void GuruDownTask::SendErrorHead(int status) {
  response_ended_ = false;
  answers_.EndWithShortHead(status, cdn_head_headers_, url_, file_size_);
}

void GuruDownTask::StopTimers() {
  cdn_timer_.Stop();
  buffer_timer_.Stop();
  drain_timer_.Stop();
  status_timer_.Stop();
  open_p2p_timer_.Stop();
  p2p_timer_.Stop();
  speed_timer_.Stop();
  chunk_timer_.Stop();
  writer_.StopTimers();
}

void GuruDownTask::Close(int code) {
  if (status_ == kClosed) return;
  close_code_ = code;
  const bool answering = writer_.has_player() && writer_.head_sent() && !head_sent_ &&
                         code != kGuruDownPlayerGone;
  if (writer_.has_player() && !answering && !response_ended_) {
    ZLOG(lm::kDebug, "%s close responder", tag_.c_str());
    writer_.Close();
  }
  ReportStatus();
  if (task_info_) task_info_->SetError(code, status_);
  ReportTaskInfo();
  uint64_t delay = 0;
  if (response_ended_) {
    delay = static_cast<uint64_t>(std::max<int64_t>(config_->delay_delete_task_time, 0));
    ZLOG(lm::kInfo, "%s delay %zu ms to delete task", tag_.c_str(), static_cast<size_t>(delay));
  } else {
    DeleteP2P();
    cdn_.Retire();
  }
  ClearChunkCache();
  missions_.clear();
  LogFinalStats();
  delete_timer_.Start(delay);
  cycle_.file_size_ = file_size_;
  if (config_->cycle_mode_ != 1) cycle_.Stop();
  StopTimers();
  status_ = kClosed;
  ZLOG(lm::kInfo, "%s Close", tag_.c_str());
}

void GuruDownTask::DeleteSelf() {
  // A short answer still on its way: the writer holds the responder until it
  // has gone out (or failed).
  if (writer_.has_player()) {
    delete_timer_.Start(PlayerWriter::kDrainPollMs);
    return;
  }
  if (proxy_ != nullptr) proxy_->DeleteGuruDownTask(task_id(), this);
}

void GuruDownTask::OnResponderFinish() {
  ZLOG(lm::kInfo, "%s responder done.", tag_.c_str());
  Close(kGuruDownOk);
}

void GuruDownTask::OnResponderError(int code) {
  ZLOG(lm::kError, "%s responder error: %d", tag_.c_str(), code);
  response_ended_ = false;
  Close(kGuruDownPlayerGone);
}

void GuruDownTask::CheckSendBuffer() {
  if (!writer_.has_player()) return;
  const uint64_t pending = writer_.PendingBytes();
  ZLOG(lm::kDebug, "%s check responder send buff size: %zu, limit: %zu", tag_.c_str(),
       static_cast<size_t>(pending), static_cast<size_t>(send_buffer_limit_));
  const bool above = pending > send_buffer_limit_;
  // The range in flight stops reading too, so the queue, not the process,
  // holds what the player has not taken yet.
  cdn_.UpdatePause(above, pending, send_buffer_limit_);
  http::Responder* responder = writer_.responder();
  if (above) {
    Suspend();
    // A fast player drains the queue well within a check interval: the
    // connection tells when it is back at the limit (looked at on the next
    // turn), and the poll covers a queue that empties without a notice.
    if (responder != nullptr) {
      const uint64_t threshold = std::max<uint64_t>(send_buffer_limit_ + 1, send_buffer_limit_);
      responder->SetDrainCallback(threshold, [this] { drain_timer_.Start(0); });
    }
    drain_timer_.Start(PlayerWriter::kDrainPollMs);
  } else {
    if (responder != nullptr) responder->SetDrainCallback(0, nullptr);
    Resume();
  }
}

void GuruDownTask::Suspend() {
  if (suspended_) return;
  suspended_ = true;
  const uint64_t bci = static_cast<uint64_t>(std::max<int64_t>(config_->buffer_check_interval, 1));
  buffer_timer_.Start(bci, bci);
  ZLOG(lm::kInfo, "%s Download Status turn to suspended, task status: %d", tag_.c_str(), status_);
}

void GuruDownTask::Resume() {
  if (!suspended_) return;
  buffer_timer_.Stop();
  suspended_ = false;
  ZLOG(lm::kInfo, "%s resume download, status: %d", tag_.c_str(), 0);
  if (status_ != kPureCdn && status_ != kPureP2P) return;
  if (P2PReady()) {
    p2p_timer_.Start(0);
  } else {
    cdn_timer_.Start(0);
  }
}

void GuruDownTask::SetBufferLimit(uint64_t limit) {
  ZLOG(lm::kDebug, "%s set buffer limit: %llu", tag_.c_str(), U(limit));
  buffer_limit_ = limit;
  if (limit != 0) {
    send_buffer_limit_ = limit;
    CheckSendBuffer();
    if (!buffer_limit_active_ && config_->buffer_limit_reset_download) StopRunningRequest();
    ++limit_set_count_;
    buffer_limit_active_ = true;
  } else {
    send_buffer_limit_ = static_cast<uint64_t>(std::max<int64_t>(config_->resume_threshold, 1));
    CheckSendBuffer();
    ++limit_clear_count_;
    buffer_limit_active_ = false;
  }
}

void GuruDownTask::StopRunningRequest() {
  if (cdn_.has_peer() && !cdn_.IsIdle()) {
    ZLOG(lm::kDebug, "%s stop cdn request", tag_.c_str());
    cdn_.Retire();
  } else if (P2PInRequest()) {
    ZLOG(lm::kDebug, "%s stop p2p request, try cdn and reopen p2p", tag_.c_str());
    chunk_timer_.Stop();
    speed_timer_.Stop();
    missions_.clear();
    status_ = kPureCdn;
    CloseP2P();
    ReopenP2P();
  } else {
    return;
  }
  if (!suspended_ && (status_ == kPureCdn || status_ == kPureP2P)) cdn_timer_.Start(0);
}

uint64_t GuruDownTask::CdnRangeLength() {
  const GuruDownConfig& c = *config_;
  if (buffer_limit_active_) {
    // 64-bit: the limit times the per-mille factor.
    uint64_t rlt = static_cast<uint64_t>(std::max<int64_t>(c.range_limit_threshold, 0));
    return std::max<uint64_t>(send_buffer_limit_ / 1000 * rlt + send_buffer_limit_ % 1000 * rlt / 1000, 1);
  }
  uint64_t length = 0;
  bool grow = c.enable_pure_cdn_grow;
  if (p2p_forbidden_) {
    ZLOG(lm::kDebug, "%s try cdn, p2p is forbiden, request_range:%llu", tag_.c_str(),
         U(kWholeRange));
    length = kWholeRange;
    if (segment_mode_) grow = false;
  } else if (segment_mode_) {
    length = static_cast<uint64_t>(std::max<int64_t>(c.pure_dl_cdn_range_length, 1));
    grow = false;
  } else {
    const uint64_t request_length = request_end_ - request_start_;
    const int64_t l = request_length > static_cast<uint64_t>(std::max<int64_t>(c.small_range_threshold, 0))
                          ? c.cdn_range_length
                          : c.cdn_small_range_length;
    length = static_cast<uint64_t>(std::max<int64_t>(l, 1));
  }
  if (grow) {
    if (cdn_grow_count_ < c.cdn_max_grow_count) {
      ++cdn_grow_count_;
      ZLOG(lm::kDebug, "%s need to grow cdn range, grow count: %d", tag_.c_str(),
           static_cast<int>(cdn_grow_count_));
    } else {
      ZLOG(lm::kDebug, "%s cdn grow range count: %u >= threshold: %zu, stop grow range.",
           tag_.c_str(), cdn_grow_count_, static_cast<size_t>(c.cdn_max_grow_count));
    }
    // 64-bit product, saturated.
    const uint64_t factor = std::max<uint32_t>(cdn_grow_count_, 1);
    length = length > UINT64_MAX / factor ? UINT64_MAX : length * factor;
  }
  return length;
}

void GuruDownTask::TryCdn() {
  ZLOG(lm::kInfo, "%s try cdn, status: %d", tag_.c_str(), status_);
  const GuruDownConfig& c = *config_;
  if (static_cast<int64_t>(cdn_fail_count_) > c.cdn_retry_count) {
    ZLOG(lm::kError, "%s cdn failure nums up to limit: %zu", tag_.c_str(),
         static_cast<size_t>(c.cdn_retry_count));
    if (proxy_ != nullptr) proxy_->RecordException();
    Close(kGuruDownCdnFailed);
    return;
  }
  if (!cdn_.IsIdle()) {
    ZLOG(lm::kWarn, "%s last cdn not finished,,please delay to request", tag_.c_str());
    return;
  }
  uint64_t start = response_offset_;
  uint64_t end = request_end_;
  if (status_ == kPureP2P) {
    if (!PatchRange(&start, &end)) return;
  } else if (status_ != kPureCdn) {
    ZLOG(lm::kDebug, "%s should not request cdn, status:%d", tag_.c_str(), status_);
    return;
  } else if (!suffix_pending_) {
    const uint64_t length = CdnRangeLength();
    if (length - 1 < end - start) end = start + (length - 1);
    if (!chunk_cache_.empty() && chunk_size_ != 0) {
      const uint64_t cached = uint64_t{chunk_cache_.begin()->first} * chunk_size_;
      if (end >= cached && cached > start) {
        end = cached - 1;
        ZLOG(lm::kDebug, "%s correct cdn rang end offset: %llu", tag_.c_str(), U(end));
      }
    }
    ZLOG(lm::kDebug, "%s cdn request range: %llu-%llu, status: %d", tag_.c_str(), U(start),
         U(end), status_);
  }
  // The self-defined headers replace the player's of the same name.
  for (const auto& [name, value] : c.headers) request_.headers[name] = value;
  cdn_.Prepare(url_, c.cdn, std::string(), request_.headers);
  if (p2p_forbidden_ && cdn_reason_ != 2) cdn_reason_ = 19;
  range_size_ = suffix_pending_ ? suffix_length_ : end - start + 1;
  if (cdn_reason_ != -1) {
    cdn_bytes_by_reason_[cdn_reason_] += range_size_;
    last_cdn_reason_ = cdn_reason_;
  }
  range_delivered_ = 0;
  int rc = 0;
  if (suffix_pending_) {
    ZLOG(lm::kInfo, "%s alloc range cdn [-%llu], size %llu", tag_.c_str(), U(suffix_length_),
         U(range_size_));
    rc = cdn_.RequestSuffix(suffix_length_);
  } else {
    ZLOG(lm::kInfo, "%s alloc range cdn [%llu-%llu], size %llu", tag_.c_str(), U(start), U(end),
         U(range_size_));
    rc = cdn_.Request(start, end);
  }
  if (rc != 0) {
    cdn_.Retire();
    const uint64_t crt = static_cast<uint64_t>(std::max<int64_t>(c.cdn_retry_timeout, 0));
    cdn_timer_.Start(crt);
    ZLOG(lm::kError, "%s cdn request failed, code: %d, delay %zu ms retry", tag_.c_str(), rc,
         static_cast<size_t>(crt));
  }
}

int GuruDownTask::OnCdnHeader(const RangeHead& head) {
  ZLOG(lm::kDebug, "%s receive cdn header", tag_.c_str());
  answers_.LogHead(head.status_code, head.headers, file_size_);
  if (status_ == kAllPieces || status_ == kClosed) {
    ZLOG(lm::kDebug, "%s status is Closed, ignore it", tag_.c_str());
    return 0;
  }
  if (!head_sent_) cdn_head_headers_ = head.headers;
  int code = 0;
  if (head.status_code == kStatusOk || head.status_code == kStatusPartial) {
    if (head.partial && file_size_ != 0 && head.file_size != file_size_) {
      // Checked for every range: bytes of another file must never follow.
      ZLOG(lm::kError, "%s receive error file size %llu from cdn %s, file size %llu", tag_.c_str(),
           U(head.file_size), cdn_.peer() ? cdn_.peer()->GetIp().c_str() : "", U(file_size_));
      code = kGuruDownOtherSize;
    } else if (head_sent_) {
      ZLOG(lm::kDebug, "%s had send player header, skip it", tag_.c_str());
      return 0;
    } else if (head.partial) {
      InitFileSize(head.file_size);
      const GuruDownConfig& c = *config_;
      if (!p2p_forbidden_ && c.task_choice_filesize &&
          (file_size_ < c.task_choice_filesize_min || file_size_ > c.task_choice_filesize_max)) {
        ZLOG(lm::kDebug, "%s file size invalid, forbid p2p, filesize %llu, min %llu, max %llu",
             tag_.c_str(), U(file_size_), U(c.task_choice_filesize_min),
             U(c.task_choice_filesize_max));
        p2p_forbidden_ = true;
      }
      return SendResponseHead() == 0 ? 0 : -1;
    } else {
      ZLOG(lm::kError, "%s url is disable range, return 302,  disconnect player", tag_.c_str());
      SendErrorHead(kStatusFound);
      code = kGuruDownCdnFailed;
    }
  } else {
    cdn_.Retire();
    if (status_ != kPureCdn) return -1;  // a patch is simply dropped
    if (p2p_support_ && has_p2p()) {
      if (P2PReady()) {
        ZLOG(lm::kDebug, "%s use p2p support, p2p had ready, try it", tag_.c_str());
        p2p_timer_.Start(0);
        status_ = kPureP2P;
      } else {
        ZLOG(lm::kDebug, "%s cdn unavailable, wait p2p result", tag_.c_str());
      }
      return -1;
    }
    if (!head_sent_) SendErrorHead(head.status_code);
    ZLOG(lm::kDebug, "%s receive cdn header error, disconnect player", tag_.c_str());
    code = kGuruDownCdnFailed;
  }
  cdn_.Retire();
  response_ended_ = false;
  Close(code);
  return -1;
}

int GuruDownTask::OnCdnBody(const RangeBody& body) {
  ZLOG(lm::kInfo, "%s OnCdnBody recv data offset: %llu, body size: %zu", tag_.c_str(),
       U(body.offset), body.length);
  cdn_fail_count_ = 0;
  period_cdn_bytes_ += body.length;
  cycle_.AddDownloadBytes(static_cast<uint32_t>(body.length), body.peer_type, body.ip_family);
  if (task_info_) task_info_->AddDownloadBytes(body.length, body.peer_type);
  if (status_ != kPureCdn && status_ != kPureP2P) {
    cycle_.AddWasteBytes(static_cast<uint32_t>(body.length), body.peer_type);
    ZLOG(lm::kWarn, "%s status should not download, status: %d", tag_.c_str(), status_);
    return -2;
  }
  if (body.length == 0) return 0;
  const uint64_t end = body.offset + body.length - 1;
  const uint64_t o = response_offset_;
  if (end < o) {
    ZLOG(lm::kDebug, "%s response end: %llu less than send offset: %llu, drop it", tag_.c_str(),
         U(end), U(o));
    cycle_.AddWasteBytes(static_cast<uint32_t>(body.length), body.peer_type);
    return 0;
  }
  if (body.offset > o) {
    ZLOG(lm::kError, "%s cdn response offset error, its offset: %llu, bigger than send offset: %llu",
         tag_.c_str(), U(body.offset), U(o));
    cycle_.AddWasteBytes(static_cast<uint32_t>(body.length), body.peer_type);
    Close(kGuruDownWriteError);
    return -2;
  }
  const uint64_t skip = o - body.offset;
  if (skip != 0) cycle_.AddWasteBytes(static_cast<uint32_t>(skip), body.peer_type);
  ZLOG(lm::kDebug, "%s send player body offset: %llu, size: %zu", tag_.c_str(), U(o),
       static_cast<size_t>(body.length - skip));
  if (!writer_.has_player()) {
    Close(kGuruDownWriteError);
    return -1;
  }
  const uint64_t last = std::min(request_end_, end);
  const uint64_t want = last - o + 1;
  PlayerWriter::SendResult sent = writer_.Send(
      &response_offset_, request_end_, want, true,
      [&body](std::string* data, uint64_t offset, uint64_t n) -> uint64_t {
        const uint64_t from = offset - body.offset;
        if (from >= body.length) return 0;
        n = std::min<uint64_t>(n, body.length - from);
        data->assign(body.data + from, static_cast<size_t>(n));
        return n;
      });
  if (sent.bytes != want) {
    ZLOG(lm::kError, "%s send responder body error: %d", tag_.c_str(), -1);
    cycle_.AddWasteBytes(static_cast<uint32_t>(want - sent.bytes), body.peer_type);
    Close(kGuruDownWriteError);
    return -1;
  }
  cycle_.AddSendBytes(sent.bytes);
  sent_bytes_ += sent.bytes;
  range_delivered_ += sent.bytes;
  if (SendCachedChunks() != 0) {
    Close(kGuruDownWriteError);
    return -1;
  }
  // Missions the CDN has now covered.
  while (!missions_.empty() && chunk_size_ != 0 &&
         (uint64_t{missions_.begin()->first} + 1) * chunk_size_ - 1 < response_offset_) {
    missions_.erase(missions_.begin());
  }
  if (writer_.has_player() && writer_.PendingBytes() > send_buffer_limit_) CheckSendBuffer();
  return 0;
}

void GuruDownTask::OnCdnError(int code) {
  ZLOG(lm::kError, "%s OnCDNError:%d ", tag_.c_str(), code);
  cdn_.Retire();
  if (status_ == kAllPieces || status_ == kClosed) {
    ZLOG(lm::kDebug, "%s status is Closed, ignore it", tag_.c_str());
    return;
  }
  ++cdn_fail_count_;
  if (last_cdn_reason_ != -1) {
    uint64_t& entry = cdn_bytes_by_reason_[last_cdn_reason_];
    const uint64_t missing = range_size_ - std::min(range_delivered_, range_size_);
    if (range_delivered_ < entry) entry -= std::min(entry, missing);
  }
  range_delivered_ = 0;
  cdn_reason_ = 2;
  if (p2p_support_ && status_ == kPureCdn && P2PReady()) {
    p2p_timer_.Start(0);
    status_ = kPureP2P;
    ZLOG(lm::kDebug, "%s use p2p support, p2p had ready, try it", tag_.c_str());
    return;
  }
  const uint64_t crt = static_cast<uint64_t>(std::max<int64_t>(config_->cdn_retry_timeout, 0));
  cdn_timer_.Start(crt);
  ZLOG(lm::kDebug, "%s delay %zu ms to retry cdn", tag_.c_str(), static_cast<size_t>(crt));
}

void GuruDownTask::OnCdnDone() {
  const uint64_t speed = cdn_.peer() != nullptr ? cdn_.peer()->GetSpeed() : 0;
  ZLOG(lm::kInfo, "%s cdn end, speed: %llu B/s, status: %d", tag_.c_str(), U(speed), status_);
  if (status_ == kAllPieces || status_ == kClosed) {
    ZLOG(lm::kDebug, "%s status is closed, ignore it", tag_.c_str());
    return;
  }
  if (request_end_ >= response_offset_) {
    if (status_ != kPureCdn) return;
    cdn_speed_samples_.push_back(static_cast<uint32_t>(std::min<uint64_t>(speed, UINT32_MAX)));
    while (cdn_speed_samples_.size() >
           static_cast<size_t>(std::max<int64_t>(config_->cdn_speed_sample, 1))) {
      cdn_speed_samples_.pop_front();
    }
    if (P2PReady()) {
      ZLOG(lm::kDebug, "%s p2p already ready, status turn to PureP2P", tag_.c_str());
      status_ = kPureP2P;
    }
    CheckSendBuffer();
    if (suspended_) return;
    if (status_ == kPureCdn) {
      cdn_timer_.Start(0);
    } else {
      ZLOG(lm::kDebug, "%s begin to use p2p", tag_.c_str());
      p2p_timer_.Start(0);
    }
    return;
  }
  ZLOG(lm::kInfo, "%s all pieces had receive", tag_.c_str());
  StopTimers();
  cdn_.Retire();
  status_ = kAllPieces;
  if (config_->delay_delete_task_time != 0 && has_p2p() && !P2POpening()) {
    // The source stays open for a request that reuses the task.
    CloseP2P();
    const int rc = ReopenP2P();
    if (rc != 0) {
      ZLOG(lm::kError, "%s open p2p '%s' failed: %d", tag_.c_str(), lm::UrlForLog(url_).c_str(), rc);
      DeleteP2P();
      ++p2p_fail_count_;
      ZLOG(lm::kDebug, "%s drip fail count: %zu", tag_.c_str(), static_cast<size_t>(p2p_fail_count_));
    }
  }
  // The writer ended the response with the last byte; its finish closes the
  // task with 0.
  response_ended_ = true;
}

void GuruDownTask::ReportStatus() {
  // Steady clock: a wall-clock step must not bend the rates.
  const uint64_t now = Now();
  if (now == period_start_ms_) return;
  const double t = static_cast<double>(now > period_start_ms_ ? now - period_start_ms_ : 1) / 1000.0;
  Snapshot snapshot;
  snapshot.url = url_;
  snapshot.down_cdn = period_cdn_bytes_;
  snapshot.down_peer = period_p2p_bytes_;
  snapshot.down_cdn_speed = static_cast<double>(period_cdn_bytes_) / t;
  snapshot.down_peer_speed = static_cast<double>(period_p2p_bytes_) / t;
  if (const HttpPeer* peer = cdn_.peer()) snapshot.ip = peer->GetIp();
  if (proxy_ != nullptr && proxy_->snapshot_manager() != nullptr) {
    proxy_->snapshot_manager()->SetSnapshot(task_id(), snapshot, kSnapshotMode);
  }
  const uint64_t pending = writer_.has_player() ? writer_.PendingBytes() : 0;
  const uint64_t cdn_total = cycle_.cdn_total();
  const uint64_t p2p_total = cycle_.duz_total() + cycle_.source2_total();
  const uint64_t all = cdn_total + p2p_total;
  const double share = all == 0 ? 0 : static_cast<double>(p2p_total) * 100.0 / static_cast<double>(all);
  const char* mode = suspended_ ? "suspended" : "downloading";
  const double cdn_rate = static_cast<double>(period_cdn_bytes_) / 1024.0 / t;
  const double p2p_rate = static_cast<double>(period_p2p_bytes_) / 1024.0 / t;
  // Bytes still queued are not sent yet; the rate never wraps below zero.
  const double send_rate =
      static_cast<double>(sent_bytes_ > pending ? sent_bytes_ - pending : 0) / 1024.0 / t;
  ZLOG(lm::kInfo,
       "%s == Mode:%s DownAll:(cdn:%llu B, p2p:%llu B), Period DownRate:(cdn:%.2f KB/s, p2p:%.2f "
       "KB/s) P2pShareRatio:(%.2f%%)",
       tag_.c_str(), mode, U(cdn_total), U(p2p_total), cdn_rate, p2p_rate, share);
  ZLOG(lm::kInfo, "%s == SendRate: %.2f KB/s SendBuffer: %zu B SocketBuffer:%zu B", tag_.c_str(),
       send_rate, static_cast<size_t>(pending), static_cast<size_t>(0));
  if (config_ && config_->update_task_info) {
    char text[4096];
    snprintf(text, sizeof(text),
             "== guru down task ==\n mode: %s\nfile size: %llu, chunk size: %llu\nrequest range: "
             "%llu-%llu\nresponse offset: %llu\ndown bytes all: cdn=%llu, http=%llu, drip=%llu\nshare "
             "ratio: %.2f%%\ndown bytes: cdn=%llu, p2p=%llu\ndown speed: cdn=%.2f, p2p=%.2f\nsend "
             "speed: %.2f\nsend buffer size: %zu\np2p ready cost: %llu ms\n",
             mode, U(file_size_), U(chunk_size_), U(request_start_), U(request_end_), U(response_offset_),
             U(cdn_total), U(cycle_.duz_total()), U(cycle_.source2_total()), share, U(period_cdn_bytes_),
             U(period_p2p_bytes_), cdn_rate, p2p_rate, send_rate, static_cast<size_t>(pending),
             U(p2p_ready_cost_));
    status_text_ = text;
    if (proxy_ != nullptr && proxy_->snapshot_manager() != nullptr) {
      proxy_->snapshot_manager()->SetInternalSnapshot(task_id(), status_text_);
    }
  }
  period_cdn_bytes_ = 0;
  period_p2p_bytes_ = 0;
  sent_bytes_ = pending;
  period_start_ms_ = now;
}

void GuruDownTask::ReportTaskInfo() {
  if (!task_info_) return;
  task_info_->SetTaskType(kTaskType);
  task_info_->SetRange(static_cast<int64_t>(request_start_),
                       request_end_ == UINT64_MAX ? -1 : static_cast<int64_t>(request_end_), file_size_);
  if (UsesChunkTask() && p2p_mode_ != 1 && chunk_task_) {
    task_info_->UpdateP2PStats(chunk_task_.get(), p2p_mode_);
  }
  if (p2p_size_mismatch_) task_info_->SetInfoNumber("psize", 0);
  task_info_->SetInfoNumber("suc", decode_normal_);
  task_info_->SetInfoNumber("fac", decode_extra_);
  task_info_->SetInfoNumber("tc", static_cast<uint64_t>(static_cast<int64_t>(last_p2p_error_)));
  task_info_->SetInfoNumber("tt", static_cast<uint64_t>(static_cast<int64_t>(p2p_mode_)));
  task_info_->SetInfoNumber("rlsc", limit_set_count_);
  task_info_->SetInfoNumber("rlcc", limit_clear_count_);
  for (const auto& [reason, bytes] : cdn_bytes_by_reason_) {
    if (bytes != 0) task_info_->SetInfoNumber(std::to_string(reason), bytes);
  }
  cdn_bytes_by_reason_.clear();
  last_info_ = task_info_->BuildInfoJson();
  task_info_->Report();
  if (peer_stats_ && context_->report_manager_) {
    context_->report_manager_->AddRecord(peer_stats_.get(), tag_, task_info_->start_count_ < 2);
  }
  limit_set_count_ = 0;
  limit_clear_count_ = 0;
}

void GuruDownTask::LogFinalStats() {
  const uint64_t cdn_total = cycle_.cdn_total();
  const uint64_t p2p_total = cycle_.duz_total() + cycle_.source2_total();
  const uint64_t all = cdn_total + p2p_total;
  const double share = all == 0 ? 0 : static_cast<double>(p2p_total) * 100.0 / static_cast<double>(all);
  const uint64_t waste = cycle_.waste_total(0) + cycle_.waste_total(1);
  const double waste_ratio = all == 0 ? 0 : static_cast<double>(waste) * 100.0 / static_cast<double>(all);
  const uint64_t ms = Now() - std::min(Now(), request_start_ms_);
  const double rate = ms == 0 ? 0 : static_cast<double>(all) / 1024.0 / (static_cast<double>(ms) / 1000.0);
  ZLOG(lm::kInfo,
       "%s P2P Share Ratio:(%.2f%%), all WasteRatio_0:(%.2f%%), TaskRate:(%.2f)KB/s, "
       "CDNRate:(%.2f)KB/s,P2PRate:(%.2f)KB/s",
       tag_.c_str(), share, waste_ratio, rate, static_cast<double>(GetAverageSpeed(0)) / 1024.0,
       static_cast<double>(GetAverageSpeed(2)) / 1024.0);
}

}  // namespace zq
