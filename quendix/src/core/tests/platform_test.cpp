/*
 * Checks Platform's client address list, its network and NAT type results, the lifetime of its
 * version text, and the CPU calls when no core count is available. Platform and Config are reached
 * through shared instances, so state left by one test is visible to the next. The NAT and version
 * tests therefore put their values back at the end.
 */
#include "quendix/src/core/config/platform.h"

#include <string>

#include <gtest/gtest.h>

#include "quendix/src/core/base/cpu.h"
#include "quendix/src/core/config/config.h"

namespace zq {
namespace {

TEST(Platform, ClientIpsAreUniqueAndBoundedTo21) {
  Platform& platform = Platform::Instance();
  // Adds .0 to .21, one more than the list holds, so .0 drops out and .21 is the newest.
  for (int i = 0; i < 22; ++i) platform.AddClientIp("198.51.100." + std::to_string(i));
  platform.AddClientIp("198.51.100.5");  // present: keeps its place
  EXPECT_EQ(platform.GetClientIp(), "198.51.100.21");
  // The 22nd distinct address pushed out the first; re-adding it makes it newest.
  platform.AddClientIp("198.51.100.0");
  EXPECT_EQ(platform.GetClientIp(), "198.51.100.0");
}

TEST(Platform, ServerNetworkType) {
  struct Case {
    char in;
    int32_t want;
  } cases[] = {{'0', 1}, {'1', 2}, {'2', 0}, {'x', 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Platform::Instance().SetServerNetworkType(c.in);
    EXPECT_EQ(Platform::Instance().server_network_type_, c.want);
  }
}

TEST(Platform, NatTypesFollowUseNatType) {
  Platform& platform = Platform::Instance();
  Config& config = LocalStaticConfig<Config>::Instance();
  int32_t saved = config.UseNatType;
  platform.nat_type_ = 3;
  platform.nat6_type_ = 4;
  struct Case {
    int32_t use;
    int32_t want4;
    int32_t want6;
  } cases[] = {{1, 3, 4}, {0, 0, 0}, {2, 0, 0}};
  // Only a setting of 1 lets the stored 3 and 4 through; 0 and 2 both report 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.use);
    config.UseNatType = c.use;
    EXPECT_EQ(platform.GetNatType(), c.want4);
    EXPECT_EQ(platform.GetNat6Type(), c.want6);
  }
  config.UseNatType = saved;
  platform.nat_type_ = platform.nat6_type_ = 0;
}

TEST(Platform, VersionPointersNeverDangle) {
  Platform& platform = Platform::Instance();
  const char* first = platform.GetVersionCString();
  for (int i = 0; i < 50; ++i) platform.SetVersion("rv_3.0.36.7.src" + std::to_string(i));
  EXPECT_STREQ(first, "rv_3.0.36.7");  // read after the text changed 50 times
  platform.SetVersion(Platform::kBuildTag);
  // Compares addresses, not characters: setting the same text again must give back the earlier
  // pointer.
  EXPECT_EQ(platform.GetVersionCString(), first);  // the same interned text
}

TEST(Cpu, NoCoreCountMeansNoAffinityChange) {
  EXPECT_EQ(CPU::GetCoreCount(), -1);
  for (int mode : {-1, 0, 1, 2, 3}) EXPECT_EQ(CPU::SetCpuMode(mode), -1);
}

}  // namespace
}  // namespace zq
