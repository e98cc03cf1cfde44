#include "quendix/src/core/report/report_writer.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "quendix/netlib/base/file_utils.h"
#include "quendix/netlib/base/aes_cbc.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/local_folder_lock.h"
#include "quendix/src/core/base/regular_file.h"
#include "quendix/src/core/base/replace_file.h"
#include "quendix/src/core/report/report_config.h"

namespace zq {
namespace {

// Network thread only; numbers the worker threads.
uint64_t g_write_counter = 0;

// Writes of one file end in the order they started: a closing checker's
// last write may overlap the one before it, and the older content must not
// land last.
struct WriteOrder {
  std::mutex mutex;
  std::map<std::string, uint64_t> last_written;  // path -> write number
};

WriteOrder& TheWriteOrder() {
  static WriteOrder* order = new WriteOrder();  // used by detached writers until exit
  return *order;
}

// Runs under the write order.
ReportCode WriteReportFileInOrder(const std::vector<FailReport>& reports, const std::string& dir,
                                  const std::string& name, const LocalCacheSettings& keys, FileError* error) {
  const std::string path = dir + "/" + name;
  ZLOG(lm::kInfo, "%s file_path is %s", ReportWriter::kTag, path.c_str());
  if (dir.empty()) {
    ZLOG(lm::kDebug, "%s Report path is empty.", ReportWriter::kTag);
    error->cause = "no folder";
    return ReportCode::kPathEmpty;
  }
  if (FileExists(path)) {
    ZLOG(lm::kDebug, "%s local report file is exists.", ReportWriter::kTag);
  } else {
    errno = 0;
    if (!CreateDirectories(dir, /*recursive=*/true)) {
      error->err = errno != 0 ? errno : ENOTDIR;
      error->path = dir;
      ZLOG(lm::kError, "%s Report file path create error.", ReportWriter::kTag);
      return ReportCode::kCreatePathFailed;
    }
  }
  // Never more than the reader reads: a larger file would be lost whole.
  const size_t limit = ReportFileLimit();
  std::vector<FailReport> within = WithinFileLimit(reports, limit);
  if (within.size() != reports.size()) {
    ZLOG(lm::kWarn, "%s file limit %zu bytes: %zu oldest entries dropped", ReportWriter::kTag, limit,
         reports.size() - within.size());
  }
  std::string text = BuildReportText(within);
  // Bodies carry device ids and URLs: only the size goes to the log.
  ZLOG(lm::kInfo, "%s string_to_write is %zu bytes", ReportWriter::kTag, text.size());
  std::string sealed;
  ReportCode code = SealReportText(std::move(text), keys, &sealed);
  if (code != ReportCode::kSuccess) {
    error->cause = "encryption failed";
    error->path = path;
    return code;
  }
  ZLOG(lm::kInfo, "%s start write report to file", ReportWriter::kTag);
  return ReplaceFileWhole(dir, path, sealed, error) ? ReportCode::kSuccess : ReportCode::kWriteFailed;
}

// The file's entries that `reports` does not hold, then `reports`.
std::vector<FailReport> MergedWithFile(const std::vector<FailReport>& reports, const std::string& path,
                                       const LocalCacheSettings& keys) {
  std::string bytes;
  FileId id;
  bool cut = false;
  if (!ReadRegularFile(path, &bytes, &id, ReportFileLimit(), ReportWriter::kTag, &cut)) return reports;
  if (cut && bytes.size() % AesCbc::kBlockBytes == 0) bytes.pop_back();  // its last line is cut: read as such
  ReportResult file = OpenReportFile(std::move(bytes), keys);
  std::vector<FailReport> merged;
  for (FailReport& entry : file.reports) {
    bool ours = std::any_of(reports.begin(), reports.end(),
                            [&](const FailReport& r) { return r.body == entry.body; });
    if (!ours) merged.push_back(std::move(entry));
  }
  merged.insert(merged.end(), reports.begin(), reports.end());
  return merged;
}

ReportCode WriteReportFile(const std::vector<FailReport>& reports, const std::string& dir,
                           const std::string& name, const LocalCacheSettings& keys, uint64_t n,
                           bool merge_file, LocalFolderLock* hold, FileError* error) {
  // Before the file is read for merging too: it may be another process's now.
  if (hold != nullptr && !dir.empty() && !hold->Reclaim()) {
    error->cause = LocalFolderLock::kTakenCause;
    error->path = dir;
    return ReportCode::kWriteFailed;
  }
  WriteOrder& order = TheWriteOrder();
  std::lock_guard<std::mutex> lock(order.mutex);
  uint64_t& last = order.last_written[dir + "/" + name];
  if (n < last) {
    ZLOG(lm::kDebug, "%s a later write is in the file already.", ReportWriter::kTag);
    return ReportCode::kSuccess;
  }
  last = n;
  if (merge_file && !dir.empty()) {
    return WriteReportFileInOrder(MergedWithFile(reports, dir + "/" + name, keys), dir, name, keys, error);
  }
  return WriteReportFileInOrder(reports, dir, name, keys, error);
}

}  // namespace

ReportWriter::ReportWriter(struct event_base* base, LocalCacheSettings keys)
    : keys_(std::move(keys)), job_(base), file_name_(GetReportFileName()) {
  ZLOG(lm::kInfo, "%s CREATE", kTag);
}

ReportWriter::~ReportWriter() { ZLOG(lm::kInfo, "%s DELETE", kTag); }

ReportCode ReportWriter::AsyncWrite(std::vector<FailReport> reports, const std::string& dir,
                                    Callback callback, bool merge_file) {
  if (job_.busy()) {
    ZLOG(lm::kWarn, "%s last async write not finish yet.", kTag);
    return ReportCode::kWriteRunning;
  }
  try {
    uint64_t n = ++g_write_counter;
    auto error = std::make_shared<FileError>();
    job_.Start("ZQThread-RW-" + std::to_string(n),
               [reports = std::move(reports), dir, name = file_name_, keys = keys_, n, merge_file, error,
                hold = hold_] {
                 return WriteReportFile(reports, dir, name, keys, n, merge_file, hold.get(), error.get());
               },
               ReportCode::kWriteFailed,  // out of memory
               std::move(callback));
    error_ = std::move(error);
    return ReportCode::kSuccess;
  } catch (const std::exception& e) {
    ZLOG(lm::kError, "%s async write local exception: %s", kTag, e.what());
    return ReportCode::kAsyncException;
  }
}

}  // namespace zq
