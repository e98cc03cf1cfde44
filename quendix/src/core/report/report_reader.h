#ifndef QUENDIX_SRC_CORE_REPORT_REPORT_READER_H_
#define QUENDIX_SRC_CORE_REPORT_REPORT_READER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quendix/src/core/base/async_job.h"
#include "quendix/src/core/config/config_cache_codec.h"
#include "quendix/src/core/report/report_file_codec.h"

struct event_base;

namespace zq {

// Reads the failed-report file (dir + "/rfile") on a worker thread and hands
// the entries back on the network thread. Only a regular file is read: a
// link, FIFO, directory or socket at the path is renamed to "rfile.aside.N"
// (kReadFailed) so that writes can put the file there again. A damaged file
// gives its whole entries (see OpenReportFile) and stays for the next write
// to replace; one that fails to read, or holds no upload body, is deleted by
// the worker, and only when it is still the file that was read: one that a
// later write renamed into place stays. A read that
// outlasts its timeout reports kReadTimeout and the file stays; its late
// result goes to the late callback when one was given, else nowhere. The
// report checker makes one per read and deletes it in the callback.
// Network thread only.
class ReportReader {
 public:
  static constexpr char kTag[] = "[ReportReader]";
  using Callback = std::function<void(ReportResult)>;
  using Clock = std::function<uint64_t()>;  // steady milliseconds

  // base: the loop of the network thread, not owned; outlives the reader.
  explicit ReportReader(struct event_base* base, LocalCacheSettings keys = {}, Clock clock = nullptr);
  // Never waits for a read in progress; the callback no longer runs.
  ~ReportReader();
  ReportReader(const ReportReader&) = delete;
  ReportReader& operator=(const ReportReader&) = delete;

  // Reads under `dir` (copied now). kSuccess: the callback runs once, later,
  // with the result or kReadTimeout; after kReadTimeout, `late` (if any) gets
  // the read's own result once it ends. kReadRunning (also after a timeout)
  // or kAsyncException: nothing started, the callbacks are dropped uncalled.
  ReportCode AsyncRead(const std::string& dir, uint64_t timeout_ms, Callback callback, Callback late = nullptr);

  // Tests model a slow disk with a hook that holds the worker; reads started
  // afterwards run it on their worker before opening the file. Network thread.
  static void SetBeforeReadHookForTest(std::function<void()> hook);

 private:
  // May delete this.
  void OnReadDone();
  // May delete this.
  void OnReadTimeout();

  const LocalCacheSettings keys_;
  // Stays busy after a timeout; its cancelled flag tells the worker to leave
  // the file.
  AsyncJob<ReportResult> job_;
  Callback late_;  // the timed-out read's own result goes here
  const std::string file_name_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_REPORT_REPORT_READER_H_
