/*
 * Forwards the public calls to a shared ContextImpl and wraps sessions in ConnectionImpl handles.
 * An outgoing session is dialled first and then registered in the session table; an incoming one
 * is already there, and the backlog supplies its cid. The calls that need a socket depend on an
 * earlier successful Bind.
 */
#include "quendix/zqp/context.h"

#include <set>

#include "quendix/zqp/context_impl.h"
#include "quendix/zqp/io_socket.h"
#include "quendix/zqp/log.h"
#include "quendix/zqp/session.h"

namespace zqp {

Context::Context(struct event_base* base, const std::string& peer_id)
    : impl_(std::make_shared<ContextImpl>(base, peer_id)) {
  InstallSessionLayer(impl_.get());
}

// The session enters the table after its own Connect has succeeded, so a failed dial leaves no
// entry behind to undo.
std::unique_ptr<Connection> Context::Connect(const ConnectParams& params) {
  auto s = std::make_shared<SessionActive>(impl_.get());
  if (!s->IsReady()) {
    ZQP_LOG(lm::kError, "%s failed to initialize a new session", impl_->name().c_str());
    return nullptr;
  }
  int c = s->Connect(params);
  if (c < 0) {
    ZQP_LOG(lm::kError, "%s failed to connect with err %d", impl_->name().c_str(), c);
    return nullptr;
  }
  if (impl_->table().Register(s) < 0) {
    ZQP_LOG(lm::kError, "%s failed to maintain new session %s", impl_->name().c_str(),
            s->Tag().c_str());
    return nullptr;
  }
  return std::unique_ptr<Connection>(new ConnectionImpl(s));
}

// The backlog hands out cids, with 0 meaning nothing waits, so the session is looked up again and
// may have left the table since. The cast is unchecked: it relies on the table holding Session
// objects.
std::unique_ptr<Connection> Context::Accept() {
  uint16_t cid = impl_->table().PopBacklog();
  if (cid == 0) return nullptr;
  std::shared_ptr<SessionBase> s = impl_->table().Get(cid);
  if (!s) return nullptr;
  return std::unique_ptr<Connection>(new ConnectionImpl(std::static_pointer_cast<Session>(s)));
}

Context::~Context() = default;

int Context::Bind(const std::string& ip, uint16_t port, const std::string& interface_name) {
  return impl_->Bind(ip, port, interface_name);
}

int Context::DetectNat(const std::string& server) { return impl_->DetectNat(server); }
NatResult Context::GetNat4() const { return impl_->GetNat(false); }
NatResult Context::GetNat6() const { return impl_->GetNat(true); }
std::string Context::GetPeerId() const { return impl_->peer_id(); }
int Context::GetError() const { return impl_->last_error(); }

uint16_t Context::GetLocalPort() const {
  auto s = impl_->MainSocket();
  return s ? s->udp().bound().port : 0;
}

void Context::OnNetworkChange() {
  // Iterates over a copy of the active set, because a session's reaction may change the table;
  // cids that have vanished by their turn are skipped.
  std::set<uint16_t> active = impl_->table().active();
  for (uint16_t cid : active) {
    if (auto s = impl_->table().Get(cid)) std::static_pointer_cast<Session>(s)->OnNetworkChange();
  }
}

void Context::SetSignalHandler(SignalHandler handler) {
  impl_->set_signal_handler(std::move(handler));
  ZQP_LOG(lm::kInfo, "%s set up signal handler", impl_->name().c_str());
}

void Context::SetRedirectHandler(RedirectHandler handler) {
  impl_->set_redirect_handler(std::move(handler));
  ZQP_LOG(lm::kInfo, "%s set up redirect handler", impl_->name().c_str());
}

}  // namespace zqp
