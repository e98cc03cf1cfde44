#ifndef QUENDIX_SRC_CORE_PROXY_PROXY_MANAGER_H_
#define QUENDIX_SRC_CORE_PROXY_PROXY_MANAGER_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quendix/src/core/base/lru_cache.h"
#include "quendix/src/core/proxy/detached_answers.h"
#include "quendix/src/core/proxy/exception_window.h"
#include "quendix/src/core/proxy/held_bytes_ledger.h"
#include "quendix/src/core/proxy/hls_playlist_facts.h"
#include "quendix/src/core/proxy/host_request_queues.h"
#include "quendix/src/core/proxy/rewrite_params.h"
#include "quendix/src/core/proxy/session_caches.h"
#include "quendix/src/core/proxy/task_factory.h"
#include "quendix/src/core/proxy/task_kind.h"
#include "quendix/src/core/proxy/task_registry.h"
#include "quendix/src/core/proxy/tls_directories.h"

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
// reuses. It routes; the parts live apart: RequestDispatcher (which task type
// a request goes to), TaskRegistry (owns the tasks, the reuse rule and the
// graveyard), HostRequestQueues (stop, preload and played requests of host
// threads), ExceptionWindow (the redirect window) and SessionCaches (HLS and
// DASH parsers kept beyond their sessions).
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

  using TaskList = TaskRegistry::TaskList;
  // The player's reports routed to the tasks of a URL's id.
  enum class PlayerReport { kSlowDownload, kBuffer, kPos, kStuck };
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
  // The download and mixed tasks (kind kGuruDown or kGuruMix), reused by
  // id once closed; gdt is the p2p mode the route chose (-1: the domain's).
  void CreateGuruTask(TaskKind kind, http::Request&& request, http::Responder* responder,
                      const MediaInfo& media, int32_t gdt);
  void CreateGuruHlsTask(http::Request&& request, http::Responder* responder);
  void CreateGuruDashTask(http::Request&& request, http::Responder* responder);
  void PreloadReuseDashTask(const std::string& file_id, http::Request&& request, uint32_t did);
  void CreateHeadTask(http::Request&& request, http::Responder* responder, const MediaInfo& media);
  // The download fallback of HLS and DASH requests that no session serves,
  // and of a request a session took over. The target is the origin URL
  // already: the dispatch restored it, and a second restore would take a
  // loopback origin's host and port for the proxy's own address.
  void CreateDownloadTask(http::Request&& request, http::Responder* responder);

  // Deletion; network thread, safe from inside the task's own callbacks.
  // What a task calls when it ends: it leaves its kind's registry or set.
  void RemoveTask(ProxyTask* task);
  // Every task of a kind and id: of the per-id kinds those registered under
  // the id, of the HLS and DASH sessions those whose playlist is the id.
  void DeleteTasks(TaskKind kind, const std::string& task_id);

  // Host threads.
  int RewriteUrl(std::string* url, const RewriteParams& params);
  // An answer longer than max_size is not handed out: "" with *too_large
  // set, and the task's figures stay for the next read.
  std::string GetInfo(const std::string& url, size_t max_size = std::string::npos,
                      bool* too_large = nullptr);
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
  bool redirect_mode() const { return exceptions_.open(); }
  HttpServer* server() const { return server_.get(); }
  SnapshotManager* snapshot_manager() const { return snapshot_manager_.get(); }
  // Where task classes are bound to their kinds; tests bind doubles.
  TaskFactory* task_factory() { return &task_factory_; }
  // Tasks of one id (registry kinds) or of the whole set (the other kinds);
  // null when there are none. Network thread.
  const TaskList* FindTasks(TaskKind kind, const std::string& task_id) const;
  size_t TaskCount(TaskKind kind) const;
  // Task ids of a kind that keeps tasks per id; constant time.
  size_t TaskIdCount(TaskKind kind) const;
  // A task stopped (finished, failed or its player left).
  void OnTaskStopped() { tasks_.NoteStopped(); }
  // What the default downloads hold for their players, against the budget
  // they share.
  HeldBytesLedger* held_bytes() { return &held_bytes_; }
  // Tests: the clock of the exception window and the master playlist store.
  void set_clock(Clock clock) { clock_ = std::move(clock); }

  bool task_keep_alive_ = false;  // written by the Context; not consulted
  uint64_t buffer_limit_ = 0;
  std::string string_value_16_;  // host string keys, stored for the host
  std::string string_value_19_;

  DetachedAnswers* detached_answers() { return &detached_answers_; }
  // Where the sessions note the directories of https documents they send
  // to the origin; requests under them are asked over https.
  TlsDirectories* tls_directories() { return &tls_directories_; }

 private:
  // A session task ended: cached parsers of sessions without a live task
  // shrink to what the caches keep for ended sessions.
  void ReleaseEndedSessions();
  // One path for the player's reports: the URL's id, the enabled test, then
  // the tasks the report's routes name.
  void RoutePlayerReport(PlayerReport report, const std::string& url, uint64_t value);
  void OnUrlPlayed(std::list<std::string> task_ids);
  void OnPreload(HostRequestQueues::Preloads preloads);
  void OnStopTask(std::list<std::string> urls);

  // A request without the proxy's keys under the directory of an https
  // document that was sent to its origin is asked over https.
  void UpgradeToTls(http::Request* request);
  // False (answered) when the request's Host is not this proxy.
  bool CheckHost(const http::Request& request, http::Responder* responder) const;
  bool Enabled() const;
  std::unique_ptr<ProxyTask> NewTask(TaskArgs args);
  void SetMasterUrl(const std::string& target, ProxyTask* task);
  // Gives a new DASH task its cached manifest and media type.
  void RestoreDash(ProxyTask* task, std::shared_ptr<const MPDParser> parser, int32_t media_type);
  // The task of DASH session did that takes requests of media_type, now set
  // to it; null when there is none.
  ProxyTask* FindDashSession(uint32_t did, int32_t media_type);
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
  std::atomic<bool> disabled_{false};
  bool player_buffer_set_ = false;
  // URL -> results, most recent URL first.
  LruCache<std::string, std::list<int32_t>> url_open_results_{static_cast<uint32_t>(kMaxOpenUrls)};

  SessionCaches sessions_;
  ExceptionWindow exceptions_;
  HostRequestQueues host_queues_;
  // Segment answers that run on after their session moved on; before the
  // server goes (they hold its responders).
  DetachedAnswers detached_answers_;
  HeldBytesLedger held_bytes_;
  TlsDirectories tls_directories_{[this] { return clock_(); }};
  // Last: its tasks reach the members above while they are destroyed.
  TaskRegistry tasks_;
};

// Registers the "pxy", "pxys" and "pxyd" settings steps.
void RegisterProxySections();

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_PROXY_MANAGER_H_
