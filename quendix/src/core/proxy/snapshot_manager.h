#ifndef QUENDIX_SRC_CORE_PROXY_SNAPSHOT_MANAGER_H_
#define QUENDIX_SRC_CORE_PROXY_SNAPSHOT_MANAGER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "quendix/src/core/base/lru_cache.h"
#include "quendix/src/core/proxy/snapshot.h"

namespace zq {

// The tasks' progress reports behind zq_get_info. Tasks write on the network
// thread; the host reads on its own thread. Reading consumes an entry, so a
// reader sees what happened since its previous read. Owned by the
// ProxyManager.
class SnapshotManager {
 public:
  static constexpr char kTag[] = "[Snapshot]";
  static constexpr char kInternalPrefix[] = "ZQ#";

  // capacity: of both caches (SnapshotCacheSize when the proxy is built).
  explicit SnapshotManager(uint32_t capacity);
  ~SnapshotManager();
  SnapshotManager(const SnapshotManager&) = delete;
  SnapshotManager& operator=(const SnapshotManager&) = delete;

  // Network thread. mode: the reporting task's kind, for the debug log only.
  void SetSnapshot(const std::string& task_id, const Snapshot& snapshot, int mode);
  void SetInternalSnapshot(const std::string& task_id, const std::string& text);

  // Any thread. The task's JSON object (or its internal text for "ZQ#" +
  // url), or "" when nothing is stored. An answer longer than max_size bytes
  // is not handed out: "" with *too_large set, and the entry stays for a
  // read with more room.
  std::string GetSnapshot(const std::string& url, size_t max_size = std::string::npos,
                          bool* too_large = nullptr);
  // A JSON array of every stored snapshot, least recently updated first;
  // max_size and too_large as above (nothing is consumed then).
  std::string GetAllSnapshots(size_t max_size = std::string::npos, bool* too_large = nullptr);
  // A copy of a task's merged record, left in place; false when absent.
  bool PeekSnapshot(const std::string& task_id, Snapshot* out);

  // Short-term speed samples, written by the seekable-play task on every
  // rate-log cycle.
  std::atomic<int64_t> short_speed_samples{5};

 private:
  std::recursive_mutex mutex_;
  LruCache<std::string, Snapshot> snapshots_;  // guarded by mutex_
  LruCache<std::string, std::string> texts_;   // guarded by mutex_
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_SNAPSHOT_MANAGER_H_
