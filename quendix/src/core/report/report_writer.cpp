#include "quendix/src/core/report/report_writer.h"

#include <exception>
#include <utility>

#include "quendix/netlib/base/file_utils.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/replace_file.h"
#include "quendix/src/core/report/report_config.h"

namespace zq {
namespace {

// Network thread only; numbers the worker threads.
uint64_t g_write_counter = 0;

ReportCode WriteReportFile(const std::vector<FailReport>& reports, const std::string& dir,
                           const std::string& name, const LocalCacheSettings& keys) {
  const std::string path = dir + "/" + name;
  ZLOG(lm::kInfo, "%s file_path is %s", ReportWriter::kTag, path.c_str());
  if (dir.empty()) {
    ZLOG(lm::kDebug, "%s Report path is empty.", ReportWriter::kTag);
    return ReportCode::kPathEmpty;
  }
  if (FileExists(path)) {
    ZLOG(lm::kDebug, "%s local report file is exists.", ReportWriter::kTag);
  } else if (!CreateDirectories(dir, /*recursive=*/true)) {
    ZLOG(lm::kError, "%s Report file path create error.", ReportWriter::kTag);
    return ReportCode::kCreatePathFailed;
  }
  std::string text = BuildReportText(reports);
  // Bodies carry device ids and URLs: only the size goes to the log.
  ZLOG(lm::kInfo, "%s string_to_write is %zu bytes", ReportWriter::kTag, text.size());
  std::string sealed;
  ReportCode code = SealReportText(std::move(text), keys, &sealed);
  if (code != ReportCode::kSuccess) return code;
  ZLOG(lm::kInfo, "%s start write report to file", ReportWriter::kTag);
  return ReplaceFileWhole(dir, path, sealed) ? ReportCode::kSuccess : ReportCode::kWriteFailed;
}

}  // namespace

ReportWriter::ReportWriter(struct event_base* base, LocalCacheSettings keys)
    : keys_(std::move(keys)), job_(base), file_name_(GetReportFileName()) {
  ZLOG(lm::kInfo, "%s CREATE", kTag);
}

ReportWriter::~ReportWriter() { ZLOG(lm::kInfo, "%s DELETE", kTag); }

ReportCode ReportWriter::AsyncWrite(std::vector<FailReport> reports, const std::string& dir,
                                    Callback callback) {
  if (job_.busy()) {
    ZLOG(lm::kWarn, "%s last async write not finish yet.", kTag);
    return ReportCode::kWriteRunning;
  }
  try {
    uint64_t n = ++g_write_counter;
    job_.Start("ZQThread-RW-" + std::to_string(n),
               [reports = std::move(reports), dir, name = file_name_, keys = keys_] {
                 return WriteReportFile(reports, dir, name, keys);
               },
               ReportCode::kWriteFailed,  // out of memory
               std::move(callback));
    return ReportCode::kSuccess;
  } catch (const std::exception& e) {
    ZLOG(lm::kError, "%s async write local exception: %s", kTag, e.what());
    return ReportCode::kAsyncException;
  }
}

}  // namespace zq
