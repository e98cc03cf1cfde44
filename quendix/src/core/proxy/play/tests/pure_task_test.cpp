// The default task's start decisions and fallbacks against small scripted
// loopback origins: which road a request takes (CDN only, peer source first,
// the p2p-only refusal), CDN URL rewriting and the peer-source fallback.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/play_config.h"
#include "quendix/src/core/proxy/play/pure_task.h"
#include "quendix/src/core/proxy/play/tests/pure_task_test_helper.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/snapshot_manager.h"
#include "quendix/src/core/tests/log_capture.h"
#include "quendix/src/core/tests/loopback_socket.h"

namespace zq {
namespace {

using pure_test::Reply;
using test::LogCapture;
using zq_conn_test::ScriptedPeer;

constexpr char kP2POnly302[] = "p2p only error, return 302 to player";
constexpr char kFail302[] = "p2p or cdn error, return 302 to player";

// One origin connection answering the range it is asked for.
std::unique_ptr<ScriptedPeer> TaskRangeOrigin(const std::string& body, std::atomic<int>* requests) {
  return std::make_unique<ScriptedPeer>([body, requests](int fd) {
    if (!pure_test::AnswerRange(fd, body, requests, 3000)) return;
    // The task keeps the connection for reuse; the origin need not wait.
    zq_conn_test::WaitPeerClosed(fd, 200);
  });
}

// A loopback origin on its own thread, one connection at a time: every
// ranged answer has the right head but its body stops at file byte cut_at
// (nothing of it for a range that starts there or later), then the
// connection closes.
class CuttingOrigin {
 public:
  CuttingOrigin(std::string body, uint64_t cut_at) : body_(std::move(body)), cut_at_(cut_at) {
    listen_fd_ = test::ListenLoopback(&port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~CuttingOrigin() {
    stop_ = true;
    thread_.join();
    close(listen_fd_);
  }
  int port() const { return port_; }
  std::atomic<int> requests{0};

 private:
  void Run() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      const std::string req = zq_conn_test::ReadUntil(fd, "\r\n\r\n", 1000);
      uint64_t start = 0;
      uint64_t end = 0;
      if (pure_test::RequestedRange(req, body_.size(), &start, &end)) {
        ++requests;
        end = std::min<uint64_t>(end, body_.size() - 1);
        std::string answer = pure_test::PartialAnswerHead(start, end, body_.size());
        if (start < cut_at_) answer += body_.substr(start, std::min(end + 1, cut_at_) - start);
        zq_conn_test::WriteAll(fd, answer);
      }
      shutdown(fd, SHUT_RDWR);
      close(fd);
    }
  }

  std::string body_;
  uint64_t cut_at_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class PureTaskTest : public pure_test::PureTaskFixture {
 protected:
  std::string Url(int port) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/a/file.bin";
  }
};

// With p2p_only on, a request that a CDN-only rule keeps off the peers is
// refused with 302 at once; one that the rules allow goes to the peer source,
// which is missing here, and fails over the peer-error road.
TEST_F(PureTaskTest, P2POnlyDecisionsTable) {
  struct Case {
    const char* name;
    std::function<void(PlayConfig*)> set;
    std::string range;
    uint64_t media_length;
    const char* want_line;
  };
  const Case cases[] = {
      {"p2p retry -1 means cdn only", [](PlayConfig* c) { c->p2p_retry_count = -1; }, "bytes=0-99",
       0, kP2POnly302},
      {"black domain", [](PlayConfig* c) { c->black_domains = {"d1"}; }, "bytes=0-99", 0,
       kP2POnly302},
      {"size below window",
       [](PlayConfig* c) {
         c->task_choice_filesize = true;
         c->task_choice_filesize_min = 5000;
       },
       "bytes=0-99", 1000, kP2POnly302},
      {"small range",
       [](PlayConfig* c) {
         c->task_choice_rangesize = true;
         c->min_support_range = 100;
       },
       "bytes=0-99", 0, kP2POnly302},
      {"range above the small-range bound",
       [](PlayConfig* c) {
         c->task_choice_rangesize = true;
         c->min_support_range = 99;
       },
       "bytes=0-99", 0, kFail302},
      {"no rule: peers, then failure", [](PlayConfig*) {}, "bytes=0-99", 0, kFail302},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(lm::kDebug);
    // A domain entry per case, so each starts from the defaults.
    std::string domain = "d" + std::to_string(i++);
    std::shared_ptr<PlayConfig> config = context_->config_manager_->GetPlayConfig(domain, true);
    config->p2p_only = true;
    config->peer_check_interval = 1;
    c.set(config.get());
    int port = zq_test::FreeLoopbackPort();  // never contacted
    origin_url_ = Url(port);
    task_id_ = domain + "/file.bin";
    media_length_ = c.media_length;
    Reply r = Fetch(c.range);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.headers["location"], origin_url_);
    EXPECT_EQ(r.headers["content-length"], "0");
    EXPECT_EQ(r.headers["server"], "Quendix");
    EXPECT_GE(log.Find(c.want_line), 0);
  }
}

// The peer source cannot be opened: every retry fails fast and the request
// falls back to the CDN, with no hang.
TEST_F(PureTaskTest, MissingPeerSourceFallsBackToCdnAfterRetries) {
  LogCapture log(lm::kDebug);
  config_->p2p_retry_count = 2;
  config_->peer_check_interval = 5;
  const std::string body = pure_test::Pattern(5000);
  std::atomic<int> requests{0};
  auto origin = TaskRangeOrigin(body, &requests);
  origin_url_ = Url(origin->port());
  Reply r = Fetch("bytes=10-");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.headers["content-range"], "bytes 10-4999/5000");
  EXPECT_TRUE(r.body == body.substr(10));
  EXPECT_EQ(requests.load(), 1);
  int tries = 0;
  for (int at = log.Find("OnChunkTaskError:-7"); at >= 0;
       at = log.Find("OnChunkTaskError:-7", at + 1)) {
    ++tries;
  }
  EXPECT_EQ(tries, 3);  // the first try plus two retries
}

// An accepted head gives no retry back: behind an origin that cuts every
// answer at one byte, the task asks again only while retries last, and a
// retry is given back only by an attempt that brought new bytes. The player
// never gets a whole answer.
TEST_F(PureTaskTest, CdnRetriesNeedNewBytes) {
  struct Case {
    const char* name;
    int32_t retries;
    uint64_t cut_at;
    int want_requests;
  };
  const Case cases[] = {
      // Every attempt fails without a byte: cdn_retry_count attempts.
      {"cut before the first byte", 3, 0, 3},
      {"cut before the first byte, one attempt", 1, 0, 1},
      // The first attempt brings 3000 bytes and gives the attempts back;
      // the three after it bring nothing.
      {"cut inside the body", 3, 3000, 4},
  };
  const std::string body = pure_test::Pattern(5000);
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_->cdn_retry_count = c.retries;
    CuttingOrigin origin(body, c.cut_at);
    task_id_ = "cut" + std::to_string(++serial) + ".bin";
    origin_url_ = Url(origin.port());
    pure_test::Reply r = Fetch("bytes=0-");
    // Never the whole body: the bytes before the cut, or fewer (held back
    // for a fuller send), then the connection closes.
    EXPECT_LE(r.body.size(), c.cut_at) << "status " << r.status;
    EXPECT_TRUE(r.body == body.substr(0, r.body.size())) << "other bytes";
    EXPECT_EQ(origin.requests.load(), c.want_requests);
    // No further request once the task gave up.
    loop_.RunFor(500);
    EXPECT_EQ(origin.requests.load(), c.want_requests);
  }
}

TEST_F(PureTaskTest, CdnDomainRewritesTheCdnUrl) {
  struct Case {
    const char* name;
    bool scheme_and_host;
  };
  const Case cases[] = {{"scheme and host", true}, {"bare host", false}};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = pure_test::Pattern(3000);
    std::atomic<int> requests{0};
    auto origin = TaskRangeOrigin(body, &requests);
    std::string host = "127.0.0.1:" + std::to_string(origin->port());
    config_->zq_cdn_domain = c.scheme_and_host ? "http://" + host : host;
    // The origin's own address is dead: only the rewritten URL can serve.
    origin_url_ = "http://192.0.2.1:1/a/file.bin";
    task_id_ = "zcd/" + std::to_string(i++);
    Reply r = Fetch("bytes=0-2999");
    EXPECT_EQ(r.status, 206);
    EXPECT_TRUE(r.body == body);
    EXPECT_EQ(requests.load(), 1);
  }
}

// A range far over the queue bound is still one CDN request: the task pauses
// the source at the bound and resumes it as the player takes the bytes.
TEST_F(PureTaskTest, BoundPausesOneRequestInsteadOfSplittingIt) {
  config_->cdn_retry_count = 1;
  config_->send_buffer_size = 1000;
  const std::string body = pure_test::Pattern(2500);
  std::string raw;
  std::atomic<int> requests{0};
  auto origin = std::make_unique<ScriptedPeer>([&](int fd) {
    for (;;) {
      std::string req = zq_conn_test::ReadUntil(fd, "\r\n\r\n", 1000);
      uint64_t start = 0;
      uint64_t end = 0;
      if (!pure_test::RequestedRange(req, body.size(), &start, &end)) return;
      ++requests;
      zq_conn_test::WriteAll(fd, pure_test::PartialAnswer(body, start, end));
    }
  });
  origin_url_ = Url(origin->port());
  Reply r = Fetch("bytes=0-");
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(r.body == body);
  EXPECT_EQ(requests.load(), 1);
  PureTask* task = FindTask();
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->cdn_peers_made(), 1);
}

// A 206 whose Content-Range leaves the total unknown ("/*") cannot be
// answered with a length or a 416: the player is sent to the origin, as for
// an origin that ignores ranges, and the origin is asked only once.
TEST_F(PureTaskTest, UnknownTotalIsSentToTheOrigin) {
  struct Case {
    const char* name;
    std::string range;
  };
  const Case cases[] = {{"range", "bytes=0-99"}, {"open range", "bytes=0-"}, {"plain", ""}};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> requests{0};
    auto origin = std::make_unique<ScriptedPeer>([&requests](int fd) {
      for (;;) {
        std::string req = zq_conn_test::ReadUntil(fd, "\r\n\r\n", 1000);
        if (req.find("\r\n\r\n") == std::string::npos) return;
        ++requests;
        zq_conn_test::WriteAll(fd,
                               "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/*\r\n"
                               "Content-Length: 100\r\n\r\n" +
                                   std::string(100, 'x'));
      }
    });
    origin_url_ = Url(origin->port());
    task_id_ = "unknown/" + std::to_string(i++);
    Reply r = Fetch(c.range);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.headers["location"], origin_url_);
    EXPECT_EQ(r.headers["content-length"], "0");
    EXPECT_TRUE(r.body.empty());
    loop_.RunFor(100);
    EXPECT_EQ(requests.load(), 1);
  }
}

// The stop of a request writes the rate line and the task's snapshot: the
// bytes of the range, the CDN's address and its status.
TEST_F(PureTaskTest, StopLeavesSnapshotAndRateLine) {
  LogCapture log;
  const std::string body = pure_test::Pattern(4000);
  std::atomic<int> requests{0};
  auto origin = TaskRangeOrigin(body, &requests);
  origin_url_ = Url(origin->port());
  task_id_ = "snap/file.bin";
  Reply r = Fetch("bytes=0-3999");
  EXPECT_TRUE(r.body == body);
  ASSERT_TRUE(loop_.RunUntil([&] { return FindTask() != nullptr && FindTask()->state() == 0; }, 3000));
  std::string json = proxy_->snapshot_manager()->GetSnapshot("http://" + task_id_);
  EXPECT_NE(json.find("\"url\":\"" + origin_url_ + "\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"down_cdn\":4000,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"ip\":\"127.0.0.1\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"cdn_status\":206,"), std::string::npos) << json;
  EXPECT_EQ(proxy_->snapshot_manager()->GetSnapshot("http://" + task_id_), "") << "read once";
  EXPECT_GE(log.Find("down rate (all: "), 0);
  EXPECT_GE(log.Find("(all bytes: 4000 B cdn bytes: 4000 B peer bytes: 0 B) "), 0);
}

// A finished task stays for delete_task_time and is then removed through
// the ProxyManager on a later loop turn, never inside its own callbacks.
TEST_F(PureTaskTest, FinishedTaskIsDeletedAfterKeepTime) {
  config_->delete_task_time = 300;
  const std::string body = pure_test::Pattern(4000);
  std::atomic<int> requests{0};
  auto origin = TaskRangeOrigin(body, &requests);
  origin_url_ = Url(origin->port());
  Reply r = Fetch("bytes=0-3999");
  EXPECT_TRUE(r.body == body);
  ASSERT_NE(FindTask(), nullptr);
  EXPECT_EQ(FindTask()->state(), 0);
  loop_.RunFor(100);
  EXPECT_NE(FindTask(), nullptr);  // still kept for reuse
  EXPECT_TRUE(loop_.RunUntil([&] { return FindTask() == nullptr; }, 3000));
}

}  // namespace
}  // namespace zq
