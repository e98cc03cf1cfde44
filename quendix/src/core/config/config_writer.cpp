/*
 * Saves a configuration record to the cache file without holding up the network thread. Write
 * stamps the record, packs what the worker needs into a WriteWork and starts job_; RunWrite then
 * checks the folder, builds the JSON text, seals it and swaps the file in. The result code goes
 * back through the job to the callback, and the details of a failure through a FileError that
 * writer and worker share.
 */
#include "quendix/src/core/config/config_writer.h"

#include <cerrno>
#include <chrono>
#include <exception>
#include <utility>

#include "quendix/netlib/base/file_utils.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/local_folder_lock.h"
#include "quendix/src/core/base/replace_file.h"
#include "quendix/src/core/config/platform.h"

namespace zq {

namespace {

// Network thread only; numbers the worker threads.
uint64_t g_write_counter = 0;

// Holds its own copies and shared pointers, so RunWrite never reaches back into the ConfigWriter,
// which may be gone before the write ends.
struct WriteWork {
  uint64_t counter;
  LocalConfigRecord record;
  std::string file_name;
  std::string dir;
  LocalCacheSettings settings;
  std::shared_ptr<FileError> error;  // filled before the result
  std::shared_ptr<LocalFolderLock> hold;  // the folder's lock, kept until written
};

uint64_t SystemWallClockMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

ConfigCode RunWrite(const WriteWork& work) {
  FileError* error = work.error.get();
  if (work.dir.empty()) {
    ZLOG(lm::kDebug, "%s config path is empty.", ConfigWriter::kTag);
    error->cause = "no folder";
    return ConfigCode::kPathEmpty;
  }
  const std::string path = work.dir + "/" + work.file_name;
  // Comes before the folder is created or written to, so that a folder another process has taken
  // is left alone; without a lock the step is skipped.
  if (work.hold && !work.hold->Reclaim()) {
    error->cause = LocalFolderLock::kTakenCause;
    error->path = work.dir;
    return ConfigCode::kWriteFailed;
  }
  // An existing file proves that its folder exists, so only a missing file leads to creating the
  // folder.
  if (FileExists(path)) {
    ZLOG(lm::kDebug, "%s local config file is exists.", ConfigWriter::kTag);
  } else {
    // Cleared so that an older error is not reported as the cause; if creation fails without
    // setting errno, ENOTDIR is recorded instead.
    errno = 0;
    if (!CreateDirectories(work.dir, /*recursive=*/true)) {
      error->err = errno != 0 ? errno : ENOTDIR;
      error->path = work.dir;
      ZLOG(lm::kError, "%s config file path create error.", ConfigWriter::kTag);
      return ConfigCode::kDirCreateFailed;
    }
  }
  // The document carries key material and tokens: only its length and hash.
  ZLOG(lm::kDebug, "%s local config: %s", ConfigWriter::kTag,
       DescribeSecret(work.record.conf).c_str());
  std::string text = BuildLocalConfigText(work.record, Platform::kBuildTag);
  if (text.empty()) ZLOG(lm::kError, "failed to print json");
  ZLOG(lm::kDebug, "%s save local config to path: %s", ConfigWriter::kTag, path.c_str());
  ZLOG(lm::kDebug, "%s json: %s", ConfigWriter::kTag, DescribeSecret(text).c_str());
  if (text.empty()) {
    ZLOG(lm::kError, "%s json string is empty.", ConfigWriter::kTag);
    error->cause = "no JSON text";
    error->path = path;
    return ConfigCode::kBuildFailed;
  }
  std::string sealed;
  // Nothing has written to the old file yet, so a failure up to here leaves it as it was.
  ConfigCode code = SealLocalConfigText(std::move(text), work.settings, &sealed);
  if (code != ConfigCode::kOk) {
    error->cause = "too large for the cache, or encryption failed";
    error->path = path;
    return code;
  }
  return ReplaceFileWhole(work.dir, path, sealed, error) ? ConfigCode::kOk : ConfigCode::kWriteFailed;
}

}  // namespace

ConfigWriter::ConfigWriter(struct event_base* base, LocalCacheSettings settings,
                           WallClock wall_clock)
    : settings_(std::move(settings)),
      wall_clock_(wall_clock ? std::move(wall_clock) : WallClock(&SystemWallClockMs)),
      job_(base) {
  ZLOG(lm::kInfo, "%s CREATE", kTag);
}

ConfigWriter::~ConfigWriter() { ZLOG(lm::kInfo, "%s DELETE", kTag); }

ConfigCode ConfigWriter::Write(LocalConfigRecord record, const std::string& dir,
                               Callback callback) {
  if (job_.busy()) {
    ZLOG(lm::kWarn, "%s last async write not finish yet.", kTag);
    return ConfigCode::kWriteBusy;  // `record` and `callback` go with this frame
  }
  // Packing the work or starting it may throw, for instance for lack of memory; the caller then
  // gets kStartFailed instead of an exception.
  try {
    // A steady-clock value would mean nothing to a process after a reboot.
    record.time = wall_clock_();
    auto error = std::make_shared<FileError>();
    WriteWork work{++g_write_counter, std::move(record), file_name_, dir, settings_, error, hold_};
    // Never waited for here: the writer goes on without the disk; the
    // library joins the thread when it closes.
    std::string name = "ZQThread-CW-" + std::to_string(work.counter);
    job_.Start(name, [work = std::move(work)] { return RunWrite(work); },
               ConfigCode::kWriteFailed,  // out of memory
               std::move(callback));
    // Replaced only once Start has returned, so a start that throws keeps the error of the earlier
    // write.
    error_ = std::move(error);
    return ConfigCode::kOk;
  } catch (const std::exception& e) {
    ZLOG(lm::kError, "%s async write local exception: %s", kTag, e.what());
    return ConfigCode::kStartFailed;
  }
}

}  // namespace zq
