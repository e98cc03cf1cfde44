#ifndef QUENDIX_SRC_CORE_REPORT_REPORT_WRITER_H_
#define QUENDIX_SRC_CORE_REPORT_REPORT_WRITER_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quendix/src/core/base/async_job.h"
#include "quendix/src/core/base/replace_file.h"
#include "quendix/src/core/config/config_cache_codec.h"
#include "quendix/src/core/report/fail_report.h"
#include "quendix/src/core/report/report_file_codec.h"

struct event_base;

namespace zq {

class LocalFolderLock;

// Writes the failed-report file (dir + "/rfile") on a worker thread: the
// encrypted text goes to a sibling temporary file (0600) that is synced and
// renamed over the old one, so a reader or a crash sees the old or the new
// file whole. The report checker makes one per write and deletes it in the
// callback. Network thread only.
class ReportWriter {
 public:
  static constexpr char kTag[] = "[ReportWriter]";
  using Callback = std::function<void(ReportCode)>;

  // base: the loop of the network thread, not owned; outlives the writer.
  explicit ReportWriter(struct event_base* base, LocalCacheSettings keys = {});
  // Never waits: a write in progress still replaces the file (or leaves the
  // old one), but the callback no longer runs.
  ~ReportWriter();
  ReportWriter(const ReportWriter&) = delete;
  ReportWriter& operator=(const ReportWriter&) = delete;

  // Rewrites the file with `reports` under `dir` (copied now; empty gives
  // kPathEmpty through the callback). kSuccess: the callback runs once,
  // later. kWriteRunning or kAsyncException: nothing started, the callback is
  // dropped uncalled.
  // merge_file: the entries of the file there now whose bodies `reports`
  // lacks are kept in front of them (a file that was never read in).
  ReportCode AsyncWrite(std::vector<FailReport> reports, const std::string& dir, Callback callback,
                        bool merge_file = false);

  bool busy() const { return job_.busy(); }
  // Kept by each later write until it has ended, also past this writer (the
  // file stays this process's until the write is in). A folder made again
  // under it is locked again before the write; once another process took
  // it, nothing is written (kWriteFailed).
  void HoldWhileWriting(std::shared_ptr<LocalFolderLock> lock) { hold_ = std::move(lock); }
  // In the callback: what the failed write ran into.
  const FileError& last_error() const { return *error_; }

 private:
  const LocalCacheSettings keys_;
  std::shared_ptr<LocalFolderLock> hold_;
  // Filled by the worker before its result; read on the loop after it.
  std::shared_ptr<FileError> error_ = std::make_shared<FileError>();
  AsyncJob<ReportCode> job_;
  const std::string file_name_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_REPORT_REPORT_WRITER_H_
