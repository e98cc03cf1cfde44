/*
 * Checks how Config turns a JSON document into settings and how the log macro uses the level.
 * Config is one object for the whole process, so the fixture resets it around each test. The table
 * test prepares values, parses a document and inspects the result; absent keys fall back to
 * defaults, while refused values leave the old setting. The last test combines the Config level
 * with the log library's own.
 */
#include "quendix/zqp/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "quendix/netlib/log/logger.h"
#include "quendix/zqp/log.h"

namespace {

using zqp::Config;

class ZqpConfigTest : public ::testing::Test {
 protected:
  // Reset on both sides, so that neither earlier tests nor later ones see values set here.
  void SetUp() override { Config::Instance().ResetForTest(); }
  void TearDown() override { Config::Instance().ResetForTest(); }
};

TEST_F(ZqpConfigTest, StartValuesHoldNatTo300UntilFirstParse) {
  Config& c = Config::Instance();
  // 300 is the value before any document was read. Parsing even an empty object replaces it with
  // the parse default of 200.
  EXPECT_EQ(c.GetNatTo(), 300u);
  EXPECT_EQ(c.GetLLvl(), 2);
  EXPECT_EQ(c.GetLTag(), "zqp");
  EXPECT_EQ(c.GetMaxPayload(), 1337u);
  EXPECT_EQ(c.GetPacketSize(), 1352u);
  EXPECT_EQ(c.GetMaxRate(), UINT64_MAX);
  ASSERT_TRUE(c.Parse("{}"));
  EXPECT_EQ(c.GetNatTo(), 200u);
}

TEST_F(ZqpConfigTest, ParseTable) {
  // before may be null when the start values will do. want_ok tells only whether the text was
  // JSON: a refused value still gives true.
  struct Case {
    const char* name;
    std::function<void(Config&)> before;
    const char* json;
    bool want_ok;
    std::function<bool(const Config&)> check;
  };
  // Cases about refusal that first set a value other than the default can tell "kept the old
  // value" from "fell back to the default". For example, AIdleTo 500 must leave 15000, not 5000.
  const Case cases[] = {
      {"empty object resets everything", [](Config& c) {
         // Each value differs from its default, so the check fails if one survives the parse.
         c.SetLLvl(0); c.SetAIdleTo(15000); c.SetHide(true); c.SetFlowRcvBuf(160);
       }, "{}", true, [](const Config& c) {
         // NatTo is 200 here and not the start value 300, since a parse has taken place.
         return c.GetLLvl() == 2 && c.GetAIdleTo() == 5000 && c.GetNatTo() == 200 &&
                !c.GetHide() && c.GetFlowRcvBuf() == 512 && c.GetMaxRate() == UINT64_MAX;
       }},
      {"not JSON changes nothing", [](Config& c) { c.SetAIdleTo(15000); }, "{nope",
       false, [](const Config& c) { return c.GetAIdleTo() == 15000 && c.GetNatTo() == 300; }},
      {"a number sets every default", [](Config& c) { c.SetAIdleTo(15000); }, "7", true,
       [](const Config& c) { return c.GetAIdleTo() == 5000; }},
      {"names match without case", nullptr, R"({"aidleto":20000})", true,
       [](const Config& c) { return c.GetAIdleTo() == 20000; }},
      {"a string is not a number", nullptr, R"({"AIdleTo":"20000"})", true,
       [](const Config& c) { return c.GetAIdleTo() == 5000; }},
      {"Hide 1 stays false", nullptr, R"({"Hide":1})", true,
       [](const Config& c) { return !c.GetHide(); }},
      {"Hide true", nullptr, R"({"Hide":true})", true,
       [](const Config& c) { return c.GetHide(); }},
      {"empty LTag keeps the tag", [](Config& c) { c.SetLTag("mine"); }, R"({"LTag":""})", true,
       [](const Config& c) { return c.GetLTag() == "mine"; }},
      {"PtPredMinPt keeps low 16 bits", nullptr, R"({"PtPredMinPt":70000})", true,
       [](const Config& c) { return c.GetPtPredMinPt() == 4464; }},
      {"MaxRate -1 is no limit", [](Config& c) { c.SetMaxRate(5); }, R"({"MaxRate":-1})", true,
       [](const Config& c) { return c.GetMaxRate() == UINT64_MAX; }},
      {"AIdleTo -1 is the largest timeout", nullptr, R"({"AIdleTo":-1})", true,
       [](const Config& c) { return c.GetAIdleTo() == UINT64_MAX; }},
      {"WriteAgain 0 keeps the old value", [](Config& c) { c.SetWriteAgain(50); },
       R"({"WriteAgain":0})", true, [](const Config& c) { return c.GetWriteAgain() == 50; }},
      {"WriteAgain 100 refused", [](Config& c) { c.SetWriteAgain(50); }, R"({"WriteAgain":100})",
       true, [](const Config& c) { return c.GetWriteAgain() == 50; }},
      {"AIdleTo 500 refused", [](Config& c) { c.SetAIdleTo(15000); }, R"({"AIdleTo":500})", true,
       [](const Config& c) { return c.GetAIdleTo() == 15000; }},
      {"PtPredConfThresh 101 refused", [](Config& c) { c.SetPtPredConfThresh(60); },
       R"({"PtPredConfThresh":101})", true,
       [](const Config& c) { return c.GetPtPredConfThresh() == 60; }},
      {"LLvl 5 and -1 refused", [](Config& c) { c.SetLLvl(3); }, R"({"LLvl":5})", true,
       [](const Config& c) { return c.GetLLvl() == 3; }},
      {"LLvl -1 refused", [](Config& c) { c.SetLLvl(3); }, R"({"LLvl":-1})", true,
       [](const Config& c) { return c.GetLLvl() == 3; }},
      {"fraction truncated, big clamped", nullptr, R"({"AHsTo":250.9,"PIdleTo":1e12})", true,
       [](const Config& c) { return c.GetAHsTo() == 250 && c.GetPIdleTo() == 2147483647u; }},
      {"AckMode low 8 bits", nullptr, R"({"AckMode":258})", true,
       [](const Config& c) { return c.GetAckMode() == 2; }},
      {"built-in document", nullptr, R"({"FlowRcvBuf":160,"AckMode":2})", true,
       [](const Config& c) {
         // The two named keys take effect, and the keys left out get their defaults.
         return c.GetFlowRcvBuf() == 160 && c.GetAckMode() == 2 && c.GetLLvl() == 2 &&
                c.GetAIdleTo() == 5000;
       }},
      // Refused because they would divide by zero, spin or wrap.
      {"MaxPadLen 0 refused", nullptr, R"({"MaxPadLen":0})", true,
       [](const Config& c) { return c.GetMaxPadLen() == 4; }},
      {"MaxPTO 0 refused", [](Config& c) { c.SetMaxPTO(3000); }, R"({"MaxPTO":0})", true,
       [](const Config& c) { return c.GetMaxPTO() == 3000; }},
      {"negative PktReorderThresh refused", nullptr, R"({"PktReorderThresh":-2})", true,
       [](const Config& c) { return c.GetPktReorderThresh() == 3; }},
      {"FlowRcvBuf -1 refused", nullptr, R"({"FlowRcvBuf":-1})", true,
       [](const Config& c) { return c.GetFlowRcvBuf() == 512; }},
      {"FlowSndBuf beyond 1 GiB refused", nullptr, R"({"FlowSndBuf":2147483647})", true,
       [](const Config& c) { return c.GetFlowSndBuf() == 262144; }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config& c = Config::Instance();
    // SetUp runs once for the whole test, so each case needs its own reset.
    c.ResetForTest();
    // Calling an empty std::function would throw.
    if (tc.before) tc.before(c);
    EXPECT_EQ(c.Parse(tc.json), tc.want_ok);
    EXPECT_TRUE(tc.check(c));
  }
}

TEST_F(ZqpConfigTest, LogLineNeedsBothLevels) {
  // The library level lives outside Config and is not covered by the fixture's reset, so it is
  // saved here and put back at the end.
  int saved = lm::GetLevel();
  struct Row { int llvl; int lib; int line; bool want; };
  const Row rows[] = {{4, 4, 4, true}, {2, 4, 3, false}, {4, 2, 3, false}, {0, 4, 1, false},
                      {1, 1, 1, true}};
  for (const Row& r : rows) {
    Config::Instance().SetLLvl(r.llvl);
    lm::SetLevel(r.lib);
    int formatted = 0;
    // Counts its own calls, which shows whether the macro evaluated the argument. A plain function
    // call would evaluate it even for a silenced line.
    auto arg = [&formatted] { ++formatted; return 1; };
    ZQP_LOG(r.line, "probe %d", arg());
    EXPECT_EQ(zqp::LogEnabled(r.line), r.want) << r.llvl << " " << r.lib << " " << r.line;
    EXPECT_EQ(formatted, r.want ? 1 : 0) << "arguments of a silenced line are not evaluated";
  }
  lm::SetLevel(saved);
}

}  // namespace
