#ifndef QUENDIX_SRC_CORE_CONFIG_CONFIG_WRITER_H_
#define QUENDIX_SRC_CORE_CONFIG_CONFIG_WRITER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quendix/src/core/base/async_job.h"
#include "quendix/src/core/base/replace_file.h"
#include "quendix/src/core/config/config_cache_codec.h"

struct event_base;

namespace zq {

class LocalFolderLock;

// Encrypts and writes localfile.cfg on a worker thread and reports on the
// network thread. One write per object in practice; the configuration
// updater deletes the writer inside its callback. Network thread only.
class ConfigWriter {
 public:
  static constexpr char kTag[] = "[ConfigWriter]";

  using Callback = std::function<void(ConfigCode)>;
  // Wall-clock milliseconds since 1970 (UTC).
  using WallClock = std::function<uint64_t()>;

  // base: the network thread's loop, not owned; outlives the writer.
  // wall_clock: null means the system clock.
  explicit ConfigWriter(struct event_base* base, LocalCacheSettings settings = {},
                        WallClock wall_clock = nullptr);
  // Never waits for the worker: a running one still completes the file (or
  // leaves the old one), but no callback runs once destruction has begun.
  ~ConfigWriter();
  ConfigWriter(const ConfigWriter&) = delete;
  ConfigWriter& operator=(const ConfigWriter&) = delete;

  // Starts writing `record` to dir + "/localfile.cfg" through a temporary
  // file that replaces it whole. "ver" is always this build's tag and "time"
  // the wall clock now; record.version and record.time are not used. kOk:
  // `callback` runs once, later, on the network thread, unless the writer is
  // destroyed first. kWriteBusy or kStartFailed: both arguments are dropped.
  ConfigCode Write(LocalConfigRecord record, const std::string& dir, Callback callback);

  // Kept by each later write until it has ended, also past this writer; the
  // write locks a folder made again under it before writing, and writes
  // nothing once another process took it (kWriteFailed).
  void HoldWhileWriting(std::shared_ptr<LocalFolderLock> lock) { hold_ = std::move(lock); }
  // In the callback: what the failed write ran into.
  const FileError& last_error() const { return *error_; }

 private:
  const LocalCacheSettings settings_;
  const WallClock wall_clock_;
  std::shared_ptr<LocalFolderLock> hold_;
  // Filled by the worker before its result; read on the loop after it.
  std::shared_ptr<FileError> error_ = std::make_shared<FileError>();
  AsyncJob<ConfigCode> job_;
  const std::string file_name_ = kLocalConfigFileName;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_CONFIG_WRITER_H_
