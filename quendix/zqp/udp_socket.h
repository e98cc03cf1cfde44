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

// One datagram of a receive batch; size 0 for one that was dropped.
struct Received {
  PacketMeta meta;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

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
  // Up to `max` datagrams in one system call (recvmmsg); the slots stay
  // valid until the next receive. The number received (oversized ones with
  // size 0), or -1 with errno set.
  int RecvMany(Received* out, size_t max);
  int SendTo(const Ip& local, const Address& peer, const uint8_t* bytes, size_t length);

  // Send batching: while a batch is open, datagrams are encoded straight
  // into queue slots and leave together on Flush (sendmmsg, with runs of
  // equal-size datagrams to one peer as one UDP GSO send where the kernel
  // has it). The datagrams on the wire are the same, in the same order.
  // A free slot of kPacketSize bytes, or null when the queue is full.
  uint8_t* QueueSlot();
  // Queues the slot QueueSlot gave, holding `length` bytes for `peer`.
  void Commit(const Address& peer, size_t length);
  size_t queued() const { return queued_; }
  // Sends the queue: 0, or -1 when some datagrams could not be handed to
  // the system (they are dropped, as the network might have).
  int Flush();
  // Largest batch in either direction; 1 turns batching off.
  void set_batch(size_t n) { batch_ = n == 0 ? 1 : n; }
  size_t batch() const { return batch_; }
  // System calls and datagrams so far, for tests and benchmarks.
  uint64_t send_calls() const { return send_calls_; }
  uint64_t datagrams_sent() const { return datagrams_sent_; }
  bool gso() const { return gso_; }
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
  size_t batch_ = 1;
  // Receive batch: buffers, addresses and headers, made on first use.
  std::vector<uint8_t> rbuf_;
  std::vector<sockaddr_storage> rfrom_;
  std::vector<iovec> riov_;
  std::vector<mmsghdr> rmsg_;
  // Send queue, and the system-call view of it built at each flush.
  struct Control {
    alignas(cmsghdr) uint8_t bytes[CMSG_SPACE(sizeof(uint16_t))];
  };
  std::vector<uint8_t> qbuf_;
  std::vector<size_t> qlen_;
  std::vector<Address> qpeer_;
  std::vector<mmsghdr> smsg_;
  std::vector<iovec> siov_;
  std::vector<sockaddr_storage> sto_;
  std::vector<Control> sctl_;
  std::vector<size_t> sfirst_;  // first queued datagram of each message
  size_t queued_ = 0;
  bool gso_ = true;  // cleared when the kernel refuses a segmented send
  uint64_t send_calls_ = 0;
  uint64_t datagrams_sent_ = 0;
};

// The host's unicast IPs of Ethernet (veth included), loopback and wireless
// interfaces, both families, in the system's order; tun and tap are left out.
std::vector<Ip> HostAddresses();

// The system message of an errno value followed by "[errno]".
std::string ErrorText(int err);

}  // namespace socket
}  // namespace zqp

#endif  // QUENDIX_ZQP_UDP_SOCKET_H_
