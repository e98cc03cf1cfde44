// A raw zqp peer for tests: a plain UDP socket plus the codec, to inject
// datagrams into a context and read what it answers.
#ifndef QUENDIX_ZQP_TESTS_ZQP_TEST_PEER_H_
#define QUENDIX_ZQP_TESTS_ZQP_TEST_PEER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "quendix/zqp/address.h"
#include "quendix/zqp/packet.h"
#include "quendix/zqp/payload.h"

namespace zqp_test {

using Bytes = std::vector<uint8_t>;

// Encodes one packet (no padding).
Bytes EncodeOne(uint16_t sid, uint16_t did, zqp::proto::PayloadBase* payload);

class RawPeer {
 public:
  // Binds `ip` port 0 (or `port`).
  explicit RawPeer(const std::string& ip = "127.0.0.1", uint16_t port = 0);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool SendTo(const zqp::Address& to, const Bytes& bytes);
  // Waits up to timeout_ms for one datagram; false on timeout.
  bool Recv(Bytes* out, zqp::Address* from, int timeout_ms);
  // Receives and decodes one packet; false on timeout or decode failure.
  bool RecvPacket(zqp::proto::Header* h, Bytes* storage, zqp::Address* from, int timeout_ms);
  const zqp::Address& address() const { return address_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  zqp::Address address_;
};

}  // namespace zqp_test

#endif  // QUENDIX_ZQP_TESTS_ZQP_TEST_PEER_H_
