/*
 * Forwards each ZQPEngine call unchanged to the zqp::Context it owns, adding no state, checks or
 * error mapping. Return codes and signals therefore reach ZQPManager just as the transport gives
 * them.
 */
#include "quendix/src/core/zqp/zqp_engine.h"

namespace zq {

ZQPContextEngine::ZQPContextEngine(struct event_base* base, const std::string& peer_id)
    : context_(std::make_unique<zqp::Context>(base, peer_id)) {}

ZQPContextEngine::~ZQPContextEngine() = default;

int ZQPContextEngine::Bind(const std::string& ip, uint16_t port) { return context_->Bind(ip, port); }

int ZQPContextEngine::DetectNat(const std::string& server) { return context_->DetectNat(server); }

std::unique_ptr<zqp::Connection> ZQPContextEngine::Connect(const zqp::ConnectParams& params) {
  return context_->Connect(params);
}

zqp::NatResult ZQPContextEngine::GetNat4() const { return context_->GetNat4(); }

zqp::NatResult ZQPContextEngine::GetNat6() const { return context_->GetNat6(); }

std::string ZQPContextEngine::GetPeerId() const { return context_->GetPeerId(); }

int ZQPContextEngine::GetError() const { return context_->GetError(); }

// An empty handler is passed on as well; ZQPManager relies on this to detach itself before it
// destroys the engine.
void ZQPContextEngine::SetSignalHandler(SignalHandler handler) { context_->SetSignalHandler(std::move(handler)); }

}  // namespace zq
