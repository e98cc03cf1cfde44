#include "quendix/zqp/io_socket.h"

#include <event2/event.h>

#include <cerrno>

#include "quendix/zqp/log.h"
#include "quendix/zqp/packet.h"
#include "quendix/zqp/payload.h"
#include "quendix/zqp/util.h"

namespace zqp {
namespace socket {

IOSocket::IOSocket(struct event_base* base) : base_(base) {}

IOSocket::~IOSocket() { read_event_.Release(); }

std::string IOSocket::Prefix() const { return Format("%s[IOSocket|%d]", name_.c_str(), number()); }

int IOSocket::Bind(const std::string& ip_text, uint16_t port, const std::string& interface_name) {
  udp_.set_interface(interface_name);
  udp_.set_name(name_);
  int fd = udp_.Bind(ip_text, port);
  if (fd < 0) return fd;
  udp_.set_name(Prefix());
  ZQP_LOG(lm::kInfo, "%s is bind to %s successfully", Prefix().c_str(),
          udp_.bound().ToText().c_str());
  if (read_event_.Init(base_, fd, EV_READ | EV_PERSIST, [this] { OnReadable(); }) != 0) {
    ZQP_LOG(lm::kError, "%s failed to initialize read event", Prefix().c_str());
    return -1;
  }
  return fd;
}

int IOSocket::StartRead(ReadCallback cb) {
  if (read_event_.Start() != 0) {
    ZQP_LOG(lm::kError, "%s failed to install read event", Prefix().c_str());
    return -1;
  }
  on_read_ = std::move(cb);
  ZQP_LOG(lm::kInfo, "%s is given the ability to read", Prefix().c_str());
  return 0;
}

uint8_t IOSocket::RequestedPad(const Address& peer) const {
  uint64_t mod = Config::Instance().GetMaxPadLen();
  if (mod == 0) return 0;  // the setter refuses 0; kept safe regardless
  const Address& local = udp_.bound();
  uint64_t sum = uint64_t{peer.ip.FirstByte()} + local.ip.FirstByte() + peer.port + local.port;
  return static_cast<uint8_t>(sum % mod);
}

int IOSocket::Send(uint16_t sid, uint16_t did, const Ip& local, const Address& peer,
                   proto::PayloadBase* payload) {
  proto::Header h;
  h.sid = sid;
  h.did = did;
  size_t size = 0;
  if (!proto::EncodePacket(&h, send_buffer_, sizeof(send_buffer_), payload, RequestedPad(peer),
                           &size)) {
    ZQP_LOG(lm::kError, "%s failed to encode payload %s", Prefix().c_str(),
            payload ? payload->Describe().c_str() : "");
    return -1;
  }
  return udp_.SendTo(local, peer, send_buffer_, size);
}

void IOSocket::OnReadable() {
  // The read callback may release the last owner of this socket (a handler
  // that destroys the context); stay alive until the loop ends.
  std::shared_ptr<IOSocket> self = shared_from_this();
  for (;;) {
    PacketMeta meta;
    const uint8_t* data = nullptr;
    size_t size = 0;
    int r = udp_.Recv(&meta, &data, &size);
    if (r < 0) break;
    if (r == 0) continue;  // oversized datagram, dropped
    if (meta.socket >= 0 && meta.source.IsValid() && data && size > 0 && on_read_) {
      on_read_(meta, const_cast<uint8_t*>(data), size);
    }
    if (udp_.fd() < 0) return;
  }
  int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK) return;
  ZQP_LOG(lm::kError, "%s read failure with err %d", Prefix().c_str(), err);
  if (on_error_) on_error_();
}

}  // namespace socket
}  // namespace zqp
