// The "cycle" record: which counter each operation feeds, what a report
// carries and what it resets, and its two report modes on a real loop.
#include "quendix/src/core/stats/stats_cycle.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/platform.h"
#include "quendix/src/core/report/report_manager.h"
#include "quendix/src/core/stats/tests/stats_test_helper.h"

namespace zq {
namespace {

using stats_test::FakeClock;
using stats_test::JsonPtr;
using stats_test::Keys;
using stats_test::Num;
using stats_test::Parse;
using stats_test::Str;

// Every counter key of the object; a case names the ones it expects non-zero.
const char* const kCounterKeys[] = {
    "dc",   "ds",    "dp",    "db",     "ub",     "dca",  "dsa",    "dpa",     "uba",
    "dc0",  "dc1",   "dp1",   "dc4",    "dc6",    "ds0",  "ds1",    "ds3",     "wb0",
    "wb1",  "wb2",   "wb3",   "scs0",   "scs1",   "scs2", "scf0",   "scf1",    "scf2",
    "tcc50", "tcc200", "tcc0", "ucc200", "ucc500", "ucc0", "dsc0",   "dsc100",  "dsc300",
    "dsc500", "dsc1000", "dsc2000", "sb", "stc", "stt"};

// The base takes the record kind as its template argument and supplies context_, settings_, loop_
// and Reports() to the tests below.
class StatsCycleTest : public stats_test::RecordingTest<StatsCycle::kKind> {};

// Runs every operation on a fresh record and compares the whole counter list, so a byte that also
// lands in a wrong counter fails the case just as a missing one does.
TEST_F(StatsCycleTest, EachOperationFeedsItsCountersOnly) {
  struct Case {
    const char* name;
    std::function<void(StatsCycle&)> op;
    std::map<std::string, double> want;  // every other counter is 0
  };
  // AddDownloadBytes takes bytes, source and transport. A CDN byte shows up three times: in "dc",
  // in the total "dca" and in "dc4" or "dc6" by address family. In the failure flags byte 0 is the
  // lowest, so 0x0000000100010000 has bytes 2 and 4 set; both belong to one group, which a single
  // call raises by one at most.
  const Case cases[] = {
      {"cdn over IPv6", [](StatsCycle& c) { c.AddDownloadBytes(100, 0, 2); },
       {{"dc", 100}, {"dca", 100}, {"dc6", 100}}},
      {"HTTP/3 cdn over IPv4", [](StatsCycle& c) { c.AddDownloadBytes(100, 7, 1); },
       {{"dc", 100}, {"dca", 100}, {"dc4", 100}}},
      {"cdn, other transport counts as IPv4", [](StatsCycle& c) { c.AddDownloadBytes(9, 0, 5); },
       {{"dc", 9}, {"dca", 9}, {"dc4", 9}}},
      {"edge node over TCP IPv4", [](StatsCycle& c) { c.AddDownloadBytes(100, 1, 1); },
       {{"db", 100}, {"ds0", 100}}},
      {"source 4 over zqp IPv4", [](StatsCycle& c) { c.AddDownloadBytes(100, 4, 5); },
       {{"db", 100}, {"ds1", 100}}},
      {"peer chunks over RTMFP IPv6", [](StatsCycle& c) { c.AddDownloadBytes(100, 2, 4); },
       {{"ds", 100}, {"dsa", 100}, {"ds3", 100}}},
      {"peer chunks over zqtp: no split", [](StatsCycle& c) { c.AddDownloadBytes(100, 2, 7); },
       {{"ds", 100}, {"dsa", 100}}},
      {"source 3 with its total", [](StatsCycle& c) { c.AddDownloadBytes(100, 3, 1); },
       {{"dp", 100}, {"dpa", 100}}},
      {"sources 5 and 6 print nothing",
       [](StatsCycle& c) {
         // Neither call may move a listed counter, the totals included; the empty expectation
         // checks them all for 0.
         c.AddDownloadBytes(100, 5, 1);
         c.AddDownloadBytes(100, 6, 1);
       },
       {}},
      {"waste by source group",
       [](StatsCycle& c) {
         // Eight sources waste 10 bytes each, while the four groups expect 20, 10, 20 and 10: 20
         // of the 80 bytes appear under none of the listed keys.
         for (int source : {0, 7, 2, 1, 4, 3, 6, 5}) c.AddWasteBytes(10, source);
       },
       {{"wb0", 20}, {"wb1", 10}, {"wb2", 20}, {"wb3", 10}}},
      {"sent bytes", [](StatsCycle& c) { c.AddSendBytes(5000000000ull); }, {{"sb", 5000000000.0}}},
      {"connect results by group",
       [](StatsCycle& c) {
         // Seven results give five counts, because ids 7 and 8 belong to no group, like bytes 6
         // and 7 of the failure flags below.
         c.AddConnectResult(true, 1);
         c.AddConnectResult(true, 3);
         c.AddConnectResult(true, 5);
         c.AddConnectResult(true, 6);
         c.AddConnectResult(false, 2);
         c.AddConnectResult(false, 8);
         c.AddConnectResult(true, 7);
       },
       {{"scs0", 1}, {"scs1", 2}, {"scs2", 1}, {"scf2", 1}}},
      {"failure flags: bytes 2 and 4 count once",
       [](StatsCycle& c) { c.AddConnectFailures(0x0000000100010000ull); }, {{"scf1", 1}}},
      {"failure flags: bytes 0, 1, 3, 5; 6 and 7 ignored",
       [](StatsCycle& c) { c.AddConnectFailures(0x0101010001000101ull); },
       {{"scf0", 1}, {"scf2", 1}}},
      {"connect costs at bucket edges",
       [](StatsCycle& c) {
         // Upper bounds are inclusive: over TCP (ids 1 and 2) 50 falls in "tcc50", 51 in "tcc200"
         // and 201 in "tcc0". The other transports use bounds of 200 and 500, and id 8 does count
         // here although it has no success or failure group.
         c.AddConnectCost(50, 2);
         c.AddConnectCost(51, 1);
         c.AddConnectCost(201, 1);
         c.AddConnectCost(200, 5);
         c.AddConnectCost(500, 3);
         c.AddConnectCost(501, 8);
       },
       {{"tcc50", 1}, {"tcc200", 1}, {"tcc0", 1}, {"ucc200", 1}, {"ucc500", 1}, {"ucc0", 1}}},
      {"delay samples at bucket edges",
       [](StatsCycle& c) {
         // The number in a key is a bound the sample must exceed: 0 and 100 stay in "dsc0", 101
         // and 300 go to "dsc100", 500 to "dsc300", and 2001 alone reaches "dsc2000".
         for (uint64_t v : {0, 100, 101, 300, 500, 1000, 2000, 2001}) c.AddDelaySample(v);
       },
       {{"dsc0", 2}, {"dsc100", 2}, {"dsc300", 1}, {"dsc500", 1}, {"dsc1000", 1}, {"dsc2000", 1}}},
      {"ub folds into uba", [](StatsCycle& c) { c.ub_ = 7; }, {{"ub", 7}, {"uba", 7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatsCycle cycle(context_.get(), "[T]", false);
    c.op(cycle);
    JsonPtr json = Parse(cycle.ToJson().payload);
    ASSERT_TRUE(json);
    for (const char* key : kCounterKeys) {
      // A key the case doesn't name is expected to be 0.
      auto it = c.want.find(key);
      EXPECT_EQ(Num(json.get(), key), it == c.want.end() ? 0.0 : it->second) << key;
    }
  }
}

// Compares the full key list as a sequence, so a key that is added, dropped or moved fails. The
// disable setting removes the twelve peer keys and leaves the order of the rest as it is.
TEST_F(StatsCycleTest, KeyOrderPinfosAndPeerBlockSwitch) {
  const std::vector<std::string> head = {"act", "v", "pi", "nt", "upts", "nat6", "nat", "u",
                                         "so",  "eo", "ec", "ts", "tt"};
  const std::vector<std::string> bytes = {"dc",  "ds",  "dp",  "db",  "ub",  "dca", "dsa",
                                          "dpa", "uba", "dc0", "dc1", "dp1", "dc4", "dc6",
                                          "ds0", "ds1", "ds3", "wb0", "wb1", "wb2", "wb3"};
  const std::vector<std::string> peer = {"scs0",  "scs1", "scs2",   "scf0",   "scf1", "scf2",
                                         "tcc50", "tcc200", "tcc0", "ucc200", "ucc500", "ucc0"};
  const std::vector<std::string> tail = {"dsc0", "dsc100", "dsc300", "dsc500", "dsc1000",
                                         "dsc2000", "sb", "rc", "fs", "fd", "ui", "stc", "stt",
                                         "pinfos"};
  struct Case {
    const char* name;
    bool disable_peer;
    bool with_infos;
    std::string pinfos;
  };
  const Case cases[] = {
      {"peer block, no infos", false, false, "{}"},
      {"no peer block, infos in name order", true, true,
       "{\"a\":-1,\"b\":2,\"c\":\"t\",\"z\":\"s\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.set_cycle_disable_report_peer(c.disable_peer);
    StatsCycle cycle(context_.get(), "[T]", false);
    cycle.url_ = "http://h.example/v.mp4";
    if (c.with_infos) {
      cycle.SetInfoNumber("b", 1);
      cycle.SetInfoNumber("b", 2);  // replaces
      // The largest unsigned value is expected back as -1: info numbers are printed as signed.
      cycle.SetInfoNumber("a", static_cast<uint64_t>(-1));
      // Set before "c" on purpose; the expected text is sorted by name across numbers and strings,
      // not by order of insertion.
      cycle.SetInfoString("z", "s");
      cycle.SetInfoString("c", "t");
    }
    ReportRecord out = cycle.ToJson();
    EXPECT_EQ(out.kind, 0);
    JsonPtr json = Parse(out.payload);
    ASSERT_TRUE(json) << out.payload;
    std::vector<std::string> want = head;
    // The peer block sits between the byte counters and the tail, so the expectation is put
    // together in that order.
    want.insert(want.end(), bytes.begin(), bytes.end());
    if (!c.disable_peer) want.insert(want.end(), peer.begin(), peer.end());
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(Keys(json.get()), want);
    EXPECT_EQ(Str(json.get(), "act"), "cycle");
    EXPECT_EQ(Str(json.get(), "u"), "http://h.example/v.mp4");
    EXPECT_EQ(Num(json.get(), "so"), -1);
    EXPECT_EQ(Num(json.get(), "tt"), -1);
    // "pinfos" is a string that contains JSON text, not a nested object, and with no infos it is
    // "{}" rather than empty.
    EXPECT_EQ(Str(json.get(), "pinfos"), c.pinfos);
    // The maps outlive reports.
    JsonPtr again = Parse(cycle.ToJson().payload);
    EXPECT_EQ(Str(again.get(), "pinfos"), c.pinfos);
  }
}

// The record at a task's end, byte for byte as the cJSON tree printed it
// (recorded), its wall-clock "upts" aside.
TEST_F(StatsCycleTest, RecordBytesAsRecorded) {
  struct Case {
    const char* name;
    bool disable_peer;
    std::function<void(StatsCycle&)> fill;
    // The expected text is a chain of adjacent literals cut at a fixed width, so a key may be
    // split between two lines. Bytes such as \xff stand in ordinary literals, since a raw string
    // would keep the escape as typed.
    const char* want;
  };
  const std::vector<Case> cases = {
      {"empty", false, [](StatsCycle&) {},
       R"J({"act":"cycle","v":"rv_3.0.36.7","pi":"dev \"3\"","nt":0,"upts":0,"nat6":0,"nat":0,"u")J"
       R"J(:"","so":-1,"eo":-1,"ec":0,"ts":0,"tt":-1,"dc":0,"ds":0,"dp":0,"db":0,"ub":0,"dca":0,")J"
       R"J(dsa":0,"dpa":0,"uba":0,"dc0":0,"dc1":0,"dp1":0,"dc4":0,"dc6":0,"ds0":0,"ds1":0,"ds3":0)J"
       R"J(,"wb0":0,"wb1":0,"wb2":0,"wb3":0,"scs0":0,"scs1":0,"scs2":0,"scf0":0,"scf1":0,"scf2":0)J"
       R"J(,"tcc50":0,"tcc200":0,"tcc0":0,"ucc200":0,"ucc500":0,"ucc0":0,"dsc0":0,"dsc100":0,"dsc)J"
       R"J(300":0,"dsc500":0,"dsc1000":0,"dsc2000":0,"sb":0,"rc":0,"fs":0,"fd":0,"ui":2500,"stc":)J"
       R"J(0,"stt":0,"pinfos":"{}"})J"},
      {"figures", true,
       [](StatsCycle& c) {
         // The user part and the query values are expected as ***, while the host, the path with
         // its UTF-8 bytes and the query names stay readable.
         c.url_ = "https://u:p@h.example/v/\xe4\xb8\xad.mp4?sign=s&x=1";
         c.error_code_ = -1001;
         c.task_state_ = 3;
         c.task_type_ = 2;
         // This is 2^53 + 1, which a double can't hold; the expected output is the rounded
         // 9.00719925474099e+15.
         c.file_size_ = 9007199254740993ull;
         c.media_time_ = 1ull << 60;
         // The largest 64-bit value, printed as a rounded double. Rendering adds it to the total
         // as well, so "ub" and "uba" show the same number.
         c.ub_ = 18446744073709551615ull;
         c.dc0_ = 5000000000ull;
         c.rc_ = 7;
         c.range_start_ = 1024;
         // 2^32, one past the 32-bit range, must come out in full.
         c.range_end_ = 4294967296;
         // Same bits as ub_ above but a different result: an info number prints as -1, the counter
         // as 1.8446744073709552e+19.
         c.SetInfoNumber("a", static_cast<uint64_t>(-1));
         c.SetInfoNumber("big", 123456789012345ull);
         // Covers a quote, a newline, a tab, a control byte, a multi-byte character and a lone
         // \xff, which passes through unchanged. The escapes are doubled in the output because the
         // info text is itself a string inside JSON; the token in the link is masked.
         c.SetInfoString("q", "say \"hi\"\n\t\x01 \xe4\xb8\xad \xff http://e.example/a?token=t");
       },
       R"J({"act":"cycle","v":"rv_3.0.36.7","pi":"dev \"3\"","nt":0,"upts":0,"nat6":0,"nat":0,"u")J"
       R"J(:"https://***@h.example/v/)J"
       "\xe4\xb8\xad"
       R"J(.mp4?sign=***&x=***","so":1024,"eo":4294967296,"ec":-1001,"ts":3,"tt":2,"dc":0,"ds":0,)J"
       R"J("dp":0,"db":0,"ub":1.8446744073709552e+19,"dca":0,"dsa":0,"dpa":0,"uba":1.844674407370)J"
       R"J(9552e+19,"dc0":5000000000,"dc1":0,"dp1":0,"dc4":0,"dc6":0,"ds0":0,"ds1":0,"ds3":0,"wb0)J"
       R"J(":0,"wb1":0,"wb2":0,"wb3":0,"dsc0":0,"dsc100":0,"dsc300":0,"dsc500":0,"dsc1000":0,"dsc)J"
       R"J(2000":0,"sb":0,"rc":7,"fs":9.00719925474099e+15,"fd":1.152921504606847e+18,"ui":2500,")J"
       R"J(stc":0,"stt":0,"pinfos":"{\"a\":-1,\"big\":123456789012345,\"q\":\"say \\\"hi\\\"\\n\\)J"
       R"J(t\\u0001 )J"
       "\xe4\xb8\xad"
       R"J( )J"
       "\xff"
       R"J( http://e.example/a?token=***"})J"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.set_cycle_disable_report_peer(c.disable_peer);
    // Version and device id live in a process-wide instance, so they are saved here and put back
    // right after rendering, ahead of the comparison; otherwise later tests would see the fake
    // values.
    Platform& platform = Platform::Instance();
    const std::string saved_id = platform.device_id_, saved_version = platform.GetVersion();
    platform.SetVersion("rv_3.0.36.7");
    platform.device_id_ = "dev \"3\"";
    FakeClock clock;
    StatsCycle cycle(context_.get(), "[T]", false);
    cycle.set_clock(clock.fn());
    // Starts the interval at the fake clock's present time, so that the 2500 ms added below come
    // out as "ui" 2500.
    cycle.cycle_start_ms_ = clock.now_ms;
    c.fill(cycle);
    clock.now_ms += 2500;
    ReportRecord out = cycle.ToJson();
    platform.device_id_ = saved_id;
    platform.SetVersion(saved_version);
    const std::string got =
        std::regex_replace(out.payload, std::regex("\"upts\":[0-9]+"), "\"upts\":0");
    EXPECT_EQ(got, c.want);
  }
}

// Renders twice with traffic before and in between. What belongs to one interval must start again
// from 0 in the second report, while totals and the task's description carry over.
TEST_F(StatsCycleTest, ReportResetsIntervalCountersAndKeepsTotals) {
  FakeClock clock;
  StatsCycle cycle(context_.get(), "[T]", false);
  cycle.set_clock(clock.fn());
  cycle.url_ = "http://h.example/v.mp4";
  cycle.file_size_ = 12345;
  cycle.task_type_ = 11;
  cycle.range_start_ = 10;
  cycle.range_end_ = 99;
  cycle.rc_ = 2;
  cycle.ub_ = 5;
  cycle.AddDownloadBytes(100, 0, 1);
  cycle.AddDownloadBytes(50, 2, 1);
  cycle.AddDownloadBytes(30, 1, 1);
  cycle.AddWasteBytes(10, 0);
  cycle.AddSendBytes(30);
  cycle.AddConnectResult(true, 1);
  cycle.AddConnectFailures(1);
  cycle.AddConnectCost(10, 1);
  // Close reasons are counted twice over, by code and by class: code 13 falls in class 3 and code
  // 0 in class 5. A report clears the class counts and keeps the code counts.
  cycle.AddCloseReason(13);
  cycle.AddCloseReason(13);
  cycle.AddCloseReason(0);
  cycle.UpdatePeerConnectCost(300, 4, 2);
  // Lower than the 300 before it for the same kind, so the maximum of kind 2 has to stay at 300.
  cycle.UpdatePeerConnectCost(100, 4, 2);
  cycle.UpdatePeerConnectCost(70, 1, 9);
  EXPECT_EQ(cycle.close_class_count(3), 2);
  EXPECT_EQ(cycle.close_class_count(5), 1);
  clock.now_ms += 400;
  JsonPtr first = Parse(cycle.ToJson().payload);
  ASSERT_TRUE(first);
  EXPECT_EQ(Num(first.get(), "ui"), 400);
  EXPECT_EQ(Num(first.get(), "dc"), 100);
  EXPECT_EQ(Num(first.get(), "rc"), 2);

  clock.now_ms += 250;
  // ub_ is written directly and joins its total at rendering: 5 from the first interval and 3 from
  // this one make "uba" 8.
  cycle.ub_ = 3;
  cycle.AddDownloadBytes(200, 0, 1);
  JsonPtr second = Parse(cycle.ToJson().payload);
  ASSERT_TRUE(second);
  const std::map<std::string, double> want = {
      {"ui", 250}, {"dc", 200}, {"dca", 300}, {"ds", 0},   {"dsa", 50}, {"db", 0},  {"wb0", 0},
      {"sb", 0},   {"scs0", 0}, {"scf0", 0},  {"tcc50", 0}, {"rc", 0},  {"ub", 3},  {"uba", 8},
      {"fs", 12345}, {"tt", 11}, {"so", 10},  {"eo", 99}};
  // "dca" is 100 + 200 = 300 although "dc" shows just this interval's 200, and "dsa" keeps its 50
  // while "ds" is back at 0.
  for (const auto& w : want) EXPECT_EQ(Num(second.get(), w.first.c_str()), w.second) << w.first;
  EXPECT_EQ(Str(second.get(), "u"), "http://h.example/v.mp4");
  // Class counters reset; totals, code counts and peer cost figures stay.
  EXPECT_EQ(cycle.close_class_count(3), 0);
  // The code count is still 2 after the class count above has gone to 0.
  EXPECT_EQ(cycle.close_code_count(13), 2u);
  EXPECT_EQ(cycle.cdn_total(), 300u);
  EXPECT_EQ(cycle.duz_total(), 30u);
  EXPECT_EQ(cycle.waste_total(0), 10u);
  EXPECT_EQ(cycle.send_total(), 30u);
  EXPECT_EQ(cycle.failure_total(0), 1);
  EXPECT_EQ(cycle.connect_cost_total(0), 1);
  EXPECT_EQ(cycle.peer_cost_max(2), 300u);
  EXPECT_EQ(cycle.peer_cost_max(6), 70u);  // kinds past 5 share the last slot
  EXPECT_EQ(cycle.peer_cost_histogram(1), 1u);
  EXPECT_EQ(cycle.peer_cost_histogram(2), 1u);
}

// The record's URL is the local proxy form of the address. It must match the first two entries
// despite the other scheme and the different or absent query, and must not match the third.
TEST_F(StatsCycleTest, StuckInfoOfTheTaskIsTakenOnce) {
  StatsCycle cycle(context_.get(), "[T]", false);
  cycle.url_ = "http://127.0.0.1:20017/h.example/v.mp4?a=1";
  context_->SetStuckInfo("https://h.example/v.mp4?b=2", 300);
  context_->SetStuckInfo("https://h.example/v.mp4", 500);
  context_->SetStuckInfo("https://h.example/other.mp4", 900);
  JsonPtr first = Parse(cycle.ToJson().payload);
  // Two entries of 300 and 500 are reported as their count and their average: (300 + 500) / 2 =
  // 400.
  EXPECT_EQ(Num(first.get(), "stc"), 2);
  EXPECT_EQ(Num(first.get(), "stt"), 400);
  // The first report took the entries out of the context, so nothing is left for this one.
  JsonPtr second = Parse(cycle.ToJson().payload);
  EXPECT_EQ(Num(second.get(), "stc"), 0);
  EXPECT_EQ(Num(second.get(), "stt"), 0);
  // The entry of the other URL must survive both reports; it is looked up without a scheme.
  EXPECT_EQ(context_->TakeStuckInfo("h.example/other.mp4").count, 1u);
}

// Rates are bytes per second since the previous call: 1000 bytes in 500 ms give 2000.
TEST_F(StatsCycleTest, GetRatesSincePreviousCall) {
  FakeClock clock;
  StatsCycle cycle(context_.get(), "[T]", false);
  cycle.set_clock(clock.fn());
  cycle.AddDownloadBytes(1000, 0, 1);
  cycle.AddDownloadBytes(500, 1, 1);
  cycle.AddDownloadBytes(250, 2, 1);
  cycle.AddSendBytes(2000);
  clock.now_ms += 500;
  // Starting from -1, which no expected rate equals, shows whether an output was really written.
  int cdn = -1, duz = -1, peer = -1, send = -1;
  cycle.GetRates(&cdn, &duz, &peer, &send);
  EXPECT_EQ(cdn, 2000);
  EXPECT_EQ(duz, 1000);
  EXPECT_EQ(peer, 500);
  EXPECT_EQ(send, 4000);
  // No time has passed, so the rates must be 0 and not a division by zero. A null pointer skips
  // that output.
  cycle.GetRates(&cdn, nullptr, &peer, &send);  // same millisecond
  EXPECT_EQ(cdn, 0);
  EXPECT_EQ(peer, 0);
  EXPECT_EQ(send, 0);
  clock.now_ms += 1000;
  // Source 7 counts as CDN too: 3000 bytes over the 1000 ms since the last call give 3000. No edge
  // bytes came in, so that rate drops to 0.
  cycle.AddDownloadBytes(3000, 7, 1);
  cycle.GetRates(&cdn, &duz, nullptr, nullptr);
  EXPECT_EQ(cdn, 3000);
  EXPECT_EQ(duz, 0);
}

TEST_F(StatsCycleTest, PeriodicModeReportsEachIntervalThenOnStopAndDelete) {
  auto cycle = std::make_unique<StatsCycle>(context_.get(), "[T]", false);
  cycle->url_ = "http://h.example/p.mp4";
  // "ui" is read from the cycle's clock, so each report's span is exact;
  // the timer's own pace is measured on the real clock, where a descheduled
  // moment can only add time.
  FakeClock clock;
  cycle->set_clock(clock.fn());
  const auto started = std::chrono::steady_clock::now();
  cycle->Start(30);
  EXPECT_TRUE(cycle->timer_active());
  cycle->AddDownloadBytes(100, 0, 1);
  // The fake clock has to move before the loop runs, because the report reads it when the timer
  // fires; this step is the first report's "ui" of 40.
  clock.now_ms += 40;
  ASSERT_TRUE(loop_.RunUntil([&] { return Reports().size() >= 1; }, 3000));
  cycle->AddDownloadBytes(200, 0, 1);
  clock.now_ms += 25;
  ASSERT_TRUE(loop_.RunUntil([&] { return Reports().size() >= 2; }, 3000));
  // Real time is checked from below only: two intervals of 30 ms need at least 60, and a slow
  // machine just takes longer.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(60)) << "two intervals";
  std::vector<std::string> reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  JsonPtr first = Parse(reports[0]);
  JsonPtr second = Parse(reports[1]);
  EXPECT_EQ(Num(first.get(), "dc"), 100);
  EXPECT_EQ(Num(second.get(), "dc"), 200);
  EXPECT_EQ(Num(second.get(), "dca"), 300);
  EXPECT_EQ(Num(first.get(), "ui"), 40);
  EXPECT_EQ(Num(second.get(), "ui"), 25);  // since the previous report, not since the start

  cycle->Start(30);  // already running: no change
  cycle->AddDownloadBytes(5, 0, 1);
  // Stop reports the pending 5 bytes at once, without the loop having to run; the third report is
  // expected right after it.
  cycle->Stop();
  EXPECT_FALSE(cycle->timer_active());
  ASSERT_EQ(Reports().size(), 3u);
  EXPECT_EQ(Num(Parse(Reports()[2]).get(), "dc"), 5);
  cycle->Stop();  // idle: nothing
  // Longer than three intervals of 30 ms, so a timer that was still running would show up as
  // another report.
  loop_.RunFor(100);
  EXPECT_EQ(Reports().size(), 3u);

  // With a one-minute interval the timer can't fire within the test, which leaves the destructor
  // as the source of the fourth report.
  cycle->Start(60000);  // allowed again; the destructor reports the pending period
  cycle->AddDownloadBytes(7, 0, 1);
  cycle.reset();
  ASSERT_EQ(Reports().size(), 4u);
  EXPECT_EQ(Num(Parse(Reports()[3]).get(), "dc"), 7);
}

// With the third constructor argument true, Start arms no timer and Stop reports nothing, so bytes
// keep adding up until the record is destroyed.
TEST_F(StatsCycleTest, OnDeleteModeReportsOnceAtDestruction) {
  auto cycle = std::make_unique<StatsCycle>(context_.get(), "[T]", true);
  cycle->Start(10);
  EXPECT_FALSE(cycle->timer_active());
  cycle->AddDownloadBytes(100, 0, 1);
  // Six times the interval given to Start, enough for a wrongly armed timer to report.
  loop_.RunFor(60);
  cycle->Stop();
  cycle->AddDownloadBytes(50, 0, 1);
  EXPECT_TRUE(Reports().empty());
  cycle.reset();
  std::vector<std::string> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  // 100 bytes from before Stop and 50 from after it, in one report.
  EXPECT_EQ(Num(Parse(reports[0]).get(), "dc"), 150);  // the record's whole life
}

// Rendering must work without a context, and the record, in its report-on-delete mode, must also
// be destroyed at the end of the scope with no context to report to.
TEST_F(StatsCycleTest, WithoutContextNothingIsReported) {
  StatsCycle cycle(nullptr, "[T]", true);
  cycle.Start(10);
  cycle.AddDownloadBytes(1, 0, 1);
  EXPECT_FALSE(cycle.ToJson().payload.empty());
}

}  // namespace
}  // namespace zq
