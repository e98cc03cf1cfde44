// The CDN source against scripted loopback origins: one peer per URL, the
// retry budget, the CDN-domain rewrite, callbacks only from the current
// peer, the pause at the bound, and owners that retire or delete inside the
// callbacks.
#include "quendix/src/core/proxy/play/cdn_source.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/range_body.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/play_config.h"
#include "quendix/src/core/http/http_peer.h"
#include "quendix/src/core/http/range_head.h"
#include "quendix/src/core/proxy/play/tests/pure_task_test_helper.h"
#include "quendix/src/core/report/report_config.h"

namespace zq {
namespace {

using zq_conn_test::ScriptedPeer;

// Answers every range request on its connection from body.
std::unique_ptr<ScriptedPeer> CdnRangeOrigin(const std::string& body, std::atomic<int>* requests) {
  return std::make_unique<ScriptedPeer>([body, requests](int fd) {
    while (pure_test::AnswerRange(fd, body, requests, 2000)) {
    }
  });
}

// Answers one range request with a 206 whose first chunk says 16 bytes and
// carries 40: the client hands out 16 bytes, then meets a framing error.
std::unique_ptr<ScriptedPeer> OverlongChunkOrigin(const std::string& body) {
  return std::make_unique<ScriptedPeer>([body](int fd) {
    const std::string req = zq_conn_test::ReadUntil(fd, "\r\n\r\n");
    const size_t at = req.find("bytes=");
    if (at == std::string::npos) return;
    const uint64_t start = std::stoull(req.substr(at + 6));
    const uint64_t end = body.size() - 1;
    zq_conn_test::WriteAll(fd, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                   std::to_string(start) + "-" + std::to_string(end) + "/" +
                                   std::to_string(body.size()) +
                                   "\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" +
                                   body.substr(start, 40) + "\r\n0\r\n\r\n");
    zq_conn_test::WaitPeerClosed(fd);
  });
}

class CdnSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LocalStaticConfig<ReportConfig>::Instance().DisableSample = true;
    context_ = std::make_unique<Context>(loop_.base());
    config_ = context_->config_manager_->GetPlayConfig("cs", true);
    source_ = std::make_unique<CdnSource>("[CS]", context_.get(), Callbacks());
  }
  void TearDown() override {
    source_.reset();
    context_.reset();
  }

  CdnSource::Callbacks Callbacks() {
    CdnSource::Callbacks cb;
    cb.on_head = [this](const RangeHead& h) {
      ++heads_;
      status_ = h.status_code;
      return on_head_ ? on_head_() : 0;
    };
    cb.on_body = [this](const RangeBody& b) {
      got_.append(b.data, static_cast<size_t>(b.length));
      return on_body_ ? on_body_() : 0;
    };
    cb.on_done = [this] { ++dones_; };
    cb.on_error = [this](int code) { errors_.push_back(code); };
    return cb;
  }

  std::string Url(int port) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/a/file.bin";
  }

  zq_conn_test::TestLoop loop_;
  std::unique_ptr<Context> context_;
  std::shared_ptr<PlayConfig> config_;
  std::unique_ptr<CdnSource> source_;
  std::function<int()> on_head_;
  std::function<int()> on_body_;
  int heads_ = 0;
  int status_ = 0;
  int dones_ = 0;
  std::vector<int> errors_;
  std::string got_;
};

TEST_F(CdnSourceTest, OnePeerPerUrlSpendsOneRetryAndServesRanges) {
  const std::string body = pure_test::Pattern(3000);
  std::atomic<int> requests{0};
  auto origin = CdnRangeOrigin(body, &requests);
  source_->ResetBudget(2);
  EXPECT_TRUE(source_->IsIdle());
  source_->Prepare(Url(origin->port()), *config_, {});
  source_->Prepare(Url(origin->port()), *config_, {});
  EXPECT_EQ(source_->peers_made(), 1);
  EXPECT_EQ(source_->budget(), 1);
  ASSERT_EQ(source_->Request(0, 999), 0);
  EXPECT_FALSE(source_->IsIdle());
  ASSERT_TRUE(loop_.RunUntil([&] { return dones_ == 1; }));
  ASSERT_EQ(source_->Request(1000, 2999), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return dones_ == 2; }));
  EXPECT_TRUE(got_ == body);
  EXPECT_EQ(status_, 206);
  EXPECT_EQ(requests.load(), 2);
  EXPECT_EQ(source_->peer()->peer_info_.host_name, "CDN");
  // A retired source spends a retry for its next peer; without a peer a
  // request is refused.
  source_->Retire();
  EXPECT_FALSE(source_->has_peer());
  EXPECT_EQ(source_->Request(0, 1), kPeerClientRefused);
  source_->Prepare(Url(origin->port()), *config_, {});
  EXPECT_EQ(source_->peers_made(), 2);
  EXPECT_FALSE(source_->HasRetry());
}

TEST_F(CdnSourceTest, CdnDomainReplacesTheHost) {
  const std::string body = pure_test::Pattern(500);
  std::atomic<int> requests{0};
  auto origin = CdnRangeOrigin(body, &requests);
  config_->zq_cdn_domain = "127.0.0.1:" + std::to_string(origin->port());
  source_->Prepare("http://192.0.2.1:1/a/file.bin", *config_, {});
  EXPECT_EQ(source_->peer()->peer_info_.host_name, "ZQCDN");
  ASSERT_EQ(source_->Request(0, 499), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return dones_ == 1; }));
  EXPECT_TRUE(got_ == body);
}

// The owner retires the peer inside its head callback: the retired peer
// says nothing more and is gone on the next turn; a new peer serves.
TEST_F(CdnSourceTest, RetiredPeerIsSilentAndANewOneServes) {
  const std::string body = pure_test::Pattern(2000);
  std::atomic<int> requests{0};
  auto first = CdnRangeOrigin(body, &requests);
  auto second = CdnRangeOrigin(body, &requests);
  on_head_ = [&] {
    source_->Retire();
    return 0;
  };
  source_->ResetBudget(3);
  source_->Prepare(Url(first->port()), *config_, {});
  ASSERT_EQ(source_->Request(0, 1999), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return heads_ == 1; }));
  loop_.RunFor(200);
  EXPECT_TRUE(got_.empty()) << "no body from the retired peer";
  EXPECT_EQ(dones_, 0);
  EXPECT_TRUE(errors_.empty());
  on_head_ = nullptr;
  source_->Prepare(Url(second->port()), *config_, {});
  ASSERT_EQ(source_->Request(0, 1999), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return dones_ == 1; }));
  EXPECT_TRUE(got_ == body);
}

// Each attempt brings 16 new bytes and then a chunk longer than its size
// line: a framing error is a failed attempt, so the bytes before it do not
// refill the budget and the owner's retries run out instead of asking the
// origin again and again.
TEST_F(CdnSourceTest, FramingErrorsRunTheBudgetOutWhateverBytesCameFirst) {
  const std::string body = pure_test::Pattern(3000);
  source_->ResetBudget(3);
  std::vector<std::unique_ptr<ScriptedPeer>> origins;
  int attempts = 0;
  for (;;) {
    ASSERT_LT(attempts, 10) << "the budget was refilled by bytes before framing errors";
    origins.push_back(OverlongChunkOrigin(body));
    source_->Prepare(Url(origins.back()->port()), *config_, {});
    ASSERT_EQ(source_->Request(got_.size(), body.size() - 1), 0);
    ++attempts;
    ASSERT_TRUE(loop_.RunUntil([&] { return errors_.size() == static_cast<size_t>(attempts); }));
    EXPECT_EQ(errors_.back(), kPeerClientError);
    EXPECT_TRUE(source_->last_error_was_framing());
    source_->Retire();
    if (!source_->OnFailure().retry) break;
  }
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(dones_, 0);
  EXPECT_TRUE(got_ == body.substr(0, 48)) << got_.size();
}

// Paused at the bound, the source takes no more bytes until resumed.
TEST_F(CdnSourceTest, PauseHoldsTheResponseUntilResumed) {
  const std::string body = pure_test::Pattern(4 << 20);
  std::atomic<int> requests{0};
  auto origin = CdnRangeOrigin(body, &requests);
  EXPECT_FALSE(source_->UpdatePause(true, 1, 1)) << "nothing to pause without a peer";
  source_->Prepare(Url(origin->port()), *config_, {});
  ASSERT_EQ(source_->Request(0, body.size() - 1), 0);
  on_body_ = [&] {
    source_->UpdatePause(got_.size() >= 65536, got_.size(), 65536);
    return 0;
  };
  ASSERT_TRUE(loop_.RunUntil([&] { return source_->IsPaused(); }));
  loop_.RunFor(200);
  size_t held = got_.size();
  EXPECT_LT(held, body.size());
  loop_.RunFor(200);
  EXPECT_EQ(got_.size(), held) << "nothing read while paused";
  on_body_ = nullptr;
  EXPECT_FALSE(source_->UpdatePause(false, held, 65536));
  ASSERT_TRUE(loop_.RunUntil([&] { return dones_ == 1; }, 10000));
  EXPECT_TRUE(got_ == body);
}

// The owner deletes the source (and with it the peer) inside a body
// callback; nothing of it runs afterwards.
TEST_F(CdnSourceTest, OwnerDeletesTheSourceInsideABodyCallback) {
  const std::string body = pure_test::Pattern(1 << 20);
  std::atomic<int> requests{0};
  auto origin = CdnRangeOrigin(body, &requests);
  source_->Prepare(Url(origin->port()), *config_, {});
  ASSERT_EQ(source_->Request(0, body.size() - 1), 0);
  on_body_ = [&] {
    source_.reset();
    return 0;
  };
  ASSERT_TRUE(loop_.RunUntil([&] { return source_ == nullptr; }));
  loop_.RunFor(100);
  EXPECT_EQ(dones_, 0);
}

}  // namespace
}  // namespace zq
