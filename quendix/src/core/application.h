#ifndef QUENDIX_SRC_CORE_APPLICATION_H_
#define QUENDIX_SRC_CORE_APPLICATION_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zq {

class Context;
class EventAsync;
class EventBase;

// Owns the network thread, its event base and (through the thread) its
// Context, and carries the facts host threads hand to that thread. Host-side
// operations run under the exports' API mutex; the handlers run on the
// network thread.
class Application {
 public:
  static constexpr char kTag[] = "[APP]";
  static constexpr int kThreadCount = 1;
  // How long Close, or an Open that failed, waits for worker threads (disk
  // reads, lookups).
  static constexpr uint64_t kWorkerJoinTimeoutMs = 3000;
  // How long the process's exit waits for the network thread to stop.
  static constexpr uint64_t kExitStopTimeoutMs = 3000;

  enum State : int32_t { kNew = 0, kStarting = 1, kRunning = 2, kStopping = 3, kStopped = 4 };
  // Bits of the per-thread event word; handled in the order 2, 0, 3, 1 so
  // that a close posted with other facts comes last.
  enum EventBit : int { kCdnIpBit = 0, kCloseBit = 1, kNetworkChangedBit = 2, kIpSourceBit = 3 };
  // Results of Open besides 0 (exported values).
  enum OpenResult : int {
    kOpenInitThrew = -6,
    kOpenListenFailed = -7,
    kOpenStartFailed = -9,
    kOpenNoEventBase = -10,
  };

  Application();
  // Expects every network thread joined.
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  int Open();
  int Close();
  // For a host that leaves without closing, at process exit before OpenSSL's
  // clean-up: the close's work on the network thread (the Context goes down
  // there), waiting up to timeout_ms for the thread to end; a thread still
  // running then is let go. Does nothing on a network thread (a callback
  // that calls exit) or unless running. Worker threads are left to the
  // exit's own wait.
  void StopAtExit(uint64_t timeout_ms);
  // Thread 0's Context, or null before it is built and after it is gone.
  Context* GetContext() const { return contexts_[0].load(); }
  void NetworkChanged(int type);
  void SetCdnIp(const std::string& domain, const std::string& address);
  void SetIpSource(std::string source);
  static void SetDeviceId(const std::string& id);

  void PostEvent(int bit);
  int32_t state() const { return state_.load(); }

 private:
  void ThreadMain(int index);
  // The network thread's last step: it no longer uses OpenSSL or the
  // library's state.
  void MarkThreadEnded();
  int InitThread(int index);
  void ReleaseThread(int index);
  void DispatchEvents(int index);
  void OnNetworkChanged(int index);
  void OnCdnIp(int index);
  void OnIpSource(int index);
  void OnClose(int index);

  std::vector<std::thread> threads_;
  std::atomic<int32_t> state_{kNew};
  bool started_ = false;  // guarded by start_mutex_
  // Set once the network thread is past its last use of OpenSSL and the
  // library's state; guarded by start_mutex_.
  bool thread_ended_ = false;
  std::mutex start_mutex_;
  std::condition_variable start_cond_;
  std::condition_variable ended_cond_;
  std::atomic<int32_t> start_result_{0};
  std::atomic<int32_t> network_type_{0};
  std::vector<std::unique_ptr<EventAsync>> user_events_;
  std::map<int32_t, uint32_t> event_words_;  // guarded by event_mutex_
  std::mutex event_mutex_;
  bool start_proxy_ = true;
  std::mutex cdn_ip_mutex_;
  // Per thread: domain -> addresses not yet applied. Guarded by cdn_ip_mutex_.
  std::vector<std::map<std::string, std::vector<std::string>>> pending_cdn_ips_;
  std::mutex ip_source_mutex_;
  std::string ip_source_;  // guarded by ip_source_mutex_
  std::vector<std::unique_ptr<EventBase>> event_bases_;
  // Written on the network thread, read by host threads through GetContext.
  std::unique_ptr<std::atomic<Context*>[]> contexts_;
  // The Contexts themselves: built and destroyed on their network thread.
  std::vector<std::unique_ptr<Context>> owned_contexts_;
  bool constructor_failed_ = false;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_APPLICATION_H_
