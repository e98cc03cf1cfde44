// A plain non-blocking UDP socket: create, configure, bind, receive, send.
#ifndef QUENDIX_ZQP_UDP_SOCKET_H_
#define QUENDIX_ZQP_UDP_SOCKET_H_

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quendix/zqp/address.h"
#include "quendix/zqp/config.h"

namespace zqp {

struct PacketMeta {
  int socket = -1;      // receiving socket number; -1 for an injected hello
  Ip local;             // always empty here: no packet information is asked for
  Address source;       // an IPv4-mapped source is given as IPv4
};

namespace socket {

class UdpSocket {
 public:
  // recvmsg, replaceable in tests to inject failures.
  using RecvFn = ssize_t (*)(int fd, msghdr* msg, int flags);

  UdpSocket() = default;
  ~UdpSocket() { Close(); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // The socket number, or -1 (one level-1 line names the failing step).
  int Bind(const std::string& ip_text, uint16_t port);
  // One datagram into the receive buffer. 1 with `meta`/`data`/`size` set;
  // 0 when a datagram was dropped (longer than the buffer); -1 on failure
  // with errno set.
  int Recv(PacketMeta* meta, const uint8_t** data, size_t* size);
  int SendTo(const Ip& local, const Address& peer, const uint8_t* bytes, size_t length);
  // The IPs this socket can be reached on.
  std::vector<Ip> LocalAddresses() const;
  void Close();

  int fd() const { return fd_; }
  int family() const { return family_; }
  const Address& bound() const { return bound_; }
  void set_name(const std::string& name) { name_ = name; }
  void set_interface(const std::string& name) { interface_ = name; }
  void set_recv_for_test(RecvFn fn) { recv_ = fn; }

 private:
  std::string Prefix() const;

  std::string name_;
  int fd_ = -1;  // owned
  int family_ = 0;
  Address bound_;
  std::string interface_;  // not used on this platform
  uint8_t recv_buffer_[Config::kPacketSize];
  RecvFn recv_ = nullptr;
};

// The host's unicast IPs of Ethernet (veth included), loopback and wireless
// interfaces, both families, in the system's order; tun and tap are left out.
std::vector<Ip> HostAddresses();

// The system message of an errno value followed by "[errno]".
std::string ErrorText(int err);

}  // namespace socket
}  // namespace zqp

#endif  // QUENDIX_ZQP_UDP_SOCKET_H_
