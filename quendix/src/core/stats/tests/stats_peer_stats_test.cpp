// "peer_stats": running averages per transport and family, the DUZ block,
// cost buckets, failed-peer categories, the nested info text, and what a
// report clears.
#include "quendix/src/core/stats/stats_peer_stats.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/src/core/stats/tests/stats_test_helper.h"

namespace zq {
namespace {

using stats_test::JsonPtr;
using stats_test::Keys;
using stats_test::Num;
using stats_test::Parse;
using stats_test::Str;

JsonPtr Render(StatsPeerStats& s) {
  ReportRecord out = s.ToJson();
  EXPECT_EQ(out.kind, 9);
  JsonPtr json = Parse(out.payload);
  EXPECT_TRUE(json) << out.payload;
  return json;
}

TEST(StatsPeerStats, ConnectResultsByTransportFamilyAndDuz) {
  struct Step {
    bool ok;
    int transport;
    uint32_t cost;
    bool duz;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::pair<const char*, double>> want;  // other counters stay 0
  };
  const Case cases[] = {
      {"three tcp4 successes average", {{true, 1, 100, false}, {true, 1, 200, false}, {true, 1, 300, false}},
       {{"tcs4", 3}, {"tacc4", 200}, {"pcc200", 2}, {"pcc500", 1}}},
      {"zero cost keeps average 0, next replaces", {{true, 5, 0, false}, {true, 5, 40, false}},
       {{"zqpcs4", 2}, {"zqpacc4", 40}, {"pcc50", 2}}},
      {"duz tcp6 counts in b", {{true, 2, 60, true}, {false, 2, 0, true}},
       {{"bcs6", 1}, {"bacc6", 60}, {"bcf6", 1}, {"pcc200", 1}}},
      {"bucket edges", {{true, 3, 50, false}, {true, 4, 500, false}, {true, 7, 501, false}},
       {{"rcs4", 1}, {"racc4", 50}, {"rcs6", 1}, {"racc6", 500}, {"zqtpcs4", 1}, {"zqtpacc4", 501},
        {"pcc50", 1}, {"pcc500", 1}, {"pcco", 1}}},
      {"unknown transport still buckets, failure counts nothing", {{true, 42, 10, false}, {false, 0, 0, false}},
       {{"pcc50", 1}}},
      {"failures per family", {{false, 6, 0, false}, {false, 8, 0, false}, {false, 1, 0, false}},
       {{"zqpcf6", 1}, {"zqtpcf6", 1}, {"tcf4", 1}}},
  };
  const char* counters[] = {"rcs4", "rcf4", "rcs6", "rcf6", "racc4", "racc6", "tcs4", "tcf4", "tcs6", "tcf6",
                            "tacc4", "tacc6", "zqpcs4", "zqpcf4", "zqpcs6", "zqpcf6", "zqpacc4", "zqpacc6",
                            "zqtpcs4", "zqtpcf4", "zqtpcs6", "zqtpcf6", "zqtpacc4", "zqtpacc6", "bcs4",
                            "bcf4", "bcs6", "bcf6", "bacc4", "bacc6", "pcc50", "pcc200", "pcc500", "pcco"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatsPeerStats s("http://h.example/v");
    for (const Step& st : c.steps) s.AddConnectResult(st.ok, st.transport, st.cost, st.duz);
    EXPECT_TRUE(s.dirty());
    JsonPtr json = Render(s);
    ASSERT_TRUE(json);
    EXPECT_FALSE(s.dirty());
    for (const char* key : counters) {
      double want = 0;
      for (const auto& [k, v] : c.want) {
        if (std::string(k) == key) want = v;
      }
      EXPECT_EQ(Num(json.get(), key), want) << key;
    }
  }
}

TEST(StatsPeerStats, AverageRestartsAfterReset) {
  StatsPeerStats s("u");
  s.AddConnectResult(true, 1, 100, false);
  s.AddConnectResult(true, 1, 300, false);
  JsonPtr first = Render(s);
  EXPECT_EQ(Num(first.get(), "tacc4"), 200);
  s.AddConnectResult(true, 1, 70, false);
  JsonPtr second = Render(s);
  EXPECT_EQ(Num(second.get(), "tcs4"), 1);
  EXPECT_EQ(Num(second.get(), "tacc4"), 70);
}

TEST(StatsPeerStats, FailureFlagsCountOnePerNonZeroByte) {
  struct Case {
    uint64_t flags;
    bool duz;
    std::vector<const char*> grown;
  };
  const Case cases[] = {
      {0xff000000000000ffull, false, {"tcf4", "zqtpcf6"}},
      {0x0000000000000201ull, true, {"bcf4", "bcf6"}},
      {0x00ff00ff00ff0000ull, false, {"rcf4", "zqpcf4", "zqtpcf4"}},
      {0, false, {}},
  };
  const char* failures[] = {"tcf4", "tcf6", "bcf4", "bcf6", "rcf4", "rcf6",
                            "zqpcf4", "zqpcf6", "zqtpcf4", "zqtpcf6"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    StatsPeerStats s("u");
    s.AddConnectFailures(c.flags, c.duz);
    JsonPtr json = Render(s);
    for (const char* key : failures) {
      bool grown = false;
      for (const char* g : c.grown) grown = grown || std::string(g) == key;
      EXPECT_EQ(Num(json.get(), key), grown ? 1 : 0) << key;
    }
  }
}

TEST(StatsPeerStats, KeyOrderAndFailedPeerCategoriesAlwaysPresent) {
  StatsPeerStats s("http://h.example/x");
  s.AddFailedPeer(2);
  s.AddFailedPeer(2);
  s.AddFailedPeer(7);  // outside 0 ... 4: counts in "ffp" only
  s.AddFate(StatsPeerStats::Fate::kFbp, 3);
  s.AddFate(StatsPeerStats::Fate::kFtp);
  JsonPtr json = Render(s);
  std::vector<std::string> keys = Keys(json.get());
  const std::vector<std::string> head = {"act", "v", "splat", "pi", "u", "nt", "nat6", "nat", "upts", "rcs4"};
  ASSERT_GE(keys.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + head.size()), head);
  auto at = [&](const char* k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
  EXPECT_LT(at("bacc6"), at("pcc50"));
  EXPECT_LT(at("pcco"), at("ftp"));
  EXPECT_EQ(at("ffp") + 1, at("ffp0"));
  EXPECT_EQ(at("ffp4") + 1, at("info"));
  EXPECT_EQ(Str(json.get(), "act"), "peer_stats");
  EXPECT_EQ(Str(json.get(), "u"), "http://h.example/x");
  EXPECT_EQ(Num(json.get(), "ffp"), 3);
  EXPECT_EQ(Num(json.get(), "ffp2"), 2);
  for (const char* k : {"ffp0", "ffp1", "ffp3", "ffp4"}) EXPECT_EQ(Num(json.get(), k), 0) << k;
  EXPECT_EQ(Num(json.get(), "fbp"), 3);
  EXPECT_EQ(Num(json.get(), "ftp"), 1);
  // A second report: the counters cleared, "fbp" kept, info back to "{}" and
  // rendered with the start count only.
  s.set_start_count(4);
  EXPECT_EQ(s.info(), "{}");
  JsonPtr second = Render(s);
  EXPECT_EQ(Num(second.get(), "fbp"), 3);
  EXPECT_EQ(Num(second.get(), "ftp"), 0);
  EXPECT_EQ(Num(second.get(), "ffp"), 0);
  EXPECT_EQ(Num(second.get(), "ffp2"), 0);
  EXPECT_EQ(Str(second.get(), "info"), "{\"rc\":4}");
}

TEST(StatsPeerStats, InfoTextHandshakesCloseCodesDevicesAndNat) {
  struct Case {
    const char* name;
    std::function<void(StatsPeerStats&)> fill;
    std::string want_info;
  };
  const Case cases[] = {
      {"handshakes by block, zqtp has none",
       [](StatsPeerStats& s) {
         s.AddHandshakeResult(true, 1, 30);
         s.AddHandshakeResult(true, 1, 50);
         s.AddHandshakeResult(false, 2, 0);
         s.AddHandshakeResult(true, 6, 9);
         s.AddHandshakeResult(false, 3, 0);
         s.AddHandshakeResult(true, 7, 9);   // zqtp: counted, never written
         s.AddHandshakeResult(true, 11, 9);  // outside the list: nothing
       },
       "{\"rc\":2,\"rhf4\":1,\"ths4\":2,\"taht4\":40,\"thf6\":1,\"zqphs6\":1,\"zqpaht6\":9}"},
      {"close codes ascending",
       [](StatsPeerStats& s) {
         s.AddZqpCloseCode(12);
         s.AddZqpCloseCode(3);
         s.AddZqpCloseCode(12);
       },
       "{\"rc\":2,\"3\":1,\"12\":2}"},
      {"device with one failed zqp6 connect",
       [](StatsPeerStats& s) { s.AddDeviceConnectResult("pc", 6, false, 0); },
       "{\"rc\":2,\"devices\":[{\"type\":\"pc\",\"xf6\":1}]}"},
      {"devices sorted, averages of successes",
       [](StatsPeerStats& s) {
         s.AddDeviceConnectResult("tv", 1, true, 10);
         s.AddDeviceConnectResult("tv", 1, true, 31);
         s.AddDeviceConnectResult("box", 5, true, 7);
         s.AddDeviceConnectResult("box", 3, true, 7);  // creates nothing more
         s.AddDeviceConnectResult("phone", 4, true, 7);
       },
       "{\"rc\":2,\"devices\":[{\"type\":\"box\",\"xs4\":1,\"xac4\":7},{\"type\":\"phone\"},"
       "{\"type\":\"tv\",\"ts4\":2,\"tac4\":20}]}"},
      {"nat results per family",
       [](StatsPeerStats& s) {
         s.AddNatConnectResult(4, 5, true);
         s.AddNatConnectResult(1, 1, false);
         s.AddNatConnectResult(4, 1, false);
         s.AddNatConnectResult(2, 6, true);
         s.AddNatConnectResult(2, 3, true);  // RTMFP: nothing
       },
       "{\"rc\":2,\"nat4\":{\"1\":{\"xf\":1,\"xs\":0},\"4\":{\"xf\":1,\"xs\":1}},"
       "\"nat6\":{\"2\":{\"xf\":0,\"xs\":1}}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatsPeerStats s("u");
    s.set_start_count(2);
    c.fill(s);
    JsonPtr json = Render(s);
    EXPECT_EQ(Str(json.get(), "info"), c.want_info);
    EXPECT_EQ(s.info(), "{}");
  }
}

TEST(StatsPeerStats, NatAndDeviceResultsAloneDoNotMarkDirty) {
  StatsPeerStats s("u");
  s.AddNatConnectResult(1, 1, true);
  s.AddDeviceConnectResult("pc", 1, true, 5);
  s.set_start_count(1);
  EXPECT_FALSE(s.dirty());
  s.AddZqpCloseCode(1);
  EXPECT_TRUE(s.dirty());
}

}  // namespace
}  // namespace zq
