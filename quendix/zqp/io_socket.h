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

  std::string name_;
  struct event_base* base_;  // not owned
  UdpSocket udp_;
  uint8_t send_buffer_[Config::kPacketSize];
  zq::EventIO read_event_;
  ReadCallback on_read_;
  std::function<void()> on_error_;
};

}  // namespace socket
}  // namespace zqp

#endif  // QUENDIX_ZQP_IO_SOCKET_H_
