/*
 * Drives resolutions through a DnsManager and checks the system lookup behind them: the order of
 * the families, the thread it runs on, how many threads are used, and what becomes of a result
 * that fails or comes too late. Except in the first test, answers come from the fixture's scripted
 * lookup, which runs on worker threads and can be held with Block and let go with Release.
 * Callbacks arrive only while the test turns the event loop, so a test starts a resolution, turns
 * the loop until a Delivery is recorded, then checks it.
 */
#include "quendix/netlib/http/dns_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quendix/netlib/base/worker_threads.h"
#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/http/dns_manager.h"
#include "quendix/netlib/http/dns_resolver.h"
#include "quendix/netlib/http/tests/dns_test_helper.h"

namespace zq_test {
namespace {

using Strings = std::vector<std::string>;

class DnsRequestTest : public DnsFixture {};

TEST_F(DnsRequestTest, SystemResolverAnswersNamesFromTheHostsFile) {
  // The real getaddrinfo; "localhost" comes from /etc/hosts, never the network.
  zq::DnsManager real(base(), "", false, "dns-test");
  struct Case {
    int32_t type;
  };
  const Case cases[] = {{zq::kDnsIpv4}, {zq::kDnsIpBoth}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::vector<Delivery> got;
    // Built on the local manager; MakeResolver would tie it to manager_ and the scripted lookup.
    zq::DnsResolver resolver(&real, "[Test]", true);
    Start(&resolver, "localhost", c.type, &got);
    ASSERT_TRUE(RunLoopUntil(base(), [&] { return !got.empty(); }, 10000));
    EXPECT_EQ(got[0].code, zq::kDnsResolveOk);
    Strings texts = Texts(got[0].ips);
    // Texts writes "ip/family", so the /0 says that the address came back marked as IPv4.
    EXPECT_NE(std::find(texts.begin(), texts.end(), "127.0.0.1/0"), texts.end());
    // IPv6 addresses, if any, come first.
    auto first_v4 = std::find_if(got[0].ips.begin(), got[0].ips.end(),
                                 [](const zq::DnsIPAddr& a) { return a.family == 0; });
    // Without IPv6 addresses first_v4 is begin() and the whole list is checked; an IPv6 address
    // after an IPv4 one fails here.
    EXPECT_TRUE(std::all_of(first_v4, got[0].ips.end(),
                            [](const zq::DnsIPAddr& a) { return a.family == 0; }));
    if (c.type == zq::kDnsIpv4) {
      EXPECT_EQ(real.GetCache(zq::kDnsIpv4).at("localhost").source, zq::kDnsSourceSystem);
    }
  }
}

TEST_F(DnsRequestTest, BothFamiliesListIpv6First) {
  // The table gives the IPv4 list first, so IPv6 coming first in the result is the resolver side's
  // doing; within a family the order stays as given.
  lookup_->Set("mix.test", zq::HostAddresses{{"10.0.0.1", "10.0.0.2"}, {"2001:db8::1", "::2"}});
  struct Case {
    int32_t type;
    Strings want;
  };
  const Case cases[] = {
      {zq::kDnsIpBoth, {"2001:db8::1/1", "::2/1", "10.0.0.1/0", "10.0.0.2/0"}},
      {zq::kDnsIpv4, {"10.0.0.1/0", "10.0.0.2/0"}},
      {zq::kDnsIpv6, {"2001:db8::1/1", "::2/1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::vector<Delivery> got;
    auto resolver = MakeResolver();
    Start(resolver.get(), "mix.test", c.type, &got);
    ASSERT_TRUE(RunLoopUntil(base(), [&] { return !got.empty(); }));
    EXPECT_EQ(Texts(got[0].ips), c.want);
  }
}

TEST_F(DnsRequestTest, LookupRunsOffTheLoopWhichKeepsTurning) {
  lookup_->Block();
  std::vector<Delivery> got;
  // With 0 the resolver sets no timeout of its own, so the held lookup is not cut short while the
  // ticks are counted.
  auto resolver = MakeResolver(0);
  Start(resolver.get(), "off.test", zq::kDnsIpv4, &got);
  ASSERT_TRUE(WaitLookupCalls(1));
  EXPECT_NE(lookup_->last_thread(), std::this_thread::get_id());

  int ticks = 0;
  zq::EventTimer ticker;
  ASSERT_EQ(ticker.Init(base(), [&] { ++ticks; }), 0);
  ticker.Start(5, 5);
  // Ticks only rise inside loop callbacks, so three of them while the lookup is held show that the
  // loop is not waiting for it.
  ASSERT_TRUE(RunLoopUntil(base(), [&] { return ticks >= 3; }));
  EXPECT_TRUE(got.empty());

  lookup_->Release();
  ASSERT_TRUE(RunLoopUntil(base(), [&] { return !got.empty(); }));
  EXPECT_EQ(got[0].code, zq::kDnsResolveOk);
}

TEST_F(DnsRequestTest, FailedLookupsReportEmptyLists) {
  lookup_->SetThrow("throw.test");
  struct Case {
    const char* domain;
  };
  // The first name throws on the worker thread, the second has no table entry and returns empty
  // lists; both must look the same to the caller.
  const Case cases[] = {{"throw.test"}, {"unknown.test"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    std::vector<Delivery> got;
    auto resolver = MakeResolver();
    Start(resolver.get(), c.domain, zq::kDnsIpBoth, &got);
    ASSERT_TRUE(RunLoopUntil(base(), [&] { return !got.empty(); }));
    EXPECT_EQ(got[0].code, zq::kDnsResolveOk);
    EXPECT_TRUE(got[0].ips.empty());
    EXPECT_EQ(manager_->GetCache(zq::kDnsIpBoth).count(c.domain), 0u);
  }
}

// Lookups share a few reused threads: one after another they make no new
// ones, and at once no more than the pool holds; the others wait their turn.
TEST_F(DnsRequestTest, LookupsRunOnAFewReusedThreads) {
  ASSERT_EQ(zq::WorkerThreads::JoinAll(5000), 0u);  // no thread of earlier tests
  const int kInTurn = 20;
  for (int i = 0; i < kInTurn; ++i) {
    std::vector<Delivery> got;
    auto resolver = MakeResolver();
    // A new name each time keeps the cache and remembered failures from answering, so every turn
    // costs one lookup.
    Start(resolver.get(), "turn" + std::to_string(i) + ".test", zq::kDnsIpv4, &got);
    ASSERT_TRUE(RunLoopUntil(base(), [&] { return !got.empty(); }));
  }
  EXPECT_EQ(lookup_->calls(), kInTurn);
  EXPECT_LE(lookup_->thread_count(), zq::WorkerThreads::kMaxPoolThreads);

  lookup_->Block();
  // Three more than the pool holds, so with every thread held three lookups must be left waiting.
  const int kAtOnce = static_cast<int>(zq::WorkerThreads::kMaxPoolThreads) + 3;
  std::vector<Delivery> got[kAtOnce];
  std::vector<std::unique_ptr<zq::DnsResolver>> resolvers;
  for (int i = 0; i < kAtOnce; ++i) {
    resolvers.push_back(MakeResolver(0));
    Start(resolvers.back().get(), "once" + std::to_string(i) + ".test", zq::kDnsIpv4, &got[i]);
  }
  // A call is counted on entry, before it is held, so the count can reach 20 plus the pool size
  // though none of the held calls has returned.
  ASSERT_TRUE(WaitLookupCalls(kInTurn + static_cast<int>(zq::WorkerThreads::kMaxPoolThreads)));
  // Gives a surplus lookup time to start; the count below must not have moved.
  RunLoopFor(base(), 30);
  EXPECT_EQ(lookup_->calls(), kInTurn + static_cast<int>(zq::WorkerThreads::kMaxPoolThreads));
  lookup_->Release();
  ASSERT_TRUE(RunLoopUntil(base(), [&] {
    for (const auto& g : got) {
      if (g.empty()) return false;
    }
    return true;
  }));
  EXPECT_EQ(lookup_->calls(), kInTurn + kAtOnce);
  EXPECT_LE(lookup_->thread_count(), zq::WorkerThreads::kMaxPoolThreads);
}

// The manager goes while every pool thread is held and more lookups wait:
// nothing is delivered, and the waiting ones never ask the system.
TEST_F(DnsRequestTest, ManagerDestroyedWithLookupsRunningAndWaiting) {
  ASSERT_EQ(zq::WorkerThreads::JoinAll(5000), 0u);
  lookup_->Block();
  const int kPool = static_cast<int>(zq::WorkerThreads::kMaxPoolThreads);
  std::vector<Delivery> got;
  std::vector<std::unique_ptr<zq::DnsResolver>> resolvers;
  for (int i = 0; i < kPool + 2; ++i) {
    resolvers.push_back(MakeResolver(0));
    Start(resolvers.back().get(), "gone" + std::to_string(i) + ".test", zq::kDnsIpv4, &got);
  }
  ASSERT_TRUE(WaitLookupCalls(kPool));
  // The resolvers point to the manager, so they go first. Release comes after both, which makes
  // the held lookups return when there is no manager to take their results.
  resolvers.clear();
  manager_.reset();
  lookup_->Release();
  // Once the workers have ended no further call can be counted, and the loop turns below would
  // bring out a delivery that was still queued.
  ASSERT_EQ(zq::WorkerThreads::JoinAll(5000), 0u);
  RunLoopFor(base(), 20);
  EXPECT_EQ(lookup_->calls(), kPool);
  EXPECT_TRUE(got.empty());
}

TEST_F(DnsRequestTest, GivenUpLookupDropsItsLateResult) {
  lookup_->Block();
  lookup_->Set("late.test", zq::HostAddresses{{"10.4.0.1"}, {}});
  // This cap belongs to the manager. The resolver has no timeout, so the empty delivery comes from
  // the lookup being given up.
  manager_->set_lookup_timeout_ms(30);
  std::vector<Delivery> got;
  auto resolver = MakeResolver(0);
  Start(resolver.get(), "late.test", zq::kDnsIpv4, &got);
  ASSERT_TRUE(WaitLookupCallsBeforeDeadline(1));
  ASSERT_TRUE(RunLoopUntil(base(), [&] { return !got.empty(); }));
  EXPECT_TRUE(got[0].ips.empty());

  lookup_->Release();
  // The return is counted before the answer is built, so the loop is turned a little longer for
  // the late result to arrive.
  ASSERT_TRUE(RunLoopUntil(base(), [&] { return lookup_->returned() == 1; }));
  RunLoopFor(base(), 30);
  EXPECT_EQ(got.size(), 1u);
  // A result that comes after the manager gave up is not cached either, unlike one that is late
  // only for its resolver.
  EXPECT_EQ(manager_->GetCache(zq::kDnsIpv4).count("late.test"), 0u);
}

}  // namespace
}  // namespace zq_test
