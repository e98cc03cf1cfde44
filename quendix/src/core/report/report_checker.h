#ifndef QUENDIX_SRC_CORE_REPORT_REPORT_CHECKER_H_
#define QUENDIX_SRC_CORE_REPORT_REPORT_CHECKER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/src/core/config/config_cache_codec.h"
#include "quendix/src/core/report/fail_report.h"
#include "quendix/src/core/report/report_file_codec.h"

namespace zq {

class Context;
class LocalFolderLock;
class ReportReader;
class ReportWriter;

// Keeps the upload bodies that failed for good: a bounded fail buffer,
// written to the encrypted failed-report file as soon as it changes (and
// every WriteInterval), read back when the checker starts (or LocalEnable
// comes on), and handed back to the report manager in parts every
// CheckInterval for re-sending. A body leaves the file only once its re-send
// went through (or the age and size rules dropped it), nothing replaces the
// file before its earlier content has been read into the buffer, and the
// checker's last write outlives it, so a crash or a close at any moment
// loses no body that had failed and repeats at most the one upload in
// flight. Works only while LocalEnable is on, the failed-report directory is
// set and no other process owns that folder. Owned by the ReportManager;
// network thread only; file work runs on worker threads and never holds the
// loop.
class ReportChecker {
 public:
  static constexpr char kTag[] = "[ReportChecker]";

  struct Clocks {
    std::function<uint64_t()> steady_ms;  // buffer times and ages
    // The file stores wall-clock ms: the steady clock restarts at boot.
    std::function<uint64_t()> wall_ms;
  };

  // context: not owned, outlives this; its loop carries the timers and file
  // jobs and its report manager receives the bodies. Starts a read.
  explicit ReportChecker(Context* context, Clocks clocks = {}, LocalCacheSettings keys = {});
  // Stops the timers; jobs still running are let go without their results.
  // What is not in the file yet goes there in a last write that outlives
  // this (the library's close waits for it).
  ~ReportChecker();
  ReportChecker(const ReportChecker&) = delete;
  ReportChecker& operator=(const ReportChecker&) = delete;

  // Drops entries older than MaxSaveTime (or stamped in the future); a full
  // buffer first loses its entry with the smallest time. A kept entry is
  // written to the file at once (right after a write in progress).
  // in_file: a re-sent body refused again, which never left the file; the
  // next upload does not wait for this write.
  void AddFail(const FailReport& entry, bool in_file = false);
  // Whether failed bodies are kept: LocalEnable is on, the folder is set and
  // no other process owns it.
  bool StorageOn();
  // After every finished upload: notices LocalEnable turning on or off.
  void CheckLocalEnable();

  void OnCheckTimer();
  void WriteLocalReport();
  void ReadLocalReport();

  // The manager's word on a body it was handed (matched by time and body):
  // delivered bodies leave the file at once; one refused again is released
  // here and comes back through AddFail.
  void OnResendDelivered(const FailReport& entry);
  bool TakeBackResend(const FailReport& entry);
  // True while a delivered body is still in the file: the next re-send waits,
  // so that a crash repeats no more than one upload.
  bool resend_held() const { return removal_unsaved_ || writing_removal_ || uploads_held(); }
  // True while a body that failed for good is not in the file yet: the next
  // upload waits, so that a kill cannot take a refused body.
  bool uploads_held() const { return failure_unsaved_ || writing_failure_; }

  const std::vector<FailReport>& fail_buffer() const { return fail_buff_; }
  // Handed to the manager, still in the file until their uploads end.
  const std::vector<FailReport>& resending() const { return resending_; }
  uint64_t write_fail_count() const { return write_fail_count_; }
  bool timers_active() const { return check_timer_.IsActive() || write_timer_.IsActive(); }
  bool writing() const { return writer_ != nullptr; }
  bool reading() const { return reader_ != nullptr; }
  // Tests: the result of the last finished write and read job.
  int last_write_code() const { return last_write_code_; }
  int last_read_code() const { return last_read_code_; }
  uint64_t writes_done() const { return writes_done_; }
  uint64_t reads_done() const { return reads_done_; }

 private:
  void SendPart();
  // AddFail without the write (entries read from the file are in it).
  bool Insert(const FailReport& entry);
  void StartTimers();
  void StopTimers();
  void OnReadResult(ReportResult result);
  void OnWriteResult(ReportCode code);
  // Writes now, or right after the write in progress.
  void SaveNow();
  // On destruction: what changed since the last write goes to the file.
  void WriteLastState();
  // What the file holds: the re-sends, then the buffer, in wall-clock times.
  std::vector<FailReport> FileEntries() const;
  // Write path; empty once the file function is off for this process, or
  // while another process owns the folder. for_write: the folder is made
  // (and locked) when missing.
  std::string SavePath(bool for_write);

  const std::string tag_ = kTag;
  Context* context_;  // not owned
  const Clocks clocks_;
  const LocalCacheSettings keys_;
  std::vector<FailReport> fail_buff_;  // oldest arrival first
  std::vector<FailReport> resending_;  // handed over, upload not yet ended
  EventTimer check_timer_;
  EventTimer write_timer_;
  std::unique_ptr<ReportWriter> writer_;  // the write job in progress
  std::unique_ptr<ReportReader> reader_;  // the read job in progress
  // This process's hold on the folder; shared with the writes it starts.
  std::shared_ptr<LocalFolderLock> folder_lock_;
  uint64_t write_fail_count_ = 0;  // refused write jobs; never reset
  bool local_enable_ = false;
  // The file's earlier content is in the buffer: only now may a write replace it.
  bool file_merged_ = false;
  bool write_after_read_ = false;  // a write came while the file was unread
  bool write_again_ = false;       // a change came while a write ran
  bool unsaved_ = false;           // the buffers changed since the last write began
  bool removal_unsaved_ = false;   // a delivered body is in the file still
  bool writing_removal_ = false;   // the running write takes one out
  bool failure_unsaved_ = false;   // a failed body is not in the file yet
  bool writing_failure_ = false;   // the running write puts one in
  int last_write_code_ = -1;
  int last_read_code_ = -1;
  uint64_t writes_done_ = 0;
  uint64_t reads_done_ = 0;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_REPORT_REPORT_CHECKER_H_
