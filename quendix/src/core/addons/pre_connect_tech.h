#ifndef QUENDIX_SRC_CORE_ADDONS_PRE_CONNECT_TECH_H_
#define QUENDIX_SRC_CORE_ADDONS_PRE_CONNECT_TECH_H_

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/event/graveyard.h"
#include "quendix/src/core/config/brennix_config.h"

namespace zq {

class AsyncClient;
class Context;

// Warms up the listed CDN domains: every check interval one GET of
// "http://<domain>/test" per domain, abandoned once the name is resolved (the
// DNS cache then holds it) or, for preconn domains, once the TCP connection is
// up (the connection then waits idle in the HTTP pool). Owned by the
// BrennixManager; network thread only.
class PreConnectTech {
 public:
  static constexpr char kTag[] = "[PCT]";
  static constexpr uint64_t kFirstCycleDelayMs = 500;
  static constexpr char kNotEmptyWarning[] = "%s illegal pre connector not empty!";

  // Neither is owned; the context outlives this.
  PreConnectTech(Context* context, std::shared_ptr<BrennixConfig> config);
  // Stops the timer and drops the clients still running; none of their
  // callbacks runs afterwards.
  ~PreConnectTech();
  PreConnectTech(const PreConnectTech&) = delete;
  PreConnectTech& operator=(const PreConnectTech&) = delete;

  // Arms the first cycle. Always true.
  bool Start();
  // One cycle; the timer's callback.
  void OnTimer();

  size_t pending_count() const { return pending_.size(); }

 private:
  struct Pending {
    std::unique_ptr<AsyncClient> client;
    PreConnectDomain entry;  // copy: a new list leaves the running cycle alone
  };

  std::unique_ptr<AsyncClient> CreateClient(const PreConnectDomain& entry);
  // The client's callbacks. Each may retire the client that calls it.
  int OnResolved(AsyncClient* client);
  void OnConnected(AsyncClient* client);
  void OnError(AsyncClient* client, int code);
  void OnDone(AsyncClient* client);
  // Moves a client out of pending into the graveyard: a client never dies
  // inside its own callback.
  void Retire(AsyncClient* client);

  Context* context_;  // not owned
  std::shared_ptr<BrennixConfig> config_;
  std::map<AsyncClient*, Pending> pending_;
  Graveyard graveyard_;  // retired clients, freed on the next loop turn
  EventTimer timer_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_ADDONS_PRE_CONNECT_TECH_H_
