// Sessions end to end in the network lab: a relay R on a public segment
// (a bridge in the "pub" namespace), endpoints A and B each behind its own
// nftables NAT (or on the public segment), all running the endpoint program.
// A dials B's peer id through R only; R's Redirect and FIHello make B answer
// straight to A, and the datagrams then run between A and B directly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "quendix/netlib/net/tests/net_lab_helper.h"

namespace {
namespace session_e2e_test {

using zq_lab::LabProcess;
using zq_lab::NatKind;
using zq_lab::NatSpec;
using zq_lab::NetLab;

const std::string kBin = std::string(VELUNAI_BINARY_DIR) + "/bin/";
const std::string kRelay = "192.0.2.1:7000";

// Reads lines until one starts with `prefix`; the rest of the line, or
// "<timeout>".
std::string Expect(LabProcess& p, const std::string& prefix, int timeout_ms,
                   std::vector<std::string>* seen = nullptr) {
  std::string line;
  while (p.ReadLine(&line, timeout_ms)) {
    if (seen) seen->push_back(line);
    if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
  }
  return "<timeout>";
}

class SessionE2E : public ::testing::Test {
 protected:
  // A side: "public" puts the host on the bridge itself; otherwise behind a
  // NAT of `kind`. Returns the host's namespace.
  std::string Side(const std::string& name, int index, bool is_public, NatKind kind) {
    std::string port = "p" + name;
    std::string ext = "192.0.2." + std::to_string(100 + index);
    if (is_public) {
      std::string host = lab_->AddNamespace(name);
      EXPECT_TRUE(lab_->Link(pub_, port, host, "h0"));
      EXPECT_TRUE(lab_->Addr(host, "h0", ext + "/24"));
      ports_.push_back(port);
      return host;
    }
    std::string nat = lab_->AddNamespace("nat" + name);
    if (name == "a") nat_of_a_ = nat;
    std::string host = lab_->AddNamespace(name);
    std::string inside = "10.0." + std::to_string(index) + ".";
    EXPECT_TRUE(lab_->Link(pub_, port, nat, "w0"));
    EXPECT_TRUE(lab_->Link(nat, "l0", host, "h0"));
    EXPECT_TRUE(lab_->Addr(nat, "w0", ext + "/24"));
    EXPECT_TRUE(lab_->Addr(nat, "l0", inside + "1/24"));
    EXPECT_TRUE(lab_->Addr(host, "h0", inside + "2/24"));
    EXPECT_TRUE(lab_->Route(host, "default via " + inside + "1"));
    NatSpec nat_spec;
    nat_spec.kind = kind;
    nat_spec.port_count = 200;
    nat_spec.wan_if = "w0";
    nat_spec.inside_host = inside + "2";
    nat_spec.ext = {ext};
    EXPECT_TRUE(lab_->Nat(nat, nat_spec));
    ports_.push_back(port);
    return host;
  }
  void Build(bool a_public, NatKind a_kind, bool b_public, NatKind b_kind) {
    lab_ = std::make_unique<NetLab>();
    ports_.clear();
    pub_ = lab_->AddNamespace("pub");
    ASSERT_FALSE(pub_.empty());
    a_ = Side("a", 1, a_public, a_kind);
    b_ = Side("b", 2, b_public, b_kind);
    ASSERT_TRUE(lab_->Bridge(pub_, "br0", ports_));
    ASSERT_TRUE(lab_->Addr(pub_, "br0", "192.0.2.1/24"));
  }
  // Packets that reached R's port so far (an nftables counter in pub).
  long RelayPackets() {
    std::string out;
    lab_->Run(pub_, "nft list chain inet relaycount in", &out);
    size_t at = out.find("packets ");
    return at == std::string::npos ? -1 : std::atol(out.c_str() + at + 8);
  }
  bool CountRelayPackets() {
    return lab_->Run(pub_, "nft add table inet relaycount && nft add chain inet relaycount in "
                           "'{ type filter hook input priority 0; }' && nft add rule inet "
                           "relaycount in udp dport 7000 counter") == 0;
  }
  LabProcess Endpoint(const std::string& ns, std::vector<std::string> args) {
    std::vector<std::string> argv = {kBin + "zqp_endpoint"};
    argv.insert(argv.end(), args.begin(), args.end());
    return lab_->Spawn(ns, argv);
  }

  std::unique_ptr<NetLab> lab_;
  std::string pub_, a_, b_, nat_of_a_;
  std::vector<std::string> ports_;
};

TEST_F(SessionE2E, ConnectByPeerIdThroughRelay) {
  struct Case {
    const char* name;
    bool a_public;
    NatKind a;
    bool b_public;
    NatKind b;
    std::string b_ext;  // how A must see B
  };
  const Case cases[] = {
      {"B public", false, NatKind::kPortRestricted, true, NatKind::kPortRestricted, "192.0.2.102:"},
      {"port-restricted both", false, NatKind::kPortRestricted, false, NatKind::kPortRestricted,
       "192.0.2.102:"},
      {"full cone to symmetric", false, NatKind::kFullCone, false, NatKind::kSymmetric,
       "192.0.2.102:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build(c.a_public, c.a, c.b_public, c.b);
    ASSERT_TRUE(CountRelayPackets());
    LabProcess r = Endpoint(pub_, {"--bind", "192.0.2.1", "--port", "7000", "--peer-id",
                                   "relay-r", "--serve", "--timeout", "20000"});
    ASSERT_EQ(Expect(r, "bound ", 3000), "7000 relay-r");
    LabProcess b = Endpoint(b_, {"--peer-id", "peer-b", "--dial", "relay-r", "--dest", kRelay,
                                 "--serve", "--timeout", "20000"});
    ASSERT_EQ(Expect(b, "connected ", 5000).substr(0, 8), "relay-r ");
    LabProcess a = Endpoint(a_, {"--peer-id", "peer-a", "--dial", "peer-b", "--dest", kRelay,
                                 "--send", "hi", "--exit-after", "3", "--timeout", "10000"});
    std::vector<std::string> seen;
    std::string connected = Expect(a, "connected ", 8000, &seen);
    ASSERT_EQ(connected.substr(0, 7), "peer-b ") << ::testing::PrintToString(seen);
    long at_connect = RelayPackets();
    EXPECT_GT(at_connect, 0);
    std::string b_addr = connected.substr(7);
    EXPECT_EQ(b_addr.compare(0, c.b_ext.size(), c.b_ext), 0) << b_addr;
    // Echoes come back straight from B, never from R; R sees at most a
    // keepalive meanwhile.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Expect(a, "recv ", 3000), b_addr + " hi");
    EXPECT_LE(RelayPackets() - at_connect, 1);
    EXPECT_EQ(a.Wait(5000), 0);
    EXPECT_EQ(Expect(b, "accepted ", 1000).substr(0, 7), "peer-a ");
  }
}

TEST_F(SessionE2E, SymmetricBothSidesTimesOut) {
  Build(false, NatKind::kSymmetric, false, NatKind::kSymmetric);
  const std::string cfg = "{\"AHsRet\":5,\"AHsTo\":100}";
  LabProcess r = Endpoint(pub_, {"--bind", "192.0.2.1", "--port", "7000", "--peer-id", "relay-r",
                                 "--serve", "--timeout", "20000"});
  ASSERT_EQ(Expect(r, "bound ", 3000), "7000 relay-r");
  LabProcess b = Endpoint(b_, {"--peer-id", "peer-b", "--dial", "relay-r", "--dest", kRelay,
                               "--serve", "--timeout", "20000"});
  ASSERT_EQ(Expect(b, "connected ", 5000).substr(0, 8), "relay-r ");
  LabProcess a = Endpoint(a_, {"--config", cfg, "--peer-id", "peer-a", "--dial", "peer-b",
                               "--dest", kRelay, "--timeout", "5000"});
  std::vector<std::string> seen;
  EXPECT_EQ(Expect(a, "conn-error ", 4000, &seen), "-511") << ::testing::PrintToString(seen);
  for (const std::string& l : seen) EXPECT_NE(l.substr(0, 10), "connected ");
}

// A behind a port-restricted NAT (4) reaches B behind a symmetric NAT with
// sequential ports (5): B takes a fresh socket per relayed hello and probes
// R from it, R predicts B's next port in its Redirects, and A's hello to a
// predicted port meets B's mapping.
TEST_F(SessionE2E, PortPredictionThroughSequentialSymmetricNat) {
  Build(false, NatKind::kPortRestricted, false, NatKind::kSymmetricSequential);
  ASSERT_TRUE(lab_->Addr(pub_, "br0", "192.0.2.3/24"));
  LabProcess nat_server = lab_->Spawn(pub_, {kBin + "zqp_nat_server", "192.0.2.1", "192.0.2.3", "6896"});
  ASSERT_EQ(Expect(nat_server, "listening", 5000), " 6896");
  const std::string cfg = "{\"MaxRoute\":100,\"AHsRet\":100,\"AHsTo\":100}";
  LabProcess r = Endpoint(pub_, {"--config", cfg, "--bind", "192.0.2.1", "--port", "7000",
                                 "--peer-id", "relay-r", "--serve", "--timeout", "30000"});
  ASSERT_EQ(Expect(r, "bound ", 3000), "7000 relay-r");
  LabProcess b = Endpoint(b_, {"--config", cfg, "--nat-to", "100", "--nat4", "192.0.2.1:6896",
                               "--peer-id", "peer-b", "--dial", "relay-r", "--dest", kRelay,
                               "--serve", "--timeout", "30000"});
  ASSERT_EQ(Expect(b, "nat4 ", 5000).substr(0, 2), "5 ");
  ASSERT_EQ(Expect(b, "connected ", 5000).substr(0, 8), "relay-r ");
  LabProcess a = Endpoint(a_, {"--config", cfg, "--nat-to", "100", "--nat4", "192.0.2.1:6896",
                               "--peer-id", "peer-a", "--dial", "peer-b", "--dest", kRelay,
                               "--send", "hi", "--exit-after", "2", "--timeout", "15000"});
  ASSERT_EQ(Expect(a, "nat4 ", 5000).substr(0, 2), "4 ");
  std::vector<std::string> seen;
  std::string connected = Expect(a, "connected ", 12000, &seen);
  ASSERT_EQ(connected.substr(0, 7), "peer-b ") << ::testing::PrintToString(seen);
  std::string b_addr = connected.substr(7);
  EXPECT_EQ(b_addr.compare(0, 12, "192.0.2.102:"), 0) << b_addr;
  EXPECT_EQ(Expect(a, "recv ", 3000), b_addr + " hi");
}

// A notices a silenced peer: B's datagrams are dropped at A's NAT, A pings
// from AIdleTo on and raises -514 once KARet pings go unanswered.
TEST_F(SessionE2E, SilencedPeerIsNoticedByKeepalive) {
  Build(false, NatKind::kPortRestricted, true, NatKind::kPortRestricted);
  const std::string cfg = "{\"AIdleTo\":1000,\"KAItv\":1000,\"KARet\":3}";
  LabProcess r = Endpoint(pub_, {"--bind", "192.0.2.1", "--port", "7000", "--peer-id", "relay-r",
                                 "--serve", "--timeout", "20000"});
  ASSERT_EQ(Expect(r, "bound ", 3000), "7000 relay-r");
  LabProcess b = Endpoint(b_, {"--peer-id", "peer-b", "--dial", "relay-r", "--dest", kRelay,
                               "--serve", "--timeout", "20000"});
  ASSERT_EQ(Expect(b, "connected ", 5000).substr(0, 8), "relay-r ");
  LabProcess a = Endpoint(a_, {"--config", cfg, "--peer-id", "peer-a", "--dial", "peer-b",
                               "--dest", kRelay, "--timeout", "15000"});
  ASSERT_EQ(Expect(a, "connected ", 5000).substr(0, 7), "peer-b ");
  ASSERT_EQ(lab_->Run(nat_of_a_, "nft add table inet silence && nft add chain inet silence f "
                                 "'{ type filter hook forward priority -10; }' && nft add rule "
                                 "inet silence f ip saddr 192.0.2.102 drop"),
            0);
  std::vector<std::string> seen;
  EXPECT_EQ(Expect(a, "conn-error ", 8000, &seen), "-514") << ::testing::PrintToString(seen);
}

}  // namespace session_e2e_test
}  // namespace
