#ifndef QUENDIX_SRC_CORE_PROXY_TESTS_PROXY_TEST_HELPER_H_
#define QUENDIX_SRC_CORE_PROXY_TESTS_PROXY_TEST_HELPER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quendix/netlib/http/header_map.h"
#include "quendix/src/core/proxy/chunk_package_member.h"
#include "quendix/src/core/proxy/dash_session.h"
#include "quendix/src/core/proxy/hls_session.h"
#include "quendix/src/core/proxy/media_info.h"
#include "quendix/src/core/proxy/player_feedback.h"
#include "quendix/src/core/proxy/proxy_task.h"
#include "quendix/src/core/proxy/routed_settings.h"
#include "quendix/src/core/proxy/task_factory.h"

struct event_base;

namespace zq {

class Application;
class Context;
class ProxyManager;

namespace test {

// One HTTP answer as a blocking loopback client saw it.
struct HttpReply {
  int status = 0;  // 0: no answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A loopback socket bound and listening on port (0: any); closes on exit.
struct PortHolder {
  explicit PortHolder(uint16_t port);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  int fd = -1;
  bool ok = false;
  uint16_t bound = 0;
};

// Sends raw bytes to 127.0.0.1:port and reads until the server closes.
HttpReply SendRaw(int port, const std::string& bytes, int timeout_ms = 3000);
// A request with "Host: 127.0.0.1:<port>" unless host is given ("-" = none).
HttpReply Request(int port, const std::string& method, const std::string& target,
                  const std::vector<std::pair<std::string, std::string>>& headers = {},
                  const std::string& host = "");

// Runs fn on the loop of base and waits for it (at most 5 s).
void RunOn(struct event_base* base, std::function<void()> fn);

// What the recording tasks saw, shared between the loop and the test thread.
struct StartCall {
  TaskKind kind = TaskKind::kPure;
  int serial = 0;          // which task (1, 2, ... in creation order)
  TaskArgs args;           // the task's construction arguments
  std::string method;
  std::string target;      // as the task received it (the origin URL)
  std::string path_key;
  QueryMap query;
  HeaderMap headers;
  bool has_range = false;
  uint64_t range_start = 0;
  int64_t range_end = -1;
  bool had_responder = false;
  RequestPart part = RequestPart::kMedia;
  int32_t mode = 0;
  bool preload = false;
  bool reused = false;
  MediaInfo media;
};

class Journal {
 public:
  void AddStart(StartCall call);
  void AddEvent(std::string event);  // "Reset#2", "SetPlayerBuffer#1=100", ...
  std::vector<StartCall> starts();
  std::vector<std::string> events();
  StartCall last_start();
  size_t start_count();
  void Clear();

 private:
  std::mutex mutex_;
  std::vector<StartCall> starts_;
  std::vector<std::string> events_;
};

// A task that records every call, answers 200 at once with the body
// "<class> #<serial>" and then takes state_after_start (network thread).
class RecordingTask : public ProxyTask,
                      public HlsSession,
                      public DashSession,
                      public PlayerFeedback,
                      public RoutedSettings,
                      public ChunkPackageMember {
 public:
  RecordingTask(const TaskArgs& args, Journal* journal, int serial);

  // ProxyTask
  int32_t state() const override { return state_; }
  void Start(TaskRequest&& request, const MediaInfo& media) override;
  void Reset() override;
  // Every interface, whatever the kind, as the manager may ask any of them.
  StreamSession* AsStreamSession() override { return this; }
  HlsSession* AsHlsSession() override { return this; }
  DashSession* AsDashSession() override { return this; }
  PlayerFeedback* AsPlayerFeedback() override { return this; }
  RoutedSettings* AsRoutedSettings() override { return this; }
  const ChunkPackageMember* AsChunkPackageMember() const override { return this; }

  // RoutedSettings
  void SetBindIP(const std::string& ip) override;
  void SetBufferLimit(uint64_t limit) override;

  // ChunkPackageMember
  std::string chunk_package_url() const override { return package_url_; }

  // PlayerFeedback
  void SetPlayerBuffer(uint64_t buffer) override;
  void SetPlayerPos(uint64_t pos) override;
  void SetPlayerStuck(uint64_t stuck) override;
  void SwitchSlowDownload(bool enable) override;
  bool downloading() const override { return downloading_; }

  // HlsSession and DashSession
  std::string playlist_task_id() const override { return playlist_task_id_; }
  bool playlist_ready() const override { return playlist_ready_; }
  void SetMasterUrl(const std::string&, const std::string&) override {}
  void RestoreHls(std::shared_ptr<const M3u8Parser>) override {}
  bool ReplaceSession() override { return false; }
  bool session_replaced() const override { return false; }
  int32_t media_type() const override { return media_type_; }
  void SetMediaType(int32_t type) override;
  void RestoreDash(std::shared_ptr<const MPDParser>) override {}

  int serial() const { return serial_; }

  int32_t state_ = 0;
  int32_t state_after_start_ = 0;
  bool downloading_ = false;
  std::string package_url_;
  bool playlist_ready_ = true;
  std::string playlist_task_id_;
  int32_t media_type_ = 0;
  // Runs after the answer, inside Start (to test deletion from callbacks).
  std::function<void(RecordingTask*)> after_start_;

 private:
  void Note(const std::string& what);

  TaskArgs args_;
  Journal* journal_;  // not owned; outlives the proxy
  int serial_;
};

// Binds RecordingTask to every kind. state_after_start gives each kind's
// state after answering (default 0, i.e. free for the play tasks).
void RegisterRecordingTasks(ProxyManager* proxy, Journal* journal,
                            std::map<TaskKind, int32_t> state_after_start = {});

}  // namespace test
}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_TESTS_PROXY_TEST_HELPER_H_
