#include "quendix/src/core/zqp/zqp_manager.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/rand.h>

#include "quendix/netlib/base/address_utils.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/zqp/config.h"

namespace zq {
namespace {

std::string RandomHex(size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char buf[64] = {};
  if (bytes > sizeof(buf)) bytes = sizeof(buf);
  if (RAND_bytes(buf, static_cast<int>(bytes)) != 1) return std::string();
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    out.push_back(kHex[buf[i] >> 4]);
    out.push_back(kHex[buf[i] & 0x0f]);
  }
  return out;
}

}  // namespace

ZQPManager::ZQPManager(Context* context, std::string name)
    : context_(context), name_(std::move(name)), peer_id_(RandomHex(kPeerIdBytes)) {
  ZLOG(lm::kInfo, "%s CREATE", kTag);
}

ZQPManager::~ZQPManager() {
  CloseSocket();
  ZLOG(lm::kInfo, "%s DELETE", kTag);
}

void ZQPManager::CloseSocket() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

int ZQPManager::Bind(const std::string& address, int port) {
  sockaddr_storage addr = {};
  if (!FillSockaddr(address, static_cast<uint16_t>(port), &addr)) return -EINVAL;
  int family = addr.ss_family;
  int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  if (family == AF_INET6) {
    int v6only = 0;  // one socket for both families where the system allows it
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
  }
  int rcvbuf = static_cast<int>(std::min<uint64_t>(zqp::Config::Instance().GetSockRcvBuf(), INT32_MAX));
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  socklen_t len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    int err = errno;
    close(fd);
    return -err;
  }
  sockaddr_storage bound = {};
  socklen_t bound_len = sizeof(bound);
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  CloseSocket();
  fd_ = fd;
  return family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                            : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

void ZQPManager::DetectNat() { ZLOG(lm::kDebug, "%s nat detection not available", kTag); }

}  // namespace zq
