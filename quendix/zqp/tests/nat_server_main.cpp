// zqp_nat_server: the test NAT server as a program (behaviour in
// nat_test_server.h). Serves until SIGINT or SIGTERM.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quendix/zqp/tests/nat_test_server.h"

namespace {

// Null until the server is open. The handler only stores to this flag, as little else is allowed
// inside a signal handler.
std::atomic<bool>* g_stop = nullptr;

void OnSignal(int) {
  if (g_stop) g_stop->store(true);
}

void Usage() {
  std::printf(
      "usage: zqp_nat_server IP1 IP2 [PORT]\n"
      "  Answers zqp NAT requests on IP1:PORT (S1), IP2:PORT (S2) and IP2:PORT+1.\n"
      "  PORT defaults to 6896; 0 picks a free port. Prints \"listening PORT\" once ready.\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
    Usage();
    return 0;
  }
  if (argc < 3) {
    Usage();
    return 2;
  }
  long port = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 6896;
  // The limit is 65534 because S2 also listens on PORT+1, which must not pass 65535.
  if (port < 0 || port > 65534) {
    std::fprintf(stderr, "bad port %ld\n", port);
    return 2;
  }
  zqp_test::NatTestServer server;
  if (!server.Open(argv[1], argv[2], static_cast<uint16_t>(port))) return 1;
  // Set before the handlers are installed, so a signal always finds the flag.
  g_stop = server.stop_flag();
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::printf("listening %u\n", server.port());
  // Output to a pipe is buffered, so without the flush a parent waiting for this line would not
  // see it while Serve runs.
  std::fflush(stdout);
  server.Serve();
  return 0;
}
