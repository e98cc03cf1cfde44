/*
 * Moves work from host threads onto the event loop that runs base. A push stores its item under
 * that queue's mutex and activates the queue's event; the event's callback swaps the stored items
 * out and passes them to the handler. Pushes made before a drain reach the handler as one batch.
 * The three queues share no lock or event, so nothing here orders a stop against a preload pushed
 * just before it.
 */
#include "quendix/src/core/proxy/host_request_queues.h"

#include "quendix/src/core/base/exception_guard.h"

namespace zq {
namespace {

constexpr char kQueuesTag[] = "[PM]";

}  // namespace

HostRequestQueues::HostRequestQueues(event_base* base, Handlers handlers)
    : handlers_(std::move(handlers)) {
  played_event_.Init(base, [this] { RunGuarded(kQueuesTag, [this] { DrainPlayed(); }); });
  played_event_.Start();
  preload_event_.Init(base, [this] { RunGuarded(kQueuesTag, [this] { DrainPreload(); }); });
  preload_event_.Start();
  stop_event_.Init(base, [this] { RunGuarded(kQueuesTag, [this] { DrainStop(); }); });
  stop_event_.Start();
}

HostRequestQueues::~HostRequestQueues() {
  // The event callbacks capture this, so they are released before the queues, mutexes and handlers
  // they use are destroyed.
  played_event_.Release();
  preload_event_.Release();
  stop_event_.Release();
}

void HostRequestQueues::PushPlayed(std::string task_id) {
  std::lock_guard<std::mutex> lock(played_mutex_);
  played_.push_back(std::move(task_id));
  played_event_.Activate();
}

void HostRequestQueues::PushPreload(const std::string& url, int64_t start, int64_t end) {
  std::lock_guard<std::mutex> lock(preload_mutex_);
  // The map hands preloads over in URL order, not in the order they were pushed.
  preloads_[url] = {start, end};
  preload_event_.Activate();
}

void HostRequestQueues::PushStop(std::string url) {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  stops_.push_back(std::move(url));
  stop_event_.Activate();
}

void HostRequestQueues::CancelPending() {
  // Only the wake-ups go; items already queued stay and are handed over together with the next
  // push of their kind.
  played_event_.Stop();
  preload_event_.Stop();
  stop_event_.Stop();
}

void HostRequestQueues::DrainPlayed() {
  std::list<std::string> taken;
  {
    std::lock_guard<std::mutex> lock(played_mutex_);
    taken.swap(played_);
  }
  // When an earlier drain already took everything, the handler is called with an empty list.
  if (handlers_.on_played) handlers_.on_played(std::move(taken));
}

// The handlers run outside the locks: a handler may push again (a task
// created by a preload may ask for a stop).
void HostRequestQueues::DrainPreload() {
  Preloads taken;
  {
    std::lock_guard<std::mutex> lock(preload_mutex_);
    taken.swap(preloads_);
  }
  if (handlers_.on_preload) handlers_.on_preload(std::move(taken));
}

void HostRequestQueues::DrainStop() {
  std::list<std::string> taken;
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    taken.swap(stops_);
  }
  if (handlers_.on_stop) handlers_.on_stop(std::move(taken));
}

}  // namespace zq
