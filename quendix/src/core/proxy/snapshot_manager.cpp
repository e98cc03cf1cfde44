/*
 * Merges the progress reports of each task into one record per task id and hands that record to
 * the reader as JSON, once. Writers and readers share two caches under one mutex: the merged
 * records, and ready-made texts that are replaced rather than merged. A read looks its entry up,
 * builds the answer, checks the size and only then removes the entry, so a refused answer can be
 * asked for again. The next report after a successful read starts a fresh record.
 */
#include "quendix/src/core/proxy/snapshot_manager.h"

#include <limits>

#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/config/proxy_config.h"

namespace zq {
namespace {

// The task id of url with its query cut; "" for a URL without http(s).
std::string KeyOf(const std::string& url) {
  std::string key;
  UrlUtils::ParseTaskId(url, &key, true);
  return key;
}

// A reader gets an answer only whole: one that does not fit its room is kept
// for a read with more, so no counters are lost to a short buffer.
bool Fits(const std::string& text, size_t max_size, bool* too_large) {
  // An answer of exactly max_size bytes fits; size() leaves out a terminating NUL, so a caller
  // that needs one must allow for it.
  if (text.size() <= max_size) return true;
  // Set here but not cleared, so both readers reset the flag before they start.
  if (too_large != nullptr) *too_large = true;
  return false;
}

bool VerboseLog() { return GetProxyConfigSingle().SnapshotVerboseLog; }

// Saturates instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0.
uint32_t ClampCapacity(uint64_t size) {
  return size > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                     : static_cast<uint32_t>(size);
}

}  // namespace

SnapshotManager::SnapshotManager(uint32_t capacity) : snapshots_(capacity), texts_(capacity) {
  ZLOG(lm::kInfo, "%s CREATE", kTag);
}

SnapshotManager::~SnapshotManager() { ZLOG(lm::kInfo, "%s DELETE", kTag); }

void SnapshotManager::SetSnapshot(const std::string& task_id, const Snapshot& snapshot, int mode) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  uint64_t size = LocalStaticConfig<ProxyConfig>::Instance().SnapshotCacheSize;
  uint32_t capacity = ClampCapacity(size);
  // A setting of 0 leaves the capacity as it is. The clamped value is compared, so a setting above
  // the 32-bit range does not trigger a resize on every report.
  if (size != 0 && capacity != snapshots_.capacity()) {
    ZLOG(lm::kDebug, "[Snapshot] change snapshot cache size to %llu",
         static_cast<unsigned long long>(size));
    snapshots_.SetCapacity(capacity);
    texts_.SetCapacity(capacity);
  }
  // The level is tested before the arguments are built, which spares each report the JSON
  // conversion when nothing is logged.
  if (lm::GetLevel() >= lm::kDebug && VerboseLog()) {
    ZLOG(lm::kDebug, "[Snapshot] set snapshot mode: %d, task_id: %s, snapshot: %s", mode,
         lm::UrlForLog(task_id).c_str(), lm::UrlsInTextForLog(snapshot.ToJson()).c_str());
  }
  Snapshot* entry = snapshots_.Find(task_id);
  if (entry == nullptr) {
    // The first report is stored whole, which also fixes cdn_status until the entry is read or
    // evicted.
    snapshots_.Put(task_id, snapshot);
    return;
  }
  // Byte counts cover only the time since the task's previous report, so they add up: reports of
  // 100 and 50 bytes are read as 150.
  entry->down_cdn += snapshot.down_cdn;
  entry->down_peer += snapshot.down_peer;
  entry->down_cdn6 += snapshot.down_cdn6;
  entry->down_peer6 += snapshot.down_peer6;
  // From here on the newest report wins, even with an empty or zero value; speeds, costs and
  // addresses describe a state and cannot be summed.
  entry->ip_not_from_dns = snapshot.ip_not_from_dns;
  entry->http3 = snapshot.http3;
  entry->local_ip = snapshot.local_ip;
  entry->down_cdn_speed = snapshot.down_cdn_speed;
  entry->down_peer_speed = snapshot.down_peer_speed;
  entry->url = snapshot.url;
  entry->ip = snapshot.ip;
  entry->dns_cost = snapshot.dns_cost;
  entry->connect_cost = snapshot.connect_cost;
  entry->header_cost = snapshot.header_cost;
  // cdn_status keeps the value the entry was created with: the first status
  // of a reading period is the one that explains its figures.
}

void SnapshotManager::SetInternalSnapshot(const std::string& task_id, const std::string& text) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (lm::GetLevel() >= lm::kDebug && VerboseLog()) {
    ZLOG(lm::kDebug, "[Snapshot] set internal snapshot, task_id: %s, snapshot: %s",
         lm::UrlForLog(task_id).c_str(), lm::UrlsInTextForLog(text).c_str());
  }
  texts_.Put(task_id, text);
}

// Copies the record while the lock is held, so the caller keeps no pointer into a cache that
// another thread may change. *out is untouched when the task has no record.
bool SnapshotManager::PeekSnapshot(const std::string& task_id, Snapshot* out) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const Snapshot* entry = snapshots_.Find(task_id);
  if (entry == nullptr) return false;
  *out = *entry;
  return true;
}

std::string SnapshotManager::GetSnapshot(const std::string& url, size_t max_size, bool* too_large) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (too_large != nullptr) *too_large = false;
  if (lm::GetLevel() >= lm::kDebug && VerboseLog()) {
    ZLOG(lm::kDebug, "[Snapshot] get snapshot, url: %s", lm::UrlForLog(url).c_str());
  }
  std::string key;
  // sizeof counts the terminating NUL, hence the - 1: three characters are compared, then cut off
  // below. A shorter url simply compares unequal.
  if (url.compare(0, sizeof(kInternalPrefix) - 1, kInternalPrefix) == 0) {
    key = KeyOf(url.substr(sizeof(kInternalPrefix) - 1));
    // The internal text goes first; without one, the lookup falls through to the ordinary snapshot
    // under the same key.
    if (const std::string* stored = texts_.Peek(key)) {
      if (!Fits(*stored, max_size, too_large)) return std::string();
      std::string text;
      // Removed only after the size check, so a text that is too long stays stored.
      texts_.Take(key, &text);
      return text;
    }
  } else {
    key = KeyOf(url);
  }
  const Snapshot* entry = snapshots_.Peek(key);
  if (entry == nullptr) return std::string();
  std::string json = entry->ToJson();
  if (!Fits(json, max_size, too_large)) return std::string();
  snapshots_.Erase(key);
  ZLOG(lm::kDebug, "[Snapshot] get %s", lm::UrlsInTextForLog(json).c_str());
  return json;
}

std::string SnapshotManager::GetAllSnapshots(size_t max_size, bool* too_large) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (too_large != nullptr) *too_large = false;
  std::string out = "[";
  // The cache lists the most recent first; the answer starts with the oldest.
  const LruCache<std::string, Snapshot>::Entries& entries = snapshots_.entries();
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    // Anything beyond the opening bracket means an object is already there, so the first one gets
    // no comma.
    if (out.size() > 1) out += ',';
    out += it->second.ToJson();
  }
  out += ']';
  // With nothing stored the answer is "[]", which still needs a max_size of at least 2.
  if (!Fits(out, max_size, too_large)) return std::string();
  if (snapshots_.empty()) return out;
  // Consumes the snapshots only; the internal texts stay until they are read by url.
  snapshots_.Drain();
  ZLOG(lm::kDebug, "[Snapshot] get %s", lm::UrlsInTextForLog(out).c_str());
  return out;
}

}  // namespace zq
