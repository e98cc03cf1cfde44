/*
 * Checks how DnsFailedLookups remembers failed name lookups per domain and ip type. The caller
 * passes in the current time with Add and Has, so hold times are tested without a real clock or
 * waiting.
 */
#include "quendix/netlib/http/dns_failed_lookups.h"

#include <gtest/gtest.h>

#include <string>

#include "quendix/netlib/http/dns_ip_type.h"

namespace zq {
namespace {

constexpr uint64_t kHold = DnsFailedLookups::kHoldMs;

TEST(DnsFailedLookups, HeldPerNameAndIpTypeUntilItsTime) {
  DnsFailedLookups failed;
  failed.Add("a.test", kDnsIpv4, 1000);
  struct Case {
    const char* domain;
    int32_t type;
    uint64_t now_ms;
    bool want;
  };
  // The hold covers 1000 up to 1000 + kHold - 1; at 1000 + kHold the name is already free again.
  const Case cases[] = {
      {"a.test", kDnsIpv4, 1000, true},
      {"a.test", kDnsIpv4, 1000 + kHold - 1, true},
      {"a.test", kDnsIpv4, 1000 + kHold, false},
      {"a.test", kDnsIpBoth, 1000, false},
      {"b.test", kDnsIpv4, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.domain) + " " + std::to_string(c.type) + " " +
                 std::to_string(c.now_ms));
    EXPECT_EQ(failed.Has(c.domain, c.type, c.now_ms), c.want);
  }
  // Names whose time is up do not pile up.
  failed.Add("b.test", kDnsIpv4, 1000 + kHold);
  // Adding b.test at the moment a.test lapses drops the old record, so one is left.
  EXPECT_EQ(failed.size(), 1u);
}

TEST(DnsFailedLookups, RemovingADomainTakesEveryIpTypeOfItOnly) {
  DnsFailedLookups failed;
  for (int32_t type : {kDnsIpv4, kDnsIpv6, kDnsIpBoth}) failed.Add("c.test", type, 10);
  // c.test2 would be lost if removal matched names by prefix.
  failed.Add("c.test2", kDnsIpv4, 10);
  failed.Add("b.test", kDnsIpv4, 10);
  failed.Remove("c.test");
  EXPECT_EQ(failed.size(), 2u);
  EXPECT_TRUE(failed.Has("c.test2", kDnsIpv4, 10));
  EXPECT_TRUE(failed.Has("b.test", kDnsIpv4, 10));
  failed.Remove("b.test", kDnsIpv6);
  EXPECT_TRUE(failed.Has("b.test", kDnsIpv4, 10));
  failed.Remove("b.test", kDnsIpv4);
  EXPECT_FALSE(failed.Has("b.test", kDnsIpv4, 10));
}

}  // namespace
}  // namespace zq
