// A handshake flood against the endpoint program on loopback: hellos from
// many source ports that never go on past the hello. Incoming sessions stay
// bounded (MaxHsBL accepted plus MaxHsBL waiting in the backlog; the rest
// refused unanswered) and the keepalive reclaims them, after which the
// endpoint answers new hellos again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/net/tests/net_lab_helper.h"
#include "quendix/zqp/packet.h"
#include "quendix/zqp/payload.h"
#include "quendix/zqp/tests/zqp_test_peer.h"

namespace {
namespace endpoint_flood_e2e_test {

using zq_lab::LabProcess;
using zqp_test::Bytes;
using zqp_test::EncodeOne;
using zqp_test::RawPeer;

const std::string kBin = std::string(VELUNAI_BINARY_DIR) + "/bin/";

// The endpoint in this namespace (it only uses loopback), stdout piped.
LabProcess SpawnHere(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return LabProcess();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (std::string& a : copy) args.push_back(&a[0]);
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return LabProcess();
  }
  return LabProcess(pid, fds[0]);
}

// Sends `per_peer` hellos with fresh sids from each peer; counts the RHellos
// that come back within `wait_ms`.
size_t FloodRound(std::vector<std::unique_ptr<RawPeer>>& peers, const zqp::Address& to,
                  uint16_t first_sid, int per_peer, int wait_ms) {
  uint16_t sid = first_sid;
  for (int i = 0; i < per_peer; ++i) {
    for (size_t p = 0; p < peers.size(); ++p) {
      zqp::proto::PayloadIHello ih;
      ih.src_pid = "flooder" + std::to_string(p);
      ih.dst_pid = "flood-target";
      EXPECT_TRUE(peers[p]->SendTo(to, EncodeOne(sid++, 0, &ih)));
    }
  }
  size_t rhellos = 0;
  for (auto& peer : peers) {
    zqp::proto::Header h;
    Bytes storage;
    zqp::Address from;
    while (peer->RecvPacket(&h, &storage, &from, wait_ms)) {
      if (h.type() == zqp::proto::kRHello) ++rhellos;
      wait_ms = 50;  // the rest has arrived by now
    }
  }
  return rhellos;
}

TEST(EndpointFloodE2E, HandshakeFloodIsBoundedAndReclaimed) {
  LabProcess ep = SpawnHere({kBin + "zqp_endpoint", "--bind", "127.0.0.1", "--peer-id",
                             "flood-target", "--serve", "--timeout", "30000", "--config",
                             "{\"MaxHsBL\":8,\"PIdleTo\":1000,\"KAItv\":1000,\"KARet\":1}"});
  std::string line;
  ASSERT_TRUE(ep.ReadLine(&line, 5000));
  ASSERT_EQ(line.compare(0, 6, "bound "), 0) << line;
  zqp::Address to = zqp::Address::FromText("127.0.0.1:" + line.substr(6, line.find(' ', 6) - 6));
  ASSERT_TRUE(to.IsValid()) << line;
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 20; ++i) peers.push_back(std::make_unique<RawPeer>("127.0.0.1"));

  // 400 hellos: 8 accepted, 8 queued in the backlog, the rest refused.
  EXPECT_EQ(FloodRound(peers, to, 1000, 20, 1000), 16u);
  // Nobody answers the keepalive: after 1 s idle and one unanswered ping the
  // sessions are dead; the accepted ones report it and are dropped.
  int errors = 0;
  while (errors < 8 && ep.ReadLine(&line, 5000)) {
    if (line.compare(0, 11, "conn-error ") == 0) {
      EXPECT_EQ(line, "conn-error -514");
      ++errors;
    }
  }
  EXPECT_EQ(errors, 8);
  usleep(500 * 1000);  // the backlog's sessions closed at the same time
  EXPECT_EQ(FloodRound(peers, to, 5000, 20, 1000), 16u) << "the freed sessions take new hellos";
  ep.Stop();
}

}  // namespace endpoint_flood_e2e_test
}  // namespace
