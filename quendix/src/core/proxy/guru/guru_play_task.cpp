#include "quendix/src/core/proxy/guru/guru_play_task.h"

#include <strings.h>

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
#include "quendix/src/core/drip/chunk_task.h"
#include "quendix/src/core/http/http_config.h"
#include "quendix/src/core/http/http_peer.h"
#include "quendix/src/core/http/range_head.h"
#include "quendix/src/core/http/range_task.h"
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

namespace zq {
namespace {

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
constexpr int kChunkIdle = 2;  // Ready: both source kinds share the numbers
constexpr int kChunkRequesting = 3;
constexpr int kSourceClosed = 4;
constexpr int kPeerTypeEdge = 1;
constexpr int kPeerTypeChunk = 2;
constexpr int kPeerTypeHttp3Cdn = 7;
constexpr int kIpv6 = 2;

std::atomic<uint64_t> g_task_counter{0};

unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

// Settings are 64-bit signed; timers and lengths want non-negative values.
uint64_t NonNegative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }
uint64_t Positive(int64_t v) { return v < 1 ? 1 : static_cast<uint64_t>(v); }

double Ratio(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) * 100.0 / static_cast<double>(whole);
}

// Values of these headers identify a user; logs show their length only.
std::string LoggedValue(const std::string& name, const std::string& value) {
  if (strcasecmp(name.c_str(), "Set-Cookie") == 0 || strcasecmp(name.c_str(), "Cookie") == 0 ||
      strcasecmp(name.c_str(), "Authorization") == 0) {
    return "(" + std::to_string(value.size()) + " bytes)";
  }
  return value;
}

int ChunkStatus(const ChunkTask* t) { return t ? static_cast<int>(t->status()) : -1; }
int RangeStatus(const RangeTask* t) { return t ? t->status_ : -1; }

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
               }}) {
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
// P2P sources

int GuruPlayTask::SourceStatus() const {
  return IsRangeMode() ? RangeStatus(duz_.get()) : ChunkStatus(skj_.get());
}

bool GuruPlayTask::IsP2PRequesting() const { return SourceStatus() == kChunkRequesting; }

void GuruPlayTask::BindChunkTask(ChunkTask* task) {
  // Each callback checks it still comes from the current source: a released
  // one may call once more before it is destroyed.
  task->onReadyCallback_ = [this, task](uint64_t fs, uint32_t cs) {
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

void GuruPlayTask::ReleaseSkj() {
  if (!skj_) return;
  skj_->peer_stats_ = nullptr;
  dead_chunk_tasks_.push_back(std::move(skj_));
  reap_timer_.Start(0);
}

void GuruPlayTask::ReleaseDuz() {
  if (!duz_) return;
  duz_->peer_stats_ = nullptr;
  dead_range_tasks_.push_back(std::move(duz_));
  reap_timer_.Start(0);
}

int GuruPlayTask::CreateP2P() {
  int rc = 0;
  const GuruPlayConfig& c = cfg();
  const uint64_t now = Now();
  auto refuse = [this](int code) {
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
    if (skj_) skj_->peer_stats_ = peer_stats_.get();
    if (duz_) duz_->peer_stats_ = peer_stats_.get();
  }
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
  if (limit != 0 && p2p_error_count_ >= limit) {
    ZLOG(lm::kDebug,
         "%s p2p error count: %zu >= threshold: %zu, do not open p2p task. disable interval: %llu",
         tag_.c_str(), static_cast<size_t>(p2p_error_count_), static_cast<size_t>(limit),
         U(NonNegative(c.p2p_disable_interval)));
    if (!p2p_error_reset_timer_.IsActive()) {
      p2p_error_reset_timer_.Start(NonNegative(c.p2p_disable_interval));
    }
    return refuse(kP2PFailLimit);
  }
  if (mode_ == kSuspend && suspend_start_ts_ != 0 &&
      now - suspend_start_ts_ > NonNegative(c.suspend_duration_threshold)) {
    ZLOG(lm::kDebug,
         "%s mode is Mode::Suspend, suspend_start_ts_:%llu, suspend_duration_threshold:%zu",
         tag_.c_str(), U(suspend_start_ts_),
         static_cast<size_t>(NonNegative(c.suspend_duration_threshold)));
    return refuse(kP2PSuspendedTooLong);
  }
  if (skj_) {
    if (ChunkStatus(skj_.get()) != kSourceClosed) return last_create_p2p_result_ = 0;
    rc = skj_->Open(request_.target, 0, file_size_);
    p2p_open_ms_ = now;
    if (rc != 0) {
      ZLOG(lm::kError, "%s reopen drip '%s' failed: %d", tag_.c_str(), lm::UrlForLog(request_.target).c_str(),
           rc);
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
  if (opi != 0 && p2p_opened_once_ && now - last_p2p_open_ms_ < opi) {
    ZLOG(lm::kError,
         "%s now time %llu - last open p2p time: %llu  < open p2p interval: %zu, do not open p2p "
         "task.",
         tag_.c_str(), U(now), U(last_p2p_open_ms_), static_cast<size_t>(opi));
    return refuse(kP2POpenTooSoon);
  }
  last_p2p_open_ms_ = now;
  p2p_opened_once_ = true;
  PeerSourceArgs args;
  args.context = context_;
  args.p2p_mode = p2p_mode_;
  args.owner_tag = tag_;
  args.domain = UrlUtils::GetDomain(request_.target);
  args.stats_cycle = cycle_.get();
  args.modes = kPeerModes;
  args.settings = c.peer_sources();
  PeerSourceFactory* factory = context_->peer_source_factory_.get();
  if (IsRangeMode()) {
    if (factory != nullptr) duz_ = factory->CreateRangeTask(args);
    if (!duz_) {
      // No source of this mode in the build: the open failed.
      ZLOG(lm::kError, "%s duz open failed: %d", tag_.c_str(), -1);
      OnDuzError(-1);
      return last_create_p2p_result_ = -1;
    }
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
      ZLOG(lm::kError, "%s open drip '%s' failed: %d", tag_.c_str(), lm::UrlForLog(request_.target).c_str(),
           -1);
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
      ZLOG(lm::kError, "%s open drip '%s' failed: %d", tag_.c_str(), lm::UrlForLog(request_.target).c_str(),
           rc);
      OnDripError(rc);
    }
  }
  if (stats_task_info_) stats_task_info_->SetInfoNumber("perr", 1);
  return last_create_p2p_result_ = rc;
}

void GuruPlayTask::CloseP2PTask(int code) {
  ZLOG(lm::kError, "%s CloseP2PTask with error:%d", tag_.c_str(), code);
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
  if (StartDuz() == 0 || closed_) return;
  // A CDN range already running (started by the P2P error path) goes on.
  if (!cdn_.IsIdle()) return;
  const int rc = StartCdn();
  if (rc != 0) OnCDNError(rc);
}

void GuruPlayTask::TryDrip() {
  if (mode_ == kSuspend || status_ == 3 || closed_) return;
  ZLOG(lm::kInfo, "%s try drip, status: %d", tag_.c_str(), status_);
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
    CreateP2P();
    if (switch_reason_ == -1) switch_reason_ = 5;
    AddReason(switch_reason_, cdn_range_length_);
    return -5;
  }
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
  p2p_idle_start_ts_ = 0;
  uint64_t end = RequestEnd();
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
  if (!skj_ || ChunkStatus(skj_.get()) != kChunkIdle || chunk_size_ == 0) {
    ZLOG(lm::kError, "%s, StartSkj, drip is not ready, skj_:%p, call CreateP2P", tag_.c_str(),
         static_cast<void*>(skj_.get()));
    CreateP2P();
    if (switch_reason_ == -1) switch_reason_ = 5;
    AddReason(switch_reason_, cdn_range_length_);
    return -5;
  }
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
      WriteToPlayer(data.data() + inside, static_cast<size_t>(rest));
      response_offset_ += rest;
      tick_sent_bytes_ += rest;
      cycle_->AddSendBytes(rest);
    }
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
    return -1;
  }
  ZLOG(lm::kDebug, "%s start check drip speed. ", tag_.c_str());
  p2p_speed_timer_.Start(p2p_speed_interval_);
  return 0;
}

int GuruPlayTask::OnChunkReady(uint64_t file_size, uint32_t chunk_size) {
  if (chunk_size == 0) {
    // A source without a chunk size cannot place any chunk.
    ZLOG(lm::kError, "%s ==OnReady== ChunkSize 0, set drip error.", tag_.c_str());
    OnDripError(-13);
    return -1;
  }
  chunk_count_ = (file_size + chunk_size - 1) / chunk_size;
  ZLOG(lm::kInfo, "%s ==OnReady== FileSize:%llu ChunkSize:%llu TotalChunks:%llu", tag_.c_str(),
       U(file_size), U(chunk_size), U(chunk_count_));
  UpdateP2PReadyTime();
  p2p_file_size_ = file_size;
  if (file_size_ != 0 && file_size != file_size_) {
    ZLOG(lm::kDebug, "%s drip file size != file size, set drip error.", tag_.c_str());
    report_numbers_[11] = 0;
    OnDripError(-13);
    return -1;
  }
  stats_task_info_->SetInfoNumber("perr", 0);
  chunk_size_ = chunk_size;
  return 0;
}

int GuruPlayTask::OnChunkBody(uint32_t index, std::string& data) {
  if (status_ != 2) {
    ZLOG(lm::kInfo, "%s OnChunkBody,status_:%d,data_size:%llu", tag_.c_str(), status_,
         U(data.size()));
    return 0;
  }
  if (responder_ != nullptr && responder_->state() != http::Responder::kHeadSent) {
    ZLOG(lm::kInfo, "%s OnChunkBody,responder_:%p,responder_'s status:%d,data_size:%llu",
         tag_.c_str(), static_cast<void*>(responder_), static_cast<int>(responder_->state()),
         U(data.size()));
    return 0;
  }
  uint64_t length = data.size();
  tick_peer_bytes_ += length;
  p2p_session_bytes_ += length;
  request_received_bytes_ += length;
  stats_task_info_->AddDownloadBytes(length, kPeerTypeChunk);
  if (response_offset_ != uint64_t{index} * chunk_size_) {
    ZLOG(lm::kInfo, "%s OnChunkBody chunk_index: %u is disorder chunk,record drip waste bytes",
         tag_.c_str(), index);
    cycle_->AddWasteBytes(static_cast<uint32_t>(length), kPeerTypeChunk);
    OnDripError(kP2PChunkDisorder);
    return -1;
  }
  const uint64_t remaining = RequestEnd() - response_offset_ + 1;
  if (length > remaining) {
    const uint64_t cut = length - remaining;
    if (cfg().enable_cache_partial_chunk) cache_chunk_.emplace(index, data);
    ZLOG(lm::kInfo,
         "%s OnChunkBody chunk_index: %u is last chunk, waste %llu bytes,record drip waste bytes",
         tag_.c_str(), index, U(cut));
    if (!cfg().enable_cache_partial_chunk)
      cycle_->AddWasteBytes(static_cast<uint32_t>(cut), kPeerTypeChunk);
    tick_peer_bytes_ -= cut;
    length = remaining;
  }
  ZLOG(lm::kInfo, "%s OnChunkBody chunk index: %u,body size:%llu offset: %llu to player.",
       tag_.c_str(), index, U(length), U(response_offset_));
  response_offset_ += length;
  tick_sent_bytes_ += length;
  cycle_->AddSendBytes(length);
  WriteToPlayer(data.data(), static_cast<size_t>(length));
  if (response_offset_ > RequestEnd()) {
    ZLOG(lm::kInfo, "%s OnChunkBody all download finished, range end:%llu,response offset:%llu ",
         tag_.c_str(), U(RequestEnd()), U(response_offset_));
    EndResponse();
  }
  return 0;
}

void GuruPlayTask::OnChunkDone() {
  ZLOG(lm::kInfo, "%s p2p end.", tag_.c_str());
  if (calc_p2p_speed_mode_ == 0 && skj_) p2p_speed_ = skj_->GetRecvSpeed();
  if (p2p_speed_timer_.IsActive()) {
    ZLOG(lm::kDebug, "%s stop check drip speed. ", tag_.c_str());
    p2p_speed_timer_.Stop();
  }
  if (response_offset_ > RequestEnd()) {
    ZLOG(lm::kDebug, "%s all download finished, range end:%llu, response offset:%llu ",
         tag_.c_str(), U(RequestEnd()), U(response_offset_));
    close_skj_timer_.Start(0);
    return;
  }
  CheckBuffer();
  if (closed_) return;
  if (mode_ != kSuspend) {
    try_p2p_timer_.Start(0);
  } else {
    ZLOG(lm::kInfo, "%s task suspend, status: %d stop request p2p", tag_.c_str(), status_);
  }
}

void GuruPlayTask::OnDripError(int code) {
  ZLOG(lm::kError, "%s OnChunkTaskError:%d", tag_.c_str(), code);
  if (status_ == 3) {
    ZLOG(lm::kError, "%s OnDripError(), abnormal status", tag_.c_str());
    p2p_speed_ = 0;
    CloseP2PTask(kP2PAbandoned);
    return;
  }
  peer_error_ = true;
  if (stats_task_info_)
    stats_task_info_->SetInfoNumber("perr", static_cast<uint64_t>(static_cast<int64_t>(code)));
  ++p2p_error_count_;
  ++p2p_error_report_count_;
  ZLOG(lm::kDebug, "%s drip fail count: %zu", tag_.c_str(), static_cast<size_t>(p2p_error_count_));
  const int reason = code == -1 ? 6 : code == -10 ? 17 : 8;
  AddReason(reason, cdn_range_length_);
  switch_reason_ = reason;
  if (skj_ &&
      (ChunkStatus(skj_.get()) == kChunkIdle || ChunkStatus(skj_.get()) == kChunkRequesting)) {
    speed_check_count_ = 0;
    http_request_count_ = 0;
  }
  p2p_speed_ = 0;
  CloseP2PTask(code);
  p2p_speed_timer_.Stop();
  ZLOG(lm::kDebug, "%s OnDripError, peer http:%p, idle:%d", tag_.c_str(),
       static_cast<const void*>(cdn_.peer()), cdn_.IsIdle() ? 1 : 0);
  if (running_state_ != 1 || status_ < 1) return;
  if (cdn_.has_peer() && cdn_.IsIdle()) {
    ZLOG(lm::kDebug, "%s peer http is idle, try request http.", tag_.c_str());
    TryCdn();
  }
  if (!cdn_.has_peer() && !closed_) {
    ZLOG(lm::kInfo, "%s peer http is null, start cdn_try_timer_", tag_.c_str());
    cdn_try_timer_.Start(0);
  }
}

void GuruPlayTask::OnDuzReady() {
  UpdateP2PReadyTime();
  if (stats_task_info_) stats_task_info_->SetInfoNumber("perr", 0);
}

int GuruPlayTask::OnDuzHead(const RangeHead& head) {
  for (const auto& [name, value] : head.headers) {
    ZLOG(lm::kInfo, "OnDUZHead: [%s: %s]", name.c_str(), LoggedValue(name, value).c_str());
  }
  p2p_file_size_ = head.file_size;
  if (file_size_ != 0 && p2p_file_size_ != file_size_) {
    ZLOG(lm::kError, "%s, GuruPlayTask::OnDuzHead, p2p_file_size_:%llu, file_size_:%llu",
         tag_.c_str(), U(p2p_file_size_), U(file_size_));
    report_numbers_[11] = 0;
    OnDuzError(kP2POtherSize);
    return kP2POtherSize;
  }
  return 0;
}

int GuruPlayTask::OnDuzBody(const RangeBody& body) {
  ZLOG(lm::kInfo, "%s, OnRangeBody body size:%llu recv range body:[%llu, %llu]", tag_.c_str(),
       U(body.length), U(body.offset), U(body.offset + body.length - 1));
  if (status_ != 2) {
    ZLOG(lm::kInfo, "%s OnDuzBody status_:%d,data_size:%llu", tag_.c_str(), status_,
         U(body.length));
    return 0;
  }
  if (responder_ != nullptr && responder_->state() != http::Responder::kHeadSent) {
    ZLOG(lm::kInfo, "%s OnDuzBody,responder_:%p,responder_'s status:%d,data_size:%llu",
         tag_.c_str(), static_cast<void*>(responder_), static_cast<int>(responder_->state()),
         U(body.length));
    return 0;
  }
  request_received_bytes_ += body.length;
  stats_task_info_->AddDownloadBytes(body.length, kPeerTypeEdge);
  if (body.offset != response_offset_) {
    cycle_->AddWasteBytes(static_cast<uint32_t>(body.length), kPeerTypeEdge);
    ZLOG(lm::kInfo, "%s receive body offset:%llu != response offset:%llu", tag_.c_str(),
         U(body.offset), U(response_offset_));
    // The source is released here, inside its own callback: it is kept until
    // the next loop turn.
    OnDuzError(kP2PBadOffset);
    return kP2PBadOffset;
  }
  const uint64_t length = std::min<uint64_t>(body.length, RequestEnd() - response_offset_ + 1);
  if (cfg().task_verbose_log) {
    ZLOG(lm::kDebug, "%s send bytes: %llu offset: %llu to player.", tag_.c_str(), U(length),
         U(response_offset_));
  }
  response_offset_ += length;
  tick_peer_bytes_ += length;
  p2p_session_bytes_ += length;
  tick_sent_bytes_ += length;
  if (body.ip_family == kIpv6) tick_peer6_bytes_ += length;
  WriteToPlayer(body.data, static_cast<size_t>(length));
  cycle_->AddSendBytes(length);
  return 0;
}

void GuruPlayTask::OnDuzDone() {
  ZLOG(lm::kInfo, "%s OnDuzDone end.", tag_.c_str());
  if (responder_ != nullptr && responder_->state() != http::Responder::kHeadSent) return;
  if (calc_p2p_speed_mode_ == 0 && duz_) p2p_speed_ = duz_->GetSpeed();
  if (p2p_speed_timer_.IsActive()) {
    ZLOG(lm::kDebug, "%s OnDuzDone, stop check duz speed. ", tag_.c_str());
    p2p_speed_timer_.Stop();
  }
  if (response_offset_ > RequestEnd()) {
    ZLOG(lm::kDebug, "%s OnDuzDone, all download finished, range end:%llu, response offset:%llu ",
         tag_.c_str(), U(RequestEnd()), U(response_offset_));
    EndResponse();
    return;
  }
  CheckBuffer();
  if (closed_) return;
  if (mode_ != kSuspend) {
    try_p2p_timer_.Start(0);
  } else {
    ZLOG(lm::kInfo, "%s OnDuzDone task suspend, status: %d stop request duz", tag_.c_str(),
         status_);
  }
}

void GuruPlayTask::OnDuzError(int code) {
  ZLOG(lm::kError, "%s OnRangeTaskError:%d", tag_.c_str(), code);
  if (duz_) ZLOG(lm::kWarn, "%s duz status:%d", tag_.c_str(), duz_->status_);
  peer_error_ = true;
  if (stats_task_info_)
    stats_task_info_->SetInfoNumber("perr", static_cast<uint64_t>(static_cast<int64_t>(code)));
  ++p2p_error_count_;
  ++p2p_error_report_count_;
  ZLOG(lm::kDebug, "%s duz fail count: %zu", tag_.c_str(), static_cast<size_t>(p2p_error_count_));
  const int reason = code == -2 ? 6 : 8;
  AddReason(reason, cdn_range_length_);
  switch_reason_ = reason;
  if (duz_ && (duz_->status_ == kChunkIdle || duz_->status_ == kChunkRequesting)) {
    p2p_error_count_ = 0;
    http_request_count_ = 0;
  }
  p2p_speed_ = 0;
  CloseP2PTask(code);
  p2p_speed_timer_.Stop();
  ZLOG(lm::kDebug, "%s OnDuzError, peer http:%p, idle:%d", tag_.c_str(),
       static_cast<const void*>(cdn_.peer()), cdn_.IsIdle() ? 1 : 0);
  if (running_state_ != 1 || status_ == 3 || status_ < 1) return;
  if (cdn_.has_peer() && cdn_.IsIdle()) {
    ZLOG(lm::kDebug, "%s peer http is idle, try request http.", tag_.c_str());
    TryCdn();
  }
  if (!cdn_.has_peer() && !closed_) {
    ZLOG(lm::kInfo, "%s peer http is null, start cdn_try_timer_", tag_.c_str());
    cdn_try_timer_.Start(0);
  }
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
    speed = p2p_session_bytes_ * 1000 / (p2p_speed_interval_ * p2p_speed_checks_);
  } else if (IsRangeMode()) {
    speed = duz_ ? duz_->GetSpeed() : 0;
  } else {
    speed = skj_ ? skj_->GetRecvSpeed() : 0;
  }
  p2p_speed_ = speed;
  ZLOG(lm::kDebug, "%s p2p_speed_:%llu", tag_.c_str(), U(p2p_speed_));
  int64_t factor = c.p2p_speed_factor;
  if (speed_check_count_ < NonNegative(c.begin_speed_immune)) {
    factor = c.p2p_first_speed_factor;
    ++speed_check_count_;
  }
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
    p2p_speed_ = 0;
    CloseP2PTask(kP2PTooSlow);
    if (stats_task_info_) {
      stats_task_info_->SetInfoNumber("perr", static_cast<uint64_t>(int64_t{kP2PLowSpeedSwitch}));
    }
    ZLOG(lm::kDebug, "%s stop check p2p speed. ", tag_.c_str());
    p2p_speed_timer_.Stop();
    TryCdn();
    return;
  }
  p2p_speed_timer_.Start(p2p_speed_interval_);
  peer_error_ = false;
  peer_switch_fail_count_ = 0;
}

bool GuruPlayTask::GetP2PAvailableBySpeed() {
  const GuruPlayConfig& c = cfg();
  if (p2p_speed_ != 0 && calc_p2p_speed_mode_ == 0) {
    if (IsRangeMode() && duz_) p2p_speed_ = duz_->GetSpeed();
    if (!IsRangeMode() && skj_) p2p_speed_ = skj_->GetRecvSpeed();
  }
  const double required =
      static_cast<double>(c.p2p_available_speed_factor) * cdn_speed_criteria_ / 100.0;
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
  if (IsRangeMode()) {
    duz_->Close(kP2PAbandoned);
  } else {
    skj_->Close();
  }
}

void GuruPlayTask::CloseIdleSkj() {
  if (skj_ && ChunkStatus(skj_.get()) == kChunkIdle) skj_->Close();
}

void GuruPlayTask::ResetP2PErrorCount() {
  if (p2p_error_count_ == 0) return;
  ZLOG(lm::kDebug, "%s p2p error count: %zu, reset it to %d.", tag_.c_str(),
       static_cast<size_t>(p2p_error_count_), 0);
  p2p_error_count_ = 0;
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
