// The seekable task's lifecycle: creation, each player request and its
// reset, closing, and the settings and player feedback it is given.
#include "quendix/src/core/proxy/guru/guru_play_task.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/http/http_responder.h"
#include "quendix/netlib/http/http_stream.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/range_body.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/guru_play_config.h"
#include "quendix/src/core/http/http_peer.h"
#include "quendix/src/core/http/range_head.h"
#include "quendix/src/core/http/range_task.h"
#include "quendix/src/core/proxy/guru/guru_play_helpers.h"
#include "quendix/src/core/proxy/media_info.h"
#include "quendix/src/core/proxy/play/play_numbers.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/proxy_stats_task_info.h"
#include "quendix/src/core/proxy/snapshot.h"
#include "quendix/src/core/proxy/task_factory.h"
#include "quendix/src/core/stats/stats_cycle.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/swarm/chunk_task.h"

namespace zq {
namespace {

using guru_play::ChunkStatus;
using guru_play::NonNegative;
using guru_play::Positive;
using guru_play::kChunkIdle;
using guru_play::kChunkRequesting;
using guru_play::kSourceClosed;
using play::U;

// Numbers the tasks in their log tags. It is atomic, so tasks created on different threads would
// still get different numbers.
std::atomic<uint64_t> g_task_counter{0};

}  // namespace

// The CDN callbacks capture this and test closed_, because they may still be called between Close
// and the deletion. cdn_ is built from tag_, so tag_ must be declared before it in the class.
GuruPlayTask::GuruPlayTask(const TaskArgs& args)
    : ProxyTask(TaskKind::kGuruPlay, args.task_id, args.context, args.proxy),
      tag_("[GPT " + std::to_string(++g_task_counter) + "]"),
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
  // The player's head carries the file's total.
  cdn_.set_needs_total(true);
  event_base* base = context_->event_base_;
  // Init only binds the handlers; the timers are armed later, most of them by Start and the source
  // callbacks. Every timer bound here must also be in the stop lists of Close and the destructor.
  cdn_try_timer_.Init(base, [this] { OnTryCdn(); });
  p2p_speed_timer_.Init(base, [this] { CheckP2PSpeed(); });
  p2p_try_timer_.Init(base, [this] { OnTryP2P(); });
  p2p_error_reset_timer_.Init(base, [this] { ResetP2PErrorCount(); });
  buffer_check_timer_.Init(base, [this] { CheckSendBuffer(); });
  p2p_close_timer_.Init(base, [this] { CloseReadyChunkTask(); });
  snapshot_timer_.Init(base, [this] { UpdateSnapshot(); });
  close_timer_.Init(base, [this] { Close(kGuruPlayOk); });
  p2p_speed_reset_timer_.Init(base, [this] { ResetP2PSpeed(); });
  dead_sources_.Init(base);
  // Without a starting time, the first snapshot would spread its bytes over the whole clock value.
  last_tick_ms_ = Now();
  cycle_ = std::make_unique<StatsCycle>(context_, tag_, false);
  cycle_->task_type_ = kTaskType;
  // Settings for the time before the first request; Start looks them up again for each request's
  // own host.
  config_ = context_->config_manager_->GetGuruPlayConfig(UrlUtils::GetDomain(args.url), false);
  ResetCdnRetries();
}

// Tears down in a fixed order: timers, report, responder, sources, then the statistics that the
// earlier steps still read.
GuruPlayTask::~GuruPlayTask() {
  // The handlers capture this, so none may fire while the members go away.
  for (EventTimer* t : {&cdn_try_timer_, &p2p_speed_timer_, &p2p_try_timer_,
                        &p2p_error_reset_timer_, &buffer_check_timer_, &p2p_close_timer_,
                        &snapshot_timer_, &close_timer_, &p2p_speed_reset_timer_}) {
    t->Stop();
  }
  // Needs the sources and stats_task_info_, so it comes before their release. It sends nothing if
  // this request was already reported.
  EventInfoReport(kGuruPlayPlayerGone);
  if (responder_ != nullptr) {
    // The callbacks are removed before Close, since otherwise closing the responder could call
    // back into a task that is half destroyed.
    responder_->SetErrorCallback(nullptr);
    responder_->SetFinishCallback(nullptr);
    responder_->Close(true);
    responder_ = nullptr;
  }
  p2p_speed_ = 0;
  // The sources lose their link to the statistics first, so nothing they do while closing can
  // reach peer_stats_, which is released after them.
  if (skj_) skj_->peer_stats_ = nullptr;
  if (duz_) duz_->peer_stats_ = nullptr;
  skj_.reset();
  duz_.reset();
  dead_sources_.Clear();
  stats_task_info_.reset();
  peer_stats_.reset();
  if (cycle_) {
    LogSummary();
    // With reduced reporting this is the one cycle report of the task; otherwise the cycle has
    // reported at its interval.
    if (reduce_cycle_report_) ReportCycle();
  }
  cycle_.reset();
  ZLOG(lm::kInfo, "%s TASK DELETE:%s", tag_.c_str(), lm::UrlForLog(request_.target).c_str());
}

// ---------------------------------------------------------------------------
// Requests

void GuruPlayTask::Start(TaskRequest&& request, const MediaInfo& media) {
  // A length of 0 or less says nothing, so a size known from an earlier request is kept.
  if (media.media_length > 0) file_size_ = media.media_length;
  user_agent_ = media.cdn_trace_tag;
  Start(std::move(request.request), request.responder, request.preload);
}

// The last byte to send, inclusive: an open range of a 1000-byte file ends at 999. The size is
// tested for 0 first because 0 - 1 would wrap. While the size is unknown, the result may be
// UINT64_MAX.
uint64_t GuruPlayTask::RequestEnd() const {
  if (file_size_ != 0 && request_end_ > file_size_ - 1) return file_size_ - 1;
  return request_end_;
}

uint64_t GuruPlayTask::KeepTime() const {
  return NonNegative(if_preload_ ? cfg().preload_task_keep_time : cfg().play_task_keep_time);
}

// Takes over a player request: works out its range, decides whether it continues the last one,
// refuses impossible ranges, and then arms the CDN or the peer source. A task that is still
// running must go through Reset first, or Start stops at the running_state_ test.
void GuruPlayTask::Start(http::Request request, http::Responder* responder, bool preload) {
  if (closed_) {
    // Only a task that is already on its way out: answer nothing rather than
    // serve from a task the registry no longer holds.
    if (responder != nullptr) responder->Close(false);
    return;
  }
  start_ms_ = Now();
  // UpdateP2PReadyTime takes 0 as not yet set, so this lets the new request measure its own first
  // data.
  first_data_ms_ = 0;
  const std::string host = UrlUtils::GetDomain(request.target);
  // Preloads are looked up under a prefixed name, so they can have settings other than those for
  // playing the same host.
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
  // Allows EventInfoReport to send once more, for this request. It has to come before the refusals
  // below, which report too.
  report_ti_already_ = false;
  stats_task_info_->SetTaskType(kTaskType);

  uint64_t start = request.has_range ? request.range_start : 0;
  // A negative end means an open range; UINT64_MAX stands for it until RequestEnd can limit it to
  // the file size.
  uint64_t end = request.range_end < 0 ? UINT64_MAX : static_cast<uint64_t>(request.range_end);
  if (request.has_range && request.range_is_suffix) {
    // "bytes=-N" needs the size; without it no byte can be placed.
    if (file_size_ != 0 && request.range_suffix_length != 0) {
      // The last N bytes: 200 of 1000 start at 800, and an N of 5000 starts at 0 instead of
      // wrapping.
      start =
          file_size_ > request.range_suffix_length ? file_size_ - request.range_suffix_length : 0;
      end = file_size_ - 1;
    } else {
      // A deliberately empty range, so that the start > end test below answers 416.
      start = 1;
      end = 0;
    }
  }
  // After 0-999, a request from 1000 continues. UINT64_MAX is ruled out because an open range has
  // no next byte and adding 1 would wrap to 0.
  if (start != 0 && last_request_end_ != UINT64_MAX && start == last_request_end_ + 1) {
    ZLOG(lm::kDebug, "%s receive continue request.", tag_.c_str());
    is_continue_request_ = true;
  } else {
    // After a jump, a source at work on the old position is of no use and is closed. An idle one
    // is kept, as it can serve the new position without being set up again.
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
  // Refused before anything of the request is taken over, so request_, responder_ and
  // last_request_end_ still belong to the earlier request.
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
  // The copy has to be made before the move on the next lines empties the request.
  last_request_ = request;
  last_request_end_ = end;
  request_ = std::move(request);
  request_start_ = start;
  request_end_ = end;
  // These headers describe the player's own connection; the range lives on in request_start_ and
  // request_end_.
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
    // The callbacks capture this, which is why Reset and the destructor clear them before they let
    // the responder go.
    responder_->SetErrorCallback([this](int code) { OnResponderError(code); });
    responder_->SetFinishCallback([this] { OnResponderFinish(); });
  }
  if (if_preload_ && !preload)
    ZLOG(lm::kInfo, "%s preload task convert to play task", tag_.c_str());
  if_preload_ = preload;
  // -1 means not chosen yet. The first request picks the mode and later ones keep it, even if the
  // setting changes. The value is limited to what an int holds, and 1 is treated as 0.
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
  // Comes after the setting is read so that it overrides it: in mode 3 the done handlers must not
  // take the speed from the source.
  if (p2p_mode_ == 3) {
    calc_p2p_speed_mode_ = 1;
    ZLOG(lm::kDebug, "%s mdrip force p2p speed mode 1 !", tag_.c_str());
  }
  // The difference is one less than the byte count, 999 for the range 0-999. It cannot wrap, as
  // start > end was refused above.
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
    // For a 1000-byte file, start 999 still names the last byte while start 1000 is refused.
    ZLOG(lm::kError, "%s range start > end, file size is %llu, return 416.", tag_.c_str(),
         U(file_size_));
    // The CDN's head stays for the answers of later requests.
    HeaderMap cdn_headers = std::move(response_headers_);
    // The error answer is built from the same members as a normal one, so the status and headers
    // are set for this one response and the CDN's headers are put back afterwards.
    response_status_ = kStatusBadRange;
    response_headers_.clear();
    response_headers_["Connection"] = "close";
    response_headers_["Content-Range"] = "bytes */" + std::to_string(file_size_);
    // Marks the refused request as running, because Reset does nothing otherwise and the responder
    // would not be let go when the next request comes.
    running_state_ = 1;
    status_ = 1;
    close_timer_.Stop();
    EventInfoReport(kGuruPlayBadRange);
    SendErrorResponse(true);
    response_headers_ = std::move(cdn_headers);
    return;
  }
  if (c.socket_buffer > 0 && responder_ != nullptr && responder_->stream() != nullptr) {
    // The setting is 64 bits wide and the socket option an int, so it is limited before the cast.
    responder_->stream()->SetSendBufferSize(
        static_cast<int>(std::min<int64_t>(c.socket_buffer, INT32_MAX)));
  }
  // Only a task at rest goes on; Reset, ClearTask and Close are what bring running_state_ back to
  // 0.
  if (running_state_ != 0) return;
  running_state_ = 1;
  status_ = 1;
  mode_ = kNormal;
  suspend_start_ts_ = 0;
  ResetCdnRetries();
  p2p_session_bytes_ = 0;
  p2p_speed_checks_ = 0;
  // A close armed after the previous request would otherwise end the task in the middle of this
  // one.
  close_timer_.Stop();
  // The previous request's done may have armed the close of its ready chunk
  // source for this very turn; this request may need that source.
  p2p_close_timer_.Stop();
  p2p_speed_reset_timer_.Stop();
  // The next byte owed to the player. Peer bodies are compared with it, so it must be set before
  // any source can deliver.
  response_offset_ = start;
  cycle_->url_ = request_.target;
  cycle_->SetInfoNumber("pr", preload ? 1 : 0);
  cycle_->SetInfoNumber("perr", 255);
  const uint64_t requested = RequestEnd() - start + 1;
  // An open range from 0 with an unknown size gives UINT64_MAX - 0 + 1, which wraps to 0; that
  // case is not a short request and is skipped.
  if (requested != 0 && requested < cdn_range_length_) {
    ZLOG(lm::kDebug, "%s request_cdn_range(%zu) < cdn_range_length(%zu)", tag_.c_str(),
         static_cast<size_t>(requested), static_cast<size_t>(cdn_range_length_));
    cycle_->SetInfoNumber("perr", 2);
  }
  // With reduced reporting the cycle never starts, and the destructor sends its single report.
  if (!reduce_cycle_report_) cycle_->Start(Positive(c.cycle_report_interval));
  const uint64_t tusi = Positive(c.ti_update_speed_interval);
  stats_task_info_->Start(tusi, tusi);
  // EventInfoReport copies this count to the peer statistics, where ReportPeerStats tells the
  // first start from later ones.
  ++stats_task_info_->start_count_;
  if (c.create_p2p_mode == 0) {
    ZLOG(lm::kDebug, "%s, call CreateP2P", tag_.c_str());
    CreateP2P();
  }
  const uint64_t sui = Positive(c.snapshot_update_interval);
  snapshot_timer_.Start(sui, sui);
  // Read after CreateP2P, so that a source made just now is taken into account.
  const bool p2p_ready = c.ready_p2p_first_enable && SourceStatus() == kChunkIdle;
  ZLOG(lm::kInfo,
       "%s GuruPlayTask::Start, is_continue_request_:%d, is_p2p_ready:%d, file_size_:%llu",
       tag_.c_str(), is_continue_request_ ? 1 : 0, p2p_ready ? 1 : 0, U(file_size_));
  // With the size known, the head can be answered without the CDN, and a source that carries on or
  // stands ready serves the body. Otherwise the CDN goes first, since its answer brings the total.
  if (file_size_ != 0 && (is_continue_request_ || p2p_ready)) {
    TryReturnHeader();
    p2p_try_timer_.Start(0);
  } else {
    cdn_try_timer_.Start(0);
    AddReason(0, cdn_range_length_);
    switch_reason_ = 0;
  }
}

// Ends the current request but keeps the task, so that Start can take another one. It does nothing
// unless a request is running.
void GuruPlayTask::Reset() {
  ZLOG(lm::kInfo, "%s Reset task, running_state_:%d", tag_.c_str(), running_state_);
  if (running_state_ != 1) return;
  running_state_ = 0;
  // A player that has seen nothing yet is sent to the origin rather than cut
  // without a status.
  if (responder_ != nullptr && responder_->state() == http::Responder::kFresh) {
    ZLOG(lm::kInfo, "%s taken over before the head, return 302 to player.", tag_.c_str());
    RedirectPlayer();
  }
  if (responder_ != nullptr) {
    // Removed before Close, so that closing the old player does not come back as an error or
    // finish of this task.
    responder_->SetErrorCallback(nullptr);
    responder_->SetFinishCallback(nullptr);
    responder_->Close(true);
    responder_ = nullptr;
  }
  // Only a source in the middle of a request is closed; an idle one stays for the next Start to
  // use.
  if (skj_ && ChunkStatus(skj_.get()) == kChunkRequesting) {
    skj_->Close();
  } else if (duz_ && duz_->status_ == kChunkRequesting) {
    duz_->Close(kP2PAbandoned);
  }
  ClearTask(kGuruPlayCdnSize);
}

// Ends the task for good. closed_ lets only the first call through and is set before RemoveTask,
// so whatever that call leads to already finds the task closed.
void GuruPlayTask::Close(int code) {
  ZLOG(lm::kInfo, "%s, GuruPlayTask::Close, running_state_:%d, task_id_:%s, is_preload:%d, code:%d",
       tag_.c_str(), running_state_, lm::UrlForLog(task_id()).c_str(), if_preload_ ? 1 : 0, code);
  if (closed_) return;
  if (running_state_ == 1) running_state_ = 0;
  status_ = 4;
  closed_ = true;
  // Nothing of the task runs between here and its deletion on a later turn.
  for (EventTimer* t : {&cdn_try_timer_, &p2p_speed_timer_, &p2p_try_timer_,
                        &p2p_error_reset_timer_, &buffer_check_timer_, &p2p_close_timer_,
                        &snapshot_timer_, &close_timer_, &p2p_speed_reset_timer_}) {
    t->Stop();
  }
  if (proxy_ != nullptr) proxy_->RemoveTask(this);
}

// Winds down one request, from a snapshot to its report. close_timer_ and p2p_speed_reset_timer_
// are left running, and the next Start stops them.
void GuruPlayTask::ClearTask(int code) {
  ZLOG(lm::kDebug, "%s clear task", tag_.c_str());
  if (running_state_ == 1) running_state_ = 0;
  // Taken before ReleaseCdn because PublishSnapshot reads the connect times and the status from
  // the CDN peer.
  UpdateSnapshot();
  // From here late peer bodies are ignored, as they need status 2, and peer errors no longer start
  // the CDN.
  status_ = 3;
  ResetCdnRetries();
  peer_error_ = false;
  p2p_error_count_ = 0;
  ReleaseCdn();
  cdn_try_timer_.Stop();
  p2p_try_timer_.Stop();
  p2p_close_timer_.Stop();
  p2p_error_reset_timer_.Stop();
  if (p2p_speed_timer_.IsActive()) {
    ZLOG(lm::kDebug, "%s stop check p2p speed. ", tag_.c_str());
    p2p_speed_timer_.Stop();
  }
  buffer_check_timer_.Stop();
  snapshot_timer_.Stop();
  if (!reduce_cycle_report_) cycle_->Stop();
  // Comes last so that the report covers the whole request.
  EventInfoReport(code);
}

// Changes the local address while the task may be in use. The new address is stored first, so that
// the connections made after the old ones are dropped can use it.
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
  // The connection is bound to the old address. Both marks must be set before ReleaseCdn, or it
  // could be kept for reuse.
  peer->forbid_reuse_ = true;
  peer->use_own_forbid_reuse_ = true;
  ReleaseCdn();
  // A peer source is cut off only while it has a request under way; the CDN then takes over below.
  if (IsP2PRequesting()) {
    CloseP2PTask(kP2PAbandoned);
    p2p_speed_timer_.Stop();
  }
  // A request that has ended, or a closed task, needs no new connection.
  if (running_state_ == 1 && status_ != 3 && !closed_) cdn_try_timer_.Start(0);
}

// ---------------------------------------------------------------------------
// Player feedback

void GuruPlayTask::SetPlayerBuffer(uint64_t buffer) {
  // Capped before the cast, since a value above INT64_MAX would turn negative and look like an
  // empty buffer.
  const int64_t ms = static_cast<int64_t>(std::min<uint64_t>(buffer, INT64_MAX));
  ZLOG(lm::kInfo, "%s player set current buffer %llu, last buffer %llu", tag_.c_str(), U(buffer),
       U(static_cast<uint64_t>(player_buffer_)));
  player_buffer_ = ms;
  // Peers are given up when the player is close to running dry. The source is closed before the
  // CDN is armed, so the two do not fetch the same bytes.
  if (ms < cfg().min_player_buffer && IsP2PRequesting()) {
    CloseP2PTask(kP2PTooSlow);
    p2p_speed_timer_.Stop();
    cdn_try_timer_.Start(0);
    AddReason(3, cdn_range_length_);
    switch_reason_ = 3;
    ZLOG(lm::kInfo, "%s player buffer low, switch to cdn", tag_.c_str());
  }
}

// Stalls add up until EventInfoReport clears them: 300 and then 500 leave 2 under key 14, 800
// under 15 and 500 under 12. Key 13 holds the buffer at the latest stall.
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
  // Without a change the range lengths and the running buffer timer stay as they are.
  if (enable == enable_slow_download_) return;
  enable_slow_download_ = enable;
  const GuruPlayConfig& c = cfg();
  cdn_range_length_ = Positive(enable ? c.slow_dl_cdn_range_length : c.cdn_range_length);
  p2p_range_length_ = Positive(enable ? c.slow_dl_p2p_range_length : c.p2p_range_length);
  if (buffer_check_timer_.IsActive()) buffer_check_timer_.Stop();
  // The first check comes at once, so the new lengths take effect without waiting for a whole
  // interval; after that it repeats.
  buffer_check_timer_.Start(0, Positive(c.buffer_check_interval));
}

// ---------------------------------------------------------------------------
// Tests

void GuruPlayTask::FireTimerForTest(const std::string& name) {
  // Runs the handler directly and leaves the timer itself as it is, armed or not. An unknown name
  // does nothing, so a misspelt one shows only in the test's result.
  if (name == "cdn_try")
    OnTryCdn();
  else if (name == "p2p_speed")
    CheckP2PSpeed();
  else if (name == "p2p_try")
    OnTryP2P();
  else if (name == "p2p_error_reset")
    ResetP2PErrorCount();
  else if (name == "buffer_check")
    CheckSendBuffer();
  else if (name == "p2p_close")
    CloseReadyChunkTask();
  else if (name == "snapshot")
    UpdateSnapshot();
  else if (name == "close")
    Close(kGuruPlayOk);
  else if (name == "p2p_speed_reset")
    ResetP2PSpeed();
}

// Uses the same names as FireTimerForTest. An unknown name gives false, just like a timer that is
// not running.
bool GuruPlayTask::TimerActiveForTest(const std::string& name) const {
  if (name == "cdn_try") return cdn_try_timer_.IsActive();
  if (name == "p2p_speed") return p2p_speed_timer_.IsActive();
  if (name == "p2p_try") return p2p_try_timer_.IsActive();
  if (name == "p2p_error_reset") return p2p_error_reset_timer_.IsActive();
  if (name == "buffer_check") return buffer_check_timer_.IsActive();
  if (name == "p2p_close") return p2p_close_timer_.IsActive();
  if (name == "snapshot") return snapshot_timer_.IsActive();
  if (name == "close") return close_timer_.IsActive();
  if (name == "p2p_speed_reset") return p2p_speed_reset_timer_.IsActive();
  return false;
}

}  // namespace zq
