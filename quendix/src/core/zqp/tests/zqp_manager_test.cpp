// The zqp manager and its NAT detectors against a scripted fake engine on a
// real loop and Context: signals, detection addresses, retries, results in
// the Platform and the log lines operators read.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/log/history_sinker.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/platform.h"
#include "quendix/src/core/config/zqp_config.h"
#include "quendix/src/core/zqp/zqp_detector.h"
#include "quendix/src/core/zqp/zqp_manager.h"

namespace zq {
namespace {

using zq_conn_test::TestLoop;

// Records what the manager asks for and answers with preset values. No signal comes on its own: a
// test sets nat4, nat6 or error and then calls Fire, so it decides when a result arrives.
class FakeEngine : public ZQPEngine {
 public:
  int Bind(const std::string& ip, uint16_t port) override {
    binds.push_back(ip + "/" + std::to_string(port));
    return bind_result;
  }
  int DetectNat(const std::string& server) override {
    detects.push_back(server);
    return detect_result;
  }
  std::unique_ptr<zqp::Connection> Connect(const zqp::ConnectParams&) override { return nullptr; }
  zqp::NatResult GetNat4() const override { return nat4; }
  zqp::NatResult GetNat6() const override { return nat6; }
  std::string GetPeerId() const override { return "fake-peer"; }
  int GetError() const override { return error; }
  void SetSignalHandler(SignalHandler h) override { handler = std::move(h); }
  void Fire(Signal s) {
    // Calling a copy keeps the running function alive even if the call replaces the handler.
    SignalHandler h = handler;
    if (h) h(s);
  }

  std::vector<std::string> binds;
  std::vector<std::string> detects;
  int bind_result = 9;
  int detect_result = 0;
  zqp::NatResult nat4;
  zqp::NatResult nat6;
  int error = 0;
  SignalHandler handler;
};

// Runs a manager of its own on a real Context. The config, the Platform's NAT types and the log
// setup are process-wide, so they are saved here and put back in TearDown; otherwise one test's
// changes would leak into the next.
class ZqpManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_config_ = std::make_unique<ZQPConfig>(ZQPConfig::Instance());
    saved_level_ = lm::GetLevel();
    saved_sinks_ = lm::GetSinkers();
    // The history must hold the bare message text, because RetriesZeroResults compares whole lines
    // for equality.
    history_ = std::make_shared<lm::HistorySinker>(2000, "%v");
    history_->enabled_ = true;
    lm::AddSinker(history_);
    lm::SetLevel(lm::kDebug);
    saved_nat4_ = Platform::Instance().nat_type_;
    saved_nat6_ = Platform::Instance().nat6_type_;
    ZQPConfig::Instance().ZQPNatServiceDomain = "nat.test.example";
    ZQPConfig::Instance().RetryInterval = 30;
    context_ = std::make_unique<Context>(loop_.base());
    // The Context's own manager would detect too; this test runs its own.
    context_->zqp_manager_.reset();
    // Detection does not start without this flag, as DisabledOrNotReady checks.
    context_->zqp_inited_ = true;
    // Presetting one address per family lets the detectors resolve the name without a real lookup.
    context_->SetDomainIps("nat.test.example", {"192.0.2.7", "2001:db8::7"});
    auto engine = std::make_unique<FakeEngine>();
    // The manager takes ownership of the engine, so the raw pointer has to be fetched before the
    // move and is valid only while manager_ lives.
    engine_ = engine.get();
    manager_ = std::make_unique<ZQPManager>(context_.get(), "", std::move(engine));
  }
  void TearDown() override {
    // The manager goes before the Context it was given a pointer to. The global values are
    // restored last, so nothing written during the teardown of either survives.
    manager_.reset();
    context_.reset();
    lm::SetSinkers(saved_sinks_);
    lm::SetLevel(saved_level_);
    ZQPConfig::Instance() = *saved_config_;
    Platform::Instance().nat_type_ = saved_nat4_;
    Platform::Instance().nat6_type_ = saved_nat6_;
  }
  // Searches the whole history of the test, not only the lines since the last step; callers that
  // need new lines must note the earlier count.
  std::vector<std::string> Lines(const std::string& part) {
    std::vector<std::string> out;
    history_->Dump([&](const lm::HistorySinker::Lines& lines) {
      for (const auto& l : lines) {
        if (l.second.find(part) != std::string::npos) out.push_back(l.second);
      }
    });
    return out;
  }
  // True if the text appeared at any point in the test, so it proves that something was logged but
  // not when.
  bool Has(const std::string& line) {
    for (const std::string& l : Lines(line)) {
      if (l.find(line) != std::string::npos) return true;
    }
    return false;
  }
  size_t Detects(const std::string& server) {
    return static_cast<size_t>(std::count(engine_->detects.begin(), engine_->detects.end(), server));
  }

  TestLoop loop_;
  std::unique_ptr<ZQPConfig> saved_config_;
  int saved_level_ = 0;
  lm::SinkerList saved_sinks_;
  std::shared_ptr<lm::HistorySinker> history_;
  int32_t saved_nat4_ = 0;
  int32_t saved_nat6_ = 0;
  std::unique_ptr<Context> context_;
  FakeEngine* engine_ = nullptr;
  std::unique_ptr<ZQPManager> manager_;
};

TEST_F(ZqpManagerTest, DetectsBothFamiliesAndStoresTypes) {
  EXPECT_EQ(manager_->Bind("::", 0), 9);
  EXPECT_EQ(engine_->binds, (std::vector<std::string>{"::/0"}));
  EXPECT_EQ(manager_->GetPeerId(), "fake-peer");
  EXPECT_EQ(manager_->DetectNat(), 0);
  // The addresses become known only as the loop runs, so the requests have to be awaited before
  // results are fired.
  ASSERT_TRUE(loop_.RunUntil([&] { return engine_->detects.size() == 2; }, 3000));
  EXPECT_EQ(Detects("192.0.2.7:6896"), 1u);
  // The IPv6 address must be in brackets to set it apart from the port.
  EXPECT_EQ(Detects("[2001:db8::7]:6896"), 1u);
  // A signal carries no result; the manager reads it from the engine, so the values must be in
  // place before Fire.
  engine_->nat4 = {"198.51.100.4:4000", 3};
  engine_->nat6 = {"[2001:db8::4]:4000", 1};
  engine_->Fire(zqp::Context::kNat4);
  engine_->Fire(zqp::Context::kNat6);
  EXPECT_EQ(Platform::Instance().nat_type_, 3);
  EXPECT_EQ(Platform::Instance().nat6_type_, 1);
  EXPECT_TRUE(Has("[ZQPManager] nat4 is 3 with external address 198.51.100.4:4000"));
  EXPECT_TRUE(Has("[ZQPDetector4] nat type: 3"));
  EXPECT_TRUE(Has("[ZQPDetector6] nat type: 1"));
  // The IPv6 detector is started first.
  const auto starts = Lines("resolve 'nat.test.example' begin.");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(starts[0].find("[ZQPDetector6]"), std::string::npos);
}

// A type of 0 is retried RetryMaxCount times, then stored.
TEST_F(ZqpManagerTest, RetriesZeroResults) {
  struct Case {
    int64_t retries;
    std::vector<std::string> retry_lines;
  };
  // With 2 retries there are three detections but only two retry lines, numbered 0 and 1; the
  // third zero is stored.
  const Case cases[] = {
      {0, {}},
      {2, {"[ZQPDetector4] detect nat type to 0, retry 0 time(s).",
           "[ZQPDetector4] detect nat type to 0, retry 1 time(s)."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retries);
    ZQPConfig::Instance().RetryMaxCount = c.retries;
    engine_->detects.clear();
    // The log history runs on across the cases, so the lines already there are counted now and cut
    // off before the comparison.
    const size_t before = Lines("detect nat type to 0, retry").size();
    // Starting from 5 makes the stored 0 visible; a leftover 0 would let the last check pass
    // without any write.
    Platform::Instance().nat_type_ = 5;
    manager_->detector(false)->Start();
    for (int64_t i = 0; i <= c.retries; ++i) {
      const size_t want = static_cast<size_t>(i + 1);
      // Round i answers only once detection i + 1 has been requested, so each zero belongs to a
      // detection of its own.
      ASSERT_TRUE(loop_.RunUntil([&] { return engine_->detects.size() == want; }, 3000));
      engine_->nat4 = {"", 0};
      engine_->Fire(zqp::Context::kNat4);
      // The failed address left the cache; the next run resolves afresh.
      context_->SetDomainIps("nat.test.example", {"192.0.2.7", "2001:db8::7"});
    }
    // Extra loop time gives a surplus retry the chance to show up before the count is checked.
    loop_.RunFor(100);
    EXPECT_EQ(engine_->detects.size(), static_cast<size_t>(c.retries + 1));
    std::vector<std::string> retry_lines = Lines("detect nat type to 0, retry");
    retry_lines.erase(retry_lines.begin(), retry_lines.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(retry_lines, c.retry_lines);
    EXPECT_EQ(Platform::Instance().nat_type_, 0);
  }
}

TEST_F(ZqpManagerTest, DisabledOrNotReady) {
  ZQPConfig::Instance().EnableDetect = false;
  manager_->DetectNat();
  EXPECT_TRUE(Has("[ZQPDetector6] detect is disabled."));
  EXPECT_TRUE(Has("[ZQPDetector4] detect is disabled."));
  ZQPConfig::Instance().EnableDetect = true;
  context_->zqp_inited_ = false;
  manager_->DetectNat();
  // Nothing can be awaited when nothing should happen, so the loop runs for a while and the list
  // must still be empty.
  loop_.RunFor(50);
  EXPECT_TRUE(engine_->detects.empty());
  // Ready at Start, not any more once the address is known: no detection,
  // no result.
  context_->zqp_inited_ = true;
  Platform::Instance().nat_type_ = 4;
  manager_->detector(false)->Start();
  // Cleared after Start but before the loop runs again, so the detector meets the change when its
  // address arrives.
  context_->zqp_inited_ = false;
  loop_.RunFor(100);
  EXPECT_TRUE(engine_->detects.empty());
  EXPECT_TRUE(Has("[ZQPDetector4] zqp not init"));
  // The old type has to survive: a detection that never ran must not overwrite it with 0.
  EXPECT_EQ(Platform::Instance().nat_type_, 4);
}

TEST_F(ZqpManagerTest, RefusalsAndSignals) {
  // The transport refuses: a result of 0 at once.
  engine_->detect_result = -502;
  Platform::Instance().nat_type_ = 2;
  manager_->detector(false)->Start();
  // No signal is fired here; the refusal alone has to produce the result.
  ASSERT_TRUE(loop_.RunUntil([&] { return Has("[ZQPDetector4] nat type: 0"); }, 3000));
  EXPECT_TRUE(Has("[ZQPDetector4] detect error code: -502."));
  EXPECT_EQ(Platform::Instance().nat_type_, 0);

  // No callback for the family.
  ZQPManager bare(context_.get(), "", std::make_unique<FakeEngine>());
  // The fake's DetectNat would return 0, so the -1 shows that the manager itself refused.
  EXPECT_EQ(bare.DetectNatWithServer("192.0.2.1", 6896, true), -1);
  EXPECT_TRUE(Has("[ZQPManager] callback is required to be properly setup"));

  // A Nat6 signal without an IPv6 callback only logs.
  auto* other = new FakeEngine();
  ZQPManager quiet(context_.get(), "", std::unique_ptr<ZQPEngine>(other));
  // The preset 6 differs from the signalled 2, so an unwanted store would be noticed.
  Platform::Instance().nat6_type_ = 6;
  other->nat6 = {"[2001:db8::9]:1", 2};
  other->Fire(zqp::Context::kNat6);
  EXPECT_TRUE(Has("[ZQPManager] nat6 is 2 with external address [2001:db8::9]:1"));
  EXPECT_EQ(Platform::Instance().nat6_type_, 6);

  // Errors reach the Context's handler with the transport's code.
  std::vector<int32_t> errors;
  manager_->set_error_callback([&](int code) { errors.push_back(code); });
  // The error signal carries no code either; the callback's value has to come from GetError.
  engine_->error = -522;
  engine_->Fire(zqp::Context::kError);
  EXPECT_EQ(errors, (std::vector<int32_t>{-522}));
  EXPECT_TRUE(Has("[ZQPManager] on context error -522"));
  // A value outside the signals used above must end in the fallback log line.
  engine_->Fire(static_cast<zqp::Context::Signal>(9));
  EXPECT_TRUE(Has("[ZQPManager] unexpected signal 9"));
}

// A name that resolves to nothing goes through the 0 rule.
TEST_F(ZqpManagerTest, UnresolvableDomain) {
  // The fixture preset addresses for the other name only, so this one has to go through a lookup
  // that fails.
  ZQPConfig::Instance().ZQPNatServiceDomain = "nothing.invalid";
  ZQPConfig::Instance().DomainResolveTimeout = 300;
  Platform::Instance().nat_type_ = 3;
  manager_->detector(false)->Start();
  ASSERT_TRUE(loop_.RunUntil([&] { return Has("[ZQPDetector4] nat type: 0"); }, 5000));
  EXPECT_TRUE(Has("[ZQPDetector4] resolve 'nothing.invalid' failed."));
  // Without an address the engine is never asked, yet the stored type still changes from 3 to 0.
  EXPECT_TRUE(engine_->detects.empty());
  EXPECT_EQ(Platform::Instance().nat_type_, 0);
}

}  // namespace
}  // namespace zq
