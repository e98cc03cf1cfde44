/*
 * Tests DnsManager: its caches per ip type, local hosts, temporary denials, rotation, and the way
 * resolutions are split between system lookups and HTTP-DNS. The fixture supplies a clock that
 * moves when a test changes now_ms and a scripted lookup that can be blocked, so a test can
 * inspect waiting and running states before letting answers through. Resolvers record their
 * answers as Delivery entries while the event loop runs. Address lists are compared as text in the
 * form address/family, with 0 for IPv4 and 1 for IPv6, which also checks their order.
 */
#include "quendix/netlib/http/dns_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/http/dns_resolver.h"
#include "quendix/netlib/http/http_dns_request.h"
#include "quendix/netlib/http/tests/dns_test_helper.h"

namespace zq_test {
namespace {

using Strings = std::vector<std::string>;

class DnsManagerTest : public DnsFixture {};

TEST_F(DnsManagerTest, CachesAreIndependentPerIpType) {
  zq::DnsManager& m = *manager_;
  // Of these three updates just the first is stored; an empty domain and an empty address list are
  // ignored, which is why the ipv4 cache holds one entry.
  m.UpdateCache("a.test", Ips({"10.0.0.1"}), zq::kDnsIpv4, zq::kDnsSourceSystem);
  m.UpdateCache("", Ips({"10.0.0.2"}), zq::kDnsIpv4, zq::kDnsSourceSystem);
  m.UpdateCache("b.test", {}, zq::kDnsIpv4, zq::kDnsSourceSystem);

  EXPECT_EQ(m.GetCache(zq::kDnsIpv4).size(), 1u);
  EXPECT_EQ(m.GetCache(zq::kDnsIpv6).count("a.test"), 0u);
  EXPECT_EQ(m.GetCache(zq::kDnsIpBoth).count("a.test"), 0u);
  // Any other type names the both cache.
  EXPECT_EQ(&m.GetCache(7), &m.GetCache(zq::kDnsIpBoth));

  clock_.now_ms += 500;
  m.UpdateCache("a.test", Ips({"10.0.0.3", "10.0.0.4"}), zq::kDnsIpv4, zq::kDnsSourcePreset);
  const zq::DnsCacheEntry& entry = m.GetCache(zq::kDnsIpv4).at("a.test");
  EXPECT_EQ(Texts(entry.ips), (Strings{"10.0.0.3/0", "10.0.0.4/0"}));
  EXPECT_EQ(entry.updated, clock_.now_ms);
  EXPECT_EQ(entry.source, zq::kDnsSourcePreset);
}

TEST_F(DnsManagerTest, ClearCache) {
  struct Case {
    const char* name;
    std::string domain, ip;
    Strings want_v4, want_v6, want_both;  // "a.test" lists afterwards; {"-"}: entry gone
    bool other_domain_kept;
  };
  // Removing an address goes through the three caches of the domain, and an entry left without
  // addresses is erased. Removing ::1 therefore drops the ipv6 entry, while the both entry shrinks
  // from three addresses to two.
  const Case cases[] = {
      {"everything", "", "", {"-"}, {"-"}, {"-"}, false},
      {"everything, ip ignored", "", "10.0.0.1", {"-"}, {"-"}, {"-"}, false},
      {"one domain", "a.test", "", {"-"}, {"-"}, {"-"}, true},
      {"one ipv4 address", "a.test", "10.0.0.1",
       {"10.0.0.2/0"}, {"::1/1"}, {"::1/1", "10.0.0.2/0"}, true},
      {"one ipv6 address empties two entries", "a.test", "::1",
       {"10.0.0.1/0", "10.0.0.2/0"}, {"-"}, {"10.0.0.1/0", "10.0.0.2/0"}, true},
      {"unknown address", "a.test", "10.9.9.9",
       {"10.0.0.1/0", "10.0.0.2/0"}, {"::1/1"}, {"::1/1", "10.0.0.1/0", "10.0.0.2/0"}, true},
      {"unknown domain", "x.test", "10.0.0.1",
       {"10.0.0.1/0", "10.0.0.2/0"}, {"::1/1"}, {"::1/1", "10.0.0.1/0", "10.0.0.2/0"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zq::DnsManager m(base(), "", true, "", clock_.Fn(), lookup_->Fn());
    m.UpdateCache("a.test", Ips({"10.0.0.1", "10.0.0.2"}), zq::kDnsIpv4, 0);
    m.UpdateCache("a.test", Ips({"::1"}), zq::kDnsIpv6, 0);
    m.UpdateCache("a.test", Ips({"::1", "10.0.0.1", "10.0.0.2"}), zq::kDnsIpBoth, 0);
    m.UpdateCache("b.test", Ips({"10.0.0.1"}), zq::kDnsIpv4, 0);
    m.ClearCache(c.domain, c.ip);
    // A missing entry gives {"-"}, which tells it apart from an entry that is present but has an
    // empty list.
    auto list = [&](int type) {
      const zq::DnsCache& cache = m.GetCache(type);
      auto it = cache.find("a.test");
      return it == cache.end() ? Strings{"-"} : Texts(it->second.ips);
    };
    EXPECT_EQ(list(zq::kDnsIpv4), c.want_v4);
    EXPECT_EQ(list(zq::kDnsIpv6), c.want_v6);
    EXPECT_EQ(list(zq::kDnsIpBoth), c.want_both);
    EXPECT_EQ(m.GetCache(zq::kDnsIpv4).count("b.test"), c.other_domain_kept ? 1u : 0u);
  }
}

TEST_F(DnsManagerTest, LocalHostsKeepOneCopyAndFilterByType) {
  zq::DnsManager& m = *manager_;
  m.AddLocalHost("h.test", Ips({"10.0.0.1", "::2"}));
  // A repeat keeps its first family and adds nothing.
  m.AddLocalHost("h.test", {zq::DnsIPAddr{"10.0.0.1", 1}, zq::DnsIPAddr{"10.0.0.3", 0}});
  EXPECT_EQ(Texts(m.GetLocalHosts().at("h.test")), (Strings{"10.0.0.1/0", "::2/1", "10.0.0.3/0"}));

  struct Case {
    int32_t type;
    Strings want;
  };
  // The filter goes by the family number and keeps the order of insertion. Type 9 is unknown and
  // gets the unfiltered list, like the both type.
  const Case cases[] = {{zq::kDnsIpv4, {"10.0.0.1/0", "10.0.0.3/0"}},
                        {zq::kDnsIpv6, {"::2/1"}},
                        {zq::kDnsIpBoth, {"10.0.0.1/0", "::2/1", "10.0.0.3/0"}},
                        {9, {"10.0.0.1/0", "::2/1", "10.0.0.3/0"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(Texts(m.GetLocalHost("h.test", c.type)), c.want);
  }
  EXPECT_TRUE(m.GetLocalHost("other.test", zq::kDnsIpBoth).empty());

  m.AddLocalHost("k.test", Ips({"10.0.0.9"}));
  m.RemoveLocalHost("h.test");
  m.RemoveLocalHost("never.test");
  EXPECT_EQ(m.GetLocalHosts().size(), 1u);
  m.ClearLocalHosts();
  EXPECT_TRUE(m.GetLocalHosts().empty());
}

TEST_F(DnsManagerTest, DenyFilter) {
  zq::DnsManager& m = *manager_;
  const auto three = Ips({"10.0.0.1", "10.0.0.2", "10.0.0.3"});

  // Bad arguments are ignored.
  m.AddDenyIp("", "10.0.0.1", 1000);
  m.AddDenyIp("d.test", "", 1000);
  m.AddDenyIp("d.test", "10.0.0.1", 0);
  EXPECT_EQ(Texts(m.FilterDenyIps("d.test", three)), Texts(three));

  m.AddDenyIp("d.test", "10.0.0.2", 1000);
  EXPECT_EQ(Texts(m.FilterDenyIps("d.test", three)), (Strings{"10.0.0.1/0", "10.0.0.3/0"}));
  EXPECT_EQ(Texts(m.FilterDenyIps("other.test", three)), Texts(three));

  // Every address denied: the first one is still returned.
  m.AddDenyIp("d.test", "10.0.0.1", 1000);
  m.AddDenyIp("d.test", "10.0.0.3", 1000);
  EXPECT_EQ(Texts(m.FilterDenyIps("d.test", three)), (Strings{"10.0.0.1/0"}));
  // With no input there is no first address to fall back on, so the result is empty.
  EXPECT_TRUE(m.FilterDenyIps("d.test", {}).empty());

  // A denial holds up to and including its end time.
  clock_.now_ms += 1000;
  EXPECT_EQ(Texts(m.FilterDenyIps("d.test", three)), (Strings{"10.0.0.1/0"}));
  // With the denials made at time T for 1000 ms, the check above ran at T + 1000 and still
  // filtered. One more millisecond lifts them all.
  clock_.now_ms += 1;
  EXPECT_EQ(Texts(m.FilterDenyIps("d.test", three)), Texts(three));

  // Re-denying extends; removing one address lifts only that one.
  m.AddDenyIp("d.test", "10.0.0.1", 100);
  m.AddDenyIp("d.test", "10.0.0.2", 100);
  m.AddDenyIp("d.test", "10.0.0.1", 5000);
  clock_.now_ms += 200;
  EXPECT_EQ(Texts(m.FilterDenyIps("d.test", three)), (Strings{"10.0.0.2/0", "10.0.0.3/0"}));
  m.RemoveDenyIp("d.test", "10.0.0.1");
  EXPECT_EQ(Texts(m.FilterDenyIps("d.test", three)), Texts(three));

  m.AddDenyIp("d.test", "10.0.0.1", 100);
  m.AddDenyIp("d.test", "10.0.0.3", 100);
  m.RemoveDenyIp("d.test", "");
  m.RemoveDenyIp("never.test", "10.0.0.1");
  EXPECT_EQ(Texts(m.FilterDenyIps("d.test", three)), Texts(three));

  // A huge duration must not wrap around into the past.
  m.AddDenyIp("d.test", "10.0.0.1", UINT64_MAX);
  // Plain unsigned addition of now and UINT64_MAX would wrap to now - 1, a time already past, and
  // the address would be allowed again.
  clock_.now_ms += 1000000;
  EXPECT_EQ(Texts(m.FilterDenyIps("d.test", three)), (Strings{"10.0.0.2/0", "10.0.0.3/0"}));
}

TEST_F(DnsManagerTest, RotationStartsAtSuccessiveElements) {
  zq::DnsManager& m = *manager_;
  const auto three = Ips({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  // The start moves by one with each call for a name: calls 0 to 3 begin at elements 0, 1, 2 and,
  // since 3 % 3 is 0, at the first again.
  const Strings want[] = {{"10.0.0.1/0", "10.0.0.2/0", "10.0.0.3/0"},
                          {"10.0.0.2/0", "10.0.0.3/0", "10.0.0.1/0"},
                          {"10.0.0.3/0", "10.0.0.1/0", "10.0.0.2/0"},
                          {"10.0.0.1/0", "10.0.0.2/0", "10.0.0.3/0"}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Texts(m.RotateIps("r.test", three)), want[i]);
  }
  // An empty list leaves the counter alone; a one-element list never moves.
  EXPECT_TRUE(m.RotateIps("r.test", {}).empty());
  // Four calls with addresses came before, so this one starts at 4 % 3 = 1. Had the empty call
  // been counted, it would start at element 2.
  EXPECT_EQ(Texts(m.RotateIps("r.test", three)), want[1]);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Texts(m.RotateIps("one.test", Ips({"10.0.0.9"}))), (Strings{"10.0.0.9/0"}));
  }
}

TEST_F(DnsManagerTest, ResolversOfOneNameShareOneLookup) {
  // Blocking keeps the lookups running until Release, so the four resolvers can join before an
  // answer exists.
  lookup_->Block();
  lookup_->Set("s.test", zq::HostAddresses{{"10.1.0.1", "10.1.0.2"}, {"::5"}});
  std::vector<Delivery> got[4];
  std::vector<std::unique_ptr<zq::DnsResolver>> resolvers;
  for (int i = 0; i < 4; ++i) {
    resolvers.push_back(MakeResolver(0));
    Start(resolvers.back().get(), "s.test", i < 3 ? zq::kDnsIpv4 : zq::kDnsIpBoth, &got[i]);
  }
  ASSERT_TRUE(WaitLookupCalls(2));
  RunLoopFor(base(), 30);
  EXPECT_EQ(lookup_->calls(), 2);  // one per ip type
  EXPECT_EQ(manager_->running_count(), 2u);
  EXPECT_EQ(manager_->waiting_count(), 4u);

  lookup_->Release();
  ASSERT_TRUE(RunLoopUntil(base(), [&] {
    return got[0].size() + got[1].size() + got[2].size() + got[3].size() == 4;
  }));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(got[i].size(), 1u);
    EXPECT_EQ(got[i][0].code, zq::kDnsResolveOk);
    EXPECT_EQ(Texts(got[i][0].ips), (Strings{"10.1.0.1/0", "10.1.0.2/0"}));
  }
  ASSERT_EQ(got[3].size(), 1u);
  // For the both type the IPv6 addresses come before the IPv4 ones, although the script lists them
  // the other way round.
  EXPECT_EQ(Texts(got[3][0].ips), (Strings{"::5/1", "10.1.0.1/0", "10.1.0.2/0"}));
  EXPECT_EQ(manager_->waiting_count(), 0u);
  EXPECT_EQ(manager_->running_count(), 0u);
  EXPECT_EQ(manager_->GetCache(zq::kDnsIpv4).at("s.test").source, zq::kDnsSourceSystem);
  EXPECT_EQ(manager_->GetCache(zq::kDnsIpBoth).count("s.test"), 1u);
}

TEST_F(DnsManagerTest, LookupFindingNothingLeavesCacheAndAnswersEmpty) {
  // The preset entry is in the both cache, so the ipv4 request does not see it and goes to the
  // lookup, which knows no such name. An empty result still counts as kDnsResolveOk; it creates no
  // ipv4 entry and leaves the preset one alone.
  manager_->UpdateCache("gone.test", Ips({"10.0.0.7"}), zq::kDnsIpBoth, zq::kDnsSourcePreset);
  std::vector<Delivery> got;
  auto resolver = MakeResolver();
  Start(resolver.get(), "gone.test", zq::kDnsIpv4, &got);  // ipv4 cache is empty
  ASSERT_TRUE(RunLoopUntil(base(), [&] { return !got.empty(); }));
  EXPECT_EQ(got[0].code, zq::kDnsResolveOk);
  EXPECT_TRUE(got[0].ips.empty());
  EXPECT_EQ(manager_->GetCache(zq::kDnsIpv4).count("gone.test"), 0u);
  EXPECT_EQ(manager_->GetCache(zq::kDnsIpBoth).at("gone.test").source, zq::kDnsSourcePreset);
}

TEST_F(DnsManagerTest, DestroyedWhileLookupBlocksNeitherWaitsNorCrashes) {
  lookup_->Block();
  std::vector<Delivery> got;
  auto resolver = MakeResolver(0);
  Start(resolver.get(), "stuck.test", zq::kDnsIpv4, &got);
  ASSERT_TRUE(WaitLookupCalls(1));
  resolver.reset();

  auto t0 = std::chrono::steady_clock::now();
  // Destroying the manager must not join the worker. returned() still being 0 afterwards shows
  // that the lookup was in progress throughout.
  manager_.reset();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::milliseconds(5000));  // the lookup is still held (for 10 s)
  EXPECT_EQ(lookup_->returned(), 0);

  // The worker ends later, finds no wake-up event and lets go of its state.
  std::weak_ptr<ScriptedLookup> weak = lookup_;
  lookup_->Release();
  lookup_.reset();
  RunLoopUntil(base(), [&] { return weak.expired(); });
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(got.empty());
  lookup_ = std::make_shared<ScriptedLookup>();  // for the fixture's teardown
}

// Marker objects standing in for HTTP-DNS pieces the manager only holds by
// pointer (it checks that settings are present, never reads them).
struct HttpDnsFakes {
  int context_marker = 0;
  int config_marker = 0;
  // The markers supply non-null addresses and nothing more; no real context or configuration lies
  // behind them, so code that reads through these pointers cannot be used with them.
  zq::HttpContext* context() { return reinterpret_cast<zq::HttpContext*>(&context_marker); }
  zq::AsyncClientConfig* config() { return reinterpret_cast<zq::AsyncClientConfig*>(&config_marker); }
  // A real query that is never sent (no domain added), handed to the manager,
  // which owns it from then on.
  zq::HttpDnsRequest* AddQuery(zq::DnsManager* manager) {
    auto query = std::make_unique<zq::HttpDnsRequest>(manager, "[Q]", false);
    zq::HttpDnsRequest* raw = query.get();
    manager->AddHttpDnsRequest(std::move(query));
    return raw;
  }
};

TEST_F(DnsManagerTest, HttpDnsIsUsedOnlyWhenContextAndSettingsAreSet) {
  HttpDnsFakes fakes;
  std::vector<zq::DnsResolver*> handed;
  // Stands in for the built-in queries, which would use the markers.
  manager_->SetHttpDnsStarter([&](zq::DnsResolver* r) { handed.push_back(r); });
  std::vector<Delivery> got;

  // Settings missing: the system path, and the resolver stays there for
  // later resolutions.
  manager_->set_http_context(fakes.context());
  auto first = MakeResolver();
  first->set_use_http_dns(true);
  Start(first.get(), "h.test", zq::kDnsIpv4, &got);
  ASSERT_TRUE(RunLoopUntil(base(), [&] { return !got.empty(); }));
  EXPECT_EQ(lookup_->calls_for("h.test"), 1);
  EXPECT_FALSE(first->use_http_dns());

  manager_->set_http_dns_config(fakes.config());
  auto second = MakeResolver();
  second->set_use_http_dns(true);
  Start(second.get(), "h2.test", zq::kDnsIpv4, &got);
  // got already holds the answer for h.test, so the wait is on handed. The resolver stays
  // registered as waiting after the starter has it, since its answer is still to come.
  ASSERT_TRUE(RunLoopUntil(base(), [&] { return !handed.empty(); }));
  EXPECT_EQ(handed[0], second.get());
  EXPECT_TRUE(manager_->IsWaiting(second.get()));
  EXPECT_EQ(lookup_->calls_for("h2.test"), 0);

  // Without the connection pool the system path is taken.
  manager_->set_http_context(nullptr);
  auto third = MakeResolver();
  third->set_use_http_dns(true);
  Start(third.get(), "h3.test", zq::kDnsIpv4, &got);
  ASSERT_TRUE(WaitLookupCalls(2));
  EXPECT_EQ(handed.size(), 1u);
}

TEST_F(DnsManagerTest, HttpDnsAnswerDeliversAndSendsEmptyDomainsToTheSystem) {
  HttpDnsFakes fakes;
  manager_->set_http_context(fakes.context());
  manager_->set_http_dns_config(fakes.config());
  zq::HttpDnsRequest* query = nullptr;
  // Called more than once, the starter still creates a single query, so all six resolvers wait for
  // the same answer.
  manager_->SetHttpDnsStarter([&](zq::DnsResolver*) {
    if (query == nullptr) query = fakes.AddQuery(manager_.get());
  });
  lookup_->Set("e.test", zq::HostAddresses{{"10.3.0.1"}, {}});

  struct Want {
    const char* domain;
    int32_t type;
  };
  // e.test at both ends, so that whatever the address order, one of them
  // precedes a delivery that restarts the walk.
  const Want wants[] = {{"e.test", zq::kDnsIpv4}, {"a.test", zq::kDnsIpv4},
                        {"a.test", zq::kDnsIpv4}, {"a.test", zq::kDnsIpBoth},
                        {"e.test", zq::kDnsIpv4}, {"missing.test", zq::kDnsIpv4}};
  std::vector<Delivery> got[6];
  std::vector<std::unique_ptr<zq::DnsResolver>> resolvers;
  for (int i = 0; i < 6; ++i) {
    resolvers.push_back(MakeResolver(0));
    resolvers.back()->set_use_http_dns(true);
    Start(resolvers.back().get(), wants[i].domain, wants[i].type, &got[i]);
  }
  ASSERT_TRUE(RunLoopUntil(base(), [&] { return manager_->waiting_count() == 6; }));

  zq::HttpDnsAnswer answer;
  // The type in the answer has to match the one a resolver asked for: a.test with IPv4 serves
  // resolvers 1 and 2 but not 3, which wants both. e.test is listed without addresses, which is
  // different from missing.test not being listed.
  answer["a.test"] = {zq::kDnsIpv4, Ips({"10.2.0.1", "10.2.0.2"})};
  answer["e.test"] = {zq::kDnsIpv4, {}};
  ASSERT_NE(query, nullptr);
  // Calling the handler directly takes the place of a network reply. It removes the query from the
  // manager, so the pointer must not be used afterwards.
  manager_->OnHttpDnsResult(answer, query);
  EXPECT_TRUE(manager_->http_dns_requests().empty());

  // a.test/IPv4 answered at once and cached as HTTP-DNS.
  for (int i = 1; i < 3; ++i) {
    // No loop turn lies between the answer and this check, so delivery happened inside
    // OnHttpDnsResult.
    ASSERT_EQ(got[i].size(), 1u);
    EXPECT_EQ(Texts(got[i][0].ips), (Strings{"10.2.0.1/0", "10.2.0.2/0"}));
  }
  EXPECT_EQ(manager_->GetCache(zq::kDnsIpv4).at("a.test").source, zq::kDnsSourceHttpDns);
  // Another ip type and an absent domain stay waiting.
  EXPECT_TRUE(manager_->IsWaiting(resolvers[3].get()));
  EXPECT_TRUE(manager_->IsWaiting(resolvers[5].get()));
  // One system lookup per resolver of the empty domain, not more.
  // The first lookup to end answers both; wait for the second one too.
  ASSERT_TRUE(RunLoopUntil(base(), [&] {
    return got[0].size() + got[4].size() == 2 && manager_->running_count() == 0;
  }));
  RunLoopFor(base(), 20);
  EXPECT_EQ(lookup_->calls_for("e.test"), 2);
  EXPECT_EQ(Texts(got[0][0].ips), (Strings{"10.3.0.1/0"}));
  // The second lookup finds no resolver waiting, so nobody is answered twice.
  EXPECT_EQ(got[4].size(), 1u);
}

TEST_F(DnsManagerTest, HttpDnsFailureHandsUncoveredDomainsToTheSystem) {
  lookup_->Block();
  std::vector<Delivery> got;
  auto busy = MakeResolver(0);
  Start(busy.get(), "run.test", zq::kDnsIpv4, &got);
  ASSERT_TRUE(WaitLookupCalls(1));
  RunLoopFor(base(), 10);

  HttpDnsFakes fakes;
  zq::HttpDnsRequest* query = fakes.AddQuery(manager_.get());
  zq::HttpDnsDomains domains;
  // run.test is a prefix of run.test2, and run2.test differs by one character, so a loose name
  // comparison could count them as covered.
  domains["run.test"] = {41, zq::kDnsIpv4};   // covered by the running lookup
  domains["run2.test"] = {42, zq::kDnsIpv6};  // not covered
  domains["run.test2"] = {43, zq::kDnsIpBoth};
  manager_->OnHttpDnsError(query, domains, "[Q]", true);
  EXPECT_TRUE(manager_->http_dns_requests().empty());
  // Three calls are the held one for run.test plus one each for the two uncovered names; the
  // lookup for run.test is not repeated.
  ASSERT_TRUE(WaitLookupCalls(3));
  RunLoopFor(base(), 20);
  EXPECT_EQ(lookup_->calls_for("run.test"), 1);
  EXPECT_EQ(lookup_->calls_for("run2.test"), 1);
  EXPECT_EQ(lookup_->calls_for("run.test2"), 1);
  EXPECT_EQ(manager_->running_count(), 3u);
  lookup_->Release();
  ASSERT_TRUE(RunLoopUntil(base(), [&] { return manager_->running_count() == 0; }));
}

}  // namespace
}  // namespace zq_test
