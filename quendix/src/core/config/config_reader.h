#ifndef QUENDIX_SRC_CORE_CONFIG_CONFIG_READER_H_
#define QUENDIX_SRC_CORE_CONFIG_CONFIG_READER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quendix/src/core/base/async_job.h"
#include "quendix/src/core/config/config_cache_codec.h"

struct event_base;

namespace zq {

// Reads, decrypts and checks localfile.cfg on a worker thread and hands the
// result back on the network thread. One read per object; the configuration
// updater deletes the reader inside its callback. Network thread only.
class ConfigReader {
 public:
  static constexpr char kTag[] = "[ConfigReader]";

  using Callback = std::function<void(ConfigResult)>;
  // Reads the whole file into `out`, failing past max_bytes; runs on the
  // worker thread. Tests put a slow one in.
  using FileReader =
      std::function<bool(const std::string& path, std::string& out, size_t max_bytes)>;

  // base: the network thread's loop, not owned; outlives the reader.
  // read_file: null means a read of a regular file only (see
  // ReadRegularFile: links, FIFOs and directories are moved aside).
  explicit ConfigReader(struct event_base* base, LocalCacheSettings settings = {},
                        FileReader read_file = nullptr);
  // Never waits for the worker: a running one finishes on its own, its
  // result is dropped, and no callback runs once destruction has begun.
  ~ConfigReader();
  ConfigReader(const ConfigReader&) = delete;
  ConfigReader& operator=(const ConfigReader&) = delete;

  // Starts reading dir + "/localfile.cfg". kOk: `callback` runs exactly once,
  // later, on the network thread, unless the reader is destroyed first.
  // kReadBusy or kStartFailed: the callback is dropped uncalled. A timeout of
  // 0 fires at the next loop turn. old_version selects the build-line rule.
  ConfigCode Read(const std::string& dir, uint32_t timeout_ms, bool old_version,
                  Callback callback);

 private:
  // May delete this.
  void OnTimeout();
  // May delete this.
  void OnReadDone();

  const LocalCacheSettings settings_;
  const FileReader read_file_;
  // Stays busy after a timeout while the worker finishes on its own, so a
  // further Read is refused.
  AsyncJob<ConfigResult> job_;
  const std::string file_name_ = kLocalConfigFileName;
  std::string dir_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_CONFIG_READER_H_
