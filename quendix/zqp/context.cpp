#include "quendix/zqp/context.h"

#include "quendix/zqp/context_impl.h"
#include "quendix/zqp/io_socket.h"
#include "quendix/zqp/log.h"

namespace zqp {

Context::Context(struct event_base* base, const std::string& peer_id)
    : impl_(std::make_shared<ContextImpl>(base, peer_id)) {}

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

// Sessions react to network changes; without sessions there is nothing to do.
void Context::OnNetworkChange() {}

void Context::SetSignalHandler(SignalHandler handler) {
  impl_->set_signal_handler(std::move(handler));
  ZQP_LOG(lm::kInfo, "%s set up signal handler", impl_->name().c_str());
}

void Context::SetRedirectHandler(RedirectHandler handler) {
  impl_->set_redirect_handler(std::move(handler));
  ZQP_LOG(lm::kInfo, "%s set up redirect handler", impl_->name().c_str());
}

}  // namespace zqp
