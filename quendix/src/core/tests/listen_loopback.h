#ifndef QUENDIX_SRC_CORE_TESTS_LISTEN_LOOPBACK_H_
#define QUENDIX_SRC_CORE_TESTS_LISTEN_LOOPBACK_H_

#include <netinet/in.h>
#include <sys/socket.h>

namespace zq {
namespace test {

// A TCP socket listening on 127.0.0.1 at a free port, for the scripted
// origins that tests run on their own threads; *port gets the port.
inline int ListenLoopback(int* port, int backlog = 16) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  listen(fd, backlog);
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace test
}  // namespace zq

#endif  // QUENDIX_SRC_CORE_TESTS_LISTEN_LOOPBACK_H_
