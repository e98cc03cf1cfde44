#include "quendix/src/core/addons/pre_connect_tech.h"

#include <algorithm>
#include <string>
#include <utility>

#include "quendix/netlib/http/http_client.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/http_client_config.h"
#include "quendix/src/core/config/http_config.h"

namespace zq {

PreConnectTech::PreConnectTech(Context* context, std::shared_ptr<BrennixConfig> config)
    : context_(context), config_(std::move(config)) {
  ZLOG(lm::kInfo, "%s CREATE", kTag);
  timer_.Init(context_->event_base_, [this] { OnTimer(); });
  graveyard_.Init(context_->event_base_);
}

PreConnectTech::~PreConnectTech() {
  timer_.Stop();
  ZLOG(lm::kInfo, "%s DELETE", kTag);
  pending_.clear();
  graveyard_.Clear();
}

bool PreConnectTech::Start() {
  timer_.Start(kFirstCycleDelayMs);
  return true;
}

void PreConnectTech::OnTimer() {
  // Re-armed first, so a changed interval applies from the next cycle. The
  // parser refuses pauses that would spin.
  timer_.Start(static_cast<uint64_t>(std::max(config_->check_interval, 1)));
  if (config_->pre_connect_domains.empty()) return;
  if (!pending_.empty()) {
    ZLOG(lm::kWarn, kNotEmptyWarning, kTag);
    for (auto& item : pending_) graveyard_.Bury(std::move(item.second.client));
    pending_.clear();
  }
  for (const PreConnectDomain& entry : config_->pre_connect_domains) {
    std::unique_ptr<AsyncClient> client = CreateClient(entry);
    if (client->Get("http://" + entry.domain + "/test") != 0) continue;
    ZLOG(lm::kDebug, "%s pre connect domain %s, pre connect %s", kTag, entry.domain.c_str(),
         entry.preconn ? "true" : "false");
    AsyncClient* key = client.get();
    pending_[key] = Pending{std::move(client), entry};
  }
}

std::unique_ptr<AsyncClient> PreConnectTech::CreateClient(const PreConnectDomain& entry) {
  auto client =
      std::make_unique<AsyncClient>(context_->http_context_.get(), kTag, config_->disable_http_log);
  if (entry.http_config) ApplyHttpClientConfig(client.get(), *entry.http_config->client());
  AsyncClient* c = client.get();
  client->OnResolvedCallback = [this, c] { return OnResolved(c); };
  client->OnConnect = [this, c] { OnConnected(c); };
  client->OnErrorCallback = [this, c](int code) { OnError(c, code); };
  client->OnDoneCallback = [this, c] { OnDone(c); };
  return client;
}

int PreConnectTech::OnResolved(AsyncClient* client) {
  ZLOG(lm::kDebug, "%s domain %s pre-resolve success", kTag, client->target().host.c_str());
  auto it = pending_.find(client);
  if (it != pending_.end() && it->second.entry.preconn) return 0;
  Retire(client);
  return -1;
}

void PreConnectTech::OnConnected(AsyncClient* client) {
  ZLOG(lm::kDebug, "%s domain %s pre-connect success, ip %s", kTag, client->target().host.c_str(),
       client->first_conn_ip().c_str());
  Retire(client);
}

void PreConnectTech::OnError(AsyncClient* client, int code) {
  ZLOG(lm::kDebug, "%s domain %s pre-connect fail, code %d", kTag, client->target().host.c_str(),
       code);
  Retire(client);
}

void PreConnectTech::OnDone(AsyncClient*) { ZLOG(lm::kError, "pre connect done."); }

void PreConnectTech::Retire(AsyncClient* client) {
  auto it = pending_.find(client);
  if (it == pending_.end()) return;
  graveyard_.Bury(std::move(it->second.client));
  pending_.erase(it);
}

}  // namespace zq
