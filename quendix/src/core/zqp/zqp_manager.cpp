/*
 * Connects the detectors and peer transports to one transport engine. DetectNat starts both
 * detectors; each later comes back through SetNatCallback and DetectNatWithServer, which passes
 * the request to the engine. The answer arrives as a signal, and OnSignal reads the result from
 * the engine and calls the callback of that address family. Errors take the same route to
 * error_callback_.
 */
#include "quendix/src/core/zqp/zqp_manager.h"

#include <openssl/rand.h>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/config_sections.h"
#include "quendix/src/core/config/section_apply.h"
#include "quendix/src/core/config/zqp_config.h"
#include "quendix/src/core/zqp/zqp_detector.h"

namespace zq {
namespace {

// Returns two lowercase digits per random byte, high half first: byte 0xa7 gives "a7", and 16
// bytes give 32 digits. Requests above 64 bytes are cut to 64, and a failure of the random
// generator gives an empty string.
std::string RandomHex(size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char buf[64] = {};
  if (bytes > sizeof(buf)) bytes = sizeof(buf);
  if (RAND_bytes(buf, static_cast<int>(bytes)) != 1) return std::string();
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    out.push_back(kHex[buf[i] >> 4]);
    out.push_back(kHex[buf[i] & 0x0f]);
  }
  return out;
}

}  // namespace

ZQPManager::ZQPManager(Context* context, const std::string& app_info, std::unique_ptr<ZQPEngine> engine)
    : context_(context) {
  ZLOG(lm::kInfo, "%s CREATE", kTag);
  if (!engine) {
    // The peer id doubles as the device id when the host gave none: a fresh
    // random one unless the caller names one.
    const std::string id = app_info.empty() ? RandomHex(kPeerIdBytes) : app_info;
    engine = std::make_unique<ZQPContextEngine>(context_->event_base_, id);
  }
  zqp_context_ = std::move(engine);
  retired_.Init(context_->event_base_);
  zqp_context_->SetSignalHandler([this](ZQPEngine::Signal s) { OnSignal(s); });
  detector4_ = std::make_unique<ZQPDetector>(context_, this, false);
  detector6_ = std::make_unique<ZQPDetector>(context_, this, true);
}

ZQPManager::~ZQPManager() {
  // The order matters: detectors go first because they hold a pointer to this manager, and retired
  // connections go before the engine. The handler is cleared before the engine is destroyed, so a
  // signal raised during that destruction can't call into a half-destroyed manager.
  detector4_.reset();
  detector6_.reset();
  retired_.Clear();
  if (zqp_context_) zqp_context_->SetSignalHandler(nullptr);
  zqp_context_.reset();
  ZLOG(lm::kInfo, "%s DELETE", kTag);
  nat4_callback_ = nullptr;
  nat6_callback_ = nullptr;
  error_callback_ = nullptr;
}

int ZQPManager::Bind(const std::string& address, int port) {
  return zqp_context_->Bind(address, static_cast<uint16_t>(port));
}

std::unique_ptr<zqp::Connection> ZQPManager::Connect(const zqp::ConnectParams& params) {
  return zqp_context_->Connect(params);
}

void ZQPManager::Retire(std::unique_ptr<zqp::Connection> connection) {
  if (!connection) return;
  // Dropping the handler first keeps the connection from signalling its former owner while it
  // waits to be destroyed.
  connection->SetSignalHandler(nullptr);
  retired_.Bury(std::move(connection));
}

std::string ZQPManager::GetPeerId() const { return zqp_context_->GetPeerId(); }

void ZQPManager::SetNatCallback(NatCallback callback, bool ipv6) {
  (ipv6 ? nat6_callback_ : nat4_callback_) = std::move(callback);
}

int32_t ZQPManager::DetectNatWithServer(const std::string& server_ip, uint16_t port, bool ipv6) {
  if (!(ipv6 ? nat6_callback_ : nat4_callback_)) {
    ZLOG(lm::kError, "%s callback is required to be properly setup", kTag);
    return -1;
  }
  // IPv6 needs brackets to keep the colons of the address apart from the one before the port:
  // "::1" with port 80 becomes "[::1]:80".
  const std::string address =
      ipv6 ? "[" + server_ip + "]:" + std::to_string(port) : server_ip + ":" + std::to_string(port);
  return zqp_context_->DetectNat(address);
}

int32_t ZQPManager::DetectNat() {
  // Start reports no status, so the 0 returned below doesn't tell whether detection is enabled or
  // will succeed.
  detector6_->Start();
  detector4_->Start();
  return 0;
}

void ZQPManager::OnSignal(ZQPEngine::Signal signal) {
  switch (signal) {
    case zqp::Context::kError: {
      const int error = zqp_context_->GetError();
      ZLOG(lm::kError, "%s on context error %d", kTag, error);
      // The call goes through a local copy, so the running function stays alive if the handler
      // replaces error_callback_. No member may be touched after it.
      std::function<void(int32_t)> cb = error_callback_;
      if (cb) cb(error);  // may rebind or destroy this manager
      return;
    }
    case zqp::Context::kAccept:
      ZLOG(lm::kInfo, "%s accept an incoming connection", kTag);
      return;
    case zqp::Context::kNat4:
    case zqp::Context::kNat6: {
      const bool v6 = signal == zqp::Context::kNat6;
      const zqp::NatResult r = v6 ? zqp_context_->GetNat6() : zqp_context_->GetNat4();
      ZLOG(lm::kInfo, v6 ? "%s nat6 is %d with external address %s" : "%s nat4 is %d with external address %s",
           kTag, r.type, r.external.c_str());
      // Copied for the same reason: the callback may call SetNatCallback for its own family while
      // it runs.
      NatCallback cb = v6 ? nat6_callback_ : nat4_callback_;
      if (cb) cb(r.external, r.type);
      return;
    }
    default:
      ZLOG(lm::kError, "%s unexpected signal %d", kTag, static_cast<int>(signal));
  }
}

void RegisterZqpSection() { RegisterConfigSection("zqp", &ApplySingleton<ZQPConfig>); }

}  // namespace zq
