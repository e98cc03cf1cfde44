#ifndef QUENDIX_SRC_CORE_PROXY_PROXY_MANAGER_H_
#define QUENDIX_SRC_CORE_PROXY_PROXY_MANAGER_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quendix/netlib/event/event_async.h"
#include "quendix/netlib/event/event_timer.h"
#include "quendix/src/core/base/lru_cache.h"
#include "quendix/src/core/proxy/hls_playlist_facts.h"
#include "quendix/src/core/proxy/rewrite_params.h"
#include "quendix/src/core/proxy/task_factory.h"
#include "quendix/src/core/proxy/task_kind.h"

namespace http {
class Responder;
struct Request;
}  // namespace http

namespace zq {

class Context;
class HttpServer;
class M3u8Parser;
class MPDParser;
class ProxyTask;
class SnapshotManager;
enum class RequestPart;
struct MediaInfo;

// The local HTTP proxy on 127.0.0.1. Owned by the Context. Answers a few
// paths itself and hands every other request to one task, which it creates or
// reuses and owns until the task is deleted.
//
// Threads: everything runs on the network thread except RewriteUrl, GetInfo,
// StopTask, PreloadUrl and SetUrlPlayed, which host threads call; those touch
// only atomics, the SnapshotManager (own mutex) and the queues, each under its
// own mutex, and wake the network thread through the queue's EventAsync.
//
// Deletion: tasks, the server and its responders are never destroyed inside
// their own callbacks. Deleted tasks go to a graveyard that a 0-delay timer
// empties on the next loop turn; DisableByException sends the server there
// too.
class ProxyManager {
 public:
  static constexpr char kTag[] = "[PM]";
  // Requests whose Host names anything but this proxy's loopback address and
  // port are refused with this status (a DNS-rebinding page cannot reach us).
  static constexpr int kForeignHostStatus = 421;
  // Bound of the HEAD task set; further HEAD requests are answered 503.
  static constexpr size_t kMaxHeadTasks = 64;
  // Bounds of the URL open results: URLs kept whatever MaxOpenUrlList says,
  // and results kept per URL (the oldest go first).
  static constexpr size_t kMaxOpenUrls = 4096;
  static constexpr size_t kMaxOpenResultsPerUrl = 64;

  using TaskList = std::list<std::unique_ptr<ProxyTask>>;
  using Clock = std::function<uint64_t()>;  // steady milliseconds

  explicit ProxyManager(Context* context);  // context: the owner
  ~ProxyManager();
  ProxyManager(const ProxyManager&) = delete;
  ProxyManager& operator=(const ProxyManager&) = delete;

  // Creates the server and listens on the first free port; false when none.
  bool Listen();
  // The first port of the configured range that listens, 0 when none.
  uint16_t ListenPorts();
  void OnListenError(int code);
  void HandleRequest(http::Request&& request, http::Responder* responder);

  // Task creation and reuse. The request is moved into the task; responder
  // may be null for preloads.
  void CreatePureTask(http::Request&& request, http::Responder* responder, int32_t pt,
                      const MediaInfo& media);
  void CreatePureChunkTask(http::Request&& request, http::Responder* responder, int32_t pt,
                           const MediaInfo& media);
  void CreateStellarGuruTask(http::Request&& request, http::Responder* responder, int32_t mode,
                             const MediaInfo& media);
  void CreateGuruPlayTask(http::Request&& request, http::Responder* responder, int32_t mode,
                          const MediaInfo& media);
  void CreateGuruDownTask(http::Request&& request, http::Responder* responder,
                          const MediaInfo& media, int32_t gdt);
  void CreateGuruMixTask(http::Request&& request, http::Responder* responder,
                         const MediaInfo& media, int32_t gdt);
  void CreateGuruHlsTask(http::Request&& request, http::Responder* responder);
  void CreateGuruDashTask(http::Request&& request, http::Responder* responder);
  void PreloadReuseDashTask(const std::string& file_id, http::Request&& request, uint32_t did);
  void CreateHeadTask(http::Request&& request, http::Responder* responder, const MediaInfo& media);
  void CreateDownloadTask(http::Request&& request, http::Responder* responder);

  // Deletion; network thread, safe from inside the task's own callbacks.
  // task null: every task of the id.
  void DeletePureTask(const std::string& task_id, ProxyTask* task);
  void DeletePureChunkTask(const std::string& task_id, ProxyTask* task);
  void DeleteStellarGuruTask(const std::string& task_id, ProxyTask* task);
  void DeleteGuruPlayTask(const std::string& task_id, ProxyTask* task);
  void DeleteGuruDownTask(const std::string& task_id, ProxyTask* task);
  void DeleteGuruMixTask(const std::string& task_id, ProxyTask* task);
  void RemoveGuruHlsTask(ProxyTask* task);
  void RemoveGuruDashTask(ProxyTask* task);
  void RemoveHeadTask(ProxyTask* task);
  void DeleteGuruHlsTasks(const std::string& task_id);
  void DeleteGuruDashTasks(const std::string& task_id);
  // What a task calls when it ends: the Delete or Remove of its kind.
  void RemoveTask(ProxyTask* task);

  // Host threads.
  int RewriteUrl(std::string* url, const RewriteParams& params);
  std::string GetInfo(const std::string& url);
  int StopTask(const std::string& url);
  int PreloadUrl(const std::string& url, int64_t start, int64_t end);
  void SetUrlPlayed(const std::string& url);

  // Network thread.
  void RecordException();
  void DisableByException();
  bool HasTask() const;
  void SetPlayerPos(const std::string& url, uint64_t pos);
  void SetPlayerStuck(const std::string& url, uint64_t stuck);
  void SetPlayerBuffer(const std::string& url, uint64_t buffer);
  void SwitchSlowDownload(const std::string& url, bool enable);
  void SetLocalIp(const std::string& ip);
  void SetBufferLimit(uint64_t limit);
  void AddUrlOpenResult(const std::string& url, int32_t result);
  void GetUrlOpenCount(const std::string& url, int32_t* success, int32_t* failure);
  void UpdateHlsParsers(uint32_t sid, std::shared_ptr<const M3u8Parser> parser,
                        const HlsPlaylistFacts& facts, bool master);
  void UpdateDashParsers(const std::string& file_id, std::shared_ptr<const MPDParser> parser,
                         uint32_t did);

  uint16_t port() const { return port_.load(); }
  bool disabled() const { return disabled_.load(); }
  bool redirect_mode() const { return redirect_mode_.load(); }
  HttpServer* server() const { return server_.get(); }
  SnapshotManager* snapshot_manager() const { return snapshot_manager_.get(); }
  // Where task classes are bound to their kinds; tests bind doubles.
  TaskFactory* task_factory() { return &task_factory_; }
  // Tasks of one id (registry kinds) or of the whole set (the other kinds);
  // null when there are none. Network thread.
  const TaskList* FindTasks(TaskKind kind, const std::string& task_id) const;
  size_t TaskCount(TaskKind kind) const;
  // Tests: the clock of the exception window and the master playlist store.
  void set_clock(Clock clock) { clock_ = std::move(clock); }

  bool task_keep_alive_ = false;  // written by the Context; not consulted
  uint64_t buffer_limit_ = 0;
  std::string string_value_16_;  // host string keys, stored for the host
  std::string string_value_19_;

 private:
  struct MasterPlaylist {
    std::shared_ptr<const M3u8Parser> parser;
    HlsPlaylistFacts facts;
  };
  using Registry = std::map<std::string, TaskList>;

  void OnUrlPlayed();
  void OnPreload();
  void OnStopTask();
  void OnExceptionRedirectEnd();

  // False (answered) when the request's Host is not this proxy.
  bool CheckHost(const http::Request& request, http::Responder* responder) const;
  bool Enabled() const;
  Registry& registry(TaskKind kind) { return registries_[static_cast<size_t>(kind)]; }
  TaskList& task_set(TaskKind kind);
  std::unique_ptr<ProxyTask> NewTask(TaskArgs args);
  // A new task of `kind` for the request's task id and URL, appended to list.
  ProxyTask* AddTask(TaskList* list, TaskKind kind, const http::Request& request,
                     uint32_t session_id);
  void DeleteTasks(TaskKind kind, const std::string& task_id, ProxyTask* task);
  void RemoveFromSet(TaskKind kind, ProxyTask* task);
  void DestroyAllTasks();
  void Bury(std::unique_ptr<ProxyTask> task);
  void ReapGraveyard();
  void FindMasterPlaylist(const std::string& target, ProxyTask* task);
  // The reuse rule shared by the default, phased, download and mixed tasks.
  ProxyTask* FindOrCreate(TaskKind kind, const TaskArgs& args, bool* created);
  void StartSession(ProxyTask* task, http::Request&& request, http::Responder* responder,
                RequestPart part);
  void StartDash(ProxyTask* task, http::Request&& request, http::Responder* responder,
                 bool preload);

  Context* context_;  // not owned; owns this
  std::atomic<uint16_t> port_{0};
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<SnapshotManager> snapshot_manager_;
  TaskFactory task_factory_;
  Clock clock_;

  std::mutex played_mutex_;
  std::list<std::string> played_urls_;  // task ids; guarded by played_mutex_
  EventAsync played_event_;

  // Registries of the kinds kPure .. kGuruMix: task id -> tasks in creation
  // order. Sets of the other kinds, in creation order.
  std::array<Registry, kRegistryKindCount> registries_;
  TaskList hls_tasks_;
  TaskList dash_tasks_;
  TaskList head_tasks_;

  LruCache<uint32_t, std::shared_ptr<const M3u8Parser>> hls_parsers_;
  std::map<uint64_t, MasterPlaylist> master_hls_parsers_;  // steady ms -> master playlist
  uint32_t hls_session_counter_ = 0;
  uint32_t dash_id_counter_ = 0;
  LruCache<std::string, std::shared_ptr<const MPDParser>> dash_parsers_;  // file id ->
  LruCache<uint32_t, std::string> dash_fids_;                             // DASH id -> file id

  std::list<uint64_t> exception_stamps_;  // steady ms, oldest first
  // Read by RewriteUrl on host threads.
  std::atomic<bool> redirect_mode_{false};
  EventTimer redirect_timer_;

  std::mutex preload_mutex_;
  std::map<std::string, std::pair<int64_t, int64_t>> preload_urls_;  // guarded by preload_mutex_
  EventAsync preload_event_;

  std::mutex stop_mutex_;
  std::list<std::string> stop_urls_;  // guarded by stop_mutex_
  EventAsync stop_event_;

  std::atomic<bool> disabled_{false};
  bool player_buffer_set_ = false;
  // URL -> results, most recent URL first.
  LruCache<std::string, std::list<int32_t>> url_open_results_{static_cast<uint32_t>(kMaxOpenUrls)};

  // Deleted tasks and a disabled server wait here for the next loop turn.
  std::vector<std::unique_ptr<ProxyTask>> graveyard_;
  std::unique_ptr<HttpServer> dead_server_;
  EventTimer reaper_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_PROXY_MANAGER_H_
