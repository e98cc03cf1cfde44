#include "quendix/src/core/report/report_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <utility>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/report/report_config.h"

namespace zq {
namespace {

// Network thread only; numbers the worker threads.
uint64_t g_read_counter = 0;

// Enough for a few crashes' leftovers; past that the thing stays and reads fail.
constexpr int kMaxAsideNames = 16;

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};

// Test seam: runs on the worker before the file is touched.
std::function<void()> g_before_read_hook;

const char* KindName(mode_t mode) {
  if (S_ISLNK(mode)) return "symlink";
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISSOCK(mode)) return "socket";
  return "special file";
}

// Something else than a regular file sits at the path (planted or left by a
// crash): renamed, never followed or deleted, so the next write can put the
// file there again and the thing stays for a look.
void MoveAside(const std::string& path, const struct stat& seen) {
  struct stat now;
  if (::lstat(path.c_str(), &now) != 0 || now.st_dev != seen.st_dev || now.st_ino != seen.st_ino) return;
  for (int i = 1; i <= kMaxAsideNames; ++i) {
    std::string aside = path + ".aside." + std::to_string(i);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      ZLOG(lm::kWarn, "%s '%s' is a %s, not a file: moved aside to '%s'", ReportReader::kTag, path.c_str(),
           KindName(seen.st_mode), aside.c_str());
      return;
    }
    if (errno != EEXIST) break;
  }
  ZLOG(lm::kError, "%s '%s' is a %s, not a file, and cannot be moved aside: %d", ReportReader::kTag,
       path.c_str(), KindName(seen.st_mode), errno);
}

// Reads the whole file, at most max_bytes; `id` names the file that was read.
// Links are not followed and a FIFO cannot hold the worker: only a regular
// file is read.
bool ReadWhole(const std::string& path, std::string* out, FileId* id, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd < 0) {
    // ELOOP for a link, ENXIO for a socket: look at what is there.
    if (errno != ENOENT && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) MoveAside(path, st);
    return false;
  }
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && !S_ISREG(st.st_mode)) {
    ::close(fd);
    MoveAside(path, st);
    return false;
  }
  if (ok) *id = FileId{st.st_dev, st.st_ino};
  char block[64 * 1024];
  while (ok) {
    ssize_t n = ::read(fd, block, sizeof(block));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (out->size() + static_cast<size_t>(n) > max_bytes) ok = false;
    if (ok) out->append(block, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

// Removes path only while it is still the file that was read.
void RemoveIfSame(const std::string& path, const FileId& id) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (st.st_dev != id.dev || st.st_ino != id.ino) return;
  ::unlink(path.c_str());
}

ReportResult ReadReportFile(const std::string& dir, const std::string& name, const LocalCacheSettings& keys,
                            const std::atomic<bool>& cancelled, const std::function<void()>& before_read) {
  if (before_read) before_read();
  const std::string path = dir + "/" + name;
  ZLOG(lm::kInfo, "%s begin to read local report file: %s", ReportReader::kTag, path.c_str());
  std::string bytes;
  FileId id;
  bool have_id = false;
  ReportResult result;
  if (!ReadWhole(path, &bytes, &id, kMaxReportFileBytes)) {
    have_id = id.ino != 0;
    result.code = ReportCode::kReadFailed;
  } else {
    have_id = true;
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
    ZLOG(lm::kError, "%s read local report  failed: %d, try to delete local report", ReportReader::kTag,
         static_cast<int>(result.code));
    // A damaged or foreign file is tried once only.
    if (have_id) RemoveIfSame(path, id);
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
