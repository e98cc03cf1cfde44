// The download task's lifecycle: creation, each request and its reset,
// the file size, closing and deletion.
#include "quendix/src/core/proxy/guru/guru_down_task.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/http/http_responder.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/range_body.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/guru_down_config.h"
#include "quendix/src/core/http/http_peer.h"
#include "quendix/src/core/http/range_head.h"
#include "quendix/src/core/http/range_task.h"
#include "quendix/src/core/proxy/guru/guru_down_helpers.h"
#include "quendix/src/core/proxy/guru/guru_task_steps.h"
#include "quendix/src/core/proxy/media_info.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/proxy_stats_task_info.h"
#include "quendix/src/core/proxy/task_factory.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/swarm/chunk_task.h"

namespace zq {
namespace {

using namespace guru_down;  // NOLINT: the task's own helpers

std::atomic<uint64_t> g_counter{0};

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
    guru::EndCycle(&cycle_, file_size_, c.cycle_mode_);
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

  cycle_.SetInfoNumber("tt", static_cast<uint64_t>(static_cast<int64_t>(p2p_mode_)));
  guru::StartRecords(context_, url_, tag_, kTaskType, c.taskinfo_update_interval, c.cycle_report_interval,
                     &task_info_, &cycle_);
  task_info_->SetTaskType(kTaskType);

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
    delay = guru::DelayDeleteMs(tag_, config_->delay_delete_task_time);
  } else {
    DeleteP2P();
    cdn_.Retire();
  }
  ClearChunkCache();
  missions_.clear();
  LogFinalStats();
  delete_timer_.Start(delay);
  guru::EndCycle(&cycle_, file_size_, config_->cycle_mode_);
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

}  // namespace zq
