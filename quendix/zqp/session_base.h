// What the context needs of a session. The session layer derives its
// session classes from this; the context's tables own them through their
// slots.
#ifndef QUENDIX_ZQP_SESSION_BASE_H_
#define QUENDIX_ZQP_SESSION_BASE_H_

#include <cstdint>
#include <string>

#include "quendix/zqp/address.h"

namespace zqp {

struct PacketMeta;
namespace proto {
struct Header;
class PayloadIHello;
}  // namespace proto

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // A packet whose destination cid is this session's local cid.
  virtual int Dispatch(const PacketMeta& meta, const proto::Header& header) = 0;
  // A hello for this session's remote peer, to be relayed to it.
  virtual int RelayHello(const PacketMeta& meta, const proto::Header& header,
                         const proto::PayloadIHello& hello) = 0;

  virtual uint16_t local_cid() const = 0;
  virtual uint16_t remote_cid() const = 0;
  virtual const std::string& remote_pid() const = 0;
  virtual bool is_passive() const = 0;
  virtual const Address& peer_address() const = 0;
};

}  // namespace zqp

#endif  // QUENDIX_ZQP_SESSION_BASE_H_
