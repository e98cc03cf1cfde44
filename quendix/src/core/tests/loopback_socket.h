#ifndef QUENDIX_SRC_CORE_TESTS_LOOPBACK_SOCKET_H_
#define QUENDIX_SRC_CORE_TESTS_LOOPBACK_SOCKET_H_

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zq {
namespace test {

// A TCP socket bound to 127.0.0.1 at a free port, *port; it does not
// listen, so connections to the port are refused while it stays open.
// -1 when the bind fails.
inline int BindLoopback(int* port, bool reuse_address = false) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (reuse_address) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    close(fd);
    return -1;
  }
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// A TCP socket listening on 127.0.0.1 at a free port, *port, for the
// scripted origins that tests run on their own threads; -1 on failure.
inline int ListenLoopback(int* port, int backlog = 16) {
  int fd = BindLoopback(port, /*reuse_address=*/true);
  if (fd >= 0 && listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace test
}  // namespace zq

#endif  // QUENDIX_SRC_CORE_TESTS_LOOPBACK_SOCKET_H_
