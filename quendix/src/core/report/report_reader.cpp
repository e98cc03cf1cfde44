#include "quendix/src/core/report/report_reader.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "quendix/netlib/base/aes_cbc.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/regular_file.h"
#include "quendix/src/core/report/report_config.h"

namespace zq {
namespace {

// Network thread only; numbers the worker threads.
uint64_t g_read_counter = 0;

// Test seam: runs on the worker before the file is touched.
std::function<void()> g_before_read_hook;

ReportResult ReadReportFile(const std::string& dir, const std::string& name, const LocalCacheSettings& keys,
                            const std::atomic<bool>& cancelled, const std::function<void()>& before_read) {
  if (before_read) before_read();
  const std::string path = dir + "/" + name;
  ZLOG(lm::kInfo, "%s begin to read local report file: %s", ReportReader::kTag, path.c_str());
  std::string bytes;
  FileId id;
  bool have_id = false;
  ReportResult result;
  bool cut = false;
  if (!ReadRegularFile(path, &bytes, &id, ReportFileLimit(), ReportReader::kTag, &cut)) {
    have_id = id.known();
    result.code = ReportCode::kReadFailed;
  } else {
    have_id = true;
    // Larger than the writer makes it: its first part gives whole entries,
    // read as from a file cut short, rather than the file going whole.
    if (cut) {
      ZLOG(lm::kWarn, "%s local report over %zu bytes: only its first part is read", ReportReader::kTag,
           ReportFileLimit());
      if (bytes.size() % AesCbc::kBlockBytes == 0) bytes.pop_back();
    }
    result = OpenReportFile(std::move(bytes), keys);
    if (result.code == ReportCode::kContentEmpty) {
      ZLOG(lm::kDebug, "%s  read local report_str is empty", ReportReader::kTag);
    } else if (result.code == ReportCode::kSuccess) {
      // Bodies carry device ids and URLs: only their count goes to the log.
      ZLOG(lm::kDebug, "%s  read local report_str is %zu entries", ReportReader::kTag, result.reports.size());
    } else if (result.code == ReportCode::kParseFailed) {
      ZLOG(lm::kError, "%s Parse report file fail, exception : %s", ReportReader::kTag, "bad time");
    }
  }
  if (result.code != ReportCode::kSuccess && !cancelled.load()) {
    const bool keep = std::any_of(result.reports.begin(), result.reports.end(),
                                  [](const FailReport& r) { return IsReportBody(r.body); });
    if (keep) {
      // Its whole entries go to the buffer, and the next write replaces the
      // file with them: until then a crash must find them here again.
      ZLOG(lm::kError, "%s local report damaged: %d, %zu whole entries read, kept until the next write",
           ReportReader::kTag, static_cast<int>(result.code), result.reports.size());
    } else {
      ZLOG(lm::kError, "%s read local report  failed: %d, try to delete local report", ReportReader::kTag,
           static_cast<int>(result.code));
      // A damaged or foreign file with nothing to send is tried once only.
      if (have_id) RemoveIfSameFile(path, id);
    }
  }
  return result;
}

}  // namespace

void ReportReader::SetBeforeReadHookForTest(std::function<void()> hook) {
  g_before_read_hook = std::move(hook);
}

ReportReader::ReportReader(struct event_base* base, LocalCacheSettings keys, Clock clock)
    : keys_(std::move(keys)), job_(base, std::move(clock)), file_name_(GetReportFileName()) {
  ZLOG(lm::kInfo, "%s CREATE", kTag);
}

ReportReader::~ReportReader() { ZLOG(lm::kInfo, "%s DELETE", kTag); }

ReportCode ReportReader::AsyncRead(const std::string& dir, uint64_t timeout_ms, Callback callback,
                                   Callback late) {
  if (job_.busy()) {
    ZLOG(lm::kWarn, "%s already has read task running", kTag);
    return ReportCode::kReadRunning;
  }
  try {
    uint64_t n = ++g_read_counter;
    job_.Start(
        "ZQThread-RR-" + std::to_string(n),
        [dir, name = file_name_, keys = keys_, cancelled = job_.cancelled_flag(), hook = g_before_read_hook] {
          return ReadReportFile(dir, name, keys, *cancelled, hook);
        },
        ReportResult{ReportCode::kReadFailed, {}},  // out of memory
        std::move(callback), [this] { OnReadDone(); });
    late_ = std::move(late);
    job_.StartDeadline(timeout_ms, [this] { OnReadTimeout(); });
    return ReportCode::kSuccess;
  } catch (const std::exception& e) {
    ZLOG(lm::kError, "%s async read local report exception: %s", kTag, e.what());
    return ReportCode::kAsyncException;
  }
}

void ReportReader::OnReadTimeout() {
  ZLOG(lm::kError, "%s read local report file cancel, cost time: %llu", kTag,
       static_cast<unsigned long long>(job_.elapsed_ms()));
  job_.Cancel(ReportResult{ReportCode::kReadTimeout, {}});  // May delete this.
}

void ReportReader::OnReadDone() {
  ZLOG(lm::kDebug, "%s read local report file speed time: %llu", kTag,
       static_cast<unsigned long long>(job_.elapsed_ms()));
  if (job_.cancelled()) {
    ZLOG(lm::kDebug, "%s read has been cancelled.", kTag);
    Callback late = std::move(late_);
    late_ = nullptr;
    if (late) late(job_.TakeResult());  // May delete this.
    return;
  }
  job_.Finish(job_.TakeResult());  // May delete this.
}

}  // namespace zq
