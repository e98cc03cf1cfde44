#ifndef QUENDIX_SRC_CORE_ZQP_ZQP_ENGINE_H_
#define QUENDIX_SRC_CORE_ZQP_ZQP_ENGINE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quendix/zqp/connection.h"
#include "quendix/zqp/context.h"

struct event_base;

namespace zq {

// What the zqp manager uses of the transport context. The library runs the
// real one (ZQPContextEngine); tests script a fake. Network thread only.
class ZQPEngine {
 public:
  using Signal = zqp::Context::Signal;
  using SignalHandler = zqp::Context::SignalHandler;

  virtual ~ZQPEngine() = default;
  // The socket number, or a negative transport code.
  virtual int Bind(const std::string& ip, uint16_t port) = 0;
  // 0 when the detection started; the answer comes as a Nat4/Nat6 signal.
  virtual int DetectNat(const std::string& server) = 0;
  virtual std::unique_ptr<zqp::Connection> Connect(const zqp::ConnectParams& params) = 0;
  virtual zqp::NatResult GetNat4() const = 0;
  virtual zqp::NatResult GetNat6() const = 0;
  virtual std::string GetPeerId() const = 0;
  virtual int GetError() const = 0;
  virtual void SetSignalHandler(SignalHandler handler) = 0;
};

// The transport context itself.
class ZQPContextEngine : public ZQPEngine {
 public:
  ZQPContextEngine(struct event_base* base, const std::string& peer_id);
  ~ZQPContextEngine() override;

  // ZQPEngine
  int Bind(const std::string& ip, uint16_t port) override;
  int DetectNat(const std::string& server) override;
  std::unique_ptr<zqp::Connection> Connect(const zqp::ConnectParams& params) override;
  zqp::NatResult GetNat4() const override;
  zqp::NatResult GetNat6() const override;
  std::string GetPeerId() const override;
  int GetError() const override;
  void SetSignalHandler(SignalHandler handler) override;

 private:
  std::unique_ptr<zqp::Context> context_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_ZQP_ZQP_ENGINE_H_
