/*
 * Answers NAT probes on UDP sockets bound to two local addresses, choosing the socket that replies
 * by the action asked for. Open fills the descriptors, Serve polls them, and HandleOne decodes a
 * datagram, counts it and answers through Reply. Open comes first: poll ignores negative
 * descriptors, so a server started without it loops and answers nothing. The stop flag and the
 * request count are atomic because other threads use them while Serve runs.
 */
#include "quendix/zqp/tests/nat_test_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "quendix/zqp/address.h"
#include "quendix/zqp/packet.h"
#include "quendix/zqp/payload.h"

namespace zqp_test {
namespace {

int BindUdp(const zqp::Address& a) {
  int fd = ::socket(a.ip.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Without V6ONLY a wildcard IPv6 socket could also claim the IPv4 port. The option has to be set
  // before bind.
  if (a.ip.IsV6()) {
    int one = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  }
  sockaddr_storage ss;
  socklen_t len = a.ToSockaddr(&ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Finds the port the kernel picked when the bind asked for port 0.
uint16_t BoundPort(int fd) {
  sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return zqp::Address::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len).port;
}

// Best effort, like any datagram: a response that does not encode is dropped, and the send result
// is not looked at.
void Reply(int fd, const zqp::Address& to, zqp::proto::PayloadNatResponse* rsp) {
  uint8_t buf[256];
  zqp::proto::Header h;
  size_t size = 0;
  if (!zqp::proto::EncodePacket(&h, buf, sizeof(buf), rsp, 0, &size)) return;
  sockaddr_storage ss;
  socklen_t len = to.ToSockaddr(&ss);
  ::sendto(fd, buf, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len);
}

}  // namespace

NatTestServer::~NatTestServer() {
  // Joins the serving thread first, so no poll runs on a closed descriptor. A Serve on a caller's
  // own thread is only flagged and must have returned by now.
  Stop();
  for (int& fd : fd_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

bool NatTestServer::Open(const std::string& ip1, const std::string& ip2, uint16_t port) {
  zqp::Ip a = zqp::Ip::FromText(ip1), b = zqp::Ip::FromText(ip2);
  if (!a.IsValid() || !b.IsValid()) {
    std::fprintf(stderr, "nat server: bad address %s / %s\n", ip1.c_str(), ip2.c_str());
    return false;
  }
  for (int attempt = 0; attempt < 50; ++attempt) {
    fd_[0] = BindUdp(zqp::Address(a, port));
    if (fd_[0] < 0) break;
    uint16_t p = BoundPort(fd_[0]);
    fd_[1] = BindUdp(zqp::Address(b, p));
    // With port 0, S1 may get 40000, and ip2 then needs both 40000 and 40001. If either is taken,
    // all three sockets are closed and a new port is drawn.
    fd_[2] = BindUdp(zqp::Address(b, static_cast<uint16_t>(p + 1)));
    if (fd_[1] >= 0 && fd_[2] >= 0) {
      port_ = p;
      return true;
    }
    for (int& fd : fd_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    if (port != 0) break;  // a fixed port that is taken: no retry
  }
  std::fprintf(stderr, "nat server: cannot bind %s/%s port %u\n", ip1.c_str(), ip2.c_str(), port);
  return false;
}

void NatTestServer::HandleOne(int which) {
  uint8_t buf[2048];
  sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  ssize_t n = recvfrom(fd_[which], buf, sizeof(buf), MSG_DONTWAIT,
                       reinterpret_cast<sockaddr*>(&ss), &len);
  // The buffer is larger than the limit, so a 1400-byte datagram is seen as too long instead of
  // being cut to a size that passes.
  if (n <= 0 || n > 1352) return;
  zqp::Address from =
      zqp::Address::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len).FromV6Mapped();
  zqp::proto::Header h;
  if (!zqp::proto::DecodePacket(&h, buf, static_cast<size_t>(n)) ||
      h.type() != zqp::proto::kNatRequest) {
    return;
  }
  zqp::proto::PayloadNatRequest req;
  if (req.Decode(h.payload, h.length()) != 0) return;
  // Counts each decoded request, including those at S2b or with another action, which get no
  // answer.
  requests_.fetch_add(1);
  bool both = req.action == zqp::proto::kNatActionBoth;
  bool change = req.action == zqp::proto::kNatActionChange;
  zqp::proto::PayloadNatResponse rsp;
  rsp.id = req.id;
  rsp.external = from;
  if (which == 0) {
    if (both) {
      sockaddr_storage s2;
      socklen_t l2 = sizeof(s2);
      getsockname(fd_[1], reinterpret_cast<sockaddr*>(&s2), &l2);
      rsp.rsp_type = zqp::proto::kNatRspOrigin;
      rsp.change = zqp::Address::FromSockaddr(reinterpret_cast<sockaddr*>(&s2), l2);
      Reply(fd_[0], from, &rsp);
    }
    if (both || change) {
      zqp::proto::PayloadNatResponse r2;
      r2.id = req.id;
      r2.rsp_type = zqp::proto::kNatRspChangeAddr1;
      r2.external = from;
      Reply(fd_[1], from, &r2);
    }
  } else if (which == 1) {
    if (both) {
      rsp.rsp_type = zqp::proto::kNatRspChangeAddr2;
      Reply(fd_[1], from, &rsp);
    }
    if (both || change) {
      zqp::proto::PayloadNatResponse r2;
      r2.id = req.id;
      r2.rsp_type = zqp::proto::kNatRspChangePort;
      r2.external = from;
      Reply(fd_[2], from, &r2);
    }
  }
}

void NatTestServer::Serve() {
  while (!stop_.load()) {
    pollfd p[3] = {{fd_[0], POLLIN, 0}, {fd_[1], POLLIN, 0}, {fd_[2], POLLIN, 0}};
    int r = poll(p, 3, 50);
    // The 50 ms timeout bounds how long Stop waits on an idle server. A poll interrupted by a
    // signal also lands here and rechecks the flag.
    if (r <= 0) continue;
    for (int i = 0; i < 3; ++i) {
      if (p[i].revents & POLLIN) HandleOne(i);
    }
  }
}

void NatTestServer::Start() {
  // Cleared before the thread exists, so a stopped server can start again. Stop must come between
  // two Starts, as assigning to a joinable std::thread terminates the program.
  stop_ = false;
  thread_ = std::thread([this] { Serve(); });
}

void NatTestServer::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace zqp_test
