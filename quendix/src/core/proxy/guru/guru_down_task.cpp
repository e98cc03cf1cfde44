// The download task's lifecycle: creation, each request and its reset,
// the file size, closing and deletion.
#include "quendix/src/core/proxy/guru/guru_down_task.h"

#include <algorithm>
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
#include "quendix/src/core/proxy/media_info.h"
#include "quendix/src/core/proxy/play/play_numbers.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/proxy_stats_task_info.h"
#include "quendix/src/core/proxy/task_factory.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/swarm/chunk_task.h"

namespace zq {
namespace {

using guru_down::kRangeDropped;
using play::U;

}  // namespace

GuruDownTask::GuruDownTask(const TaskArgs& args)
    : GuruTaskShell(args, TaskKind::kGuruDown, NumberedTag<GuruDownTask>("GDT"), kTaskType,
                    GuruTaskCodes{kGuruDownOk, kGuruDownBadRange, kGuruDownReplaced, kGuruDownPlayerGone,
                                  kGuruDownWriteError, kClosed, "GuruDownloadTask"},
                    false) {
  // The timers are only bound here, not started. Their callbacks capture this, so they must be
  // stopped before the task is freed.
  event_base* base = context_->event_base_;
  speed_timer_.Init(base, [this] { CheckP2PSpeed(); });
  chunk_timer_.Init(base, [this] { CheckChunkTimeout(); });
  // Set before the first use of Now(), since calling an empty std::function throws. Tests replace
  // it through set_clock.
  now_ms_ = [] { return GetSteadyTimeMs(); };
  // The connection's queue is bounded by the suspend rule, not by the writer.
  writer_.set_bound(UINT64_MAX);
  // Settings() dereferences config_, so a config must be there before the first request;
  // StartRequest then looks it up again.
  config_ = context_->config_manager_->GetGuruDownConfig(domain_, false);
  ZLOG(lm::kInfo, "%s CREATE ", tag_.c_str());
}

// Called from this class's destructor because the members still exist here and virtual calls still
// reach this class's overrides; in the base destructor neither would hold.
GuruDownTask::~GuruDownTask() { Shutdown(); }

GuruShellSettings GuruDownTask::Settings() const { return GuruShellSettings::Of(*config_); }

// The range source is closed and freed at once, so this must not run inside one of its callbacks;
// DropRangeTask is the way out from there.
void GuruDownTask::ClosePeerSources() {
  GuruTaskShell::ClosePeerSources();
  if (range_task_) range_task_->Close(kRangeDropped);
  range_task_.reset();
}

void GuruDownTask::Start(TaskRequest&& request, const MediaInfo& media) {
  StartRequest(std::move(request), media);
}

// Takes the settings, ends the old request, applies the new one and only then resets the counters
// and starts the sources. Returns -1, with no source started, if the range is refused or the
// response head cannot be sent.
int GuruDownTask::StartRequest(TaskRequest&& start, const MediaInfo& media) {
  http::Request request = TakeRequest(&start);
  const std::string key = buffer_limit_ != 0 ? domain_ + ".buffer.limit" : domain_;
  config_ = context_->config_manager_->GetGuruDownConfig(key, false);
  const GuruDownConfig& c = *config_;
  segment_mode_ = media.pure_download;
  trace_tag_ = media.cdn_trace_tag;
  KeepTls(c.enable_force_http_url);
  // Without an active host limit the configured threshold applies, raised to at least 1: a value
  // of -5 would otherwise become a huge unsigned limit.
  send_buffer_limit_ =
      buffer_limit_active_ ? buffer_limit_ : static_cast<uint64_t>(std::max<int64_t>(c.resume_threshold, 1));
  // Both bounds are inclusive: with min 1000 and max 5000, sizes 999 and 5001 forbid p2p while
  // 1000 and 5000 do not. A size of 0 means it is not known yet and passes.
  if (!c.disable_p2p && c.task_choice_filesize && file_size_ != 0 &&
      (file_size_ < c.task_choice_filesize_min || file_size_ > c.task_choice_filesize_max)) {
    ZLOG(lm::kDebug, "%s file size invalid, forbid p2p, filesize %llu, min %llu, max %llu",
         tag_.c_str(), U(file_size_), U(c.task_choice_filesize_min), U(c.task_choice_filesize_max));
    p2p_forbidden_ = true;
  }
  // The old request is ended before ApplyRequest brings in the values of the new one.
  ReplaceRunningRequest();
  ZLOG(lm::kInfo, "%s get data,start:%llu,end:%lld", tag_.c_str(), U(request.range_start),
       static_cast<long long>(request.range_end));
  ApplyRequest(std::move(request));
  // 0 would divide the speed check by zero.
  speed_check_interval_ = static_cast<uint64_t>(std::max<int64_t>(c.check_p2p_speed_interval_, 1));
  p2p_support_ = c.enable_p2p_support;
  ApplyP2PMode();

  cycle_.SetInfoNumber("tt", static_cast<uint64_t>(static_cast<int64_t>(p2p_mode_)));
  StartRecords();
  task_info_->SetTaskType(kTaskType);
  AttachPlayer(start.responder);
  if (!CheckRequestRange()) return -1;
  ResetForRequest();
  // While the size is unknown no head is sent here, and the request goes on to its sources without
  // one.
  if (file_size_ != 0 && SendResponseHead() != 0) return -1;
  // A ready source leaves cdn_reason_ as it was. Otherwise it becomes 5 if the size is known and a
  // source exists that is not ready, and 0 in the remaining cases.
  if (P2PReady()) {
    task_info_->SetInfoNumber("perr", 0);
  } else {
    task_info_->SetInfoNumber("perr", 255);
    cdn_reason_ = file_size_ != 0 && has_p2p() ? 5 : 0;
  }
  StartSources(1000);
  return 0;
}

// A source that is still opening or already ready is kept for the next request; one in neither
// state is closed and opened anew.
void GuruDownTask::OnRequestReplaced() {
  if (has_p2p() && !P2POpening() && !P2PReady()) {
    ZLOG(lm::kDebug, "%s p2p not ready state, close it", tag_.c_str());
    CloseP2P();
    ReopenP2P();
  }
}

// Clears what belongs to one request. Cached chunks and missions go too, since they were made for
// the previous range. The CDN bytes by reason and the limit counts stay, as ReportTaskInfo clears
// those once sent.
void GuruDownTask::ResetForRequest() {
  ResetRequestState();
  cdn_grow_count_ = 0;
  cdn_speed_samples_.clear();
  range_size_ = 0;
  range_delivered_ = 0;
  request_start_ms_ = Now();
  p2p_fail_count_ = 0;
  p2p_slow_count_ = 0;
  p2p_speed_samples_.clear();
  speed_p2p_bytes_ = 0;
  ClearChunkCache();
  missions_.clear();
  decode_normal_ = 0;
  decode_extra_ = 0;
}

void GuruDownTask::InitFileSize(uint64_t size) {
  // The first size other than 0 stays; a later one, even if different, is ignored here.
  if (file_size_ != 0 || size == 0) return;
  file_size_ = size;
  ZLOG(lm::kDebug, "%s init file size %llu", tag_.c_str(), U(size));
  if (task_info_) task_info_->file_size_ = size;
  const char* suffix = play::FileSizeSection(*config_, size);
  // A size section replaces the config chosen earlier, while a null suffix keeps it.
  if (suffix != nullptr) config_ = context_->config_manager_->GetGuruDownConfig(domain_ + suffix, false);
}

void GuruDownTask::StopTimers() {
  GuruTaskShell::StopTimers();
  speed_timer_.Stop();
  chunk_timer_.Stop();
}

void GuruDownTask::OnClosing() {
  ClearChunkCache();
  missions_.clear();
  LogFinalStats();
}

void GuruDownTask::RemoveFromProxy() { proxy_->RemoveTask(this); }

// Stops whichever source is serving, the CDN checked first. If neither is, it returns without
// touching the timer.
void GuruDownTask::StopRunningRequest() {
  if (cdn_.has_peer() && !cdn_.IsIdle()) {
    ZLOG(lm::kDebug, "%s stop cdn request", tag_.c_str());
    cdn_.Retire();
  } else if (P2PInRequest()) {
    ZLOG(lm::kDebug, "%s stop p2p request, try cdn and reopen p2p", tag_.c_str());
    // The timers and missions go before the source, so no check acts on chunks of a closed one.
    // The status is back on the CDN by then, which lets the last line start the CDN timer.
    chunk_timer_.Stop();
    speed_timer_.Stop();
    missions_.clear();
    status_ = kPureCdn;
    CloseP2P();
    ReopenP2P();
  } else {
    return;
  }
  // The zero delay leaves the CDN attempt to the timer callback instead of running it inside the
  // caller. A suspended task starts nothing, and neither do the other states.
  if (!suspended_ && (status_ == kPureCdn || status_ == kPureP2P)) cdn_timer_.Start(0);
}

}  // namespace zq
