#ifndef QUENDIX_SRC_CORE_REPORT_REPORT_WRITER_H_
#define QUENDIX_SRC_CORE_REPORT_REPORT_WRITER_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quendix/src/core/base/async_job.h"
#include "quendix/src/core/config/config_cache_codec.h"
#include "quendix/src/core/report/fail_report.h"
#include "quendix/src/core/report/report_file_codec.h"

struct event_base;

namespace zq {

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
  ReportCode AsyncWrite(std::vector<FailReport> reports, const std::string& dir, Callback callback);

  bool busy() const { return job_.busy(); }

 private:
  const LocalCacheSettings keys_;
  AsyncJob<ReportCode> job_;
  const std::string file_name_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_REPORT_REPORT_WRITER_H_
