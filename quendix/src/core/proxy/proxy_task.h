#ifndef QUENDIX_SRC_CORE_PROXY_PROXY_TASK_H_
#define QUENDIX_SRC_CORE_PROXY_PROXY_TASK_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "quendix/netlib/http/http_request_record.h"
#include "quendix/src/core/proxy/task_kind.h"

namespace http {
class Responder;
}

namespace zq {

class ChunkPackageMember;
class Context;
class DashSession;
class HlsSession;
class PlayerFeedback;
class ProxyManager;
class RoutedSettings;
class StreamSession;
struct MediaInfo;

// Which request of a session a task is given.
enum class RequestPart {
  kMedia = 0,     // the whole media request (every non-session type)
  kPlaylist = 1,  // HLS playlist / DASH manifest
  kSegment = 2,   // HLS or DASH segment
};

// One request handed to a task.
struct TaskRequest {
  http::Request request;                // origin URL as target
  http::Responder* responder = nullptr;  // borrowed from the server; null for preloads
  RequestPart part = RequestPart::kMedia;
  int32_t mode = 0;                      // request mode (zqmod)
  bool preload = false;                  // mode 4, or a DASH task's own preload
  bool reused = false;                   // the task was found in its registry
  std::string chunk_name;                // PureChunkTask: chunk of the package; may be empty
  bool rebase = false;                   // PureChunkTask reused by package: move to chunk_offset
  int64_t chunk_offset = 0;
};

// A task of the local proxy. The ProxyManager owns every task from creation
// to deletion and destroys it directly; a task that ends asks for its own
// deletion with ProxyManager::RemoveTask, which defers the destruction to the
// next loop turn, so a task may ask from inside any of its callbacks.
// Destructors close a responder that is still open and run no callbacks.
// Session tasks add StreamSession (HlsSession, DashSession); the seekable
// play tasks add PlayerFeedback; the tasks that take routed settings add
// RoutedSettings; the chunk-package task adds ChunkPackageMember. A task
// hands out each interface it adds through the matching As*() accessor, so
// the manager never asks what concrete class a task is.
class ProxyTask {
 public:
  // For doubles that reach neither the Context nor the ProxyManager.
  ProxyTask(TaskKind kind, std::string task_id, uint32_t session_id = 0)
      : ProxyTask(kind, std::move(task_id), nullptr, nullptr, session_id) {}
  ProxyTask(TaskKind kind, std::string task_id, Context* context, ProxyManager* proxy,
            uint32_t session_id = 0)
      : context_(context),
        proxy_(proxy),
        kind_(kind),
        task_id_(std::move(task_id)),
        session_id_(session_id) {}
  virtual ~ProxyTask() = default;
  ProxyTask(const ProxyTask&) = delete;
  ProxyTask& operator=(const ProxyTask&) = delete;

  TaskKind kind() const { return kind_; }
  const std::string& task_id() const { return task_id_; }
  // HLS session id or DASH id; 0 for the other types.
  uint32_t session_id() const { return session_id_; }

  // The task's own log tag, e.g. "[PT 3]".
  virtual std::string log_tag() const { return std::string("[") + TaskKindName(kind_) + "]"; }

  // The state the reuse rule reads: the running state of the play tasks
  // (0 = free), the download tasks' state (4 / 5 = closed), the DASH states.
  virtual int32_t state() const = 0;

  // Serves one request; the task takes the responder. media is the request's
  // record (a default one for preloads and the download fallback).
  virtual void Start(TaskRequest&& request, const MediaInfo& media) = 0;
  // Before a busy seekable task is given another request at the limit.
  virtual void Reset() {}

  // The interfaces the task adds; null for a task that does not add it.
  virtual StreamSession* AsStreamSession() { return nullptr; }
  virtual HlsSession* AsHlsSession() { return nullptr; }
  virtual DashSession* AsDashSession() { return nullptr; }
  virtual PlayerFeedback* AsPlayerFeedback() { return nullptr; }
  virtual RoutedSettings* AsRoutedSettings() { return nullptr; }
  virtual const ChunkPackageMember* AsChunkPackageMember() const { return nullptr; }

 protected:
  // The tag "[<name> <n>]", n counting the tasks of type T made in this
  // process from 1.
  template <class T>
  static std::string NumberedTag(const char* name) {
    static std::atomic<uint64_t> made{0};
    return std::string("[") + name + " " + std::to_string(++made) + "]";
  }

  Context* const context_;     // not owned; outlives the task
  ProxyManager* const proxy_;  // not owned; owns the task

 private:
  const TaskKind kind_;
  const std::string task_id_;
  const uint32_t session_id_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_PROXY_TASK_H_
