#ifndef QUENDIX_SRC_CORE_PROXY_HOST_REQUEST_QUEUES_H_
#define QUENDIX_SRC_CORE_PROXY_HOST_REQUEST_QUEUES_H_

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "quendix/netlib/event/event_async.h"

struct event_base;

namespace zq {

// What the host's threads ask of the proxy and the network thread carries
// out: played URLs, preloads and stops. Host threads push under each queue's
// mutex and wake the network thread; there each queue is handed whole to its
// handler. Owned by the ProxyManager.
class HostRequestQueues {
 public:
  using Preloads = std::map<std::string, std::pair<int64_t, int64_t>>;  // url -> range
  struct Handlers {
    std::function<void(std::list<std::string> task_ids)> on_played;
    std::function<void(Preloads preloads)> on_preload;
    std::function<void(std::list<std::string> urls)> on_stop;
  };

  HostRequestQueues(event_base* base, Handlers handlers);
  ~HostRequestQueues();  // releases the wake-ups; handlers never run after
  HostRequestQueues(const HostRequestQueues&) = delete;
  HostRequestQueues& operator=(const HostRequestQueues&) = delete;

  // Any thread.
  void PushPlayed(std::string task_id);
  // A later preload of the same URL replaces the earlier one.
  void PushPreload(const std::string& url, int64_t start, int64_t end);
  void PushStop(std::string url);

  // Network thread: pending wake-ups are cancelled. The queues stay bound,
  // so requests pushed later are still carried out.
  void CancelPending();

 private:
  void DrainPlayed();
  void DrainPreload();
  void DrainStop();

  Handlers handlers_;
  std::mutex played_mutex_;
  std::list<std::string> played_;  // guarded by played_mutex_
  EventAsync played_event_;
  std::mutex preload_mutex_;
  Preloads preloads_;  // guarded by preload_mutex_
  EventAsync preload_event_;
  std::mutex stop_mutex_;
  std::list<std::string> stops_;  // guarded by stop_mutex_
  EventAsync stop_event_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_HOST_REQUEST_QUEUES_H_
