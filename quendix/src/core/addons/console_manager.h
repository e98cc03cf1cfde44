#ifndef QUENDIX_SRC_CORE_ADDONS_CONSOLE_MANAGER_H_
#define QUENDIX_SRC_CORE_ADDONS_CONSOLE_MANAGER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/event/graveyard.h"

struct cJSON;

namespace http {
class Responder;
struct Request;
}  // namespace http

namespace lm {
class HistorySinker;
}

namespace zq {

class ConsoleTask;
class Context;
class HttpServer;

// Handler results of the console's commands, sent as "code". Part of the
// console protocol: never renumbered.
enum ConsoleCode : int {
  kConsoleOk = 0,
  kConsoleParamsError = -1,    // body not JSON, or no string "cmd"
  kConsoleUnsupportedCmd = -2,  // no such command (names are case-sensitive)
  kConsoleLostParams = -3,     // "data" or one of its members missing or of the wrong type
  kConsoleOwnMessage = -4,     // the handler wrote "msg" itself
  kConsoleLogStream = -5,      // no reply: the log stream opens
  kConsoleIdleStream = -6,     // no reply: an idle stream opens
};

// The diagnostics console: a small HTTP server on 127.0.0.1 whose "/jscmd"
// commands read and steer the running library, and whose streams send the
// in-memory log. Owned by the BrennixManager; network thread only.
class ConsoleManager {
 public:
  static constexpr char kTag[] = "[CM]";
  // Command bodies are small JSON objects; a configuration document is the
  // largest of them.
  static constexpr size_t kMaxBodyBytes = 1 << 20;
  static constexpr char kListenIp[] = "127.0.0.1";
  static constexpr int kForeignHostStatus = 421;
  static constexpr int kForeignOriginStatus = 403;

  explicit ConsoleManager(Context* context);  // context: not owned; outlives this
  // Closes every stream, then the server.
  ~ConsoleManager();
  ConsoleManager(const ConsoleManager&) = delete;
  ConsoleManager& operator=(const ConsoleManager&) = delete;

  // Creates the server and listens. Always 0; see port().
  int Start();
  // Tries ConsoleBindTryCount ports from ConsoleListenPort upward; the port
  // now listened on, or 0.
  int Listen();

  // Every path. Requests that do not name the console's own host, or come
  // from a page other than the console page, are refused unanswered.
  void OnRequest(http::Request&& request, http::Responder* responder);
  void HandleJsCmd(http::Request&& request, http::Responder* responder);
  // Runs one command; fills reply. 0, or kConsoleLogStream/kConsoleIdleStream.
  int HandleCommand(const std::string& text, cJSON* reply);
  ConsoleTask* CreateTask(const http::Request& request, http::Responder* responder);
  // Safe from inside the task's callbacks: it is deleted on the next turn.
  void RemoveTask(ConsoleTask* task);

  // The origin of ConsoleUrl ("http://host[:port]"): the only page allowed
  // to post commands.
  std::string AllowedOrigin() const;
  lm::HistorySinker* history() const { return history_.get(); }
  int port() const { return port_; }
  size_t task_count() const { return tasks_.size(); }

 private:
  using Command = int (ConsoleManager::*)(cJSON* request, cJSON* reply);

  void OnListenError(int code);
  bool CheckHost(const http::Request& request) const;
  bool CheckOrigin(const http::Request& request) const;
  void Answer(http::Responder* responder, int status, const std::string& body) const;

  // Commands.
  int GetBasicInfo(cJSON* request, cJSON* reply);
  int GetLogs(cJSON* request, cJSON* reply);
  int GetSetting(cJSON* request, cJSON* reply);
  int SetSetting(cJSON* request, cJSON* reply);
  int SetLogEnable(cJSON* request, cJSON* reply);
  int GetHosts(cJSON* request, cJSON* reply);
  int SetHosts(cJSON* request, cJSON* reply);
  int Ping(cJSON* request, cJSON* reply);
  int GetTaskList(cJSON* request, cJSON* reply);
  int InterfaceCall(cJSON* request, cJSON* reply);

  Context* context_;  // not owned
  std::map<std::string, Command> commands_;
  // The process logger's history sink; null when it has none.
  std::shared_ptr<lm::HistorySinker> history_;
  std::vector<std::unique_ptr<ConsoleTask>> tasks_;
  Graveyard graveyard_;  // removed tasks, freed on the next loop turn
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_ADDONS_CONSOLE_MANAGER_H_
