// Interface listing and socket addresses checked for real inside a network
// namespace that each test builds and removes.
#include "quendix/netlib/base/local_interfaces.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "quendix/netlib/base/address_utils.h"

namespace zq {
namespace {

bool Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::string Text(uint32_t address_net) { return Ipv4ToString(address_net); }

// A fresh namespace with loopback up; removed in TearDown whatever happened.
class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    name_ = "zqutils" + std::to_string(getpid());
    Shell("ip netns del " + name_);
    if (!Shell("ip netns add " + name_)) GTEST_SKIP() << "ip netns unavailable";
    created_ = true;
    ASSERT_TRUE(Ip("link set lo up"));
  }
  void TearDown() override {
    if (created_) {
      EXPECT_TRUE(Shell("ip netns del " + name_));
    }
  }

  bool Ip(const std::string& args) { return Shell("ip -n " + name_ + " " + args); }

  // The kernel settles the operational state a moment after a link change;
  // wait for it (bounded) so the listing sees the state the test set up.
  bool WaitOperState(const std::string& dev, bool up) {
    const std::string probe = "ip -n " + name_ + " -o link show " + dev + " | grep -q 'state UP'";
    for (int i = 0; i < 250; ++i) {
      if (Shell(probe) == up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Runs fn on a thread that has joined the namespace; the namespace switch
  // dies with the thread, so the test process itself never moves.
  void InNamespace(const std::function<void()>& fn) {
    std::thread t([&] {
      const std::string path = "/var/run/netns/" + name_;
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << path;
      ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
      close(fd);
      fn();
    });
    t.join();
  }

  // Two veth pairs: vq0/vq1 up with addresses; vq2 up with an address but
  // its peer vq3 down, so it has no carrier.
  void BuildLinks() {
    ASSERT_TRUE(Ip("link add vq0 type veth peer name vq1"));
    ASSERT_TRUE(Ip("addr add 192.168.1.20/24 dev vq0"));
    ASSERT_TRUE(Ip("addr add 10.20.0.5/16 dev vq0"));
    ASSERT_TRUE(Ip("addr add fd00::20/64 dev vq0 nodad"));
    ASSERT_TRUE(Ip("addr add 192.168.1.21/24 dev vq1"));
    ASSERT_TRUE(Ip("addr add 172.20.0.9/32 dev vq1 label vq1:x"));
    ASSERT_TRUE(Ip("addr add fd00::21/64 dev vq1 nodad"));
    ASSERT_TRUE(Ip("link set vq0 up"));
    ASSERT_TRUE(Ip("link set vq1 up"));
    ASSERT_TRUE(Ip("link add vq2 type veth peer name vq3"));
    ASSERT_TRUE(Ip("addr add 10.30.0.1/24 dev vq2"));
    ASSERT_TRUE(Ip("addr add 10.30.0.2/24 dev vq3"));
    ASSERT_TRUE(Ip("link set vq2 up"));
    ASSERT_TRUE(WaitOperState("vq0", true));
    ASSERT_TRUE(WaitOperState("vq1", true));
    ASSERT_TRUE(WaitOperState("vq2", false));
  }

  std::string name_;
  bool created_ = false;
};

TEST_F(NetnsTest, OnlyLoopbackGivesNoInterfaces) {
  ASSERT_TRUE(Ip("addr add 10.99.0.1/8 dev lo"));
  std::vector<LocalInterface> got{{1, 1, 1}};
  InNamespace([&] { got = GetLocalIpv4Interfaces(); });
  EXPECT_TRUE(got.empty());
}

TEST_F(NetnsTest, ListsUpEthernetAddressesWithMaskAndBroadcast) {
  BuildLinks();
  if (HasFatalFailure()) return;
  std::vector<LocalInterface> got;
  InNamespace([&] { got = GetLocalIpv4Interfaces(); });

  struct Want {
    const char* ip;
    const char* netmask;
    const char* broadcast;
  };
  // The kernel lists vq1 (created first, lower index) before vq0.
  const Want want[] = {
      {"192.168.1.21", "255.255.255.0", "192.168.1.255"},
      {"172.20.0.9", "255.255.255.255", "172.20.0.9"},
      {"192.168.1.20", "255.255.255.0", "192.168.1.255"},
      {"10.20.0.5", "255.255.0.0", "10.20.255.255"},
  };
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].ip);
    EXPECT_EQ(Text(got[i].ip), want[i].ip);
    EXPECT_EQ(Text(got[i].netmask), want[i].netmask);
    EXPECT_EQ(Text(got[i].broadcast), want[i].broadcast);
  }
}

TEST_F(NetnsTest, InterfaceGoingDownLeavesTheList) {
  BuildLinks();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Ip("link set vq0 down"));  // vq1 loses its carrier too
  ASSERT_TRUE(WaitOperState("vq1", false));
  std::vector<LocalInterface> got{{1, 1, 1}};
  InNamespace([&] { got = GetLocalIpv4Interfaces(); });
  EXPECT_TRUE(got.empty());
  ASSERT_TRUE(Ip("link set vq3 up"));  // vq2 and vq3 now run
  ASSERT_TRUE(WaitOperState("vq2", true));
  ASSERT_TRUE(WaitOperState("vq3", true));
  InNamespace([&] { got = GetLocalIpv4Interfaces(); });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Text(got[0].ip), "10.30.0.2");
  EXPECT_EQ(Text(got[1].ip), "10.30.0.1");
}

// Socket addresses built from texts connect across the veth pair, and the
// peer's address read back from the kernel turns into the same texts.
TEST_F(NetnsTest, SocketAddressesRoundTripOverVeth) {
  BuildLinks();
  if (HasFatalFailure()) return;
  struct Case {
    const char* server_ip;
    const char* client_ip;
    int family;
  };
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.21", AF_INET},
      {"fd00::20", "fd00::21", AF_INET6},
  };
  InNamespace([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.server_ip);
      int server = socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int client = socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(server, 0);
      ASSERT_GE(client, 0);
      sockaddr_storage addr{};
      ASSERT_TRUE(FillSockaddr(c.server_ip, 0, &addr));
      ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
      ASSERT_EQ(listen(server, 1), 0);
      socklen_t len = sizeof(addr);
      ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);
      const uint16_t port = SockaddrPort(reinterpret_cast<sockaddr*>(&addr));
      EXPECT_NE(port, 0);
      EXPECT_EQ(SockaddrToString(reinterpret_cast<sockaddr*>(&addr)), c.server_ip);

      sockaddr_storage local{};
      ASSERT_TRUE(FillSockaddr(c.client_ip, 0, &local));
      ASSERT_EQ(bind(client, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
      sockaddr_storage remote{};
      ASSERT_TRUE(FillSockaddr(c.server_ip, port, &remote));
      ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)), 0);

      sockaddr_storage peer{};
      len = sizeof(peer);
      int conn = accept(server, reinterpret_cast<sockaddr*>(&peer), &len);
      ASSERT_GE(conn, 0);
      sockaddr_storage client_name{};
      len = sizeof(client_name);
      ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&client_name), &len), 0);
      EXPECT_EQ(SockaddrToString(reinterpret_cast<sockaddr*>(&peer)), c.client_ip);
      EXPECT_EQ(SockaddrPort(reinterpret_cast<sockaddr*>(&peer)),
                SockaddrPort(reinterpret_cast<sockaddr*>(&client_name)));
      close(conn);
      close(client);
      close(server);
    }
  });
}

TEST(LocalInterfaces, BroadcastAddress) {
  EXPECT_EQ(Text(BroadcastAddress(ParseIpv4("192.168.1.20"), ParseIpv4("255.255.255.0"))),
            "192.168.1.255");
  EXPECT_EQ(Text(BroadcastAddress(ParseIpv4("10.1.2.3"), 0)), "255.255.255.255");
  EXPECT_EQ(Text(BroadcastAddress(ParseIpv4("10.1.2.3"), 0xffffffffu)), "10.1.2.3");
}

}  // namespace
}  // namespace zq
