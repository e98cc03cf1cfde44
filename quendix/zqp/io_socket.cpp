#include "quendix/zqp/io_socket.h"

#include <event2/event.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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
  udp_.set_batch(static_cast<size_t>(std::min<uint64_t>(Config::Instance().GetSockMmsg(), kMaxBatch)));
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
  // In a batch the packet is encoded straight into its queue slot.
  uint8_t* out = QueueSlotFor(peer);
  if (!proto::EncodePacket(&h, out ? out : send_buffer_, Config::kPacketSize, payload,
                           RequestedPad(peer), &size)) {
    ZQP_LOG(lm::kError, "%s failed to encode payload %s", Prefix().c_str(),
            payload ? payload->Describe().c_str() : "");
    return -1;
  }
  if (!out) return udp_.SendTo(local, peer, send_buffer_, size);
  udp_.Commit(peer, size);
  return 0;
}

int IOSocket::SendRaw(const Address& peer, const uint8_t* bytes, size_t length) {
  if (!bytes || length == 0 || length > Config::kPacketSize) return -1;
  uint8_t* out = QueueSlotFor(peer);
  if (!out) return udp_.SendTo(Ip(), peer, bytes, length);
  std::memcpy(out, bytes, length);
  udp_.Commit(peer, length);
  return 0;
}

uint8_t* IOSocket::QueueSlotFor(const Address& peer) {
  if (batch_depth_ == 0 || udp_.batch() <= 1 || !peer.IsValid() || udp_.fd() < 0) return nullptr;
  uint8_t* slot = udp_.QueueSlot();
  if (slot) return slot;
  udp_.Flush();
  return udp_.QueueSlot();
}

void IOSocket::EndBatch() {
  if (batch_depth_ > 0 && --batch_depth_ == 0) udp_.Flush();
}

void IOSocket::OnReadable() {
  // The read callback may release the last owner of this socket (a handler
  // that destroys the context); stay alive until the loop ends.
  std::shared_ptr<IOSocket> self = shared_from_this();
  // What the datagrams of this turn answer leaves in one batch.
  SendBatch batch(self);
  // A bounded amount per loop turn: a flood must not starve timers or the
  // other sockets. Readiness persists, so the rest is read next turn.
  socket::Received slots[kMaxBatch];
  size_t budget = kReadBudget;
  while (budget > 0) {
    int r = udp_.RecvMany(slots, std::min(budget, kMaxBatch));
    if (r < 0) break;
    budget -= std::min(budget, static_cast<size_t>(r));
    for (int i = 0; i < r; ++i) {
      const socket::Received& d = slots[i];
      if (d.size == 0) continue;  // oversized or empty datagram, dropped
      if (d.meta.socket >= 0 && d.meta.source.IsValid() && d.data && on_read_) {
        on_read_(d.meta, const_cast<uint8_t*>(d.data), d.size);
      }
      if (udp_.fd() < 0) return;
    }
  }
  if (budget == 0) return;
  int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK) return;
  ZQP_LOG(lm::kError, "%s read failure with err %d", Prefix().c_str(), err);
  if (on_error_) on_error_();
}

}  // namespace socket
}  // namespace zqp
