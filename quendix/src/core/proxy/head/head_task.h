#ifndef QUENDIX_SRC_CORE_PROXY_HEAD_HEAD_TASK_H_
#define QUENDIX_SRC_CORE_PROXY_HEAD_HEAD_TASK_H_

#include <cstdint>
#include <memory>
#include <string>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/http/http_request_record.h"
#include "quendix/src/core/proxy/proxy_task.h"
#include "quendix/src/core/proxy/routed_settings.h"

namespace http {
class Responder;
}

namespace zq {

class AsyncClient;
class HeadConfig;
struct TaskArgs;

// Answers one HEAD request of a player: a 302 to the origin URL, or, when the
// origin's HEAD settings say so, the origin's own status and headers fetched
// with a HEAD request. Never carries a body and uses no CDN or peer source.
//
// Owned by the ProxyManager's set of HEAD tasks; every end asks
// ProxyManager::RemoveHeadTask from inside one of the task's own callbacks,
// which defers the destruction to the next loop turn. Network thread only.
class HeadTask : public ProxyTask, public RoutedSettings {
 public:
  explicit HeadTask(const TaskArgs& args);
  ~HeadTask() override;

  // ProxyTask
  std::string log_tag() const override { return tag_; }
  int32_t state() const override { return 1; }  // never reused
  // Takes the request and responder and runs the HEAD on the next turn.
  void Start(TaskRequest&& request, const MediaInfo& media) override;

  // RoutedSettings
  RoutedSettings* AsRoutedSettings() override { return this; }
  // A non-empty ip replaces the bind address; an empty one keeps it.
  void SetBindIP(const std::string& ip) override;

  const std::string& origin_url() const { return request_.target; }
  const std::string& local_bind_ip() const { return local_bind_ip_; }

 private:
  void DoHead();
  void OnClientDone();
  void OnClientError(int code);
  void OnResponderFinish();
  void OnResponderError(int code);
  // Writes status and headers, then ends the answer; the responder's finish
  // or error ends the task.
  void Answer(int status, HeaderMap headers);
  void Remove();

  http::Request request_;                 // target: the origin URL
  http::Responder* responder_ = nullptr;  // borrowed; cleared at its finish or error
  std::string tag_;
  std::shared_ptr<HeadConfig> config_;
  EventTimer start_timer_;
  std::unique_ptr<AsyncClient> client_;
  std::string local_bind_ip_;
  bool removing_ = false;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_HEAD_HEAD_TASK_H_
