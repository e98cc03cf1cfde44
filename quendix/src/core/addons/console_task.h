#ifndef QUENDIX_SRC_CORE_ADDONS_CONSOLE_TASK_H_
#define QUENDIX_SRC_CORE_ADDONS_CONSOLE_TASK_H_

#include <cstdint>
#include <map>
#include <string>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/http/http_request_record.h"

namespace http {
class Responder;
}

namespace lm {
class HistorySinker;
}

namespace zq {

class ConsoleManager;
class Context;

// One "/jscmd" answer kept open as a stream: the log stream sends the
// history sink's lines as frames (see console_frame.h); the idle stream sends
// nothing. Owned by the ConsoleManager; network thread only.
class ConsoleTask {
 public:
  static constexpr char kTag[] = "[ConsoleTask]";
  // While this much waits unsent, sends are skipped: a slow reader holds at
  // most about this much of the send queue.
  static constexpr uint64_t kMaxPendingBytes = 1 << 20;
  static constexpr uint64_t kIdleTickMs = 1000;

  // Sends the response head at once. None is owned; the responder is the
  // server's and is borrowed until it reports an error or finishes.
  ConsoleTask(Context* context, ConsoleManager* manager, http::Request request,
              http::Responder* responder, const std::string& allowed_origin);
  // Closes a responder still held, unflushed.
  ~ConsoleTask();
  ConsoleTask(const ConsoleTask&) = delete;
  ConsoleTask& operator=(const ConsoleTask&) = delete;

  void StartLogs();
  void StartIdle();
  // The log stream's "data"."startid" from a command body: the last line id
  // the page already has, or `otherwise` when the body gives none that a
  // sink can have numbered.
  static int64_t StartIdOf(const std::string& body, int64_t otherwise);
  void SendLogs();
  // Frames every line newer than last id into *out; no logging (it runs under
  // the history sink's lock).
  void WriteLines(const std::map<uint64_t, std::string>& lines, std::string* out);

  int64_t last_id() const { return last_id_; }

 private:
  void OnError(int code);
  void OnFinish();

  Context* context_;         // not owned
  ConsoleManager* manager_;  // owns this
  http::Request request_;
  http::Responder* responder_;  // borrowed; null once it reported an error
  lm::HistorySinker* history_;  // not owned; may be null
  int64_t last_id_ = -1;
  EventTimer timer_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_ADDONS_CONSOLE_TASK_H_
