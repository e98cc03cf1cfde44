/*
 * Checks address parsing, formatting, classification and host lookup against tables of literal
 * addresses. Most tests are pure calls whose rows sit on both sides of a range boundary, so a mask
 * that is one bit off shows up. The lookup of repeated addresses needs a hosts file of its own: a
 * parent test writes one, starts this same binary again in a private mount namespace with that
 * file bound over /etc/hosts, and an environment variable tells the child test that it may run.
 */
#include "quendix/netlib/base/address_utils.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace zq {
namespace {

using Strings = std::vector<std::string>;

// Each text is tried against both families. Out-of-range octets, missing parts, leading zeros,
// leading spaces, brackets and zone suffixes must all be refused, and family 0 must accept
// whatever either family accepts.
TEST(AddressUtils, AddressTexts) {
  struct Case {
    const char* text;
    bool v4;
    bool v6;
  };
  const Case cases[] = {
      {"1.2.3.4", true, false},
      {"255.255.255.255", true, false},
      {"256.1.1.1", false, false},
      {"1.2.3", false, false},
      {"01.2.3.4", false, false},
      {" 1.2.3.4", false, false},
      {"::", false, true},
      {"::1", false, true},
      {"fe80::1", false, true},
      {"::ffff:1.2.3.4", false, true},
      {"[::1]", false, false},
      {"fe80::1%eth0", false, false},
      {"localhost", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsIpv4Address(c.text), c.v4);
    EXPECT_EQ(IsIpv6Address(c.text), c.v6);
    EXPECT_EQ(IsIpAddress(c.text, AF_INET), c.v4);
    EXPECT_EQ(IsIpAddress(c.text, AF_INET6), c.v6);
    EXPECT_EQ(IsIpAddress(c.text, 0), c.v4 || c.v6);
  }
}

TEST(AddressUtils, Ipv4AndIpv6Conversions) {
  EXPECT_EQ(ParseIpv4("1.2.3.4"), htonl(0x01020304));
  EXPECT_EQ(ParseIpv4("1.2.3.x"), 0u);
  // 0xC0, 0xA8, 0x01 and 0x14 are 192, 168, 1 and 20; htonl puts them in the network order that
  // the function takes.
  EXPECT_EQ(Ipv4ToString(htonl(0xC0A80114)), "192.168.1.20");
  EXPECT_EQ(Ipv4ToString(ParseIpv4("10.0.0.255")), "10.0.0.255");

  const Ipv6Bytes want = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  EXPECT_EQ(ParseIpv6("2001:db8::1"), want);
  EXPECT_EQ(ParseIpv6("2001:db8::g"), Ipv6Bytes{});
  EXPECT_EQ(ParseIpv6("1.2.3.4"), Ipv6Bytes{});
}

TEST(AddressUtils, FillSockaddrWritesOnlyItsFields) {
  sockaddr_in in4;
  // The non-zero fill makes untouched bytes visible: sin_zero must still hold 0xAB after the call,
  // which a function that clears the whole struct would fail.
  std::memset(&in4, 0xAB, sizeof(in4));
  ASSERT_TRUE(FillSockaddrIn("", 8080, &in4));
  EXPECT_EQ(in4.sin_family, AF_INET);
  EXPECT_EQ(ntohs(in4.sin_port), 8080);
  EXPECT_EQ(SockaddrToString(reinterpret_cast<sockaddr*>(&in4)), "0.0.0.0");
  EXPECT_EQ(SockaddrPort(reinterpret_cast<sockaddr*>(&in4)), 8080);
  EXPECT_EQ(static_cast<unsigned char>(in4.sin_zero[0]), 0xAB);
  // A host name and an address of the other family both fail here, so callers have to resolve
  // names before filling.
  EXPECT_FALSE(FillSockaddrIn("localhost", 80, &in4));
  EXPECT_FALSE(FillSockaddrIn("::1", 80, &in4));

  sockaddr_in6 in6{};
  ASSERT_TRUE(FillSockaddrIn6("", 443, &in6));
  EXPECT_EQ(SockaddrToString(reinterpret_cast<sockaddr*>(&in6)), "::");
  // 65535 is the highest port and would come out wrong if it passed through a signed 16-bit value.
  ASSERT_TRUE(MakeSockaddrV6("2001:db8::5", 65535, &in6));
  EXPECT_EQ(SockaddrToStringV6(&in6), "2001:db8::5");
  EXPECT_EQ(SockaddrPort(reinterpret_cast<sockaddr*>(&in6)), 65535);
  EXPECT_FALSE(FillSockaddrIn6("1.2.3.4", 80, &in6));

  // The family follows from the text. An empty text gives the IPv4 wildcard address, not the IPv6
  // one, and a name is refused.
  struct Case {
    const char* ip;
    bool ok;
    int family;
    const char* text;
  };
  const Case cases[] = {
      {"10.1.2.3", true, AF_INET, "10.1.2.3"},
      {"fd00::7", true, AF_INET6, "fd00::7"},
      {"", true, AF_INET, "0.0.0.0"},
      {"example.com", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    sockaddr_storage ss{};
    EXPECT_EQ(FillSockaddr(c.ip, 1234, &ss), c.ok);
    // Refused rows carry no meaningful family or text, so there is nothing further to compare.
    if (!c.ok) continue;
    EXPECT_EQ(ss.ss_family, c.family);
    EXPECT_EQ(SockaddrToString(reinterpret_cast<sockaddr*>(&ss)), c.text);
    EXPECT_EQ(SockaddrPort(reinterpret_cast<sockaddr*>(&ss)), 1234);
  }
}

TEST(AddressUtils, SockaddrOfAnotherFamilyIsNotRead) {
  // sockaddr_un is not an IPv6 address; reading it as one would be wrong.
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::strcpy(un.sun_path, "/tmp/x");
  // An unsupported family and a null pointer give the same answers: empty text and port 0.
  EXPECT_EQ(SockaddrToString(reinterpret_cast<sockaddr*>(&un)), "");
  EXPECT_EQ(SockaddrPort(reinterpret_cast<sockaddr*>(&un)), 0);
  EXPECT_EQ(SockaddrToString(nullptr), "");
  EXPECT_EQ(SockaddrPort(nullptr), 0);
}

TEST(AddressUtils, Ipv4Ranges) {
  struct Case {
    const char* text;
    bool is_private;
    bool special;
  };
  const Case cases[] = {
      {"8.8.8.8", false, false},
      {"0.0.0.0", false, true},
      {"0.255.255.255", false, true},
      {"1.0.0.0", false, false},
      {"10.0.0.0", true, true},
      {"10.255.255.255", true, true},
      {"11.0.0.0", false, false},
      {"100.63.255.255", false, false},
      {"100.64.0.0", false, true},
      {"100.127.255.255", false, true},
      {"100.128.0.0", false, false},
      {"127.0.0.1", false, true},
      {"169.254.1.1", false, true},
      {"172.15.255.255", false, false},
      {"172.16.0.0", true, true},
      {"172.31.255.255", true, true},
      {"172.32.0.0", false, false},
      {"192.0.0.1", false, true},
      {"192.0.1.1", false, false},
      {"192.0.2.1", false, true},
      {"192.88.99.1", false, true},
      {"192.168.1.20", true, true},
      {"192.169.0.0", false, false},
      {"198.17.255.255", false, false},
      {"198.18.0.0", false, true},
      {"198.19.255.255", false, true},
      {"198.20.0.0", false, false},
      {"198.51.100.7", false, true},
      {"203.0.113.9", false, true},
      {"223.255.255.255", false, false},
      {"224.0.0.1", false, true},
      {"240.0.0.1", false, true},
      {"255.255.255.255", false, true},
      {"::1", false, false},
      {"bogus", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsPrivateIpv4(c.text), c.is_private);
    EXPECT_EQ(IsSpecialIpv4(c.text), c.special);
    uint32_t addr = ParseIpv4(c.text);
    // Texts that are not IPv4 parse to 0, which as a number is the special address 0.0.0.0. The
    // numeric overloads would then disagree with the text ones, which expect false for "bogus", so
    // these rows are left out.
    if (IsIpv4Address(c.text)) {
      EXPECT_EQ(IsPrivateIpv4(addr), c.is_private);
      EXPECT_EQ(IsSpecialIpv4(addr), c.special);
    }
  }
}

// The prefixes end inside a 16-bit group, so the rows probe the bits. 2001:20::/28 covers second
// groups 0x20 to 0x2f, which puts 2001:2f:ffff::1 inside and 2001:30::1 outside. fe80::/10
// likewise ends at febf, and fc00::/7 takes in both fc00 and fd00. Texts that are not IPv6 expect
// false for both questions.
TEST(AddressUtils, Ipv6Ranges) {
  struct Case {
    const char* text;
    bool is_private;
    bool special;
  };
  const Case cases[] = {
      {"::", false, true},
      {"::1", false, true},
      {"::2", false, false},
      {"::1.2.3.4", false, false},
      {"::ffff:1.2.3.4", false, true},
      {"::ffff:0:1.2.3.4", false, true},
      {"::fffe:1.2.3.4", false, false},
      {"64:ff9b::8.8.8.8", false, true},
      {"64:ff9b:1::1", false, false},
      {"100::1", false, true},
      {"100:0:0:1::1", false, false},
      {"2001::1", false, true},
      {"2001:0:ffff::1", false, true},
      {"2001:1::1", false, false},
      {"2001:10::1", false, false},
      {"2001:20::1", false, true},
      {"2001:2f:ffff::1", false, true},
      {"2001:30::1", false, false},
      {"2001:db8::1", false, true},
      {"2001:db9::1", false, false},
      {"2002:abcd::1", false, true},
      {"2003::1", false, false},
      {"2400:cb00::1", false, false},
      {"fbff::1", false, false},
      {"fc00::1", true, true},
      {"fd00::1", true, true},
      {"fe00::1", false, false},
      {"fe80::1", false, true},
      {"febf::1", false, true},
      {"fec0::1", false, false},
      {"ff02::1", false, true},
      {"10.0.0.1", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsPrivateIpv6(c.text), c.is_private);
    EXPECT_EQ(IsSpecialIpv6(c.text), c.special);
  }
}

TEST(AddressUtils, ResolveNumericHosts) {
  EXPECT_EQ(ResolveHost("127.0.0.1", true), Strings{"127.0.0.1"});
  EXPECT_EQ(ResolveHost("::1", false), Strings{"::1"});
  // The flag picks the family, true for IPv4 and false for IPv6; a literal of the other family
  // yields an empty list and is not converted.
  EXPECT_EQ(ResolveHost("::1", true), Strings{});
  EXPECT_EQ(ResolveHostIpv4("10.9.8.7"), Strings{"10.9.8.7"});
  EXPECT_EQ(ResolveHostIpv6("fd00::9"), Strings{"fd00::9"});

  HostAddresses both = ResolveHostAll("192.0.2.1");
  EXPECT_EQ(both.ipv4, Strings{"192.0.2.1"});
  EXPECT_EQ(both.ipv6, Strings{});
  // The overload without a flag returns both lists, like ResolveHostAll.
  both = ResolveHost("2001:db8::1");
  EXPECT_EQ(both.ipv4, Strings{});
  EXPECT_EQ(both.ipv6, Strings{"2001:db8::1"});

  // The .invalid top-level domain is reserved, so no real registration can make this name resolve.
  EXPECT_EQ(ResolveHostAll("no-such-host.invalid").ipv4, Strings{});
  EXPECT_EQ(ResolveHost("", true), Strings{});
}

// Runs in a private mount namespace where /etc/hosts names one host with
// repeated addresses (the parent test below starts it).
TEST(AddressUtilsHostsFile, RepeatedAddressesComeBackOnce) {
  // The name exists only in the hosts file that the parent mounts, so a normal run has to skip
  // this test.
  if (std::getenv("ZQ_HOSTS_CHILD") == nullptr) GTEST_SKIP() << "runs only under its parent";
  EXPECT_EQ(ResolveHost("dup.zq.test", true), (Strings{"192.0.2.10", "192.0.2.11"}));
  EXPECT_EQ(ResolveHost("dup.zq.test", false), (Strings{"2001:db8::10"}));
  HostAddresses all = ResolveHostAll("dup.zq.test");
  EXPECT_EQ(all.ipv4, (Strings{"192.0.2.10", "192.0.2.11"}));
  EXPECT_EQ(all.ipv6, (Strings{"2001:db8::10"}));
}

TEST(AddressUtilsHostsFile, RunInMountNamespace) {
  // The child process carries this variable, so it can never start a further child.
  if (std::getenv("ZQ_HOSTS_CHILD") != nullptr) GTEST_SKIP();
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  if (std::system("command -v unshare >/dev/null 2>&1") != 0) GTEST_SKIP() << "no unshare";

  char self[4096] = {};
  // readlink adds no terminating NUL. Leaving the last byte of the zero-filled buffer alone keeps
  // the path a valid C string.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  // Must be a writable array, because mkdtemp replaces the X characters in place.
  char dir_tmpl[] = "/tmp/zq_hosts.XXXXXX";
  ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
  const std::string hosts = std::string(dir_tmpl) + "/hosts";
  FILE* f = std::fopen(hosts.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(
      "127.0.0.1 localhost\n"
      "192.0.2.10 dup.zq.test\n"
      "192.0.2.10 dup.zq.test\n"
      "192.0.2.11 dup.zq.test\n"
      "2001:db8::10 dup.zq.test\n"
      "2001:db8::10 dup.zq.test\n",
      f);
  std::fclose(f);

  // Private propagation keeps the bind mount from reaching the rest of the system. The && stops
  // before the tests if the mount fails, and exec makes the child's exit status that of the shell.
  // The filter names the child test alone.
  const std::string cmd = "unshare --mount --propagation private sh -c 'mount --bind " + hosts +
                          " /etc/hosts && ZQ_HOSTS_CHILD=1 exec " + self +
                          " --gtest_filter=AddressUtilsHostsFile.RepeatedAddressesComeBackOnce"
                          " >" + dir_tmpl + "/out 2>&1'";
  int status = std::system(cmd.c_str());
  // The output has to be read before the directory is removed, as the assertions below print it on
  // failure.
  std::string out;
  if (FILE* o = std::fopen((std::string(dir_tmpl) + "/out").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), o)) > 0) out.append(buf, n);
    std::fclose(o);
  }
  // Cleaning up comes before the assertions because a failing ASSERT returns from the test at
  // once.
  std::system(("rm -rf '" + std::string(dir_tmpl) + "'").c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  // Exit status 0 is not enough: a skipped test also exits with 0, but is then counted as "0
  // tests" passed.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace zq
