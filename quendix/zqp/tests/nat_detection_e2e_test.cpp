// NAT type detection end to end: the endpoint program (bound to "::" as the
// library binds) behind real nftables NATs in lab namespaces, the test NAT
// server on a public namespace with two documentation-range addresses.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "quendix/netlib/net/tests/net_lab_helper.h"

namespace {
namespace nat_detection_e2e_test {

using zq_lab::NatKind;
using zq_lab::NatSpec;
using zq_lab::NetLab;

const std::string kBin = std::string(VELUNAI_BINARY_DIR) + "/bin/";

// A type of -1 means the endpoint printed no result line. That differs from 0, which is a real
// result when no server answers.
struct Result {
  int type = -1;
  std::string external;
};

// Runs the endpoint in `ns` against `server` and parses "natN TYPE EXT".
Result Detect(NetLab& lab, const std::string& ns, const std::string& flag,
              const std::string& server) {
  std::string out;
  // The quotes keep the shell from reading the brackets of an IPv6 address as a pattern.
  lab.Run(ns, kBin + "zqp_endpoint --nat-to 100 --timeout 8000 " + flag + " '" + server + "'",
          &out);
  Result r;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string what;
    words >> what;
    // Other output lines are skipped, and if several match, the last one wins.
    if (what == "nat4" || what == "nat6") words >> r.type >> r.external;
  }
  if (r.type < 0) ADD_FAILURE() << "endpoint output: " << out;
  return r;
}

// Cuts at the last colon, so "[2001:db8::50]:4000" gives "[2001:db8::50]" with the inner colons
// intact. The port is dropped because the tests cannot predict it.
std::string HostOf(const std::string& external) {
  size_t colon = external.rfind(':');
  return colon == std::string::npos ? external : external.substr(0, colon);
}

class NatDetectionE2E : public ::testing::Test {
 protected:
  // Waits for the server's ready line, since an endpoint started earlier could send its first
  // requests to a closed port. Both addresses must already be assigned in pub_.
  void Serve(const std::string& ip1, const std::string& ip2) {
    server_ = lab_->Spawn(pub_, {kBin + "zqp_nat_server", ip1, ip2, "6896"});
    std::string line;
    ASSERT_TRUE(server_.ReadLine(&line, 5000));
    ASSERT_EQ(line, "listening 6896");
  }
  // home (10.0.0.2) behind nat (192.0.2.100 and .101 outside).
  std::string Behind(NatSpec nat_spec) {
    // Needs pub_ to exist already. The checks are EXPECT rather than ASSERT because a fatal
    // assertion cannot be used in a function that returns a value.
    nat_ = lab_->AddNamespace("nat");
    std::string home = lab_->AddNamespace("home");
    EXPECT_TRUE(lab_->Link(pub_, "p0", nat_, "w0"));
    EXPECT_TRUE(lab_->Link(nat_, "l0", home, "h0"));
    // Both server addresses sit on one interface, so S1 and S2 are two hosts to the NAT although
    // one process serves them.
    EXPECT_TRUE(lab_->Addr(pub_, "p0", "192.0.2.1/24"));
    EXPECT_TRUE(lab_->Addr(pub_, "p0", "192.0.2.2/24"));
    EXPECT_TRUE(lab_->Addr(nat_, "w0", "192.0.2.100/24"));
    EXPECT_TRUE(lab_->Addr(nat_, "w0", "192.0.2.101/24"));
    EXPECT_TRUE(lab_->Addr(nat_, "l0", "10.0.0.1/24"));
    EXPECT_TRUE(lab_->Addr(home, "h0", "10.0.0.2/24"));
    EXPECT_TRUE(lab_->Route(home, "default via 10.0.0.1"));
    nat_spec.wan_if = "w0";
    nat_spec.inside_host = "10.0.0.2";
    // A case that names no outside address gets only .100, so its mapping can differ by port but
    // not by IP.
    if (nat_spec.ext.empty()) nat_spec.ext = {"192.0.2.100"};
    EXPECT_TRUE(lab_->Nat(nat_, nat_spec));
    return home;
  }

  std::unique_ptr<NetLab> lab_ = std::make_unique<NetLab>();
  std::string pub_, nat_;
  // Declared after lab_, so it is destroyed before the lab whose namespace it runs in.
  zq_lab::LabProcess server_;
};

TEST_F(NatDetectionE2E, NatTypesBehindRealNats) {
  struct Case {
    const char* name;
    NatKind kind;
    std::vector<std::string> ext, dest;
    int want;
  };
  // The last number is the type the endpoint must print. Only the per-destination case uses both
  // outside addresses: S1 and S2 then see different IPs, which gives 51 instead of the plain
  // symmetric 5.
  const Case cases[] = {
      {"full cone (static 1:1)", NatKind::kFullCone, {}, {}, 2},
      {"address-restricted", NatKind::kAddressRestricted, {}, {}, 3},
      {"port-restricted (masquerade)", NatKind::kPortRestricted, {}, {}, 4},
      {"symmetric (masquerade random)", NatKind::kSymmetric, {}, {}, 5},
      {"symmetric, other IP per destination", NatKind::kSymmetricPerDestIp,
       {"192.0.2.100", "192.0.2.101"}, {"192.0.2.1", "192.0.2.2"}, 51},
      {"symmetric, sequential ports", NatKind::kSymmetricSequential, {}, {}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh lab per case: conntrack state must not leak between them.
    server_.Stop();
    lab_ = std::make_unique<NetLab>();
    pub_ = lab_->AddNamespace("pub");
    ASSERT_FALSE(pub_.empty());
    NatSpec nat_spec;
    nat_spec.kind = c.kind;
    nat_spec.ext = c.ext;
    nat_spec.dest = c.dest;
    std::string home = Behind(nat_spec);
    Serve("192.0.2.1", "192.0.2.2");
    Result r = Detect(*lab_, home, "--nat4", "192.0.2.1:6896");
    EXPECT_EQ(r.type, c.want);
    // The external address is the one seen by S1, so it stays .100 even when S2 sees .101.
    EXPECT_EQ(HostOf(r.external), "192.0.2.100");
    server_.Stop();
  }
}

TEST_F(NatDetectionE2E, PublicHostWithAndWithoutInputFilter) {
  for (bool filtered : {false, true}) {
    SCOPED_TRACE(filtered ? "stateful input filter" : "no NAT");
    server_.Stop();
    lab_ = std::make_unique<NetLab>();
    pub_ = lab_->AddNamespace("pub");
    std::string open = lab_->AddNamespace("open");
    ASSERT_TRUE(lab_->Link(pub_, "p0", open, "c0"));
    ASSERT_TRUE(lab_->Addr(pub_, "p0", "192.0.2.1/24"));
    ASSERT_TRUE(lab_->Addr(pub_, "p0", "192.0.2.2/24"));
    ASSERT_TRUE(lab_->Addr(open, "c0", "192.0.2.50/24"));
    if (filtered) {
      // The filter lets in only replies to traffic the host itself sent, so answers from an
      // address it has not contacted are dropped. The external address is still the host's own,
      // hence 11 rather than 1 with the same .50 in both cases.
      ASSERT_TRUE(lab_->StatefulInputFilter(open, "c0"));
    }
    Serve("192.0.2.1", "192.0.2.2");
    Result r = Detect(*lab_, open, "--nat4", "192.0.2.1:6896");
    EXPECT_EQ(r.type, filtered ? 11 : 1);
    EXPECT_EQ(HostOf(r.external), "192.0.2.50");
    server_.Stop();
  }
}

TEST_F(NatDetectionE2E, UnreachableServerGivesZero) {
  pub_ = lab_->AddNamespace("pub");
  std::string open = lab_->AddNamespace("open");
  ASSERT_TRUE(lab_->Link(pub_, "p0", open, "c0"));
  ASSERT_TRUE(lab_->Addr(pub_, "p0", "192.0.2.1/24"));
  ASSERT_TRUE(lab_->Addr(open, "c0", "192.0.2.50/24"));
  Result r = Detect(*lab_, open, "--nat4", "192.0.2.1:6896");  // nobody serves
  // The endpoint must still print a result line, because without one the type would be -1 and
  // Detect would report a failure.
  EXPECT_EQ(r.type, 0);
}

TEST_F(NatDetectionE2E, Ipv6ServerWithoutNat) {
  pub_ = lab_->AddNamespace("pub");
  std::string open = lab_->AddNamespace("open6");
  ASSERT_TRUE(lab_->Link(pub_, "p0", open, "c0"));
  ASSERT_TRUE(lab_->Addr(pub_, "p0", "2001:db8::1/64"));
  ASSERT_TRUE(lab_->Addr(pub_, "p0", "2001:db8::2/64"));
  ASSERT_TRUE(lab_->Addr(open, "c0", "2001:db8::50/64"));
  Serve("2001:db8::1", "2001:db8::2");
  // The server address needs brackets to separate its port, and the external address comes back in
  // the same form.
  Result r = Detect(*lab_, open, "--nat6", "[2001:db8::1]:6896");
  EXPECT_EQ(r.type, 1);
  EXPECT_EQ(HostOf(r.external), "[2001:db8::50]");
}

}  // namespace nat_detection_e2e_test
}  // namespace
