// NAT type detection for one address family against a NAT server: sends
// NatRequests from the context's main socket and classifies the answers.
// Owned by the context.
#ifndef QUENDIX_ZQP_NAT_CLIENT_H_
#define QUENDIX_ZQP_NAT_CLIENT_H_

#include <cstdint>
#include <string>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/zqp/address.h"

namespace zqp {

struct PacketMeta;
namespace proto {
struct Header;
}

class ContextImpl;

// Values of the result.
enum NatType : int32_t {
  kNatUnknown = 0,          // no answer
  kNatOpen = 1,             // no NAT
  kNatFullCone = 2,         // the server's other address got through
  kNatRestricted = 3,       // the change server's port-changed answer got through
  kNatPortRestricted = 4,   // same mapping, the port-changed answer never came
  kNatSymmetric = 5,        // mapping changed: same IP, other port
  kNatOpenFiltered = 11,    // no NAT seen, the other address never got through
  kNatSymmetricIp = 51,     // mapping changed: other IP
};

class NatClient {
 public:
  enum State : int32_t {
    kInit = 0,
    kWaitingResp1 = 1,
    kOpenPublic = 2,
    kBehindNat = 3,
    kWaitingResp2 = 4,
    kNotSymmetric = 5,
    kFinished = 6,
  };

  // `context` owns this client and outlives it.
  NatClient(ContextImpl* context, uint16_t local_port);
  ~NatClient();
  NatClient(const NatClient&) = delete;
  NatClient& operator=(const NatClient&) = delete;

  int Detect(const Address& server);  // 0, -502, -501 or -519
  // May raise the context's Nat signal, whose handler may replace this
  // client (it is then released on the next loop turn).
  int OnResponse(const PacketMeta& meta, const proto::Header& header);

  // Stops the retries of a client that is being replaced; it raises nothing
  // any more.
  void Cancel();

  int32_t nat_type() const { return nat_type_; }
  State state() const { return state_; }
  uint8_t id() const { return id_; }
  const Address& external() const { return external_; }
  const Address& server() const { return server_; }

 private:
  static const char* StateText(int32_t s);
  std::string Name() const;
  void MoveTo(State s);
  int SendOriginRequest();
  int SendChangeRequest();
  int SendRequest(const Address& to, uint8_t req_type, uint8_t action, const char* what);
  int OnTimeout();
  int OnOriginResponse(const PacketMeta& meta, const Address& ext, const Address& change);
  int OnChangeAddr1Response(const PacketMeta& meta, const Address& ext);
  int OnChangeAddr2Response(const PacketMeta& meta, const Address& ext);
  int OnChangePortResponse(const PacketMeta& meta, const std::string& text, const Address& ext);
  int IsOpen(const Address& ext, bool* open) const;
  // Last call of every path that takes it: the signal may destroy this.
  int Finish(int32_t type);

  uint8_t id_;
  uint16_t local_port_;
  State state_ = kInit;
  int32_t nat_type_ = kNatUnknown;
  uint8_t attempts_ = 0;
  zq::EventTimer retry_timer_;
  Ip local_;
  Address server_;
  Address change_;
  Address external_;
  ContextImpl* context_;  // not owned; owns this
};

}  // namespace zqp

#endif  // QUENDIX_ZQP_NAT_CLIENT_H_
