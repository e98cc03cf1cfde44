#ifndef QUENDIX_SRC_CORE_BASE_CONTEXT_H_
#define QUENDIX_SRC_CORE_BASE_CONTEXT_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quendix/netlib/event/event_async.h"
#include "quendix/netlib/event/event_timer.h"
#include "quendix/src/core/base/block_pool.h"
#include "quendix/src/core/base/local_folder_lock.h"
#include "quendix/src/core/base/lru_cache.h"
#include "quendix/src/core/base/piece_buffer_pool.h"

struct event_base;

namespace zq {

struct HttpDnsQueryFacts;

class BrennixManager;
class ConfigManager;
class DnsManager;
class HttpContext;
class PeerSourceFactory;
class ProxyManager;
class RaptorDecoder;
class RateSampler;
class RecordSink;
class ReportManager;
class TaskFactory;
class TrackerManager;
class ZQPManager;

// Stalls the host reported for one task id.
struct StuckInfo {
  uint64_t count = 0;
  uint64_t total_ms = 0;
};

// The key numbers of zq_set_key_value (integers) and zq_set_str_value
// (strings). Exported values: never renumbered. Keys above kUiMaxKey are
// dropped on the host thread; the Ignored keys are accepted and do nothing.
enum UiKey : int32_t {
  kUiPlayerPosition = 0,    // integer, per URL, >= 0: player position
  kUiPlayerStuck = 1,       // integer, per URL, >= 0: one stall of that many ms
  kUiIgnored2 = 2,
  kUiPlayerBuffer = 3,      // integer, per URL, >= 0: player buffer
  kUiIgnored4 = 4,
  kUiFirstTime = 5,         // integer, per URL, >= 0: first-frame time ("fb" record)
  kUiIgnored6 = 6,
  kUiSlowDownload = 7,      // integer, per URL, >= 0: > 0 turns slow download on
  kUiDisableQuic = 8,       // integer, >= 0: > 0 disables QUIC
  kUiLocalIp = 9,           // string, global: local address for outgoing connections
  kUiApiConfig = 10,        // string, global: host API configuration document
  kUiPreloadTaskCount = 11, // integer, >= 0
  kUiPlayTaskCount = 12,    // integer, >= 0
  kUiIgnored13 = 13,
  kUiIgnored14 = 14,
  kUiBufferLimit = 15,      // integer, any value, taken as 64-bit unsigned
  kUiStoredString16 = 16,   // string, global: stored, not read
  kUiStoredValue17 = 17,    // integer, >= -1: stored, not read
  kUiIgnored18 = 18,
  kUiStoredString19 = 19,   // string, global: stored, not read
  kUiMaxKey = 19,
};

// Owner of every manager of one network thread. Built and destroyed on that
// thread; tasks, trackers and peers hold a pointer and read its members.
// Host threads reach it only through QueueUiValue and QueueUiString. The
// constructor and the calls into the managers live at the composition root
// (core/context.cpp); what needs only this folder is defined here.
class Context {
 public:
  static constexpr char kTag[] = "[Context]";
  static constexpr uint32_t kStuckInfoCapacity = 10;

  // base: the network thread's loop, not owned; outlives the Context.
  explicit Context(struct event_base* base);
  // Tears the managers down in the reverse of their creation.
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool StartProxy();
  void OnNetworkChanged(int32_t type);
  void InitZqp();
  void OnZqpError(int32_t code);
  void StartNatDetect();
  void AsyncInitZqp();
  void AsyncStartNatDetect();
  void AsyncInitTrackerCluster();
  void AsyncInitZqtp();
  void ShuffleDnsIpCache();
  void SetDomainIps(const std::string& domain, const std::vector<std::string>& ips);
  void AddDripRate(int32_t kind, uint32_t rate, uint32_t max_samples);
  uint64_t GetAverageDripRate(int32_t kind) const;
  bool HasProxyTask() const;
  void DisableProxyByException();

  // Host threads.
  void QueueUiValue(const char* url, uint32_t key, int64_t value);
  void QueueUiString(const char* url, uint32_t key, std::string value);

  // Network thread.
  void ApplyUiValues();
  void SetStuckInfo(const std::string& url, uint64_t ms);
  StuckInfo TakeStuckInfo(const std::string& task_id);
  void ReportFirstTime(std::string url, int32_t value);
  // One "hd" record per finished HTTP-DNS query.
  void ReportHttpDns(const HttpDnsQueryFacts& facts);

  struct event_base* event_base_;  // not owned
  // Idle LinkBuffer blocks shared by every task's buffer; declared before the
  // managers so it outlives their buffers.
  BlockPool block_pool_;
  PieceBufferPool piece_buffer_pool_;  // idle pieces of the parallel range tasks, likewise
  // The folders of the report file and the settings cache this process owns;
  // before the managers, which ask it.
  LocalFolders local_folders_;
  std::unique_ptr<TrackerManager> tracker_manager_;
  std::unique_ptr<ConfigManager> config_manager_;
  std::unique_ptr<ReportManager> report_manager_;
  // The report manager as the statistics see it; null once it is gone.
  RecordSink* record_sink_ = nullptr;
  std::unique_ptr<DnsManager> dns_manager_;
  EventTimer zqp_init_timer_;
  EventTimer nat_detect_timer_;
  std::unique_ptr<HttpContext> http_context_;
  std::unique_ptr<RateSampler> rate_sampler_;
  EventAsync ui_event_;
  std::mutex ui_mutex_;
  // Per-URL values: at most one entry per URL and key, in first-queued order.
  std::multimap<std::string, std::pair<int32_t, int64_t>> ui_url_values_;
  std::list<std::pair<int32_t, std::string>> ui_strings_;
  std::list<std::pair<int32_t, int64_t>> ui_values_;
  LruCache<std::string, StuckInfo> stuck_infos_;
  // Makes the tasks' peer sources; sources register their makers here.
  std::unique_ptr<PeerSourceFactory> peer_source_factory_;
  // The proxy's task makers, kind -> class; the task folders register theirs.
  std::unique_ptr<TaskFactory> task_factory_;
  std::unique_ptr<ProxyManager> proxy_manager_;
  std::unordered_map<int32_t, std::deque<uint32_t>> drip_rates_;
  std::unique_ptr<BrennixManager> brennix_manager_;
  bool zqp_inited_ = false;
  std::unique_ptr<ZQPManager> zqp_manager_;
  int32_t rebind_count_ = 0;
  int32_t sdk_fd_ = 0;
  uint16_t sdk_port_ = 0;
  std::shared_ptr<RaptorDecoder> raptor_decoder_;
  bool raptor_ready_ = false;
  int32_t raptor_threads_ = 0;
  std::string ip_source_;
  bool disable_quic_ = false;
  std::string local_ip_;
  uint64_t preload_task_cnt_ = 0;
  uint64_t play_task_cnt_ = 0;
  int32_t ui_value_17_ = -1;

 private:
  // What the folders below the composition root ask of the managers above
  // them: HasProxyTask, DisableProxyByException, ShuffleDnsIpCache and
  // OnNetworkChanged call these, which the constructor sets.
  struct Upcalls {
    std::function<bool()> has_proxy_task;
    std::function<void()> disable_proxy_by_exception;
    std::function<void()> shuffle_dns_ip_cache;
    std::function<void(int32_t type)> network_changed;
  };

  void LogEventFacts() const;
  void ApplyIntValue(const std::string& url, int32_t key, int64_t value);
  void ResetForNetwork(int32_t type);
  void ShuffleHttpDnsIps();

  Upcalls upcalls_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_BASE_CONTEXT_H_
