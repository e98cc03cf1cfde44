/*
 * Carries a player's request from arrival to deletion for tasks that derive from the shell. The
 * derived task takes and applies the request, checks its range, resets the per-request state and
 * starts the sources; CDN, peer and writer callbacks then come back through virtual methods.
 * ApplyRequest must precede CheckRequestRange, and ResetRequestState must follow both, since it
 * copies the settled start. Failures and normal ends meet in Close, which answers, reports and
 * arms the delete timer. Timers carry the work that must not run on the caller's stack, such as
 * source restarts and the removal itself.
 */
#include "quendix/src/core/proxy/guru/guru_task_shell.h"

#include <algorithm>
#include <utility>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/http/http_responder.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/range_body.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/http/range_head.h"
#include "quendix/src/core/proxy/guru/chunk_generation.h"
#include "quendix/src/core/proxy/http_status.h"
#include "quendix/src/core/proxy/play/play_numbers.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/proxy_stats_task_info.h"
#include "quendix/src/core/proxy/task_factory.h"
#include "quendix/src/core/proxy/task_peer_args.h"
#include "quendix/src/core/report/report_config.h"
#include "quendix/src/core/report/report_manager.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/swarm/chunk_task.h"

namespace zq {
namespace {

using play::U;
// Clamps a signed setting before the cast, as a negative one would turn into a huge unsigned
// delay: AtLeast(-5, 0) is 0 and AtLeast(0, 1) is 1.
uint64_t AtLeast(int64_t v, int64_t least) { return static_cast<uint64_t>(std::max(v, least)); }

}  // namespace

// The callbacks only capture this here; the virtual methods behind them reach the derived class
// once it is constructed. Without feeds_writer the first two writer callbacks stay empty, so
// SendData and OnDrained are not called by the writer.
GuruTaskShell::GuruTaskShell(const TaskArgs& args, TaskKind kind, std::string tag, int32_t task_type,
                             const GuruTaskCodes& codes, bool feeds_writer)
    : ProxyTask(kind, args.task_id, args.context, args.proxy),
      tag_(std::move(tag)),
      task_type_(task_type),
      codes_(codes),
      url_(args.url),
      p2p_mode_(args.p2p_mode),
      cycle_(args.context, "", false),
      cdn_(tag_, args.context,
           CdnSource::Callbacks{[this](const RangeHead& h) { return OnCdnHeader(h); },
                                [this](const RangeBody& b) { return OnCdnBody(b); }, [this] { OnCdnDone(); },
                                [this](int code) { OnCdnError(code); },
                                [this] { return writer_.head_out(); }}),
      writer_(tag_, args.context->event_base_,
              PlayerWriter::Callbacks{feeds_writer ? std::function<void()>([this] { SendData(); }) : nullptr,
                                      feeds_writer ? std::function<void()>([this] { OnDrained(); }) : nullptr,
                                      [] { return true; }, [this](bool) { OnResponderFinish(); },
                                      [this](int code) { OnResponderError(code); }}) {
  // The player's head carries the file's total.
  cdn_.set_needs_total(true);
  // Init only binds the timers to the loop and their handlers; each one runs after a later Start.
  event_base* base = context_->event_base_;
  cdn_timer_.Init(base, [this] { TryCdn(); });
  buffer_timer_.Init(base, [this] { CheckSendBuffer(); });
  drain_timer_.Init(base, [this] { CheckSendBuffer(); });
  status_timer_.Init(base, [this] { ReportStatus(); });
  delete_timer_.Init(base, [this] { DeleteSelf(); });
  open_p2p_timer_.Init(base, [this] { OpenP2P(); });
  p2p_timer_.Init(base, [this] { OnP2PTimer(); });
  dead_sources_.Init(base);
  domain_ = UrlUtils::GetDomain(url_);
}

// Defaulted here and not in the header, where the types held by the unique_ptr members are only
// forward declared.
GuruTaskShell::~GuruTaskShell() = default;

// Must run from the derived destructor: Close reaches pure virtual methods, which no longer exist
// once the base destructor runs. On a task already closed, Close returns at once, so the steps
// after it repeat the stopping themselves, including the delete timer that Close may just have
// armed.
void GuruTaskShell::Shutdown() {
  Close(codes_.player_gone);
  StopTimers();
  delete_timer_.Stop();
  open_p2p_timer_.Stop();
  // Raised before the sources are closed, so a callback fired by that closing already counts as
  // one of an older source.
  ++chunk_generation_;
  ClosePeerSources();
  writer_.Close();
  ZLOG(lm::kInfo, "%s TASK DELETE: %s", tag_.c_str(), lm::UrlForLog(url_).c_str());
}

// Destroys the chunk task on the spot, so it must not be called from inside one of that task's
// callbacks; DropChunkTask is the way out there.
void GuruTaskShell::ClosePeerSources() {
  if (chunk_task_) chunk_task_->Close();
  chunk_task_.reset();
  dead_sources_.Clear();
}

// Leaves delete_timer_ running on purpose: Close arms it and then calls this, and stopping it here
// would keep a closed task from being removed.
void GuruTaskShell::StopTimers() {
  cdn_timer_.Stop();
  buffer_timer_.Stop();
  drain_timer_.Stop();
  status_timer_.Stop();
  open_p2p_timer_.Stop();
  p2p_timer_.Stop();
  writer_.StopTimers();
}

// Stopping the delete timer first is what lets a finished task be reused during its delete delay.
// The request is moved out of start, so the caller must use the returned one afterwards.
http::Request GuruTaskShell::TakeRequest(TaskRequest* start) {
  delete_timer_.Stop();
  StopTimers();
  http::Request request = std::move(start->request);
  url_ = request.target;
  domain_ = UrlUtils::GetDomain(url_);
  return request;
}

void GuruTaskShell::KeepTls(bool force_http) const {
  if (force_http && url_.find("https://") != std::string::npos) {
    ZLOG(lm::kWarn, "%s enable_force_http_url ignored, keep url: %s", tag_.c_str(),
         lm::UrlForLog(url_).c_str());
  }
}

// Winds up the old request without Close, which would set the closed status and arm the delete
// timer on a task that goes on living. The error is set before the report so that the report
// carries it.
void GuruTaskShell::ReplaceRunningRequest() {
  if (writer_.has_player()) {
    ZLOG(lm::kInfo, "%s last request not finished, close it", tag_.c_str());
    writer_.CloseReplaced();
    cdn_.Retire();
    OnRequestReplaced();
    EndCycle();
    if (task_info_) task_info_->SetError(codes_.replaced, status_);
    ReportTaskInfo();
  }
  if (status_ == kStatusInit) {
    ZLOG(lm::kInfo, "%s %s create new task: %s", tag_.c_str(), codes_.name, lm::UrlForLog(url_).c_str());
  }
}

// The range leaves the headers and lives in the fields from here on. A negative range_end becomes
// UINT64_MAX, the open end. A suffix such as the last 500 bytes can't be placed without the file
// size, so it stays pending with length 500.
void GuruTaskShell::ApplyRequest(http::Request request) {
  request_ = std::move(request);
  request_.headers.erase("Connection");
  request_.headers.erase("Range");
  request_.headers.erase("Host");
  has_range_ = request_.has_range;
  request_start_ = request_.range_start;
  request_end_ = request_.range_end < 0 ? UINT64_MAX : static_cast<uint64_t>(request_.range_end);
  suffix_pending_ = request_.has_range && request_.range_is_suffix;
  suffix_length_ = suffix_pending_ ? request_.range_suffix_length : 0;
}

// Only a mode of -1 is taken from the settings, where 1 becomes 0 and 2 stays 2. Once it is
// something other than -1, later requests on the task keep it.
void GuruTaskShell::ApplyP2PMode() {
  const int64_t mode = Settings().p2p_task_mode;
  if (p2p_mode_ == -1) p2p_mode_ = mode == 1 ? 0 : static_cast<int32_t>(mode);
}

// A null responder is ignored. The send rate is limited only when both the rate and its interval
// are nonzero.
void GuruTaskShell::AttachPlayer(http::Responder* responder) {
  if (responder == nullptr) return;
  const GuruShellSettings s = Settings();
  writer_.Attach(responder, s.socket_buffer);
  if (s.limit_send_rate != 0 && s.limit_rate_interval != 0) {
    ZLOG(lm::kDebug, "%s limit send rate: %zu", tag_.c_str(), static_cast<size_t>(s.limit_send_rate));
    responder->SetSendRate(static_cast<uint64_t>(s.limit_send_rate),
                           static_cast<uint64_t>(s.limit_rate_interval));
  }
}

// A file_size_ of 0 means not yet known: a nonempty suffix then stays pending for FitRangeToSize.
// With a size of 1000, a suffix of 300 gives 700..999 and one of 1500 gives the whole file,
// 0..999.
bool GuruTaskShell::CheckRequestRange() {
  if (suffix_pending_ && file_size_ != 0 && suffix_length_ != 0) {
    request_start_ = file_size_ > suffix_length_ ? file_size_ - suffix_length_ : 0;
    request_end_ = file_size_ - 1;
    suffix_pending_ = false;
  }
  // Also closes an open end. A start of 1200 in a file of 1000 leaves an end of 999 below the
  // start, which the next check refuses.
  if (file_size_ != 0 && request_end_ >= file_size_) {
    request_end_ = file_size_ - 1;
    ZLOG(lm::kDebug, "%s correct player request end to %llu", tag_.c_str(), U(request_end_));
  }
  // An empty suffix selects nothing of any file.
  if (request_end_ < request_start_ || (suffix_pending_ && suffix_length_ == 0)) {
    ZLOG(lm::kError, "%s invalid request range.", tag_.c_str());
    // The 416 has to go out before Close, which would otherwise send a 302 to a player that has
    // seen no head.
    SendErrorHead(kStatusBadRange);
    Close(codes_.bad_range);
    return false;
  }
  // Printed as signed numbers, so an open end shows as -1.
  ZLOG(lm::kInfo, "%s receive range:[%lld,%lld] URL: %s", tag_.c_str(),
       static_cast<long long>(request_start_), static_cast<long long>(request_end_),
       lm::UrlForLog(url_).c_str());
  return true;
}

// Clears what belongs to one request and keeps what the task has learned, such as file_size_. The
// offset starts at request_start_; for a pending suffix, FitRangeToSize moves it later.
void GuruTaskShell::ResetRequestState() {
  response_offset_ = request_start_;
  suspended_ = false;
  head_sent_ = false;
  response_ended_ = false;
  period_cdn_bytes_ = 0;
  period_p2p_bytes_ = 0;
  sent_bytes_ = 0;
  // The first failure is the attempt itself, then cdn_retry_count retries.
  // The retry interval of the settings keeps spacing the retries.
  const GuruShellSettings settings = Settings();
  const uint64_t interval = AtLeast(settings.cdn_retry_timeout, 0);
  // A cdn_retry_count of 3 gives a budget of 4 failures. The INT64_MAX test keeps the + 1 from
  // overflowing.
  cdn_retry_.Reset(settings.cdn_retry_count < INT64_MAX ? settings.cdn_retry_count + 1 : INT64_MAX,
                   interval, interval);
  cdn_retry_delay_ms_ = 0;
  last_p2p_error_ = 0;
  p2p_size_mismatch_ = false;
}

// Needs a nonzero file_size_, since file_size_ - 1 would wrap at 0. A pending suffix moves
// response_offset_ along with the start, because ResetRequestState set it before the start was
// known: size 1000 and suffix 300 give range 700..999 and offset 700.
bool GuruTaskShell::FitRangeToSize() {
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
    Close(codes_.bad_range);
    return false;
  }
  return true;
}

// Sets head_sent_ only for the ranged head. Close relies on that to tell a running body from a
// short answer.
bool GuruTaskShell::WriteHead() {
  if (!answers_.WriteRangeHead(&cdn_head_headers_, has_range_, request_start_, request_end_, file_size_)) {
    Close(codes_.write_error);
    return false;
  }
  head_sent_ = true;
  return true;
}

// Leaves head_sent_ false, which marks the answer as a short one for Close. With response_ended_
// cleared, Close drops the sources instead of keeping them for reuse.
void GuruTaskShell::SendErrorHead(int status) {
  response_ended_ = false;
  answers_.EndWithShortHead(status, cdn_head_headers_, url_, file_size_);
}

void GuruTaskShell::OnResponderFinish() {
  ZLOG(lm::kInfo, "%s responder done.", tag_.c_str());
  Close(codes_.ok);
}

// Clearing response_ended_ makes Close drop the sources and skip the delete delay, as an answer
// that failed is not one to reuse.
void GuruTaskShell::OnResponderError(int code) {
  ZLOG(lm::kError, "%s responder error: %d", tag_.c_str(), code);
  response_ended_ = false;
  Close(codes_.player_gone);
}

// Runs once per closing: the closed status turns later calls away. It answers or closes the
// player, reports, then either keeps the sources for reuse or drops them, and arms the deletion.
// status_ changes last, so the error record carries the status in which the request ended.
void GuruTaskShell::Close(int code) {
  if (status_ == codes_.closed) return;
  close_code_ = code;
  // A player that has seen nothing of a failed request is sent to the
  // origin, as an answer without range support is, rather than cut off.
  if (writer_.has_player() && !writer_.head_sent() && code != codes_.ok &&
      code != codes_.player_gone && code != codes_.replaced) {
    ZLOG(lm::kError, "%s request failed before the head, return 302 to player.", tag_.c_str());
    SendErrorHead(kStatusFound);
  }
  // A short answer on its way keeps the player until it has gone out.
  const bool answering =
      writer_.has_player() && writer_.head_sent() && !head_sent_ && code != codes_.player_gone;
  if (writer_.has_player() && !answering && !response_ended_) {
    ZLOG(lm::kDebug, "%s close responder", tag_.c_str());
    writer_.Close();
  }
  // Both reports come before the sources are dropped, while their figures can still be read.
  ReportStatus();
  if (task_info_) task_info_->SetError(code, status_);
  ReportTaskInfo();
  uint64_t delay = 0;
  if (response_ended_) {
    // How long a task whose answer ended stays for a request that reuses it.
    delay = AtLeast(Settings().delay_delete_task_time, 0);
    ZLOG(lm::kInfo, "%s delay %zu ms to delete task", tag_.c_str(), static_cast<size_t>(delay));
  } else {
    DeleteP2P();
    cdn_.Retire();
  }
  OnClosing();
  // A delay of 0 still goes through the timer, because Close can be running inside a callback of
  // cdn_ or writer_, which are members of this task.
  delete_timer_.Start(delay);
  EndCycle();
  StopTimers();
  status_ = codes_.closed;
  ZLOG(lm::kInfo, "%s Close", tag_.c_str());
}

// The timer is armed for one shot, so it is armed again for as long as the writer has a player.
void GuruTaskShell::DeleteSelf() {
  // A short answer still on its way: the writer holds the responder until it
  // has gone out (or failed).
  if (writer_.has_player()) {
    delete_timer_.Start(PlayerWriter::kDrainPollMs);
    return;
  }
  if (proxy_ != nullptr) RemoveFromProxy();
}

void GuruTaskShell::Suspend() {
  if (suspended_) return;
  suspended_ = true;
  const uint64_t bci = AtLeast(Settings().buffer_check_interval, 1);
  buffer_timer_.Start(bci, bci);
  ZLOG(lm::kInfo, "%s Download Status turn to suspended, task status: %d", tag_.c_str(), status_);
}

// A status beyond the two shared ones belongs to the derived task, and no source is restarted for
// it here. The restart goes through a timer of 0 ms, not a direct call, so the source does not run
// inside the caller.
void GuruTaskShell::Resume() {
  if (!suspended_) return;
  buffer_timer_.Stop();
  suspended_ = false;
  ZLOG(lm::kInfo, "%s resume download, status: %d", tag_.c_str(), 0);
  if (status_ != kStatusCdn && status_ != kStatusPeers) return;
  if (P2PReady()) {
    p2p_timer_.Start(0);
  } else {
    cdn_timer_.Start(0);
  }
}

// While the peers are not ready, the CDN starts together with the opening of the peer source, so
// the player does not wait for it.
void GuruTaskShell::StartSources(uint64_t status_period_ms) {
  if (P2PReady()) {
    p2p_timer_.Start(0);
    status_ = kStatusPeers;
  } else {
    open_p2p_timer_.Start(0);
    cdn_timer_.Start(0);
    status_ = kStatusCdn;
  }
  status_timer_.Start(status_period_ms, status_period_ms);
  period_start_ms_ = GetSteadyTimeMs();
}

// The budget alone decides; the setting is read just for the log line.
bool GuruTaskShell::CdnRetriesUsedUp() {
  const int64_t retry_count = Settings().cdn_retry_count;
  if (cdn_retry_.CanAttempt()) return false;
  ZLOG(lm::kError, "%s cdn failure nums up to limit: %zu", tag_.c_str(), static_cast<size_t>(retry_count));
  if (proxy_ != nullptr) proxy_->RecordException();
  return true;
}

void GuruTaskShell::CountCdnFailure() {
  // Spent on failure: the same source asks range after range.
  cdn_retry_.Spend();
  if (cdn_.last_error_was_framing()) cdn_retry_.NoteFramingError();
  // The framing error is noted before this call, so that the decision can take it into account.
  const RetryBudget::Decision d = cdn_retry_.OnFailure();
  // Out of retries: the next try, one retry interval later, finds them
  // used up.
  cdn_retry_delay_ms_ = d.retry ? d.delay_ms : AtLeast(Settings().cdn_retry_timeout, 0);
}

void GuruTaskShell::RetryCdnRequest(int rc) {
  cdn_.Retire();
  CountCdnFailure();
  const uint64_t crt = cdn_retry_delay_ms_;
  cdn_timer_.Start(crt);
  ZLOG(lm::kError, "%s cdn request failed, code: %d, delay %zu ms retry", tag_.c_str(), rc,
       static_cast<size_t>(crt));
}

// Call CountCdnFailure first: the delay used here is the one it chose.
void GuruTaskShell::RetryCdnLater() {
  const uint64_t crt = cdn_retry_delay_ms_;
  cdn_timer_.Start(crt);
  ZLOG(lm::kDebug, "%s delay %zu ms to retry cdn", tag_.c_str(), static_cast<size_t>(crt));
}

// The record is made once and kept for later requests. With peer reporting off it stays null, and
// SendTaskInfo then adds no peer record.
bool GuruTaskShell::PrepareP2P() {
  if (p2p_forbidden_) {
    ZLOG(lm::kInfo, "%s p2p is forbiden", tag_.c_str());
    return false;
  }
  if (!peer_stats_ && LocalStaticConfig<ReportConfig>::Instance().EnableReportPeerStats) {
    peer_stats_ = std::make_unique<StatsPeerStats>(url_);
  }
  return true;
}

// Reads the mode and domain as they are now, so TakeRequest and ApplyP2PMode belong before it. It
// also passes the address of the task's own cycle_.
PeerSourceArgs GuruTaskShell::PeerArgs(PeerModeTable modes, PeerSourceSettings settings) {
  return TaskPeerArgs(context_, tag_, &cycle_, p2p_mode_, modes, domain_, std::move(settings));
}

// chunk_task_ must exist already, and PrepareP2P must have run for peer figures to be kept. The
// raw peer_stats_ pointer stays valid because that member is declared before chunk_task_ and so is
// destroyed after it.
void GuruTaskShell::WireChunkTask(bool ordered) {
  ChunkTask& t = *chunk_task_;
  WireChunkGeneration(&t, this, &chunk_generation_, &GuruTaskShell::OnP2PReady,
                      &GuruTaskShell::OnChunkBody, &GuruTaskShell::OnP2PEnd,
                      &GuruTaskShell::OnChunkTaskError);
  t.peer_stats_ = peer_stats_.get();
  t.ordered_delivery_ = ordered;
  t.task_type_ = static_cast<uint32_t>(task_type_);
  if (!trace_tag_.empty()) t.user_agent_ = trace_tag_;
}

// Unwiring comes before Close so that closing can't call back into the task. The move leaves
// chunk_task_ null, which makes a second call do nothing.
void GuruTaskShell::DropChunkTask() {
  if (!chunk_task_) return;
  chunk_task_->Unwire();
  chunk_task_->Close();
  dead_sources_.Bury(std::move(chunk_task_));
}

// A cost of 0 means not measured, so a measured one is at least 1. Opened at 1000 and ready at
// 1250 gives 250; ready at 1000, or at an earlier reading, gives 1.
void GuruTaskShell::RecordReadyCost(uint64_t now) {
  if (!Settings().enable_infos || p2p_ready_cost_ != 0) return;
  p2p_ready_cost_ = std::max<uint64_t>(now - std::min(now, p2p_open_ms_), 1);
  if (task_info_) task_info_->swarm_.rc = p2p_ready_cost_;
  ZLOG(lm::kDebug, "%s update drip ready cost: %llu for stats cycle.", tag_.c_str(), U(p2p_ready_cost_));
  cycle_.SetInfoString("drc", std::to_string(p2p_ready_cost_));
}

// The task record is made on the first request and reused, while the cycle is started for each
// request. start_count_ thus counts requests, and SendTaskInfo uses it to recognize the first.
void GuruTaskShell::StartRecords() {
  const GuruShellSettings s = Settings();
  if (!task_info_) {
    task_info_ = std::make_unique<ProxyStatsTaskInfo>(context_, url_, tag_);
    const uint64_t tui = AtLeast(s.taskinfo_update_interval, 1);
    task_info_->Start(tui, tui);
  }
  cycle_.url_ = url_;
  cycle_.task_type_ = task_type_;
  cycle_.Start(AtLeast(s.cycle_report_interval, 1));
  ++task_info_->start_count_;
}

// The file size is stored before Stop, so that the ending cycle already has it.
void GuruTaskShell::EndCycle() {
  cycle_.file_size_ = file_size_;
  if (Settings().cycle_mode != 1) cycle_.Stop();
}

// Needs StartRecords to have made task_info_. An open end is reported as -1.
void GuruTaskShell::FillTaskInfo(ChunkTask* chunk_task) {
  ProxyStatsTaskInfo* info = task_info_.get();
  info->SetTaskType(task_type_);
  info->SetRange(static_cast<int64_t>(request_start_),
                 request_end_ == UINT64_MAX ? -1 : static_cast<int64_t>(request_end_), file_size_);
  if (chunk_task != nullptr) info->UpdateP2PStats(chunk_task, ProxyStatsTaskInfo::StatsMode(p2p_mode_));
  if (p2p_size_mismatch_) info->SetInfoNumber("psize", 0);
}

// Also needs task_info_. The last argument of AddRecord is true only up to the task's first
// request.
void GuruTaskShell::SendTaskInfo() {
  last_info_ = task_info_->BuildInfoJson();
  task_info_->Report();
  if (peer_stats_ && context_->report_manager_) {
    context_->report_manager_->AddRecord(peer_stats_.get(), tag_, task_info_->start_count_ < 2);
  }
}

// Without a player the pending figure is 0, as there is no queue to ask.
GuruDownPeriod GuruTaskShell::MeasurePeriod(double t) {
  SetGuruDownSnapshot(proxy_, task_id(), url_, cdn_.peer(), period_cdn_bytes_, period_p2p_bytes_, t);
  return MeasureGuruDownPeriod(cycle_, period_cdn_bytes_, period_p2p_bytes_, sent_bytes_,
                               writer_.has_player() ? writer_.PendingBytes() : 0, t, suspended_);
}

// Takes the period measured by MeasurePeriod and clears the counters it was built from. With
// publish false, status_text_ keeps the earlier text.
void GuruTaskShell::EndPeriod(const GuruDownPeriod& p, uint64_t now, bool publish) {
  LogGuruDownPeriod(tag_, p);
  if (publish) {
    status_text_ = PublishGuruDownText(proxy_, task_id(), p, file_size_, chunk_size_, request_start_,
                                       request_end_, response_offset_, p2p_ready_cost_);
  }
  period_cdn_bytes_ = 0;
  period_p2p_bytes_ = 0;
  // Restarts at the bytes still queued, not at 0, so they carry over: with 200 bytes pending, the
  // next period opens at 200.
  sent_bytes_ = p.pending;
  period_start_ms_ = now;
}

}  // namespace zq
