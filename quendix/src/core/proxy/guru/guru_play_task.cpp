#include "quendix/src/core/proxy/guru/guru_play_task.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <utility>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/http/dns_manager.h"
#include "quendix/netlib/http/http_client_config.h"
#include "quendix/netlib/http/http_responder.h"
#include "quendix/netlib/http/http_stream.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/base/range_body.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/guru_play_config.h"
#include "quendix/src/core/context.h"
#include "quendix/src/core/http/http_config.h"
#include "quendix/src/core/http/http_peer.h"
#include "quendix/src/core/http/range_head.h"
#include "quendix/src/core/http/range_task.h"
#include "quendix/src/core/proxy/guru/guru_play_helpers.h"
#include "quendix/src/core/proxy/media_info.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/proxy_stats_task_info.h"
#include "quendix/src/core/proxy/snapshot.h"
#include "quendix/src/core/proxy/snapshot_manager.h"
#include "quendix/src/core/proxy/task_factory.h"
#include "quendix/src/core/report/report_config.h"
#include "quendix/src/core/report/report_manager.h"
#include "quendix/src/core/stats/stats_cycle.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/swarm/chunk_task.h"

namespace zq {
namespace {

using namespace guru_play;  // NOLINT: the task's own helpers

// The host of a task id ("host[:port]/path", "[v6]:port/path").
std::string TaskHost(const std::string& task_id) {
  std::string host = task_id.substr(0, task_id.find('/'));
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    return close == std::string::npos ? std::string() : host.substr(1, close - 1);
  }
  return host.substr(0, host.find(':'));
}

constexpr int kStatusOk = 200;
constexpr int kStatusPartial = 206;
constexpr int kStatusFound = 302;
constexpr int kStatusBadRange = 416;
constexpr int kSnapshotPlay = 1;
constexpr int kSnapshotPreload = 4;
constexpr size_t kInternalSnapshotMax = 4096;
constexpr int kPeerTypeHttp3Cdn = 7;

std::atomic<uint64_t> g_task_counter{0};

// Lengths want at least one byte.
uint64_t Positive(int64_t v) { return v < 1 ? 1 : static_cast<uint64_t>(v); }

double Ratio(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) * 100.0 / static_cast<double>(whole);
}


}  // namespace

GuruPlayTask::GuruPlayTask(const TaskArgs& args)
    : ProxyTask(TaskKind::kGuruPlay, args.task_id),
      tag_("[GPT " + std::to_string(++g_task_counter) + "]"),
      context_(args.context),
      proxy_(args.proxy),
      clock_(&GetSteadyTimeMs),
      cdn_(tag_, args.context,
           CdnSource::Callbacks{
               [this](const RangeHead& h) { return closed_ ? -1 : DealCdnHeader(h); },
               [this](const RangeBody& b) { return closed_ ? -1 : DealCdnResponse(b); },
               [this] {
                 if (!closed_) DealCdnEnd();
               },
               [this](int code) {
                 if (!closed_) OnCDNError(code);
               },
               [this] { return status_ == 2; }}) {  // 2: the head is out
  ZLOG(lm::kInfo, "%s CREATE ", tag_.c_str());
  event_base* base = context_->event_base_;
  cdn_try_timer_.Init(base, [this] { TryCdn(); });
  p2p_speed_timer_.Init(base, [this] { CheckP2PSpeed(); });
  try_p2p_timer_.Init(base, [this] { OnTryP2P(); });
  p2p_error_reset_timer_.Init(base, [this] { ResetP2PErrorCount(); });
  buffer_check_timer_.Init(base, [this] { CheckBuffer(); });
  close_skj_timer_.Init(base, [this] { CloseIdleSkj(); });
  status_timer_.Init(base, [this] { ReportStatus(); });
  delete_timer_.Init(base, [this] { Close(kGuruPlayOk); });
  p2p_speed_reset_timer_.Init(base, [this] { ResetP2PSpeed(); });
  reap_timer_.Init(base, [this] {
    dead_chunk_tasks_.clear();
    dead_range_tasks_.clear();
  });
  last_tick_ms_ = Now();
  cycle_ = std::make_unique<StatsCycle>(context_, tag_, false);
  cycle_->task_type_ = kTaskType;
  config_ = context_->config_manager_->GetGuruPlayConfig(UrlUtils::GetDomain(args.url), false);
}

GuruPlayTask::~GuruPlayTask() {
  for (EventTimer* t : {&cdn_try_timer_, &p2p_speed_timer_, &try_p2p_timer_,
                        &p2p_error_reset_timer_, &buffer_check_timer_, &close_skj_timer_,
                        &status_timer_, &delete_timer_, &p2p_speed_reset_timer_, &reap_timer_}) {
    t->Stop();
  }
  EventInfoReport(kGuruPlayPlayerGone);
  if (responder_ != nullptr) {
    responder_->SetErrorCallback(nullptr);
    responder_->SetFinishCallback(nullptr);
    responder_->Close(true);
    responder_ = nullptr;
  }
  p2p_speed_ = 0;
  if (skj_) skj_->peer_stats_ = nullptr;
  if (duz_) duz_->peer_stats_ = nullptr;
  skj_.reset();
  duz_.reset();
  dead_chunk_tasks_.clear();
  dead_range_tasks_.clear();
  stats_task_info_.reset();
  peer_stats_.reset();
  if (cycle_) {
    LogSummary();
    if (reduce_cycle_report_) ReportCycle();
  }
  cycle_.reset();
  ZLOG(lm::kInfo, "%s TASK DELETE:%s", tag_.c_str(), lm::UrlForLog(request_.target).c_str());
}

// ---------------------------------------------------------------------------
// Requests

void GuruPlayTask::Start(TaskRequest&& request, const MediaInfo& media) {
  if (media.media_length > 0) file_size_ = media.media_length;
  user_agent_ = media.cdn_trace_tag;
  Start(std::move(request.request), request.responder, request.preload);
}

uint64_t GuruPlayTask::RequestEnd() const {
  if (file_size_ != 0 && request_end_ > file_size_ - 1) return file_size_ - 1;
  return request_end_;
}

uint64_t GuruPlayTask::KeepTime() const {
  return NonNegative(if_preload_ ? cfg().preload_task_keep_time : cfg().play_task_keep_time);
}

void GuruPlayTask::Start(http::Request request, http::Responder* responder, bool preload) {
  if (closed_) {
    // Only a task that is already on its way out: answer nothing rather than
    // serve from a task the registry no longer holds.
    if (responder != nullptr) responder->Close(false);
    return;
  }
  start_ms_ = Now();
  first_data_ms_ = 0;
  const std::string host = UrlUtils::GetDomain(request.target);
  config_ =
      context_->config_manager_->GetGuruPlayConfig(preload ? "gptpreload." + host : host, false);
  const GuruPlayConfig& c = cfg();
  if (c.enable_force_http_url && request.target.find("https://") != std::string::npos) {
    // A remote setting must not drop TLS: noted, the scheme stays.
    ZLOG(lm::kWarn, "%s enable_force_http_url ignored, keep url: %s", tag_.c_str(),
         lm::UrlForLog(request.target).c_str());
  }
  if (!stats_task_info_) {
    stats_task_info_ = std::make_unique<ProxyStatsTaskInfo>(context_, request.target, tag_);
  } else {
    stats_task_info_->url_ = request.target;
  }
  report_ti_already_ = false;
  stats_task_info_->SetTaskType(kTaskType);

  uint64_t start = request.has_range ? request.range_start : 0;
  uint64_t end = request.range_end < 0 ? UINT64_MAX : static_cast<uint64_t>(request.range_end);
  if (request.has_range && request.range_is_suffix) {
    // "bytes=-N" needs the size; without it no byte can be placed.
    if (file_size_ != 0 && request.range_suffix_length != 0) {
      start =
          file_size_ > request.range_suffix_length ? file_size_ - request.range_suffix_length : 0;
      end = file_size_ - 1;
    } else {
      start = 1;
      end = 0;
    }
  }
  if (start != 0 && last_request_end_ != UINT64_MAX && start == last_request_end_ + 1) {
    ZLOG(lm::kDebug, "%s receive continue request.", tag_.c_str());
    is_continue_request_ = true;
  } else {
    if (skj_ && ChunkStatus(skj_.get()) != kChunkIdle && ChunkStatus(skj_.get()) != kSourceClosed) {
      ZLOG(lm::kDebug, "%s drip status: %d, close drip", tag_.c_str(), ChunkStatus(skj_.get()));
      skj_->Close();
    } else if (duz_ && duz_->status_ != kChunkIdle && duz_->status_ != kSourceClosed) {
      ZLOG(lm::kDebug, "%s duz status: %d, close duz", tag_.c_str(), duz_->status_);
      duz_->Close(kP2PAbandoned);
    }
    speed_check_count_ = 0;
    peer_switch_fail_count_ = 0;
    http_request_count_ = 0;
    is_continue_request_ = false;
    ZLOG(lm::kDebug, "%s receive discontinue request, reset http request count to %zu",
         tag_.c_str(), static_cast<size_t>(http_request_count_));
  }
  if (start > end) {
    ZLOG(lm::kDebug, "%s range start: %llu > range end: %llu, send 416 to player.", tag_.c_str(),
         U(start), U(end));
    if (responder != nullptr) {
      responder->WriteHead(kStatusBadRange, HeaderMap());
      responder->End();
    }
    EventInfoReport(kGuruPlayBadRange);
    return;
  }

  request_received_bytes_ = 0;
  request_start_ms_ = Now();
  last_request_ = request;
  last_request_end_ = end;
  request_ = std::move(request);
  request_start_ = start;
  request_end_ = end;
  request_.headers.erase("Connection");
  request_.headers.erase("Range");
  request_.headers.erase("Host");
  if (responder_ != nullptr && responder_ != responder) {
    // Only after Reset would a responder still be held; never leave it open.
    responder_->SetErrorCallback(nullptr);
    responder_->SetFinishCallback(nullptr);
    responder_->Close(true);
  }
  responder_ = responder;
  if (responder_ != nullptr) {
    responder_->SetErrorCallback([this](int code) { OnResponderError(code); });
    responder_->SetFinishCallback([this] { OnResponderFinish(); });
  }
  if (if_preload_ && !preload)
    ZLOG(lm::kInfo, "%s preload task convert to play task", tag_.c_str());
  if_preload_ = preload;
  if (p2p_mode_ == -1) {
    p2p_mode_ = static_cast<int>(
        std::max<int64_t>(std::min<int64_t>(c.chunk_task_mode, INT32_MAX), INT32_MIN));
    if (p2p_mode_ == 1) p2p_mode_ = 0;
  }
  p2p_range_length_ = Positive(c.p2p_range_length);
  cdn_range_length_ = Positive(c.cdn_range_length);
  small_range_mode_ = c.small_range_enable || preload;
  reduce_cycle_report_ = c.enable_reduce_cycle_report;
  p2p_speed_interval_ = Positive(c.p2p_speed_interval);
  calc_p2p_speed_mode_ = NonNegative(c.calc_p2p_speed_mode);
  if (p2p_mode_ == 3) {
    calc_p2p_speed_mode_ = 1;
    ZLOG(lm::kDebug, "%s mdrip force p2p speed mode 1 !", tag_.c_str());
  }
  if (small_range_mode_ && end - start <= NonNegative(c.small_range_threshold)) {
    cdn_range_length_ = Positive(c.cdn_small_range_length);
  }
  if (!c.enable_http_peer) ReleaseCdn();
  if (status_ == 0) {
    ZLOG(lm::kInfo, "%s GuruPlayTask create new task:%s", tag_.c_str(),
         lm::UrlForLog(request_.target).c_str());
  }
  ZLOG(lm::kInfo,
       "%s get data,task id:%d,start:%lld,end:%lld,cdn_range_length_:%zu,current ts:%llu,preload "
       "task:%d,URL:%s",
       tag_.c_str(), static_cast<int>(g_task_counter.load()), static_cast<long long>(start),
       static_cast<long long>(end), static_cast<size_t>(cdn_range_length_), U(Now()), preload ? 1 : 0,
       lm::UrlForLog(request_.target).c_str());
  // A start at the size names no byte either: it is refused here rather than
  // sent to the CDN as a range that ends before it starts.
  if (file_size_ != 0 && (start > end || start >= file_size_)) {
    ZLOG(lm::kError, "%s range start > end, file size is %llu, return 416.", tag_.c_str(),
         U(file_size_));
    // The CDN's head stays for the answers of later requests.
    HeaderMap cdn_headers = std::move(response_headers_);
    response_status_ = kStatusBadRange;
    response_headers_.clear();
    response_headers_["Connection"] = "close";
    response_headers_["Content-Range"] = "bytes */" + std::to_string(file_size_);
    running_state_ = 1;
    status_ = 1;
    delete_timer_.Stop();
    EventInfoReport(kGuruPlayBadRange);
    SendErrorResponse(true);
    response_headers_ = std::move(cdn_headers);
    return;
  }
  if (c.socket_buffer > 0 && responder_ != nullptr && responder_->stream() != nullptr) {
    responder_->stream()->SetSendBufferSize(
        static_cast<int>(std::min<int64_t>(c.socket_buffer, INT32_MAX)));
  }
  if (running_state_ != 0) return;
  running_state_ = 1;
  status_ = 1;
  mode_ = kNormal;
  suspend_start_ts_ = 0;
  cdn_retry_count_ = 0;
  p2p_session_bytes_ = 0;
  p2p_speed_checks_ = 0;
  delete_timer_.Stop();
  p2p_speed_reset_timer_.Stop();
  response_offset_ = start;
  cycle_->url_ = request_.target;
  cycle_->SetInfoNumber("pr", preload ? 1 : 0);
  cycle_->SetInfoNumber("perr", 255);
  const uint64_t requested = RequestEnd() - start + 1;
  if (requested != 0 && requested < cdn_range_length_) {
    ZLOG(lm::kDebug, "%s request_cdn_range(%zu) < cdn_range_length(%zu)", tag_.c_str(),
         static_cast<size_t>(requested), static_cast<size_t>(cdn_range_length_));
    cycle_->SetInfoNumber("perr", 2);
  }
  if (!reduce_cycle_report_) cycle_->Start(Positive(c.cycle_report_interval));
  const uint64_t tusi = Positive(c.ti_update_speed_interval);
  stats_task_info_->Start(tusi, tusi);
  ++stats_task_info_->start_count_;
  if (c.create_p2p_mode == 0) {
    ZLOG(lm::kDebug, "%s, call CreateP2P", tag_.c_str());
    CreateP2P();
  }
  const uint64_t sui = Positive(c.snapshot_update_interval);
  status_timer_.Start(sui, sui);
  const bool p2p_ready = c.ready_p2p_first_enable && SourceStatus() == kChunkIdle;
  ZLOG(lm::kInfo,
       "%s GuruPlayTask::Start, is_continue_request_:%d, is_p2p_ready:%d, file_size_:%llu",
       tag_.c_str(), is_continue_request_ ? 1 : 0, p2p_ready ? 1 : 0, U(file_size_));
  if (file_size_ != 0 && (is_continue_request_ || p2p_ready)) {
    TryReturnHeader();
    try_p2p_timer_.Start(0);
  } else {
    cdn_try_timer_.Start(0);
    AddReason(0, cdn_range_length_);
    switch_reason_ = 0;
  }
}

void GuruPlayTask::Reset() {
  ZLOG(lm::kInfo, "%s Reset task, running_state_:%d", tag_.c_str(), running_state_);
  if (running_state_ != 1) return;
  running_state_ = 0;
  if (responder_ != nullptr) {
    responder_->SetErrorCallback(nullptr);
    responder_->SetFinishCallback(nullptr);
    responder_->Close(true);
    responder_ = nullptr;
  }
  if (skj_ && ChunkStatus(skj_.get()) == kChunkRequesting) {
    skj_->Close();
  } else if (duz_ && duz_->status_ == kChunkRequesting) {
    duz_->Close(kP2PAbandoned);
  }
  Clear(kGuruPlayCdnSize);
}

void GuruPlayTask::Close(int code) {
  ZLOG(lm::kInfo, "%s, GuruPlayTask::Close, running_state_:%d, task_id_:%s, is_preload:%d, code:%d",
       tag_.c_str(), running_state_, task_id().c_str(), if_preload_ ? 1 : 0, code);
  if (closed_) return;
  if (running_state_ == 1) running_state_ = 0;
  status_ = 4;
  closed_ = true;
  // Nothing of the task runs between here and its deletion on a later turn.
  for (EventTimer* t : {&cdn_try_timer_, &p2p_speed_timer_, &try_p2p_timer_,
                        &p2p_error_reset_timer_, &buffer_check_timer_, &close_skj_timer_,
                        &status_timer_, &delete_timer_, &p2p_speed_reset_timer_}) {
    t->Stop();
  }
  if (proxy_ != nullptr) proxy_->DeleteGuruPlayTask(task_id(), this);
}

void GuruPlayTask::Clear(int code) {
  ZLOG(lm::kDebug, "%s clear task", tag_.c_str());
  if (running_state_ == 1) running_state_ = 0;
  ReportStatus();
  status_ = 3;
  cdn_retry_count_ = 0;
  peer_error_ = false;
  p2p_error_count_ = 0;
  ReleaseCdn();
  cdn_try_timer_.Stop();
  try_p2p_timer_.Stop();
  close_skj_timer_.Stop();
  p2p_error_reset_timer_.Stop();
  if (p2p_speed_timer_.IsActive()) {
    ZLOG(lm::kDebug, "%s stop check p2p speed. ", tag_.c_str());
    p2p_speed_timer_.Stop();
  }
  buffer_check_timer_.Stop();
  status_timer_.Stop();
  if (!reduce_cycle_report_) cycle_->Stop();
  EventInfoReport(code);
}

void GuruPlayTask::ReleaseCdn() { cdn_.Retire(); }

void GuruPlayTask::CdnSwitch(int reason) {
  http_request_count_ = 0;
  AddReason(reason, cdn_range_length_);
  switch_reason_ = reason;
  if (cfg().delete_longtime_idle_p2p) CheckP2PIdle();
}

// ---------------------------------------------------------------------------
// CDN

bool GuruPlayTask::CheckRange() {
  if (response_offset_ <= RequestEnd()) return true;
  ZLOG(lm::kInfo, "%s CheckRange response_offset_[%llu], request_.range_end[%llu], file_size_:%llu",
       tag_.c_str(), U(response_offset_), U(request_end_), U(file_size_));
  return false;
}

void GuruPlayTask::SetCdnRequestHeaders() {
  if (HttpPeer* peer = cdn_.mutable_peer()) peer->SetRequestHeaders(request_.headers);
}

int GuruPlayTask::StartCdn() {
  const GuruPlayConfig& c = cfg();
  const int made = cdn_.peers_made();
  cdn_.Prepare(request_.target, c.cdn, request_.headers);
  if (cdn_.peers_made() != made && !local_bind_ip_.empty()) {
    cdn_.mutable_peer()->bind_ip_ = local_bind_ip_;
  }
  if (!CheckRange()) {
    ZLOG(lm::kError, "%s CheckRange return false, return", tag_.c_str());
    return 0;
  }
  const uint64_t unit = chunk_size_ != 0 ? chunk_size_ : cdn_range_length_;
  const bool reduced = reduce_range_;
  uint64_t target = 0;
  if (reduce_range_) {
    const uint64_t carl = Positive(c.cdn_align_range_length);
    ZLOG(lm::kDebug,
         "%s recv continue request or p2p ready, response_offset_:%llu, use reduce range: %zu ",
         tag_.c_str(), U(response_offset_), static_cast<size_t>(carl));
    target = response_offset_ + carl;
    if (!small_range_mode_) reduce_range_ = false;
  } else {
    target = response_offset_ + cdn_range_length_;
  }
  ZLOG(lm::kDebug, "%s response_offset_:%llu, end_offset:%llu, align_size:%zu", tag_.c_str(),
       U(response_offset_), U(target), static_cast<size_t>(unit));
  // Whole units: the range ends on a chunk boundary so P2P can go on aligned.
  uint64_t end = (target + unit - 1) / unit * unit - 1;
  end = std::min(end, RequestEnd());
  if (reduced) {
    AddReason(1, end - response_offset_ + 1);
    switch_reason_ = 1;
  }
  SetCdnRequestHeaders();
  ZLOG(lm::kInfo, "%s alloc range cdn [%llu-%llu], size %llu", tag_.c_str(), U(response_offset_),
       U(end), U(end - response_offset_ + 1));
  return cdn_.Request(response_offset_, end);
}

void GuruPlayTask::TryCdn() {
  if (closed_ || mode_ == kSuspend) return;
  // One range at a time per peer: the running one decides the next step.
  if (!cdn_.IsIdle()) {
    ZLOG(lm::kDebug, "%s cdn is busy, not request cdn", tag_.c_str());
    return;
  }
  const int rc = StartCdn();
  if (rc != 0) {
    AddReason(10, 1);
    OnCDNError(rc);
  }
}

int GuruPlayTask::DealCdnHeader(const RangeHead& head) {
  response_status_ = head.status_code;
  response_headers_ = head.headers;
  response_headers_["Connection"] = "close";
  response_headers_.erase("Transfer-Encoding");
  const bool ok_status = head.status_code == kStatusOk || head.status_code == kStatusPartial;
  if (ok_status && !head.partial) {
    response_headers_["Content-Length"] = "0";
    response_headers_["Location"] = request_.target;
    response_status_ = kStatusFound;
    SendErrorResponse(true);
    ZLOG(lm::kError, "%s DealCdnHeader, url %s is disable range, return 302.", tag_.c_str(),
         lm::UrlForLog(request_.target).c_str());
    return -1;
  }
  if (ok_status && status_ != 1) {
    ZLOG(lm::kInfo, "%s, DealCdnHeader, status_:%d", tag_.c_str(), status_);
    return 0;
  }
  if (!ok_status) {
    response_headers_["Content-Length"] = "0";
    SendErrorResponse(true);
    ZLOG(lm::kError, "%s DealCdnHeader, http code:%d, called SendErrorResponse", tag_.c_str(),
         head.status_code);
    return -1;
  }
  if (file_size_ == 0) {
    file_size_ = head.file_size;
    ZLOG(lm::kInfo, "%s DealCdnHeader, init file size:%llu", tag_.c_str(), U(file_size_));
  } else if (file_size_ != head.file_size) {
    ZLOG(lm::kError,
         "%s DealCdnHeader, file_size_:%llu is different with cdn header file size:%llu, return -1",
         tag_.c_str(), U(file_size_), U(head.file_size));
    OnCDNError(kGuruPlayCdnSize);
    return -1;
  }
  if (const HttpPeer* peer = cdn_.peer()) cdn_ip_ = peer->GetIp();
  request_end_ = RequestEnd();
  if (p2p_file_size_ != 0 && p2p_file_size_ != file_size_) {
    speed_check_count_ = 0;
    ZLOG(lm::kError, "%s DealCdnHeader, filesize diff, p2p_file_size_:%llu, file_size_:%llu",
         tag_.c_str(), U(p2p_file_size_), U(file_size_));
    p2p_speed_ = 0;
    report_numbers_[11] = 0;
    CloseP2PTask(kP2POtherSize);
  }
  cycle_->file_size_ = file_size_;
  stats_task_info_->file_size_ = file_size_;
  ZLOG(lm::kDebug, "%s DealCdnHeader, response status code: %u", tag_.c_str(),
       static_cast<unsigned>(head.status_code));
  int send_status = kStatusOk;
  if (head.status_code == kStatusPartial) {
    response_headers_.erase("Content-Length");
    response_headers_.erase("Content-Range");
    response_headers_["Content-Range"] = "bytes " + std::to_string(request_start_) + "-" +
                                         std::to_string(request_end_) + "/" +
                                         std::to_string(head.file_size);
    response_headers_["Content-Length"] = std::to_string(request_end_ - request_start_ + 1);
    send_status = request_.has_range ? kStatusPartial : kStatusOk;
    if (send_status == kStatusOk) response_headers_.erase("Content-Range");
  }
  response_status_ = send_status;
  if (lm::GetLevel() >= lm::kDebug) {
    for (const auto& [name, value] : response_headers_) {
      ZLOG(lm::kDebug, "%s DealCdnHeader, response header [%s: %s]", tag_.c_str(), name.c_str(),
           LoggedValue(name, value).c_str());
    }
  }
  if (responder_ != nullptr) responder_->WriteHead(send_status, response_headers_);
  status_ = 2;
  return 0;
}

void GuruPlayTask::WriteToPlayer(const char* data, size_t length) {
  if (responder_ == nullptr || length == 0) return;
  responder_->Write(std::string(data, length));
}

uint64_t GuruPlayTask::PendingBytes() const {
  if (responder_ == nullptr || responder_->stream() == nullptr) return 0;
  return responder_->stream()->GetPendingBytes();
}

void GuruPlayTask::EndResponse() {
  if (responder_ != nullptr) {
    if (responder_->state() == http::Responder::kHeadSent) responder_->End();
    return;
  }
  // A request without a player connection (a host preload) ends here.
  OnResponderFinish();
}

int GuruPlayTask::DealCdnResponse(const RangeBody& body) {
  if (status_ != 2) {
    ZLOG(lm::kInfo, "%s DealCdnResponse status_:%d,data_size:%llu", tag_.c_str(), status_,
         U(body.length));
    return -1;
  }
  if (body.offset != response_offset_) {
    ZLOG(lm::kError, "%s OnCdnBody receive body offset:%llu != response offset:%llu ", tag_.c_str(),
         U(body.offset), U(response_offset_));
    OnCDNError(-9);
    return -1;
  }
  // Nothing past the request's end goes to the player.
  const size_t length =
      static_cast<size_t>(std::min<uint64_t>(body.length, RequestEnd() - response_offset_ + 1));
  request_received_bytes_ += body.length;
  cycle_->AddDownloadBytes(static_cast<uint32_t>(body.length), body.peer_type, body.ip_family);
  stats_task_info_->AddDownloadBytes(body.length, body.peer_type);
  ZLOG(lm::kInfo, "%s OnCdnBody body size:%llu offset: %llu to player.", tag_.c_str(),
       U(body.length), U(body.offset));
  response_offset_ += length;
  tick_cdn_bytes_ += length;
  if (body.ip_family == kIpv6) tick_cdn6_bytes_ += length;
  cdn_retry_count_ = 0;
  tick_sent_bytes_ += length;
  WriteToPlayer(body.data, length);
  cycle_->AddSendBytes(length);
  return 0;
}

void GuruPlayTask::OnCDNError(int code) {
  if (status_ == 3) return;
  ZLOG(lm::kError, "%s OnCDNError:%d ", tag_.c_str(), code);
  ReleaseCdn();
  ++cdn_retry_count_;
  const uint64_t limit = NonNegative(cfg().cdn_retry_count);
  if (cdn_retry_count_ > limit) {
    ZLOG(lm::kError, "%s cdn retry count: %zu > limit: %zu, close task", tag_.c_str(),
         static_cast<size_t>(cdn_retry_count_), static_cast<size_t>(limit));
    if (proxy_ != nullptr) proxy_->RecordException();
    EventInfoReport(kGuruPlayCdnRetries);
    Close(kGuruPlayCdnRetries);
    return;
  }
  ZLOG(lm::kInfo, "%s try cdn status: %d, retry: %zu limit: %zu", tag_.c_str(), status_,
       static_cast<size_t>(cdn_retry_count_), static_cast<size_t>(limit));
  cdn_try_timer_.Start(NonNegative(cfg().cdn_retry_timeout));
  AddReason(2, cdn_range_length_);
  switch_reason_ = 2;
}

void GuruPlayTask::DealCdnEnd() {
  if (status_ == 3) {
    ZLOG(lm::kError, "%s DealCdnEnd(), abnormal status", tag_.c_str());
    EventInfoReport(kGuruPlayPlayerGone);
    return;
  }
  const GuruPlayConfig& c = cfg();
  const uint64_t speed = cdn_.peer() != nullptr ? cdn_.peer()->GetSpeed() : 0;
  ZLOG(lm::kInfo, "%s cdn end, speed: %llu B/s", tag_.c_str(), U(speed));
  cdn_speeds_.push_back(static_cast<double>(speed));
  while (cdn_speeds_.size() > Positive(c.cdn_speed_sample)) cdn_speeds_.pop_front();
  double sum = 0;
  for (double s : cdn_speeds_) sum += s;
  cdn_speed_criteria_ = sum / static_cast<double>(cdn_speeds_.size());
  ++http_request_count_;
  const double criterion = static_cast<double>(c.cdn_speed_min_criteria);
  if (response_offset_ > RequestEnd()) {
    ZLOG(lm::kDebug, "%s all download finished, range end:%llu, response offset:%llu ",
         tag_.c_str(), U(RequestEnd()), U(response_offset_));
    if (cdn_speed_criteria_ < criterion) {
      ZLOG(lm::kDebug,
           "%s cdn speed %f < config cdn speed min criteria: %llu, reset http request count to 0.",
           tag_.c_str(), cdn_speed_criteria_, U(NonNegative(c.cdn_speed_min_criteria)));
      ++cdn_low_speed_count_;
      http_request_count_ = 0;
    }
    EndResponse();
    return;
  }
  if (cdn_speed_criteria_ < criterion) {
    cdn_try_timer_.Start(0);
    ZLOG(lm::kDebug,
         "%s cdn speed %f < config cdn speed min criteria: %llu, reset http request count to 0.",
         tag_.c_str(), cdn_speed_criteria_, U(NonNegative(c.cdn_speed_min_criteria)));
    ++cdn_low_speed_count_;
    CdnSwitch(4);
    return;
  }
  cdn_low_speed_count_ = 0;
  if (player_buffer_ > 0 && player_buffer_ < c.min_player_buffer) {
    cdn_try_timer_.Start(0);
    ZLOG(lm::kDebug,
         "%s player buffer not enough %llu, min buffer %zu, reset http request count to 0.",
         tag_.c_str(), U(static_cast<uint64_t>(player_buffer_)),
         static_cast<size_t>(NonNegative(c.min_player_buffer)));
    CdnSwitch(3);
    return;
  }
  CheckBuffer();
  if (closed_) return;
  if (mode_ == kSuspend) {
    ZLOG(lm::kInfo, "%s task suspend, stop request cdn", tag_.c_str());
    return;
  }
  if (c.create_p2p_mode == 1) {
    ZLOG(lm::kDebug, "%s, call CreateP2P", tag_.c_str());
    CreateP2P();
  }
  try_p2p_timer_.Start(0);
}

void GuruPlayTask::TryReturnHeader() {
  if (status_ != 1) {
    ZLOG(lm::kInfo, "%s, TryReturnHeader, status_:%d", tag_.c_str(), status_);
    return;
  }
  if (responder_ != nullptr && responder_->state() != http::Responder::kFresh) {
    ZLOG(lm::kInfo, "%s, TryReturnHeader, responder_ status:%d", tag_.c_str(),
         static_cast<int>(responder_->state()));
    return;
  }
  request_end_ = RequestEnd();
  if (request_.has_range) {
    response_status_ = kStatusPartial;
    response_headers_["Content-Range"] = "bytes " + std::to_string(request_start_) + "-" +
                                         std::to_string(request_end_) + "/" +
                                         std::to_string(file_size_);
    response_headers_["Content-Length"] = std::to_string(request_end_ - request_start_ + 1);
  } else {
    response_status_ = kStatusOk;
    response_headers_.erase("Content-Range");
    response_headers_["Content-Length"] = std::to_string(file_size_);
  }
  response_headers_["Connection"] = "close";
  response_headers_.erase("Transfer-Encoding");
  response_headers_.erase("Location");
  ZLOG(lm::kDebug, "%s send head, status code: %u", tag_.c_str(),
       static_cast<unsigned>(response_status_));
  if (lm::GetLevel() >= lm::kDebug) {
    for (const auto& [name, value] : response_headers_) {
      ZLOG(lm::kDebug, "%s send head, header: [%s: %s]", tag_.c_str(), name.c_str(),
           LoggedValue(name, value).c_str());
    }
  }
  if (responder_ != nullptr) responder_->WriteHead(response_status_, response_headers_);
  status_ = 2;
}

void GuruPlayTask::SendErrorResponse(bool close_now) {
  ZLOG(lm::kInfo, "%s, SendErrorResponse, status_:%d", tag_.c_str(), status_);
  const bool had_responder = responder_ != nullptr;
  if (responder_ != nullptr) {
    if (status_ == 1) responder_->WriteHead(response_status_, response_headers_);
    responder_->End();
  }
  ReportStatus();
  ReleaseCdn();
  status_ = 3;
  if (close_now && cfg().enable_close_task_quickly) {
    ZLOG(lm::kInfo, "%s, SendErrorResponse, close task right now", tag_.c_str());
    delete_timer_.Start(0);
  } else if (!had_responder) {
    // No player connection will report the end: the request ends here.
    OnResponderFinish();
  }
}

// ---------------------------------------------------------------------------
// Back-pressure

void GuruPlayTask::CheckBuffer() {
  if (closed_) return;
  if (responder_ == nullptr || responder_->state() == http::Responder::kEnded) {
    ZLOG(lm::kDebug, "%s responder is close, stop check buffer", tag_.c_str());
    if (buffer_check_timer_.IsActive()) buffer_check_timer_.Stop();
    return;
  }
  const GuruPlayConfig& c = cfg();
  if (c.delete_longtime_idle_p2p) CheckP2PIdle();
  if (mode_ == kSuspend) {
    ZLOG(lm::kDebug, "%s, call CreateP2P", tag_.c_str());
    CreateP2P();
  }
  const uint64_t level = PendingBytes();
  const uint64_t threshold = NonNegative(enable_slow_download_ ? c.slow_download_resume_threshold
                                         : if_preload_         ? c.preload_task_resume_threshold
                                                               : c.play_task_resume_threshold);
  ZLOG(lm::kInfo, "%s responder buffer size:%zu, buffer threshold:%zu", tag_.c_str(),
       static_cast<size_t>(level), static_cast<size_t>(threshold));
  if (level > threshold && mode_ != kSuspend) {
    Suspend();
  } else if (level <= threshold && mode_ == kSuspend) {
    Resume();
  }
}

void GuruPlayTask::Suspend() {
  if (status_ != 2) {
    ZLOG(lm::kWarn, "%s suspend on error status %d .", tag_.c_str(), status_);
    return;
  }
  ZLOG(lm::kInfo, "%s suspend, status: %d", tag_.c_str(), status_);
  mode_ = kSuspend;
  suspend_start_ts_ = Now();
  const uint64_t bci = Positive(cfg().buffer_check_interval);
  buffer_check_timer_.Start(bci, bci);
  if (p2p_speed_timer_.IsActive()) {
    ZLOG(lm::kDebug, "%s stop check p2p speed. ", tag_.c_str());
    p2p_speed_timer_.Stop();
  }
}

void GuruPlayTask::Resume() {
  if (status_ != 2) {
    ZLOG(lm::kWarn, "%s resume on error status %d .", tag_.c_str(), status_);
    return;
  }
  if (mode_ != kSuspend) return;
  mode_ = kNormal;
  suspend_start_ts_ = 0;
  ZLOG(lm::kInfo, "%s resume, status: %d", tag_.c_str(), status_);
  peer_error_ = false;
  peer_switch_fail_count_ = 0;
  buffer_check_timer_.Stop();
  if (cdn_.IsIdle()) {
    try_p2p_timer_.Start(0);
  } else {
    ZLOG(lm::kInfo, "%s resume, cdn is busy, not start p2p request", tag_.c_str());
  }
}

// ---------------------------------------------------------------------------
// End of a request

void GuruPlayTask::OnResponderFinish() {
  ZLOG(lm::kInfo, "%s responder done.", tag_.c_str());
  responder_ = nullptr;
  if (closed_) return;
  Clear(file_size_ != 0 && response_offset_ != 0 ? kGuruPlayOk : kGuruPlayNothing);
  if (if_preload_ || response_offset_ != file_size_) {
    const uint64_t keep = KeepTime();
    ZLOG(lm::kDebug, "%s if no new request in %zu ms, task will close.", tag_.c_str(),
         static_cast<size_t>(keep));
    delete_timer_.Start(keep);
    return;
  }
  ZLOG(lm::kInfo, "%s play task has downloaded the entire file, call Close()", tag_.c_str());
  Close(kGuruPlayDelivered);
}

void GuruPlayTask::OnResponderError(int code) {
  ZLOG(lm::kError, "%s responder error: %d", tag_.c_str(), code);
  responder_ = nullptr;
  if (closed_) return;
  Clear(kGuruPlayPlayerGone);
  p2p_speed_ = 0;
  CloseP2PTask(kP2PAbandoned);
  speed_check_count_ = 0;
  peer_switch_fail_count_ = 0;
  http_request_count_ = 0;
  ZLOG(lm::kDebug, "%s reset http request count to %zu", tag_.c_str(),
       static_cast<size_t>(http_request_count_));
  const uint64_t keep = KeepTime();
  ZLOG(lm::kDebug, "%s if no new request in %zu ms, task will close.", tag_.c_str(),
       static_cast<size_t>(keep));
  delete_timer_.Start(keep);
}

void GuruPlayTask::SetBindIP(const std::string& ip) {
  if (ip == local_bind_ip_) {
    ZLOG(lm::kInfo, "%s SetBindIP, ip:%s  is identical", tag_.c_str(), ip.c_str());
    return;
  }
  if (ip.empty()) ZLOG(lm::kInfo, "%s SetBindIP, ip is empty", tag_.c_str());
  local_bind_ip_ = ip;
  if (!cdn_.has_peer()) return;
  ZLOG(lm::kInfo, "%s  SetBindIP, local_bind_ip_:%s, delete cdn_", tag_.c_str(),
       local_bind_ip_.c_str());
  HttpPeer* peer = cdn_.mutable_peer();
  peer->forbid_reuse_ = true;
  peer->use_own_forbid_reuse_ = true;
  ReleaseCdn();
  if (IsP2PRequesting()) {
    CloseP2PTask(kP2PAbandoned);
    p2p_speed_timer_.Stop();
  }
  if (running_state_ == 1 && status_ != 3 && !closed_) cdn_try_timer_.Start(0);
}

// ---------------------------------------------------------------------------
// Statistics and reports

void GuruPlayTask::EventInfoReport(int code) {
  if (!stats_task_info_ || report_ti_already_) {
    ZLOG(lm::kInfo, "%s GuruPlayTask::EventInfoReport, stats_task_info_:%p, report_ti_already_:%d",
         tag_.c_str(), static_cast<void*>(stats_task_info_.get()), report_ti_already_ ? 1 : 0);
    return;
  }
  report_ti_already_ = true;
  ProxyStatsTaskInfo& ti = *stats_task_info_;
  ti.SetError(code, status_);
  if (skj_) ti.UpdateP2PStats(skj_.get(), p2p_mode_ == 3 ? 3 : 0);
  for (const auto& [key, value] : report_numbers_) {
    if (value != 0) ti.SetInfoNumber(std::to_string(key), value);
  }
  ti.SetInfoNumber("suc", decode_success_count_);
  ti.SetInfoNumber("fac", decode_failure_count_);
  decode_success_count_ = 0;
  decode_failure_count_ = 0;
  if (report_numbers_.count(11) != 0) ti.SetInfoNumber("psize", 0);
  ti.SetInfoNumber("tt", static_cast<uint64_t>(static_cast<int64_t>(p2p_mode_)));
  ti.SetInfoNumber("pr", if_preload_ ? 1 : 0);
  if (peer_stats_) peer_stats_->set_start_count(static_cast<uint32_t>(ti.start_count_));
  ZLOG(lm::kDebug, "%s EventInfoReport, ti info:%s, error_code:%d", tag_.c_str(),
       ti.BuildInfoJson().c_str(), code);
  const uint64_t end = RequestEnd();
  ti.SetRange(static_cast<int64_t>(request_start_),
              end == UINT64_MAX ? -1 : static_cast<int64_t>(end), file_size_);
  ti.SetInfoNumber("pec", p2p_error_report_count_);
  p2p_error_report_count_ = 0;
  ti.Report();
  report_numbers_.clear();
  ReportPeerStats();
}

void GuruPlayTask::ReportPeerStats() {
  if (!peer_stats_ || !peer_stats_->dirty() || !context_->report_manager_) return;
  context_->report_manager_->AddRecord(peer_stats_.get(), tag_, peer_stats_->start_count() < 2);
}

void GuruPlayTask::ReportCycle() {
  if (cycle_ && context_->report_manager_)
    context_->report_manager_->AddRecord(cycle_.get(), tag_, false);
}

void GuruPlayTask::UpdateP2PReadyTime() {
  const uint64_t now = Now();
  if (first_data_ms_ == 0) first_data_ms_ = now - start_ms_;
  report_numbers_[9] = now - p2p_open_ms_;
  if (stats_task_info_) {
    stats_task_info_->SetInfoNumber("cc", first_data_ms_);
    stats_task_info_->SetInfoNumber("rc", now - p2p_open_ms_);
  }
}

void GuruPlayTask::ReportStatus() {
  const uint64_t now = Now();
  if (now <= last_tick_ms_) return;  // a tick of 0 ms measures nothing
  const uint64_t pending = PendingBytes();
  int socket_buffer = 0;
  if (responder_ != nullptr && responder_->stream() != nullptr) {
    socket_buffer = std::max(0, responder_->stream()->GetSendBufferSize());
  }
  const uint64_t p2p_total = IsRangeMode() ? cycle_->duz_total() : cycle_->source2_total();
  const uint64_t cdn_total = cycle_->cdn_total();
  const double share = Ratio(p2p_total, p2p_total + cdn_total);
  const double seconds = static_cast<double>(now - last_tick_ms_) / 1000.0;
  const uint64_t sent = tick_sent_bytes_ > pending ? tick_sent_bytes_ - pending : 0;
  const double send_rate = static_cast<double>(sent) / seconds;
  const double cdn_rate = static_cast<double>(tick_cdn_bytes_) / seconds;
  const double p2p_rate = static_cast<double>(tick_peer_bytes_) / seconds;
  const char* mode_text = mode_ == kSuspend ? "suspend" : "normal";
  ZLOG(
      lm::kInfo,
      "%s == Mode:%s DownAll:(cdn:%llu, p2p:%llu), DownRate:(cdn:%.2f, p2p:%.2f) P2pRatio:(%.2f%%)",
      tag_.c_str(), mode_text, U(cdn_total), U(p2p_total), cdn_rate / 1024, p2p_rate / 1024, share);
  ZLOG(lm::kInfo, "%s == SendRate:%.2f SendBuffer:%zu SocketBuffer:%zu", tag_.c_str(),
       send_rate / 1024, static_cast<size_t>(pending), static_cast<size_t>(socket_buffer));
  if (proxy_ != nullptr && proxy_->snapshot_manager() != nullptr) {
    proxy_->snapshot_manager()->short_speed_samples = cfg().snap_short_speed_samples;
  }
  if (cfg().update_task_info && proxy_ != nullptr && proxy_->snapshot_manager() != nullptr) {
    char text[kInternalSnapshotMax];
    const uint64_t end = RequestEnd();
    int n = snprintf(text, sizeof(text),
                     "== guru play task ==\n mode: %s\nfile size: %llu, chunk size: %llu\n"
                     "request range: %llu-%llu\nresponse offset: %llu\n"
                     "down bytes all: cdn=%llu, p2p=%llu\npeer ratio: %.2f%%\n"
                     "down bytes: cdn=%llu, p2p=%llu\ndown speed: cdn=%.2f, p2p=%.2f\n"
                     "send speed: %.2f\nsend buffer size: %zu\npeer error: %d\n"
                     "peer switch fail count: %d\n",
                     mode_text, U(file_size_), U(chunk_size_), U(request_start_), U(end),
                     U(response_offset_), U(cdn_total), U(cycle_->source2_total()), share,
                     U(tick_cdn_bytes_), U(tick_peer_bytes_), cdn_rate / 1024, p2p_rate / 1024,
                     send_rate / 1024, static_cast<size_t>(pending), peer_error_ ? 1 : 0,
                     peer_switch_fail_count_);
    if (n > 0) {
      proxy_->snapshot_manager()->SetInternalSnapshot(
          task_id(), std::string(text, std::min<size_t>(static_cast<size_t>(n), sizeof(text) - 1)));
    }
  }
  UpdateSnapshot(cdn_rate, p2p_rate);
  tick_cdn_bytes_ = 0;
  tick_cdn6_bytes_ = 0;
  tick_peer_bytes_ = 0;
  tick_peer6_bytes_ = 0;
  tick_sent_bytes_ = pending;
  last_tick_ms_ = now;
}

void GuruPlayTask::UpdateSnapshot(double cdn_speed, double peer_speed) {
  if (proxy_ == nullptr || proxy_->snapshot_manager() == nullptr) return;
  Snapshot s;
  s.down_cdn = tick_cdn_bytes_;
  s.down_peer = tick_peer_bytes_;
  s.down_cdn6 = tick_cdn6_bytes_;
  s.down_peer6 = tick_peer6_bytes_;
  s.down_cdn_speed = cdn_speed;
  s.down_peer_speed = peer_speed;
  s.url = request_.target;
  s.ip = cdn_ip_;
  if (!cdn_ip_.empty()) s.ip_not_from_dns = CheckIpSource(cdn_ip_) != kDnsSourcePreset;
  s.local_ip = local_bind_ip_;
  if (const HttpPeer* peer = cdn_.peer()) {
    const StatsRangeEnd& re = peer->range_report_;
    s.dns_cost = static_cast<uint32_t>(std::max(0, re.dt));
    s.connect_cost = static_cast<uint32_t>(std::max(0, re.ct));
    s.header_cost = static_cast<uint32_t>(std::max(0, re.dt + re.ct + re.rt));
    s.cdn_status = (re.r == 0 || re.r == -10) ? re.hc : re.r;
    s.http3 = peer->peer_info_.type == kPeerTypeHttp3Cdn;
  }
  proxy_->snapshot_manager()->SetSnapshot(task_id(), s,
                                          if_preload_ ? kSnapshotPreload : kSnapshotPlay);
}

int32_t GuruPlayTask::CheckIpSource(const std::string& ip) {
  if (ip == looked_up_ip_) return ip_source_;
  const HttpPeer* peer = cdn_.peer();
  if (context_->dns_manager_ == nullptr || peer == nullptr) return ip_source_;
  const DnsCache& cache = context_->dns_manager_->GetCache(peer->config()->client()->dns_ip_type);
  auto it = cache.find(TaskHost(task_id()));
  if (it == cache.end()) return ip_source_;
  for (const DnsIPAddr& addr : it->second.ips) {
    if (addr.ip != ip) continue;
    ip_source_ = it->second.source;
    looked_up_ip_ = ip;
    ZLOG(lm::kDebug, "%s check ip %s from %d", tag_.c_str(), ip.c_str(), ip_source_);
    break;
  }
  return ip_source_;
}

void GuruPlayTask::LogSummary() {
  const bool range_mode = IsRangeMode();
  const uint64_t http = cycle_->cdn_total();
  const uint64_t p2p = range_mode ? cycle_->duz_total() : cycle_->source2_total();
  const uint64_t down = http + p2p;
  // Waste groups follow the source ids: 1 edge nodes, 2 peer chunks.
  const uint64_t waste = cycle_->waste_total(range_mode ? 1 : 2);
  // Successes are the timed connections, failures the failed ones, over all
  // transport groups.
  unsigned ok = 0;
  unsigned fail = 0;
  for (int i = 0; !range_mode && i < 3; ++i) {
    ok += static_cast<unsigned>(std::max(0, cycle_->connect_cost_total(i)));
    fail += static_cast<unsigned>(std::max(0, cycle_->failure_total(i)));
  }
  // p2p - waste never wraps: waste above p2p leaves no divisor.
  const uint64_t kept = p2p > waste ? p2p - waste : 0;
  ZLOG(lm::kInfo,
       "%s DownBytes: %llu (http: %llu, p2p: %llu, ratio: %.2f%%), ConnectSuccess: %.2f%% (%u/%u), "
       "WasteBytes: %llu, WasteRatio: (%.2f%% %.2f%%) SendBytes: %llu",
       tag_.c_str(), U(down), U(http), U(p2p), Ratio(p2p, down), Ratio(ok, ok + fail), ok,
       ok + fail, U(waste), Ratio(waste, p2p), Ratio(waste, kept), U(cycle_->send_total()));
}

// ---------------------------------------------------------------------------
// Player feedback

void GuruPlayTask::SetPlayerBuffer(uint64_t buffer) {
  const int64_t ms = static_cast<int64_t>(std::min<uint64_t>(buffer, INT64_MAX));
  ZLOG(lm::kInfo, "%s player set current buffer %llu, last buffer %llu", tag_.c_str(), U(buffer),
       U(static_cast<uint64_t>(player_buffer_)));
  player_buffer_ = ms;
  if (ms < cfg().min_player_buffer && IsP2PRequesting()) {
    CloseP2PTask(kP2PTooSlow);
    p2p_speed_timer_.Stop();
    cdn_try_timer_.Start(0);
    AddReason(3, cdn_range_length_);
    switch_reason_ = 3;
    ZLOG(lm::kInfo, "%s player buffer low, switch to cdn", tag_.c_str());
  }
}

void GuruPlayTask::SetPlayerStuck(uint64_t stuck) {
  report_numbers_[14] += 1;
  report_numbers_[15] += stuck;
  report_numbers_[13] = static_cast<uint64_t>(player_buffer_);
  report_numbers_[12] = stuck;
  ZLOG(lm::kInfo, "%s player set stuck %llu, stuck count %lld, player buffer %llu", tag_.c_str(),
       U(stuck), static_cast<long long>(report_numbers_[14]),
       U(static_cast<uint64_t>(player_buffer_)));
}

void GuruPlayTask::SwitchSlowDownload(bool enable) {
  ZLOG(lm::kDebug, "%s SwitchSlowDownload enable_slow_download_:%d, enable:%d", tag_.c_str(),
       enable_slow_download_ ? 1 : 0, enable ? 1 : 0);
  if (enable == enable_slow_download_) return;
  enable_slow_download_ = enable;
  const GuruPlayConfig& c = cfg();
  cdn_range_length_ = Positive(enable ? c.slow_dl_cdn_range_length : c.cdn_range_length);
  p2p_range_length_ = Positive(enable ? c.slow_dl_p2p_range_length : c.p2p_range_length);
  if (buffer_check_timer_.IsActive()) buffer_check_timer_.Stop();
  buffer_check_timer_.Start(0, Positive(c.buffer_check_interval));
}

// ---------------------------------------------------------------------------
// Tests

void GuruPlayTask::FireTimerForTest(const std::string& name) {
  if (name == "cdn_try")
    TryCdn();
  else if (name == "p2p_speed")
    CheckP2PSpeed();
  else if (name == "try_p2p")
    OnTryP2P();
  else if (name == "p2p_error_reset")
    ResetP2PErrorCount();
  else if (name == "buffer_check")
    CheckBuffer();
  else if (name == "close_skj")
    CloseIdleSkj();
  else if (name == "status")
    ReportStatus();
  else if (name == "delete")
    Close(kGuruPlayOk);
  else if (name == "p2p_speed_reset")
    ResetP2PSpeed();
}

bool GuruPlayTask::TimerActiveForTest(const std::string& name) const {
  if (name == "cdn_try") return cdn_try_timer_.IsActive();
  if (name == "p2p_speed") return p2p_speed_timer_.IsActive();
  if (name == "try_p2p") return try_p2p_timer_.IsActive();
  if (name == "p2p_error_reset") return p2p_error_reset_timer_.IsActive();
  if (name == "buffer_check") return buffer_check_timer_.IsActive();
  if (name == "close_skj") return close_skj_timer_.IsActive();
  if (name == "status") return status_timer_.IsActive();
  if (name == "delete") return delete_timer_.IsActive();
  if (name == "p2p_speed_reset") return p2p_speed_reset_timer_.IsActive();
  return false;
}

}  // namespace zq
