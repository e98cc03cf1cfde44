// A UdpSocket on the event loop: persistent read readiness, a fixed send
// buffer every outgoing packet is encoded into, and two callbacks into the
// context. Held by shared pointer: the context's main socket or route map,
// and sessions that use it as their route.
#ifndef QUENDIX_ZQP_IO_SOCKET_H_
#define QUENDIX_ZQP_IO_SOCKET_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quendix/netlib/event/event_io.h"
#include "quendix/zqp/config.h"
#include "quendix/zqp/udp_socket.h"

struct event_base;

namespace zqp {
namespace proto {
class PayloadBase;
}

namespace socket {

class IOSocket : public std::enable_shared_from_this<IOSocket> {
 public:
  // Most datagrams per system call, whatever SockMmsg asks.
  static constexpr size_t kMaxBatch = 64;
  // Most datagrams taken in one loop turn.
  static constexpr size_t kReadBudget = 256;
  using ReadCallback = std::function<void(const PacketMeta&, uint8_t* data, size_t size)>;

  explicit IOSocket(struct event_base* base);
  ~IOSocket();
  IOSocket(const IOSocket&) = delete;
  IOSocket& operator=(const IOSocket&) = delete;

  // The socket number, or -1.
  int Bind(const std::string& ip_text, uint16_t port, const std::string& interface_name);
  int StartRead(ReadCallback cb);  // 0 or -1
  void set_error_callback(std::function<void()> cb) { on_error_ = std::move(cb); }
  // Encodes into the send buffer and sends: 0 or -1.
  int Send(uint16_t sid, uint16_t did, const Ip& local, const Address& peer,
           proto::PayloadBase* payload);
  // Sends plain bytes (no zqp header) in order with the packets: 0 or -1.
  int SendRaw(const Address& peer, const uint8_t* bytes, size_t length);
  // Between BeginBatch and the matching EndBatch, packets are queued and
  // leave together (see UdpSocket); nested batches flush at the outermost
  // end. Receiving opens a batch around each read turn.
  void BeginBatch() { ++batch_depth_; }
  void EndBatch();
  // The padding a packet between this socket and `peer` asks for; stays the
  // same for every packet between the same two sockets.
  uint8_t RequestedPad(const Address& peer) const;

  void set_name(const std::string& name) { name_ = name; }
  int number() const { return udp_.fd(); }
  UdpSocket& udp() { return udp_; }
  const UdpSocket& udp() const { return udp_; }

 private:
  void OnReadable();
  std::string Prefix() const;
  // A queue slot when a batch is open, else null (send at once).
  uint8_t* QueueSlotFor(const Address& peer);

  std::string name_;
  int batch_depth_ = 0;
  struct event_base* base_;  // not owned
  UdpSocket udp_;
  uint8_t send_buffer_[Config::kPacketSize];
  zq::EventIO read_event_;
  ReadCallback on_read_;
  std::function<void()> on_error_;
};

// Opens a send batch on a socket for its scope; holds the socket, so the
// batch flushes even when the scope's code released every other owner.
class SendBatch {
 public:
  explicit SendBatch(std::shared_ptr<IOSocket> s) : socket_(std::move(s)) {
    if (socket_) socket_->BeginBatch();
  }
  ~SendBatch() {
    if (socket_) socket_->EndBatch();
  }
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

 private:
  std::shared_ptr<IOSocket> socket_;
};

}  // namespace socket
}  // namespace zqp

#endif  // QUENDIX_ZQP_IO_SOCKET_H_
