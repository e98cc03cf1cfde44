/*
 * Follows a DnsResolver from Resolve to its callback: which source answers (a literal address, a
 * pinned host, the cache or a system lookup), which calls are refused, how timeouts end a
 * resolution and what a callback may do to its resolver. Caches, remembered failures and running
 * lookups belong to the manager, so a later resolver in a test sees what an earlier one left. The
 * number of scripted lookups tells whether an answer came from memory. Cache ages and holds follow
 * the fake clock, which tests move by hand, while timeouts run in real time.
 */
#include "quendix/netlib/http/dns_resolver.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/http/dns_manager.h"
#include "quendix/netlib/http/tests/dns_test_helper.h"

namespace zq_test {
namespace {

using Strings = std::vector<std::string>;

// Adds a helper for tests that resolve a name twice and need the first lookup fully over before
// they change anything.
class DnsResolverTest : public DnsFixture {
 protected:
  // One IPv4 resolution of the domain delivered into *got, and the system
  // lookup behind it ended.
  void ResolveAndSettle(zq::DnsResolver* resolver, const std::string& domain,
                        std::vector<Delivery>* got) {
    // Counted from the size on entry, so *got may already hold earlier deliveries.
    const size_t before = got->size();
    Start(resolver, domain, zq::kDnsIpv4, got);
    ASSERT_TRUE(RunLoopUntil(base(), [&] { return got->size() == before + 1; }));
    // The delivery alone does not show that the manager is done with the lookup. A failed ASSERT
    // only leaves this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(RunLoopUntil(base(), [&] { return manager_->running_count() == 0; }));
  }
};

TEST_F(DnsResolverTest, LiteralAddressesOfTheAskedFamilyAnswerDirectly) {
  struct Case {
    const char* name;
    std::string domain;
    int32_t type;
    Strings want;  // empty: not a literal for this type, so it goes to a lookup
  };
  // An address of the family that was not asked for is treated as a name. The scripted lookup has
  // no entry for it, so the delivery is Ok with an empty list.
  const Case cases[] = {
      {"v4 both", "192.0.2.7", zq::kDnsIpBoth, {"192.0.2.7/0"}},
      {"v6 both", "2001:db8::7", zq::kDnsIpBoth, {"2001:db8::7/1"}},
      {"v4 v4", "192.0.2.7", zq::kDnsIpv4, {"192.0.2.7/0"}},
      {"v6 v6", "::1", zq::kDnsIpv6, {"::1/1"}},
      {"v6 asked as v4", "2001:db8::8", zq::kDnsIpv4, {}},
      {"v4 asked as v6", "192.0.2.8", zq::kDnsIpv6, {}},
      {"bracketed v6 is a name", "[::1]", zq::kDnsIpBoth, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Addresses recur in the table and the lookup is shared by all cases, so only the difference
    // in calls counts.
    int calls_before = lookup_->calls_for(c.domain);
    std::vector<Delivery> got;
    auto resolver = MakeResolver();
    Start(resolver.get(), c.domain, c.type, &got);
    ASSERT_TRUE(RunLoopUntil(base(), [&] { return !got.empty(); }));
    EXPECT_EQ(got[0].code, zq::kDnsResolveOk);
    EXPECT_EQ(Texts(got[0].ips), c.want);
    EXPECT_EQ(lookup_->calls_for(c.domain) - calls_before, c.want.empty() ? 1 : 0);
  }
}

TEST_F(DnsResolverTest, ResolveRefusesAndNeverCallsBackInside) {
  std::vector<Delivery> got;
  auto resolver = MakeResolver();
  int dropped_calls = 0;
  // Given only to calls that are refused. The count is checked after the loop has turned, so a
  // callback that was kept and run later would show too.
  auto dropped = [&](int32_t, const std::vector<zq::DnsIPAddr>&) { ++dropped_calls; };
  EXPECT_EQ(resolver->Resolve("", dropped, zq::kDnsIpv4), zq::kDnsResolveEmptyDomain);
  // A refused call leaves the resolver idle, so the same object can be started next.
  EXPECT_EQ(resolver->state(), zq::DnsResolver::kIdle);

  Start(resolver.get(), "127.0.0.1", zq::kDnsIpv4, &got);
  EXPECT_TRUE(got.empty());  // not from inside Resolve, even for a literal
  // The literal's delivery is still pending, which counts as busy. The refused call must not
  // replace the first callback: got still receives its one delivery.
  EXPECT_EQ(resolver->Resolve("x.test", dropped, zq::kDnsIpv4), zq::kDnsResolveBusy);
  ASSERT_TRUE(RunLoopUntil(base(), [&] { return !got.empty(); }));
  RunLoopFor(base(), 10);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(dropped_calls, 0);
  EXPECT_EQ(resolver->state(), zq::DnsResolver::kDone);

  // Destroyed before the next loop turn: nothing is delivered.
  std::vector<Delivery> late;
  auto doomed = MakeResolver();
  Start(doomed.get(), "127.0.0.1", zq::kDnsIpv4, &late);
  doomed.reset();
  RunLoopFor(base(), 20);
  EXPECT_TRUE(late.empty());
}

TEST_F(DnsResolverTest, PinnedHostsWinOverCacheAndCacheOverLookup) {
  manager_->UpdateCache("p.test", Ips({"10.0.0.2"}), zq::kDnsIpv4, zq::kDnsSourceSystem);
  // One pinned list may mix families; the asked type picks from it, so the IPv6 case gets only
  // ::1.
  manager_->AddLocalHost("p.test", Ips({"10.0.0.1", "::1"}));
  manager_->UpdateCache("c.test", Ips({"10.0.0.3"}), zq::kDnsIpv4, zq::kDnsSourceSystem);
  struct Case {
    const char* domain;
    int32_t type;
    Strings want;
  };
  const Case cases[] = {{"p.test", zq::kDnsIpv4, {"10.0.0.1/0"}},
                        {"p.test", zq::kDnsIpv6, {"::1/1"}},
                        {"c.test", zq::kDnsIpv4, {"10.0.0.3/0"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.domain) + " " + std::to_string(c.type));
    std::vector<Delivery> got;
    auto resolver = MakeResolver();
    Start(resolver.get(), c.domain, c.type, &got);
    ASSERT_TRUE(RunLoopUntil(base(), [&] { return !got.empty(); }));
    EXPECT_EQ(Texts(got[0].ips), c.want);
    EXPECT_FALSE(manager_->IsWaiting(resolver.get()));
  }
  EXPECT_EQ(lookup_->calls(), 0);
}

TEST_F(DnsResolverTest, OldCacheEntryIsUsedAndRefreshedInTheBackground) {
  struct Case {
    const char* name;
    uint64_t age_ms;
    int want_lookups;
  };
  // The limit itself is still fresh: with a refresh age of 10000 an entry aged 10000 causes no
  // lookup, one aged 10001 causes one.
  const Case cases[] = {{"exactly the refresh age", 10000, 0}, {"one ms older", 10001, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string domain = std::string("r") + std::to_string(c.age_ms) + ".test";
    lookup_->Set(domain, zq::HostAddresses{{"10.5.0.2"}, {}});
    manager_->UpdateCache(domain, Ips({"10.5.0.1"}), zq::kDnsIpv4, zq::kDnsSourcePreset);
    // Taken before the clock moves, since an entry that is not refreshed must keep this stamp.
    uint64_t stored_at = clock_.now_ms;
    clock_.now_ms += c.age_ms;

    std::vector<Delivery> got;
    auto resolver = MakeResolver();
    resolver->set_refresh_age_ms(10000);
    Start(resolver.get(), domain, zq::kDnsIpv4, &got);
    ASSERT_TRUE(RunLoopUntil(base(), [&] { return !got.empty(); }));
    EXPECT_EQ(Texts(got[0].ips), (Strings{"10.5.0.1/0"}));  // the old list, at once
    EXPECT_FALSE(manager_->IsWaiting(resolver.get()));
    if (c.want_lookups) {
      // The old list is delivered without waiting for the refresh, so the refresh has to be waited
      // for separately before the cache is checked.
      ASSERT_TRUE(RunLoopUntil(base(), [&] { return manager_->running_count() == 0; }));
    }
    RunLoopFor(base(), 20);
    EXPECT_EQ(lookup_->calls_for(domain), c.want_lookups);
    EXPECT_EQ(got.size(), 1u);  // the refresh only updates the cache
    const zq::DnsCacheEntry& entry = manager_->GetCache(zq::kDnsIpv4).at(domain);
    EXPECT_EQ(Texts(entry.ips), c.want_lookups ? Strings{"10.5.0.2/0"} : Strings{"10.5.0.1/0"});
    // First case: stored at 1000000, clock moved to 1010000, stamp still 1000000. Second case:
    // stored at 1010000, clock moved to 1020001, and the refresh stamps 1020001.
    EXPECT_EQ(entry.updated, c.want_lookups ? clock_.now_ms : stored_at);
  }
}

TEST_F(DnsResolverTest, LookedUpAnswerIsReusedWithoutAnotherLookup) {
  lookup_->Set("reuse.test", zq::HostAddresses{{"10.5.1.1", "10.5.1.2"}, {}});
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::vector<Delivery> got;
    // A new resolver each round, so the reused answer must come from the manager and not from the
    // resolver.
    auto resolver = MakeResolver();
    Start(resolver.get(), "reuse.test", zq::kDnsIpv4, &got);
    ASSERT_TRUE(RunLoopUntil(base(), [&] { return !got.empty(); }));
    EXPECT_EQ(Texts(got[0].ips), (Strings{"10.5.1.1/0", "10.5.1.2/0"}));
    // The entry is 0 ms old when stored, 5000 in the second round and 10000 in the third, so the
    // one lookup of the first round serves all three.
    clock_.now_ms += 5000;  // the third comes at the refresh age, not past it
  }
  EXPECT_EQ(lookup_->calls_for("reuse.test"), 1);
}

// A name the system has no address for is answered empty for a few seconds
// without asking again; then, or once the caches are cleared, it is asked.
TEST_F(DnsResolverTest, NameFoundNothingIsHeldBrieflyThenAskedAgain) {
  // One way to end or keep the hold. The lookups counted cover both resolutions: 1 means the
  // second was answered from memory, 2 that the system was asked again.
  struct Case {
    const char* name;
    std::function<void(zq::DnsManager*, const std::string&)> then;
    int32_t type;
    int want_lookups;
  };
  // Makes a step that moves the fake clock, which the hold is measured on. ms is captured by value
  // because the step runs after this call has returned.
  auto later = [this](uint64_t ms) {
    return [this, ms](zq::DnsManager*, const std::string&) { clock_.now_ms += ms; };
  };
  // The hold covers kHoldMs - 1 but not kHoldMs itself. It is kept per ip type, so a failed IPv4
  // lookup does not answer a request for both families.
  const Case cases[] = {
      {"at once", later(0), zq::kDnsIpv4, 1},
      {"just before its time", later(zq::DnsFailedLookups::kHoldMs - 1), zq::kDnsIpv4, 1},
      {"at its time", later(zq::DnsFailedLookups::kHoldMs), zq::kDnsIpv4, 2},
      {"another ip type", later(0), zq::kDnsIpBoth, 2},
      {"all caches cleared", [](zq::DnsManager* m, const std::string&) { m->ClearCache("", ""); },
       zq::kDnsIpv4, 2},
      {"its caches cleared",
       [](zq::DnsManager* m, const std::string& d) { m->ClearCache(d, ""); }, zq::kDnsIpv4, 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new name for each case, so a hold left by an earlier one cannot answer and the lookup
    // count starts at 0.
    const std::string domain = "none" + std::to_string(++n) + ".test";
    std::vector<Delivery> got;
    auto resolver = MakeResolver();
    ASSERT_NO_FATAL_FAILURE(ResolveAndSettle(resolver.get(), domain, &got));
    c.then(manager_.get(), domain);
    // The prediction callers act on: answered from memory, without a lookup.
    EXPECT_EQ(manager_->AnswersEmptyFromMemory(domain, c.type), c.want_lookups == 1);
    Start(resolver.get(), domain, c.type, &got);
    ASSERT_TRUE(RunLoopUntil(base(), [&] { return got.size() == 2; }));
    for (const Delivery& d : got) {
      EXPECT_EQ(d.code, zq::kDnsResolveOk);
      EXPECT_TRUE(d.ips.empty());
    }
    EXPECT_EQ(lookup_->calls_for(domain), c.want_lookups);
    // The failure is remembered apart from the address cache, which gets no empty entry.
    EXPECT_EQ(manager_->GetCache(c.type).count(domain), 0u);
  }
}

// A held name that is pinned or cached, or an address, is not answered
// empty: the prediction is no, and the resolver gives the address.
TEST_F(DnsResolverTest, HeldNameWithAnAddressIsNotPredictedEmpty) {
  // A way to give a held name an address; after it the hold must no longer decide the answer.
  struct Case {
    const char* name;
    std::function<void(zq::DnsManager*, const std::string&)> then;
  };
  const Case cases[] = {
      {"pinned", [](zq::DnsManager* m, const std::string& d) { m->AddLocalHost(d, Ips({"10.7.0.1"})); }},
      {"cached",
       [](zq::DnsManager* m, const std::string& d) {
         m->UpdateCache(d, Ips({"10.7.0.1"}), zq::kDnsIpv4, zq::kDnsSourcePreset);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string domain = "held" + std::to_string(++n) + ".test";
    std::vector<Delivery> got;
    auto resolver = MakeResolver();
    ASSERT_NO_FATAL_FAILURE(ResolveAndSettle(resolver.get(), domain, &got));
    // Proves that the name is held first; without this the EXPECT_FALSE after the change would
    // also pass for a name never held.
    ASSERT_TRUE(manager_->AnswersEmptyFromMemory(domain, zq::kDnsIpv4));
    c.then(manager_.get(), domain);
    EXPECT_FALSE(manager_->AnswersEmptyFromMemory(domain, zq::kDnsIpv4));
    Start(resolver.get(), domain, zq::kDnsIpv4, &got);
    ASSERT_TRUE(RunLoopUntil(base(), [&] { return got.size() == 2; }));
    // got[0] is the empty answer that caused the hold; got[1] must carry the new address though
    // the hold has not run out.
    EXPECT_EQ(Texts(got[1].ips), (Strings{"10.7.0.1/0"}));
  }
  // Addresses need no lookup, so they are never predicted empty.
  EXPECT_FALSE(manager_->AnswersEmptyFromMemory("10.7.0.1", zq::kDnsIpv4));
  EXPECT_FALSE(manager_->AnswersEmptyFromMemory("::1", zq::kDnsIpBoth));
}

TEST_F(DnsResolverTest, RefreshThatFoundNothingIsNotAskedAgainAtOnce) {
  manager_->UpdateCache("old.test", Ips({"10.5.2.1"}), zq::kDnsIpv4, zq::kDnsSourcePreset);
  // Twice the refresh age set below, so each round finds the entry old enough to refresh. The
  // table has no answer for the name, so each refresh finds nothing.
  clock_.now_ms += 20000;
  // Running totals: the first round asks, the second falls within the hold and does not, the third
  // asks again.
  const int want_lookups[] = {1, 1, 2};  // the third comes after the hold
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    if (i == 2) clock_.now_ms += zq::DnsFailedLookups::kHoldMs;
    std::vector<Delivery> got;
    auto resolver = MakeResolver();
    resolver->set_refresh_age_ms(10000);
    Start(resolver.get(), "old.test", zq::kDnsIpv4, &got);
    ASSERT_TRUE(RunLoopUntil(base(), [&] { return !got.empty(); }));
    EXPECT_EQ(Texts(got[0].ips), (Strings{"10.5.2.1/0"}));  // the old list stays in use
    // Lets a refresh end before the count is read, and before the next round depends on its
    // failure being remembered.
    ASSERT_TRUE(RunLoopUntil(base(), [&] { return manager_->running_count() == 0; }));
    EXPECT_EQ(lookup_->calls_for("old.test"), want_lookups[i]);
  }
}

TEST_F(DnsResolverTest, TimeoutThenResolveAgainWithoutTheLateResult) {
  lookup_->Block();
  lookup_->Set("slow.test", zq::HostAddresses{{"10.6.0.1"}, {}});
  std::vector<Delivery> got;
  auto resolver = MakeResolver(/*timeout_ms=*/40);
  Start(resolver.get(), "slow.test", zq::kDnsIpv4, &got);
  ASSERT_TRUE(RunLoopUntil(base(), [&] { return !got.empty(); }));
  // The resolver's own timeout has its own code; a system lookup that the manager gives up is
  // reported as Ok with an empty list.
  EXPECT_EQ(got[0].code, zq::kDnsResolveTimeout);
  EXPECT_TRUE(got[0].ips.empty());
  EXPECT_EQ(resolver->state(), zq::DnsResolver::kTimedOut);
  // A resolver that timed out is off the manager's waiting list, so the held lookup has nobody to
  // deliver to.
  EXPECT_FALSE(manager_->IsWaiting(resolver.get()));

  // At once again, for a literal: the held lookup's result must not follow.
  Start(resolver.get(), "192.0.2.1", zq::kDnsIpv4, &got);
  ASSERT_TRUE(RunLoopUntil(base(), [&] { return got.size() == 2; }));
  lookup_->Release();
  ASSERT_TRUE(RunLoopUntil(base(), [&] { return manager_->running_count() == 0; }));
  RunLoopFor(base(), 20);
  EXPECT_EQ(got.size(), 2u);
  // The lookup still filled the cache.
  EXPECT_EQ(manager_->GetCache(zq::kDnsIpv4).count("slow.test"), 1u);
}

TEST_F(DnsResolverTest, NoTimeoutStillEndsWhenTheLookupNeverAnswers) {
  lookup_->Block();
  // The resolver sets no limit, so this cap on the lookup is what ends the resolution.
  manager_->set_lookup_timeout_ms(40);
  std::vector<Delivery> got;
  auto resolver = MakeResolver(/*timeout_ms=*/0);
  Start(resolver.get(), "hang.test", zq::kDnsIpv4, &got);
  ASSERT_TRUE(WaitLookupCallsBeforeDeadline(1));
  ASSERT_TRUE(RunLoopUntil(base(), [&] { return !got.empty(); }));
  EXPECT_EQ(got[0].code, zq::kDnsResolveOk);
  EXPECT_TRUE(got[0].ips.empty());
  // A lookup that was given up no longer counts as running, although its worker is still held.
  EXPECT_EQ(manager_->running_count(), 0u);

  // The stuck lookup no longer holds the name: the next resolution asks again.
  Start(resolver.get(), "hang.test", zq::kDnsIpv4, &got);
  // The fake clock has not moved, so this second call also shows that giving up is not remembered
  // as a name that found nothing. The count is a total, and the first call is still held.
  ASSERT_TRUE(WaitLookupCallsBeforeDeadline(2));
  ASSERT_TRUE(RunLoopUntil(base(), [&] { return got.size() == 2; }));
  lookup_->Release();
  RunLoopFor(base(), 30);
  EXPECT_EQ(got.size(), 2u);  // late worker results are dropped
}

TEST_F(DnsResolverTest, NoTimeoutStillEndsWhenNoQueryAnswers) {
  // An HTTP-DNS query that never names the domain: the manager's cap ends it.
  // Markers: the manager only checks that these are set.
  int context_marker = 0;
  int config_marker = 0;
  manager_->set_http_context(reinterpret_cast<zq::HttpContext*>(&context_marker));
  manager_->set_http_dns_config(reinterpret_cast<zq::AsyncClientConfig*>(&config_marker));
  // A starter that does nothing stands for a query that is sent and never answered.
  manager_->SetHttpDnsStarter([](zq::DnsResolver*) {});
  manager_->set_max_resolve_wait_ms(40);
  std::vector<Delivery> got;
  auto resolver = MakeResolver(/*timeout_ms=*/0);
  resolver->set_use_http_dns(true);
  Start(resolver.get(), "q.test", zq::kDnsIpv4, &got);
  ASSERT_TRUE(RunLoopUntil(base(), [&] { return !got.empty(); }));
  // Here the code is Timeout, where a stuck system lookup ends with Ok and an empty list.
  EXPECT_EQ(got[0].code, zq::kDnsResolveTimeout);
  EXPECT_FALSE(manager_->IsWaiting(resolver.get()));
}

TEST_F(DnsResolverTest, DenyFilterAndRotationApplyToEverySource) {
  manager_->AddLocalHost("rot.test", Ips({"10.7.0.1", "10.7.0.2", "10.7.0.3"}));
  manager_->AddDenyIp("rot.test", "10.7.0.3", 60000);
  // Denials are kept per name, and a literal is its own name.
  manager_->AddDenyIp("192.0.2.9", "192.0.2.9", 60000);
  auto resolver = MakeResolver();
  // The same resolver serves both rounds, since the start of the list is to move on from one
  // delivery to the next.
  resolver->set_rotate(true);
  std::vector<Delivery> got;
  for (int i = 0; i < 2; ++i) {
    Start(resolver.get(), "rot.test", zq::kDnsIpv4, &got);
    ASSERT_TRUE(RunLoopUntil(base(), [&] { return got.size() == size_t(i + 1); }));
  }
  EXPECT_EQ(Texts(got[0].ips), (Strings{"10.7.0.1/0", "10.7.0.2/0"}));
  EXPECT_EQ(Texts(got[1].ips), (Strings{"10.7.0.2/0", "10.7.0.1/0"}));

  // A denied literal is still delivered: the filter keeps the first address.
  Start(resolver.get(), "192.0.2.9", zq::kDnsIpv4, &got);
  ASSERT_TRUE(RunLoopUntil(base(), [&] { return got.size() == 3; }));
  EXPECT_EQ(Texts(got[2].ips), (Strings{"192.0.2.9/0"}));
}

TEST_F(DnsResolverTest, CallbackMayDeleteOrReuseTheResolver) {
  manager_->AddLocalHost("pin.test", Ips({"10.8.0.1"}));
  manager_->UpdateCache("cached.test", Ips({"10.8.0.2"}), zq::kDnsIpv4, 0);
  lookup_->Set("look.test", zq::HostAddresses{{"10.8.0.3"}, {}});
  // One way for a resolution to end. Each may reach the callback by another path, so deletion and
  // reuse are tried on all of them.
  struct Case {
    const char* name;
    std::string domain;
    bool hold_lookup;  // makes the resolver time out
  };
  const Case cases[] = {{"literal", "10.8.0.9", false},  {"pinned", "pin.test", false},
                        {"cache", "cached.test", false}, {"lookup", "look.test", false},
                        {"timeout", "held.test", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.hold_lookup) lookup_->Block();
    // Deleted inside its callback.
    auto resolver = MakeResolver(30);
    int calls = 0;
    resolver->Resolve(
        c.domain,
        [&](int32_t, const std::vector<zq::DnsIPAddr>&) {
          ++calls;
          // Destroys the resolver while its own callback runs, so the resolver may not touch its
          // members once the callback has been called.
          resolver.reset();
        },
        zq::kDnsIpv4);
    ASSERT_TRUE(RunLoopUntil(base(), [&] { return !resolver; }));
    EXPECT_EQ(calls, 1);

    // Started again from inside its callback.
    auto reused = MakeResolver(30);
    std::vector<Delivery> got;
    // Start expects kDnsResolveStarted, so the resolver must have left its busy state before it
    // calls back. The literal needs no lookup and is delivered even while lookups are held.
    reused->Resolve(
        c.domain,
        [&](int32_t, const std::vector<zq::DnsIPAddr>&) { Start(reused.get(), "10.9.9.9", 0, &got); },
        zq::kDnsIpv4);
    ASSERT_TRUE(RunLoopUntil(base(), [&] { return !got.empty(); }));
    EXPECT_EQ(Texts(got[0].ips), (Strings{"10.9.9.9/0"}));
    // Undoes Block and lets the lookups of this case finish, so the next case starts with none
    // running.
    lookup_->Release();
    RunLoopUntil(base(), [&] { return manager_->running_count() == 0; });
  }
  // However the resolutions ended, by deletion, reuse or timeout, no resolver may stay on the
  // waiting list, where its pointer would dangle.
  EXPECT_EQ(manager_->waiting_count(), 0u);
}

}  // namespace
}  // namespace zq_test
