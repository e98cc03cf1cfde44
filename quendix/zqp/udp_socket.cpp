/*
 * Moves datagrams between the caller and a non-blocking UDP socket, singly or in batches. Bind
 * must succeed before traffic can flow. A batched send goes through QueueSlot, Commit and then
 * Flush, which groups neighbouring datagrams into segmented messages and falls back to plain ones
 * if the kernel refuses. Receives hand out pointers into buffers owned by the socket, so data must
 * be used before the next receive overwrites it. A separate helper lists the host's addresses,
 * which stand in for the bound address when that is a wildcard.
 */
#include "quendix/zqp/udp_socket.h"

#include <event2/util.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <netpacket/packet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "quendix/zqp/log.h"
#include "quendix/zqp/util.h"

namespace zqp {
namespace socket {
namespace {

// Cuts an alias label to its device, "eth0:1" to "eth0", because the hardware type is recorded
// under the device name.
std::string LinkName(const char* name) {
  std::string link(name);
  size_t colon = link.find(':');
  if (colon != std::string::npos) link.resize(colon);
  return link;
}

// The kernel exposes tun_flags in sysfs just for tun and tap devices, so the file's existence
// answers the question.
bool IsTunOrTap(const std::string& link) {
  return access(("/sys/class/net/" + link + "/tun_flags").c_str(), F_OK) == 0;
}

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

// What one segmented send may carry: the kernel's segment limit, and a
// total below the largest UDP payload of either family.
constexpr size_t kMaxGsoSegments = 64;
constexpr size_t kMaxGsoBytes = 65000;

// Errors that mean the kernel or the device cannot segment: send plainly.
bool IsGsoRefusal(int err) {
  // Flush asks this only about messages holding several datagrams; for a plain message the same
  // errors count as a failed send.
  return err == EIO || err == EINVAL || err == EOPNOTSUPP || err == ENOPROTOOPT;
}

// The socket buffer is full: what is left of a batch is dropped at once.
bool IsBackpressure(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS; }

}  // namespace

std::string ErrorText(int err) {
  char buf[256];
  // This is the GNU strerror_r: the text it returns may be a static string, with buf left
  // unwritten, so use the result and not buf.
  const char* text = strerror_r(err, buf, sizeof(buf));
  return Format("%s[%d]", text, err);
}

std::vector<Ip> HostAddresses() {
  std::vector<Ip> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  // First pass: only AF_PACKET entries carry the hardware type. Collecting them beforehand means
  // the second pass doesn't depend on the order of the list.
  std::map<std::string, unsigned short> types;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_PACKET) {
      types[ifa->ifa_name] = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr)->sll_hatype;
    }
  }
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr) continue;
    int fam = ifa->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    std::string link = LinkName(ifa->ifa_name);
    bool loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
    auto t = types.find(link);
    // A link without a packet entry gets type 0, which matches none of the accepted types, so it
    // is kept only if flagged as loopback.
    unsigned short type = t == types.end() ? 0 : t->second;
    // A tap device also reports ARPHRD_ETHER, so the type alone can't exclude it and sysfs is
    // asked as well.
    bool kept = loopback || type == ARPHRD_LOOPBACK || type == ARPHRD_IEEE80211 ||
                (type == ARPHRD_ETHER && !IsTunOrTap(link));
    if (!kept) continue;
    Address a = Address::FromSockaddr(ifa->ifa_addr, fam == AF_INET ? sizeof(sockaddr_in)
                                                                      : sizeof(sockaddr_in6));
    if (a.IsValid()) out.push_back(a.ip);
  }
  freeifaddrs(list);
  return out;
}

std::string UdpSocket::Prefix() const { return Format("%s[UdpSocket|%d]", name_.c_str(), fd_); }

int UdpSocket::Bind(const std::string& ip_text, uint16_t port) {
  Config& cfg = Config::Instance();
  Ip ip = Ip::FromText(ip_text);
  if (!ip.IsValid()) {
    ZQP_LOG(lm::kError, "invalid bind addr %s:%u", ip_text.c_str(), port);
    return -1;
  }
  // Rebinding drops the earlier socket, but only after the new address has parsed; a malformed one
  // leaves the current socket open.
  Close();
  fd_ = ::socket(ip.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    ZQP_LOG(lm::kError, "%s failed to create socket with err %s", Prefix().c_str(),
            ErrorText(errno).c_str());
    return -1;
  }
  // Port reuse and IPv6-only mode affect how the bind is checked, so both must be set before it.
  if (cfg.GetReusePort()) {
    int on = 1;
    if (setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0) {
      ZQP_LOG(lm::kError, "%s failed to set reuse-port with err %s", Prefix().c_str(), ErrorText(errno).c_str());
      return -1;
    }
  }
  if (ip.family == AF_INET6) {
    // A specific IPv6 address is always IPv6-only. Only the wildcard follows the configuration,
    // where 0 lets one socket take IPv4 traffic too, seen as mapped addresses.
    int v6only = ip.IsAny() ? (cfg.GetAnyV6Only() ? 1 : 0) : 1;
    if (setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only)) != 0) {
      ZQP_LOG(lm::kError, "%s failed to set IPv6Only[%d] with err %s", Prefix().c_str(), v6only,
              ErrorText(errno).c_str());
      return -1;
    }
  }
  if (evutil_make_socket_nonblocking(fd_) != 0) {
    ZQP_LOG(lm::kError, "%s failed to enable non-blocking with err %s", Prefix().c_str(),
            ErrorText(errno).c_str());
    return -1;
  }
  // Sizes beyond int are clamped; the kernel caps them further anyway.
  int rcv = static_cast<int>(std::min<uint64_t>(cfg.GetSockRcvBuf(), INT32_MAX));
  // Buffer sizes are tuning, so a failure here or for the send buffer is logged and the bind goes
  // on.
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv)) != 0) {
    ZQP_LOG(lm::kError, "%s failed to set socket rcv buffer with err %s", Prefix().c_str(),
            ErrorText(errno).c_str());
  }
  int snd = static_cast<int>(std::min<uint64_t>(cfg.GetSockSndBuf(), INT32_MAX));
  if (setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &snd, sizeof(snd)) != 0) {
    ZQP_LOG(lm::kError, "%s failed to set socket snd buffer with err %s", Prefix().c_str(),
            ErrorText(errno).c_str());
  }
  sockaddr_storage ss;
  socklen_t len = Address(ip, port).ToSockaddr(&ss);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ZQP_LOG(lm::kError, "%s failed to bind to %s with err %s", Prefix().c_str(),
            Address(ip, port).ToText().c_str(), ErrorText(errno).c_str());
    return -1;
  }
  sockaddr_storage got;
  socklen_t got_len = sizeof(got);
  // Reads back the actual port, which differs from the requested one when that was 0.
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&got), &got_len) != 0) {
    ZQP_LOG(lm::kError, "%s failed to obtain bind address", Prefix().c_str());
    return -1;
  }
  bound_ = Address::FromSockaddr(reinterpret_cast<sockaddr*>(&got), got_len);
  family_ = ip.family;
  return fd_;
}

int UdpSocket::Recv(PacketMeta* meta, const uint8_t** data, size_t* size) {
  sockaddr_storage from;
  iovec iov{recv_buffer_, sizeof(recv_buffer_)};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof(from);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // MSG_TRUNC reports the real length: Linux cuts longer datagrams silently.
  ssize_t n = (recv_ ? recv_ : ::recvmsg)(fd_, &msg, MSG_TRUNC);
  if (n < 0) return -1;
  // Returns 0, not -1, so that an oversized datagram isn't mistaken for a socket error; errno
  // means nothing in this case.
  if (static_cast<size_t>(n) > sizeof(recv_buffer_) || (msg.msg_flags & MSG_TRUNC)) return 0;
  meta->socket = fd_;
  meta->local = Ip();
  meta->source =
      Address::FromSockaddr(reinterpret_cast<sockaddr*>(&from), msg.msg_namelen).FromV6Mapped();
  *data = recv_buffer_;
  *size = static_cast<size_t>(n);
  return 1;
}

int UdpSocket::RecvMany(Received* out, size_t max) {
  size_t n = std::min(max, batch_);
  if (n == 0) return 0;
  // An injected receive function has the shape of recvmsg and can't serve recvmmsg, so it takes
  // the single path, as does a batch of one. A dropped datagram still counts as one received, with
  // size 0, to match the batch path.
  if (recv_ || n == 1) {
    int r = Recv(&out[0].meta, &out[0].data, &out[0].size);
    if (r < 0) return -1;
    if (r == 0) out[0].size = 0;
    return 1;
  }
  // The four arrays grow together, so the size of rmsg_ speaks for all of them. They never shrink.
  if (rmsg_.size() < n) {
    rbuf_.resize(n * Config::kPacketSize);
    rfrom_.resize(n);
    riov_.resize(n);
    rmsg_.resize(n);
  }
  for (size_t i = 0; i < n; ++i) {
    riov_[i] = iovec{rbuf_.data() + i * Config::kPacketSize, Config::kPacketSize};
    // Headers are rebuilt for each call because the kernel overwrites the name length and flags.
    rmsg_[i] = mmsghdr{};
    rmsg_[i].msg_hdr.msg_name = &rfrom_[i];
    rmsg_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    rmsg_[i].msg_hdr.msg_iov = &riov_[i];
    rmsg_[i].msg_hdr.msg_iovlen = 1;
  }
  // MSG_TRUNC reports the real length: Linux cuts longer datagrams silently.
  int got = ::recvmmsg(fd_, rmsg_.data(), static_cast<unsigned>(n), MSG_TRUNC, nullptr);
  if (got < 0) return -1;
  for (int i = 0; i < got; ++i) {
    const msghdr& h = rmsg_[i].msg_hdr;
    Received& r = out[i];
    size_t len = rmsg_[i].msg_len;
    // The dropped datagram keeps its place in the output, so later indexes still line up; its meta
    // and data are not set.
    if (len > Config::kPacketSize || (h.msg_flags & MSG_TRUNC)) {
      r.size = 0;
      continue;
    }
    r.meta.socket = fd_;
    r.meta.local = Ip();
    r.meta.source =
        Address::FromSockaddr(reinterpret_cast<sockaddr*>(&rfrom_[i]), h.msg_namelen).FromV6Mapped();
    r.data = rbuf_.data() + static_cast<size_t>(i) * Config::kPacketSize;
    r.size = len;
  }
  return got;
}

uint8_t* UdpSocket::QueueSlot() {
  // Null tells the caller to Flush before encoding more.
  if (queued_ >= batch_) return nullptr;
  // The size of qlen_ stands for all the send arrays. Growing them may move qbuf_, so slot
  // pointers taken earlier must not be reused.
  if (qlen_.size() < batch_) {
    qbuf_.resize(batch_ * Config::kPacketSize);
    qlen_.resize(batch_);
    qpeer_.resize(batch_);
    smsg_.resize(batch_);
    siov_.resize(batch_);
    sto_.resize(batch_);
    sctl_.resize(batch_);
    sfirst_.resize(batch_);
  }
  return qbuf_.data() + queued_ * Config::kPacketSize;
}

// Call only after QueueSlot returned a slot, with length at most kPacketSize: neither is checked
// here.
void UdpSocket::Commit(const Address& peer, size_t length) {
  qlen_[queued_] = length;
  qpeer_[queued_] = peer;
  ++queued_;
}

int UdpSocket::Flush() {
  size_t n = queued_;
  // The queue counts as empty from here on, whatever the outcome, so failed datagrams are not
  // retried by a later Flush. The loop works from n.
  queued_ = 0;
  if (n == 0) return 0;
  if (fd_ < 0) return -1;
  int result = 0;
  size_t start = 0;
  while (start < n) {
    // One message per run of datagrams to one peer whose sizes are equal
    // (the last may be shorter), as the kernel segments them.
    size_t m = 0;
    for (size_t i = start; i < n; ++m) {
      size_t j = i + 1, total = qlen_[i];
      // A shorter datagram may join but ends the run, since the next test compares it with the
      // first. Sizes 1200, 1200, 1200, 500, 1200 to one peer give a message of four datagrams
      // (4100 bytes) and then one of a single datagram.
      while (gso_ && j < n && j - i < kMaxGsoSegments && qlen_[j - 1] == qlen_[i] &&
             qlen_[j] <= qlen_[i] && total + qlen_[j] <= kMaxGsoBytes && qpeer_[j] == qpeer_[i]) {
        total += qlen_[j++];
      }
      for (size_t k = i; k < j; ++k) {
        siov_[k] = iovec{qbuf_.data() + k * Config::kPacketSize, qlen_[k]};
      }
      Address to = family_ == AF_INET6 ? qpeer_[i].ToV6() : qpeer_[i];
      mmsghdr& h = smsg_[m];
      h = mmsghdr{};
      h.msg_hdr.msg_name = &sto_[m];
      h.msg_hdr.msg_namelen = to.ToSockaddr(&sto_[m]);
      h.msg_hdr.msg_iov = &siov_[i];
      h.msg_hdr.msg_iovlen = j - i;
      // A lone datagram carries no control data and so goes out as an ordinary send.
      if (j - i > 1) {
        h.msg_hdr.msg_control = sctl_[m].bytes;
        h.msg_hdr.msg_controllen = sizeof(sctl_[m].bytes);
        cmsghdr* c = CMSG_FIRSTHDR(&h.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t seg = static_cast<uint16_t>(qlen_[i]);
        std::memcpy(CMSG_DATA(c), &seg, sizeof(seg));
      }
      sfirst_[m] = i;
      i = j;
    }
    size_t done = 0;
    // Ends the outer loop after this pass, unless a segmentation refusal below moves start back.
    start = n;
    while (done < m) {
      // sendmmsg may accept only the first few messages. It returns an error only if the first one
      // fails, so errno always belongs to smsg_[done].
      int r = ::sendmmsg(fd_, &smsg_[done], static_cast<unsigned>(m - done), MSG_NOSIGNAL);
      ++send_calls_;
      if (r > 0) {
        for (size_t k = done; k < done + static_cast<size_t>(r); ++k) {
          datagrams_sent_ += smsg_[k].msg_hdr.msg_iovlen;
        }
        done += static_cast<size_t>(r);
        continue;
      }
      // Saved at once, since logging could change errno.
      int err = errno;
      if (smsg_[done].msg_hdr.msg_iovlen > 1 && IsGsoRefusal(err)) {
        ZQP_LOG(lm::kInfo, "%s sends without segmentation offload: err %s", Prefix().c_str(),
                ErrorText(err).c_str());
        gso_ = false;
        // Resumes at the refused message so that nothing is sent twice: if messages cover
        // datagrams 0-3 and 4-5 and the second is refused, sending restarts at 4. With gso_ now
        // false each run is one datagram, so this branch can't repeat.
        start = sfirst_[done];  // rebuilt as plain messages
        break;
      }
      result = -1;
      if (IsBackpressure(err)) break;
      ++done;  // this destination refused; the others may still go
    }
  }
  return result;
}

int UdpSocket::SendTo(const Ip&, const Address& peer, const uint8_t* bytes, size_t length) {
  if (!peer.IsValid() || !bytes || length == 0 || fd_ < 0) return -1;
  Address to = family_ == AF_INET6 ? peer.ToV6() : peer;
  sockaddr_storage ss;
  socklen_t len = to.ToSockaddr(&ss);
  ssize_t n = ::sendto(fd_, bytes, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len);
  ++send_calls_;
  if (n != static_cast<ssize_t>(length)) return -1;
  ++datagrams_sent_;
  return 0;
}

std::vector<Ip> UdpSocket::LocalAddresses() const {
  if (fd_ < 0) return {};
  // A wildcard bind names no single address, so the host's interfaces are listed instead.
  if (!bound_.ip.IsAny()) return {bound_.ip};
  return HostAddresses();
}

void UdpSocket::Close() {
  if (fd_ < 0) return;
  std::string prefix = Prefix();
  if (::close(fd_) != 0) {
    ZQP_LOG(lm::kError, "%s close with err %s\n", prefix.c_str(), ErrorText(errno).c_str());
  } else {
    ZQP_LOG(lm::kInfo, "%s close successfully", prefix.c_str());
  }
  // Makes a second Close, including the destructor's, do nothing. This holds after a close error
  // too, as Linux releases the descriptor anyway.
  fd_ = -1;
}

}  // namespace socket
}  // namespace zqp
