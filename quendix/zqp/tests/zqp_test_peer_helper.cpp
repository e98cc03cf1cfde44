/*
 * Gives tests a bound datagram socket that talks to a context from outside. Encoded packets go out
 * through it, and replies come back either as raw bytes or run through the packet decoder.
 * Addresses are converted at the edges, so a test can use IPv4 addresses even on an IPv6 socket.
 */
#include "quendix/zqp/tests/zqp_test_peer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zqp_test {

Bytes EncodeOne(uint16_t sid, uint16_t did, zqp::proto::PayloadBase* payload) {
  uint8_t buf[1352];
  zqp::proto::Header h;
  h.sid = sid;
  h.did = did;
  size_t size = 0;
  // A packet that fails to encode, for example one too big for the 1352-byte buffer, yields an
  // empty vector.
  if (!zqp::proto::EncodePacket(&h, buf, sizeof(buf), payload, 0, &size)) return {};
  return Bytes(buf, buf + size);
}

RawPeer::RawPeer(const std::string& ip, uint16_t port) {
  zqp::Address a(zqp::Ip::FromText(ip), port);
  fd_ = ::socket(a.ip.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss;
  socklen_t len = a.ToSockaddr(&ss);
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
    // Port 0 lets the kernel pick, so the real port is read back. If the socket or bind fails,
    // address_ keeps its default value.
    socklen_t got = sizeof(ss);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &got);
    address_ = zqp::Address::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), got);
  }
}

RawPeer::~RawPeer() {
  if (fd_ >= 0) close(fd_);
}

bool RawPeer::SendTo(const zqp::Address& to, const Bytes& bytes) {
  // An IPv6 socket needs an IPv6 destination, so the address is converted first.
  zqp::Address dst = address_.ip.IsV6() ? to.ToV6() : to;
  sockaddr_storage ss;
  socklen_t len = dst.ToSockaddr(&ss);
  return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) ==
         static_cast<ssize_t>(bytes.size());
}

bool RawPeer::Recv(Bytes* out, zqp::Address* from, int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  // Timeout (0) and poll error (-1) both end here, so the caller sees one kind of failure.
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  uint8_t buf[2048];
  sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&ss), &len);
  if (n < 0) return false;
  out->assign(buf, buf + n);
  if (from) *from = zqp::Address::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len).FromV6Mapped();
  return true;
}

bool RawPeer::RecvPacket(zqp::proto::Header* h, Bytes* storage, zqp::Address* from,
                         int timeout_ms) {
  if (!Recv(storage, from, timeout_ms)) return false;
  return zqp::proto::DecodePacket(h, storage->data(), storage->size());
}

}  // namespace zqp_test
