#include "quendix/src/core/report/report_checker.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/local_folder_lock.h"
#include "quendix/src/core/base/exception_guard.h"
#include "quendix/src/core/config/local_paths.h"
#include "quendix/src/core/report/report_config.h"
#include "quendix/src/core/report/report_manager.h"
#include "quendix/src/core/report/report_reader.h"
#include "quendix/src/core/report/report_writer.h"

namespace zq {
namespace {

const ReportConfig& CheckerSettings() { return LocalStaticConfig<ReportConfig>::Instance(); }

uint64_t SystemWallMs() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

ReportChecker::Clocks WithDefaults(ReportChecker::Clocks clocks) {
  if (!clocks.steady_ms) clocks.steady_ms = &GetSteadyTimeMs;
  if (!clocks.wall_ms) clocks.wall_ms = &SystemWallMs;
  return clocks;
}

std::vector<FailReport>::iterator FindEntry(std::vector<FailReport>& list, const FailReport& entry) {
  return std::find_if(list.begin(), list.end(), [&](const FailReport& r) {
    return r.time == entry.time && r.body == entry.body;
  });
}

}  // namespace

ReportChecker::ReportChecker(Context* context, Clocks clocks, LocalCacheSettings keys)
    : context_(context), clocks_(WithDefaults(std::move(clocks))), keys_(std::move(keys)) {
  ZLOG(lm::kInfo, "%s Create", tag_.c_str());
  check_timer_.Init(context_->event_base_, [this] { RunGuarded(kTag, [this] { OnCheckTimer(); }); });
  write_timer_.Init(context_->event_base_, [this] { RunGuarded(kTag, [this] { WriteLocalReport(); }); });
  local_enable_ = CheckerSettings().LocalEnable;
  ReadLocalReport();
}

ReportChecker::~ReportChecker() {
  ZLOG(lm::kInfo, "%s Delete ", tag_.c_str());
  check_timer_.Release();
  write_timer_.Release();
  // Pending completions go with their runners.
  writer_.reset();
  reader_.reset();
  WriteLastState();
}

std::string ReportChecker::SavePath(bool for_write) {
  std::string path = LocalPaths::GetReportPath();
  if (path.empty()) return path;
  // Another process on the folder keeps the file: this one stores nothing.
  // The file goes where the lock is held, not where the name points now: a
  // link swapped since may lead to another process's folder.
  folder_lock_ = context_->local_folders_.Claim(path, for_write);
  return folder_lock_ ? folder_lock_->dir() : std::string();
}

bool ReportChecker::StorageOn() { return CheckerSettings().LocalEnable && !SavePath(false).empty(); }

std::vector<FailReport> ReportChecker::FileEntries() const {
  // The file keeps wall-clock times so that they survive a reboot.
  uint64_t steady_now = clocks_.steady_ms();
  uint64_t wall_now = clocks_.wall_ms();
  std::vector<FailReport> copy;
  copy.reserve(resending_.size() + fail_buff_.size());
  // Bodies out for re-sending arrived first: they lead, as they did in the buffer.
  for (const std::vector<FailReport>* list : {&resending_, &fail_buff_}) {
    for (const FailReport& entry : *list) {
      uint64_t age = steady_now >= entry.time ? steady_now - entry.time : 0;
      copy.push_back(FailReport{wall_now >= age ? wall_now - age : 0, entry.body});
    }
  }
  return copy;
}

void ReportChecker::WriteLastState() {
  if (!unsaved_ || !StorageOn()) return;
  // The library is closing (or reporting stopped): what is not delivered
  // goes to the file now. The job outlives this checker; the close waits for
  // it, and it lands after any write still running. A file not read yet is
  // merged by the job itself rather than replaced.
  ZLOG(lm::kInfo, "%s start write local report.", tag_.c_str());
  ReportWriter last(context_->event_base_, keys_);
  const std::string path = SavePath(true);
  if (path.empty()) return;
  last.HoldWhileWriting(folder_lock_);
  ReportCode code = last.AsyncWrite(FileEntries(), path, [](ReportCode) {}, /*merge_file=*/!file_merged_);
  if (code != ReportCode::kSuccess) ZLOG(lm::kError, "%s write local report file failed.", tag_.c_str());
}

void ReportChecker::AddFail(const FailReport& entry, bool in_file) {
  if (!Insert(entry)) return;
  unsaved_ = true;
  if (!StorageOn()) return;
  // In the file before anything else is sent: a kill must not take it. A
  // body that is there already holds nothing: refused re-sends would
  // otherwise keep every new report waiting behind their writes.
  if (!in_file) failure_unsaved_ = true;
  SaveNow();
}

bool ReportChecker::Insert(const FailReport& entry) {
  const ReportConfig& config = CheckerSettings();
  uint64_t age = clocks_.steady_ms() - entry.time;  // a future stamp wraps to a huge age
  if (age > config.MaxSaveTime) return false;
  if (!fail_buff_.empty() && fail_buff_.size() >= config.MaxSaveCount) {
    auto oldest = fail_buff_.begin();
    for (auto it = fail_buff_.begin(); it != fail_buff_.end(); ++it) {
      if (it->time < oldest->time) oldest = it;
    }
    fail_buff_.erase(oldest);
  }
  fail_buff_.push_back(entry);
  // Bodies carry device ids and URLs: only the size goes to the log.
  ZLOG(lm::kDebug, "%s Add info to fail buff: %zu bytes", tag_.c_str(), entry.body.size());
  StartTimers();
  return true;
}

void ReportChecker::StartTimers() {
  const ReportConfig& config = CheckerSettings();
  if (!check_timer_.IsActive()) check_timer_.Start(config.CheckInterval, config.CheckInterval);
  if (!write_timer_.IsActive()) write_timer_.Start(config.WriteInterval, config.WriteInterval);
}

void ReportChecker::StopTimers() {
  check_timer_.Stop();
  write_timer_.Stop();
}

void ReportChecker::OnCheckTimer() {
  ZLOG(lm::kInfo, "%s begin check fail_buff", tag_.c_str());
  if (fail_buff_.empty()) {
    // Bodies out for re-sending may come back: the file keeps being written.
    if (!resending_.empty()) return;
    ZLOG(lm::kDebug, "%s fail_buff is empty, Stop check and write.", tag_.c_str());
    StopTimers();
    return;
  }
  SendPart();
}

void ReportChecker::SendPart() {
  const ReportConfig& config = CheckerSettings();
  if (context_->report_manager_) {
    std::vector<FailReport> offered = fail_buff_;
    context_->report_manager_->AddCheckerRequests(offered);
    // The manager takes from the front. What it took stays in the file until
    // its upload has ended: dropping it here would lose it to a crash.
    auto taken = fail_buff_.begin() + static_cast<ptrdiff_t>(fail_buff_.size() - offered.size());
    resending_.insert(resending_.end(), std::make_move_iterator(fail_buff_.begin()),
                      std::make_move_iterator(taken));
    fail_buff_.erase(fail_buff_.begin(), taken);
  }
  ZLOG(lm::kDebug, "%s send part of fail_buff_ to reporter and write it at %zu periodically.",
       tag_.c_str(), static_cast<size_t>(config.WriteInterval));
}

void ReportChecker::OnResendDelivered(const FailReport& entry) {
  auto it = FindEntry(resending_, entry);
  if (it == resending_.end()) return;
  resending_.erase(it);
  unsaved_ = true;
  removal_unsaved_ = true;
  SaveNow();
}

bool ReportChecker::TakeBackResend(const FailReport& entry) {
  auto it = FindEntry(resending_, entry);
  if (it == resending_.end()) return false;
  // Still in the file; AddFail puts it back in the buffer unless it is too old.
  resending_.erase(it);
  unsaved_ = true;
  return true;
}

void ReportChecker::SaveNow() {
  if (writer_) {
    write_again_ = true;
    return;
  }
  WriteLocalReport();
}

void ReportChecker::WriteLocalReport() {
  ZLOG(lm::kInfo, "%s start write local report.", tag_.c_str());
  if (!file_merged_) {
    // The file may hold bodies of an earlier run: replacing it unread would
    // lose them. None of ours is in it yet, so nothing waits on this write.
    ZLOG(lm::kDebug, "%s local report not read yet, write after the read.", tag_.c_str());
    write_after_read_ = true;
    // Uploads do not wait on a read that a slow disk may hold.
    removal_unsaved_ = false;
    failure_unsaved_ = false;
    ReadLocalReport();
    return;
  }
  if (writer_) {
    // The next tick writes the buffer as it is then.
    ZLOG(lm::kDebug, "%s last write still running, skip this tick.", tag_.c_str());
    return;
  }
  const std::string path = SavePath(true);
  if (path.empty() && !LocalPaths::GetReportPath().empty()) return;  // another process's folder
  writer_ = std::make_unique<ReportWriter>(context_->event_base_, keys_);
  writer_->HoldWhileWriting(folder_lock_);
  ReportCode code = writer_->AsyncWrite(FileEntries(), path,
                                        [this](ReportCode result) { OnWriteResult(result); });
  writing_removal_ = removal_unsaved_;
  writing_failure_ = failure_unsaved_;
  removal_unsaved_ = false;
  failure_unsaved_ = false;
  unsaved_ = false;
  if (code == ReportCode::kSuccess) return;
  unsaved_ = true;
  ZLOG(lm::kError, "%s write local report file failed.", tag_.c_str());
  writer_.reset();
  // Uploads must not stall on a disk that takes no writes.
  writing_removal_ = false;
  writing_failure_ = false;
  ++write_fail_count_;
  if (write_fail_count_ >= CheckerSettings().MaxWriteFail) {
    ZLOG(lm::kError, "%s  writing to local file has failed three times!", tag_.c_str());
    StopTimers();
    LocalPaths::ClearReportPath();
    ZLOG(lm::kWarn, "%s Set ReportSavePath empty, disable fail report  write local function!", tag_.c_str());
  }
}

void ReportChecker::OnWriteResult(ReportCode code) {
  if (code != ReportCode::kSuccess) {
    // The cause tells a full disk from a read-only folder.
    ZLOG(lm::kError, "%s write local report failed: %d, %s", tag_.c_str(), static_cast<int>(code),
         writer_ ? writer_->last_error().Describe().c_str() : "");
    unsaved_ = true;
  } else {
    ZLOG(lm::kInfo, "%s write local report success.", tag_.c_str());
  }
  last_write_code_ = static_cast<int>(code);
  ++writes_done_;
  // A failed write releases the held uploads too: the next write may fix
  // the file, and bodies must keep moving meanwhile.
  writing_removal_ = false;
  writing_failure_ = false;
  writer_.reset();  // its callback touches nothing after this call
  if (write_again_) {
    write_again_ = false;
    WriteLocalReport();
  }
}

void ReportChecker::ReadLocalReport() {
  std::string path = SavePath(false);
  if (!CheckerSettings().LocalEnable || path.empty()) return;
  if (reader_) return;  // one read at a time; the running one brings the file
  ZLOG(lm::kInfo, "%s  read local report file", tag_.c_str());
  reader_ = std::make_unique<ReportReader>(context_->event_base_, keys_, clocks_.steady_ms);
  auto on_result = [this](ReportResult result) { OnReadResult(std::move(result)); };
  // A slow disk's late result is still taken: the file is not written before.
  ReportCode code = reader_->AsyncRead(path, CheckerSettings().LocalReadTimout, on_result, on_result);
  if (code != ReportCode::kSuccess) {
    ZLOG(lm::kError, "%s read local report file failed!", tag_.c_str());
    reader_.reset();
  }
}

void ReportChecker::OnReadResult(ReportResult result) {
  last_read_code_ = static_cast<int>(result.code);
  ++reads_done_;
  // The reader stays for its late result; writes wait for it.
  if (result.code == ReportCode::kReadTimeout) return;
  // A damaged file still gives its whole entries.
  if (!result.reports.empty()) {
    ZLOG(lm::kInfo, "%s read local report file success begin add to fail_buff", tag_.c_str());
    // The damage goes at the next write, the checker's last one included.
    if (result.code != ReportCode::kSuccess) unsaved_ = true;
    // Back from wall-clock times: an entry keeps its age.
    uint64_t steady_now = clocks_.steady_ms();
    uint64_t wall_now = clocks_.wall_ms();
    for (FailReport& entry : result.reports) {
      // The cipher carries no check: a damaged block turns lines into
      // garbage, which must not be uploaded as a report.
      if (!IsReportBody(entry.body) || entry.time > wall_now) {
        ZLOG(lm::kWarn, "%s dropped a damaged entry of the local report file (%zu bytes)",
             tag_.c_str(), entry.body.size());
        unsaved_ = true;
        continue;
      }
      uint64_t age = wall_now - entry.time;
      if (age > CheckerSettings().MaxSaveTime) continue;
      // Older than this boot yet young enough: as old as the steady clock allows.
      entry.time = steady_now > age ? steady_now - age : 1;
      Insert(entry);
    }
  }
  // Anything else leaves nothing to take from the file (a missing, foreign or
  // unreadable one): writes may replace it now.
  file_merged_ = true;
  reader_.reset();
  if (write_after_read_) {
    write_after_read_ = false;
    WriteLocalReport();
  }
}

void ReportChecker::CheckLocalEnable() {
  bool now_enabled = CheckerSettings().LocalEnable;
  if (local_enable_ && !now_enabled) {
    ZLOG(lm::kDebug, "%s LocalEnable Change to false, Stop Checker", tag_.c_str());
    StopTimers();
    local_enable_ = false;
  } else if (!local_enable_ && now_enabled) {
    ZLOG(lm::kDebug, "%s LocalEnable Change to true, Begin to read local report", tag_.c_str());
    // Read once per process: the buffer already holds a file merged before,
    // and a second read would double its bodies.
    if (!file_merged_) {
      ReadLocalReport();
    } else if (!fail_buff_.empty()) {
      StartTimers();
    }
    local_enable_ = true;
  }
}

}  // namespace zq
