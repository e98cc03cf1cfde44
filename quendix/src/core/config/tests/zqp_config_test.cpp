/*
 * Checks how a "zqp" section spreads over two process-wide objects, ZQPConfig and the transport's
 * zqp::Config. ParseDoc feeds JSON to the first and returns the log text it caused, and the tests
 * then read both objects. Since both outlive a test, the fixture resets the transport around each
 * one, while ZQPConfig keeps what earlier documents stored.
 */
#include "quendix/src/core/config/zqp_config.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/sinker.h"
#include "quendix/zqp/config.h"

namespace zq {
namespace {

// Collects the bare message text, one line per entry. The mutex lets text() copy the buffer while
// another thread may be logging.
class CaptureSink : public lm::Sinker {
 public:
  CaptureSink() : lm::Sinker("%v") {}
  void Write(int, const char*, const lm::LogTime*, lm::LogLine* line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.append(line->text, line->length);
    text_ += "\n";
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

// Swaps the global sinks and level for the duration of the parse and puts both back, so the output
// holds what was logged in between. Parsed values stay in the shared ZQPConfig after the return.
std::string ParseDoc(const char* json) {
  const lm::SinkerList saved = lm::GetSinkers();
  const int saved_level = lm::GetLevel();
  auto sink = std::make_shared<CaptureSink>();
  lm::SetSinkers({sink});
  lm::SetLevel(lm::kInfo);
  std::unique_ptr<cJSON, void (*)(cJSON*)> doc(cJSON_Parse(json), cJSON_Delete);
  LocalStaticConfig<ZQPConfig>::Instance().Parse(doc.get());
  lm::SetSinkers(saved);
  lm::SetLevel(saved_level);
  return sink->text();
}

class ZqpSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zqp::Config::Instance().ResetForTest();
    // The ZQPConfig constructor runs once per process, so after a reset its transport values have
    // to be applied again by hand.
    ZQPConfig::ApplyTransportDefaults();
  }
  void TearDown() override { zqp::Config::Instance().ResetForTest(); }
};

TEST_F(ZqpSettingsTest, CreatingTheSettingsSilencesTheTransport) {
  LocalStaticConfig<ZQPConfig>::Instance();
  EXPECT_EQ(zqp::Config::Instance().GetLLvl(), 0);
  EXPECT_EQ(zqp::Config::Instance().GetAIdleTo(), 15000u);
}

// "RMC" reaches the "rmc" field because the lookup ignores case. Port 70000 doesn't fit 16 bits
// and wraps to 70000 - 65536 = 4464.
TEST_F(ZqpSettingsTest, OwnKeysAreReadAndLogged) {
  std::string log = ParseDoc(
      R"({"ed":false,"RMC":2,"ri":3000,"drt":100,"dct":200,"rbs":4096,"zqpnsp":70000,)"
      R"("zqpnsd":"nat.test.example","ehd":true})");
  ZQPConfig& c = LocalStaticConfig<ZQPConfig>::Instance();
  EXPECT_FALSE(c.EnableDetect);
  EXPECT_EQ(c.RetryMaxCount, 2);
  EXPECT_EQ(c.RetryInterval, 3000);
  EXPECT_EQ(c.ReadBufferSize, 4096);
  EXPECT_EQ(c.ZQPNatServicePort, 4464);
  EXPECT_EQ(c.ZQPNatServiceDomain, "nat.test.example");
  EXPECT_TRUE(c.EnableHttpDns);
  EXPECT_NE(log.find("[ZQPConfig] EnableDetect = false"), std::string::npos) << log;
  EXPECT_NE(log.find("[ZQPConfig] ZQPNatServicePort = 4464"), std::string::npos) << log;
  // No inner object: the transport keeps what the settings gave it.
  EXPECT_EQ(log.find("zqp json"), std::string::npos);
  EXPECT_EQ(zqp::Config::Instance().GetAIdleTo(), 15000u);
  // A wrong type leaves a value alone.
  ParseDoc(R"({"ri":"5","ed":1})");
  EXPECT_EQ(c.RetryInterval, 3000);
  EXPECT_FALSE(c.EnableDetect);
}

TEST_F(ZqpSettingsTest, InnerObjectGoesToTheTransportAndResetsWhatItLacks) {
  std::string log = ParseDoc(R"({"zqp":{"FlowRcvBuf":160,"AckMode":2}})");
  EXPECT_NE(log.find(R"([ZQPConfig] zqp json = {"FlowRcvBuf":160,"AckMode":2})"),
            std::string::npos)
      << log;
  zqp::Config& t = zqp::Config::Instance();
  EXPECT_EQ(t.GetFlowRcvBuf(), 160u);
  EXPECT_EQ(t.GetAckMode(), 2);
  EXPECT_EQ(t.GetLLvl(), 2);        // the settings' 0 is replaced by the default
  EXPECT_EQ(t.GetAIdleTo(), 5000u);  // and so is their 15000
  EXPECT_EQ(t.GetNatTo(), 200u);
  // An empty inner object is still printed and handed on as "{}", so the 160 from the previous
  // document falls back to 512.
  ParseDoc(R"({"zqp":{}})");
  EXPECT_EQ(t.GetFlowRcvBuf(), 512u);
}

}  // namespace
}  // namespace zq
