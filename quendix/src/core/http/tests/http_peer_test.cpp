// HttpPeer against a scripted origin on 127.0.0.1: one accepted connection
// per test, answers written byte for byte, driven by a real libevent loop and
// a real Context (its connection pool and report queue).
#include "quendix/src/core/http/http_peer.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quendix/netlib/event/graveyard.h"
#include "quendix/netlib/http/http_client.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/hop_server_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/http_client_config.h"
#include "quendix/src/core/config/http_config.h"
#include "quendix/src/core/http/peer_list.h"
#include "quendix/src/core/report/tests/report_test_helper.h"
#include "quendix/src/core/report/report_manager.h"
#include "quendix/src/core/stats/rate_sampler.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace {

using zq_conn_test::ReadUntil;
using zq_conn_test::ScriptedPeer;
using zq_conn_test::TestLoop;
using zq_conn_test::WaitPeerClosed;
using zq_conn_test::WriteAll;

// One exchange of the scripted origin: read a request head, answer.
struct Step {
  std::string reply;
  // kKeepOpen goes on to the next step or, after the last one, waits for the peer to close. kClose
  // ends the script at once. kStall skips the remaining steps and holds the connection open
  // without sending more.
  enum End { kKeepOpen, kClose, kStall } end = kKeepOpen;
};

// Content-Length is taken from the whole body even when send_bytes cuts it: with a 100-byte body
// and send_bytes 40 the head promises 100 bytes and 40 follow. The range numbers are not checked
// against the body, so a test can state a wrong range on purpose.
std::string Partial(uint64_t start, uint64_t end, uint64_t total, const std::string& body,
                    size_t send_bytes = std::string::npos) {
  std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                     std::to_string(start) + "-" + std::to_string(end) + "/" +
                     std::to_string(total) + "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nX-Request-Id: rid-7\r\n\r\n";
  return head + body.substr(0, send_bytes);
}

// The length matches the body, so the client can tell the end of the answer without the connection
// closing.
std::string Plain(int status, const std::string& reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The origin's script blocks on its socket while the test drives the event loop, so the two share
// just heads_, guarded by mutex_. The callbacks and the results they collect belong to the side
// that runs the loop.
class HttpPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::HoldReports();
    context_ = std::make_unique<Context>(loop_.base());
    config_ = std::make_shared<HttpConfig>("[test]");
  }
  void TearDown() override {
    peer_.reset();
    context_.reset();  // closes pooled connections, so the script ends
  }

  // Starts the origin; each request head it reads is kept in heads().
  void StartOrigin(std::vector<Step> steps) {
    // The steps are captured by value, because the script goes on after StartOrigin has returned
    // and its argument is gone.
    origin_ = std::make_unique<ScriptedPeer>([this, steps](int fd) {
      for (const Step& step : steps) {
        std::string head = ReadUntil(fd, "\r\n\r\n");
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // Recorded before the empty check, so a connection that ends while a step still waits
          // for a request can add an empty entry. Give the script no more steps than the test
          // sends requests if it counts heads().
          heads_.push_back(head);
        }
        if (head.empty()) return;
        WriteAll(fd, step.reply);
        if (step.end == Step::kClose) return;
        if (step.end == Step::kStall) break;
      }
      WaitPeerClosed(fd, 5000);
    });
  }
  // Needs a started origin, since the port is the one it listens on.
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(origin_->port()) + "/f.bin";
  }
  std::vector<std::string> heads() {
    // Returns a copy made under the lock, so the caller can search it while the script goes on.
    std::lock_guard<std::mutex> lock(mutex_);
    return heads_;
  }

  // url: the origin's by default.
  HttpPeer* MakePeer(PeerInfo info = PeerInfo(), const std::string& url = "") {
    // The name "CDN" marks the task's own origin, the one source that gets the player's
    // credentials. A caller that sets a name or a type keeps what it set.
    if (info.host_name.empty() && !info.IsTyped()) info.host_name = "CDN";
    // Assigning peer_ destroys the previous peer. The returned pointer is not owning, and tests
    // replace single callbacks through it after this call.
    peer_ = std::make_unique<HttpPeer>("[T]", context_.get(), config_, url.empty() ? Url() : url,
                                       std::move(info));
    peer_->onHeadCallback_ = [this](const RangeHead& head) {
      statuses_.push_back(head.status_code);
      return 0;
    };
    peer_->onBodyCallback_ = [this](const RangeBody& body) {
      // Each piece must start where the last one stopped: after 40 bytes at offset 100 the next
      // offset is 140. The first piece is exempt, as body_ is still empty and nothing is known
      // about the start.
      if (body.offset != next_offset_ && !body_.empty()) offsets_ok_ = false;
      next_offset_ = body.offset + body.length;
      body_.append(body.data, body.length);
      return 0;
    };
    peer_->onDoneCallback_ = [this] { ++done_; };
    peer_->onErrorCallback_ = [this](int code) { errors_.push_back(code); };
    return peer_.get();
  }

  // Stays true once something has ended, so a test with several requests has to clear done_ and
  // errors_ or wait for a definite count.
  bool Ended() const { return done_ > 0 || !errors_.empty(); }

  // The range-end records queued so far, oldest first.
  std::vector<nlohmann::json> Reports() {
    // The records live in the context and not in the peer: they can be read after the peer is
    // destroyed, but not after the context has been replaced.
    std::vector<nlohmann::json> out;
    for (const ReportRecord& r : context_->report_manager_->records()) {
      if (r.kind == StatsRangeEnd::kKind) out.push_back(nlohmann::json::parse(r.payload));
    }
    return out;
  }

  std::mutex mutex_;
  std::vector<std::string> heads_;
  std::unique_ptr<ScriptedPeer> origin_;  // outlives the context: its script waits for the close
  // Declared before the context and the peer, so it is destroyed after them; the context works on
  // this loop's base.
  TestLoop loop_;
  std::unique_ptr<Context> context_;
  std::shared_ptr<HttpConfig> config_;
  std::unique_ptr<HttpPeer> peer_;
  std::vector<int> statuses_;
  std::vector<int> errors_;
  std::string body_;
  uint64_t next_offset_ = 0;
  bool offsets_ok_ = true;
  int done_ = 0;
};

TEST_F(HttpPeerTest, DeliversRangeInOrderAndSendsOnlyItsOwnHeaders) {
  const std::string body(100, 'x');
  StartOrigin({{Partial(100, 199, 1000, body)}});
  HttpPeer* peer = MakePeer();
  // The names are spelled in mixed case on purpose: Host, connection, RANGE and Accept-Encoding
  // must be replaced or dropped however the player writes them, while Cookie and User-Agent pass
  // through.
  HeaderMap player;
  player["Host"] = "127.0.0.1:20017";
  player["connection"] = "keep-alive";
  player["RANGE"] = "bytes=0-";
  player["Accept-Encoding"] = "gzip";
  player["Cookie"] = "session=abc";
  player["User-Agent"] = "player/1";
  peer->SetRequestHeaders(player);
  // A short 206 that succeeds leaves no record otherwise, and the end of this test reads one.
  peer->report_always_ = true;
  ASSERT_EQ(peer->Request(100, 199), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return Ended(); }));
  EXPECT_EQ(done_, 1);
  EXPECT_EQ(body_, body);
  EXPECT_TRUE(offsets_ok_);
  EXPECT_EQ(statuses_, std::vector<int>{206});
  EXPECT_EQ(peer->known_file_size(), 1000u);
  EXPECT_TRUE(peer->IsIdle());
  EXPECT_GT(peer->GetSpeed(), 0u);
  // The range length is end minus start, 199 - 100 = 99, one less than the 100 bytes counted by
  // the content length. Don't use the two interchangeably.
  EXPECT_EQ(peer->GetRangeLength(), 99u);
  EXPECT_EQ(peer->GetContentLength(), 100u);

  ASSERT_EQ(heads().size(), 1u);
  const std::string head = heads()[0];
  EXPECT_NE(head.find("GET /f.bin HTTP/1.1\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Range: bytes=100-199\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Accept-Encoding: identity\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("gzip"), std::string::npos) << head;
  // The port must be the origin's own; the player's Host named a different port, checked for just
  // below.
  EXPECT_NE(head.find("Host: 127.0.0.1:" + std::to_string(origin_->port()) + "\r\n"),
            std::string::npos)
      << head;
  EXPECT_EQ(head.find("20017"), std::string::npos) << head;
  EXPECT_EQ(head.find("keep-alive"), std::string::npos) << head;
  EXPECT_NE(head.find("Cookie: session=abc\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("User-Agent: player/1\r\n"), std::string::npos) << head;

  std::vector<nlohmann::json> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  const nlohmann::json& re = reports[0];
  EXPECT_EQ(re["act"], "re");
  EXPECT_EQ(re["u"], Url());
  // For 100-199 of 1000 the record holds the start offset in rso, the 100 bytes asked in rs, the
  // 100 received in ds and the file size in fs. Both prc and crc are 1 on the first request over a
  // new connection.
  EXPECT_EQ(re["r"], 0);
  EXPECT_EQ(re["hc"], 206);
  EXPECT_EQ(re["rso"], 100);
  EXPECT_EQ(re["rs"], 100);
  EXPECT_EQ(re["ds"], 100);
  EXPECT_EQ(re["fs"], 1000);
  EXPECT_EQ(re["prc"], 1);
  EXPECT_EQ(re["crc"], 1);
  EXPECT_EQ(re["pt"], 0);
  EXPECT_EQ(re["pid"], "CDN");
  EXPECT_EQ(re["pri"], "127.0.0.1");
  EXPECT_EQ(re["pro"], 1);
  EXPECT_EQ(re["rid"], "rid-7");
  EXPECT_EQ(re["cec"], 0);
  EXPECT_EQ(re["info"], "{}");
}

// Under "rrs" each finished range feeds the rate sampler with its speed and
// requested length: CDN ranges the global CDN samples, others their host.
TEST_F(HttpPeerTest, FinishedRangesFeedTheRateSamplerUnderRrs) {
  const std::string big(200000, 'b');
  const std::string small(1000, 's');
  test::LogCapture log(lm::kDebug, "%v");
  // Off for the first range, then switched on in the same shared config object. The peer has to
  // see the change without being made again, so it can't keep a copy of the flag from its
  // construction.
  config_->record_rate_sampler = false;
  StartOrigin({{Partial(0, 199999, 1000000, big)}, {Partial(0, 199999, 1000000, big)},
               {Partial(0, 999, 1000000, small)}});
  HttpPeer* peer = MakePeer();
  ASSERT_EQ(peer->Request(0, 199999), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return done_ == 1; }));
  EXPECT_EQ(context_->rate_sampler_->cdn_sample_count(), 0u) << "rrs off";
  config_->record_rate_sampler = true;
  ASSERT_EQ(peer->Request(0, 199999), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return done_ == 2; }));
  // The count is cumulative within one context: the first range added nothing, so the second makes
  // it 1.
  EXPECT_EQ(context_->rate_sampler_->cdn_sample_count(), 1u);
  EXPECT_GE(log.Find("set global cdn speed, "), 0);
  EXPECT_GE(log.Find("global cdn avg speed changed, now: "), 0);
  EXPECT_GT(context_->rate_sampler_->GetCdnAvgSpeed(), 0u);
  ASSERT_EQ(peer->Request(0, 999), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return done_ == 3; }));
  // The third range is too short to be sampled. Its length is taken as end minus start, hence 999
  // in the log line for bytes 0-999, and the count stays at 1.
  EXPECT_EQ(context_->rate_sampler_->cdn_sample_count(), 1u);
  EXPECT_GE(log.Find("download size 999 lower than 102400, do not calc avg speed."), 0);
}

// Credentials belong to the origin: an edge node and a configured CDN
// domain never see them.
TEST_F(HttpPeerTest, CredentialsGoOnlyToTheOrigin) {
  // The first two rows share the type kCdn and differ in host_name alone, so the type by itself is
  // not enough to decide who gets credentials.
  struct Case {
    const char* name;
    int32_t type;
    const char* host_name;
    bool want_credentials;
  };
  const Case cases[] = {
      {"origin", PeerInfo::kCdn, "CDN", true},
      {"configured CDN domain", PeerInfo::kCdn, "ZQCDN", false},
      {"edge node", PeerInfo::kHttpNode, "node-1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts the list afresh, so index 0 below is this case's request.
    heads_.clear();
    StartOrigin({{Partial(0, 9, 10, "0123456789")}});
    PeerInfo info;
    info.type = c.type;
    info.host_name = c.host_name;
    // Used by the typed edge node; the kCdn rows request the task URL that MakePeer passes. All of
    // them reach the same scripted origin, so one check fits each row.
    info.request_url = Url() + "?a=1";
    HttpPeer* peer = MakePeer(info);
    HeaderMap player;
    player["Cookie"] = "session=abc";
    player["authorization"] = "Bearer t0k3n";
    peer->SetRequestHeaders(player);
    ASSERT_EQ(peer->Request(0, 9), 0);
    ASSERT_TRUE(loop_.RunUntil([&] { return Ended(); }));
    peer_.reset();
    // Closing the context's pooled connection lets the script finish, so the origin is reset after
    // it and not before. The next case then gets a new context with no connection left to reuse.
    context_.reset();
    origin_.reset();
    context_ = std::make_unique<Context>(loop_.base());
    done_ = 0;
    ASSERT_EQ(heads().size(), 1u);
    const std::string head = heads()[0];
    // Compares presence with the expectation, so a missing credential at the origin fails just as
    // a leaked one elsewhere does.
    EXPECT_EQ(head.find("session=abc") != std::string::npos, c.want_credentials) << head;
    EXPECT_EQ(head.find("t0k3n") != std::string::npos, c.want_credentials) << head;
  }
}

// The player's credentials follow a redirect only within the origin (the
// client judges each hop), also on the peer's next range, which goes
// straight to the target the client learned.
TEST_F(HttpPeerTest, CredentialsFollowRedirectsOnlyWithinTheOrigin) {
  // Made before the new context, which reads its trust settings once on construction; the context
  // from SetUp would not know this server's certificate.
  zq_test::HopServer hops;
  ASSERT_TRUE(hops.ok());
  // Its TLS trust is read when the context is made.
  context_ = std::make_unique<Context>(loop_.base());
  for (const zq_test::HopCase& c : zq_test::CredentialHopCases()) {
    SCOPED_TRACE(c.name + " " + c.path);
    hops.ClearHops();
    HttpPeer* peer = MakePeer(PeerInfo(), hops.Url(c.first, c.path));
    HeaderMap player;
    player["Cookie"] = "session=abc";
    player["Authorization"] = "Bearer t0k3n";
    player["Proxy-Authorization"] = "Basic eA==";
    peer->SetRequestHeaders(player);
    // The first round walks the whole redirect chain; the second reuses the same peer and must go
    // to the final target directly.
    for (int round = 0; round < 2; ++round) {
      body_.clear();
      done_ = 0;
      errors_.clear();
      // Both rounds ask for the same ten bytes, so the body check is the same whichever way the
      // request went.
      ASSERT_EQ(peer->Request(0, 9), 0);
      ASSERT_TRUE(loop_.RunUntil([&] { return Ended(); }));
      EXPECT_EQ(done_, 1) << (errors_.empty() ? 0 : errors_[0]);
      EXPECT_EQ(body_, "0123456789");
      if (round == 0) {
        EXPECT_EQ(hops.Hops(), c.want);
      } else {
        // LastHop names the final stop of the chain. The second round is expected to carry
        // credentials when that stop is the one the case began at, even if hops in between went
        // elsewhere.
        const bool same_origin = zq_test::LastHop(c, false)[0] == c.first;
        EXPECT_EQ(hops.Hops(), zq_test::LastHop(c, same_origin));
      }
      // Clears this round's hops, so the next round is compared with its own requests alone.
      hops.ClearHops();
    }
    peer_.reset();
  }
}

// The verbose head log names a Set-Cookie but shows only its length.
TEST_F(HttpPeerTest, VerboseHeadLogHidesCookieValues) {
  config_->verbose_log = true;
  std::string answer = Partial(0, 9, 10, "0123456789");
  // Inserts the header right after the status line: find gives the position of the first line
  // break and 2 skips over it.
  answer.insert(answer.find("\r\n") + 2, "Set-Cookie: sid=s3cr3t\r\n");
  StartOrigin({{answer}});
  test::LogCapture log(lm::kDebug, "%v");
  HttpPeer* peer = MakePeer();
  ASSERT_EQ(peer->Request(0, 9), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return Ended(); }));
  EXPECT_EQ(body_, "0123456789");
  // The value sid=s3cr3t is 10 characters long, and that count is what may be shown. The next
  // check looks for the secret part in the whole captured log and not just in this line.
  EXPECT_GE(log.Find("response header: [Set-Cookie: <10 bytes>]"), 0);
  EXPECT_LT(log.Find("s3cr3t"), 0);
}

// The failures a real origin produces, each with what the owner is told and
// what the range record says.
TEST_F(HttpPeerTest, ReportsEachFailureWithItsCodes) {
  const std::string body(100, 'b');
  struct Case {
    const char* name;
    Step step;
    uint64_t start, end;
    std::vector<int> want_errors;  // to the owner
    int want_done;
    int want_r;  // of the last record; 1 = map the client error
    int want_hc;
    int want_cec;  // -1: any non-zero
    uint64_t want_ds;
    uint64_t want_fs;
    bool takes_other = true;  // the owner still takes answers other than the range
  };
  const std::string longer(200, 'l');
  // A 200 or a 404 ends with done while the owner takes other answers, yet the record still says
  // -10; with takes_other false the owner gets that -10 as an error. A broken and a stalled
  // transfer both give the owner -24, and the record tells them apart through r and cec.
  const Case cases[] = {
            // The status is judged at the head, before any body arrived.
      {"200 to a range", {Plain(200, "OK", "0123456789")}, 0, 4, {}, 1, -10, 200, 0, 0, 10},
      {"404", {Plain(404, "Not Found", "nope!")}, 0, 4, {}, 1, -10, 404, 0, 0, 0},
      {"206 elsewhere", {Partial(0, 99, 1000, body)}, 100, 199, {-5}, 0, -25, 206, 0, 0, 1000},
      {"closes mid-body", {Partial(0, 99, 1000, body, 40), Step::kClose}, 0, 99, {-24}, 0, 1, 206,
       -1, 40, 1000},
      {"stalls", {Partial(0, 99, 1000, body, 40), Step::kStall}, 0, 99, {-24}, 0, -6, 206, 20,
       40, 1000},
      // Once the owner's player has its head, only the asked range is taken.
      {"206 longer than asked", {Partial(0, 199, 1000, longer)}, 0, 99, {-26}, 0, -26, 206, 0, 0,
       1000},
      {"200 to a range, head out", {Plain(200, "OK", "0123456789")}, 0, 4, {-10}, 0, -10, 200, 0,
       0, 10, false},
      {"404, head out", {Plain(404, "Not Found", "nope!")}, 0, 4, {-10}, 0, -10, 404, 0, 0, 0,
       false},
  };
  // Done once before the loop, because config_ is shared by the peers of all cases. The stalled
  // case depends on it to fail within the 3000 limit below. The JSON tree is freed straight after
  // Parse, so the config must not point into it.
  cJSON* client = cJSON_Parse("{\"rtm\": 300}");
  config_->client()->Parse(client);
  cJSON_Delete(client);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartOrigin({c.step});
    HttpPeer* peer = MakePeer();
    // Copied into a local so that the callback holds its own value and no reference to the table.
    const bool takes_other = c.takes_other;
    peer->takes_other_answers_ = [takes_other] { return takes_other; };
    ASSERT_EQ(peer->Request(c.start, c.end), 0);
    ASSERT_TRUE(loop_.RunUntil([&] { return Ended(); }, 3000));
    loop_.RunFor(50);  // nothing more may reach the owner
    // Bytes may have reached the owner in two situations: the request ended with done, or it broke
    // off midway with -24. Other errors are decided at the head, before a body byte is passed on.
    EXPECT_TRUE(body_.empty() || c.want_errors.empty() || c.want_errors[0] == -24)
        << "bytes of a refused answer reached the owner";
    EXPECT_EQ(errors_, c.want_errors);
    EXPECT_EQ(done_, c.want_done);
    std::vector<nlohmann::json> reports = Reports();
    // Exactly one record, because each case starts with a new context and so with an empty queue.
    ASSERT_EQ(reports.size(), 1u);
    const nlohmann::json& re = reports.back();
    int cec = re["cec"];
    // 1 is a marker and not a code: it means r must be the mapping of whatever client error was
    // recorded, since the exact error of a closed connection is left open here.
    EXPECT_EQ(re["r"], c.want_r == 1 ? MapHttpErrorCode(cec) : c.want_r);
    if (c.want_cec < 0) {
      EXPECT_NE(cec, 0);
    } else {
      EXPECT_EQ(cec, c.want_cec);
    }
    EXPECT_EQ(re["hc"], c.want_hc);
    EXPECT_EQ(re["ds"], c.want_ds);
    EXPECT_EQ(re["fs"], c.want_fs);
    // After a transfer that broke off the peer must have let go of its client, because the rest of
    // the old answer could still arrive on that connection.
    if (!c.want_errors.empty() && c.want_errors[0] == -24) {
      EXPECT_EQ(peer->client(), nullptr);
    }
    peer_.reset();
    // Peer, context, origin: the peer points to the context, and the origin's script waits for the
    // context to close the connection.
    context_.reset();
    origin_.reset();
    context_ = std::make_unique<Context>(loop_.base());
    errors_.clear();
    statuses_.clear();
    body_.clear();
    done_ = 0;
  }
}

TEST_F(HttpPeerTest, SecondHeadWithAnotherSizeFailsOnTheKeptConnection) {
  StartOrigin({{Partial(0, 9, 1000, "0123456789")}, {Partial(10, 19, 2000, "abcdefghij")}});
  HttpPeer* peer = MakePeer();
  ASSERT_EQ(peer->Request(0, 9), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return done_ == 1; }));
  // Remembered to show that the second request keeps the same client and opens no new connection.
  const AsyncClient* first_client = peer->client();
  ASSERT_EQ(peer->Request(10, 19), 0);
  EXPECT_EQ(peer->client(), first_client);
  ASSERT_TRUE(loop_.RunUntil([&] { return !errors_.empty(); }));
  // The first answer said 1000 bytes in all and the second says 2000. The file has changed, so the
  // second range fails although its offsets are the ones asked for.
  EXPECT_EQ(errors_, std::vector<int>{-20});
  EXPECT_EQ(peer->GetRequestCount(), 2);
  EXPECT_EQ(heads().size(), 2u);
  std::vector<nlohmann::json> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);  // the short 206 that succeeded is not submitted
  EXPECT_EQ(reports[0]["r"], -20);
  // Both counters stand at 2, because the peer's second request was also the second one on its
  // connection.
  EXPECT_EQ(reports[0]["prc"], 2);
  EXPECT_EQ(reports[0]["crc"], 2);
}

// An origin that ignores Range answers 200 with the whole file: the owner
// gets exactly the asked bytes at their own offsets, or a source error; a
// fresh peer is made per case, as owners make one per segment.
TEST_F(HttpPeerTest, WholeFileAnswerGivesOnlyTheAskedBytes) {
  std::string file(5000, '\0');
  // Neighbouring bytes are 7 letters apart and the pattern repeats every 26 bytes, so a slice that
  // is off by a few bytes won't match: offset 1000 holds 'g', as 7000 % 26 is 6.
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + i * 7 % 26);
  // With no Content-Length the body ends when the connection closes, so the steps below use
  // kClose. The peer can't know the file size in advance and finds out at the close that 500 bytes
  // end before offset 1000.
  const std::string unsized = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string reply;
    uint64_t start;
    uint64_t end;
    uint64_t known_size;  // the size learned before (0: none)
    int want_error;       // 0: done with file[start..end]
  };
  const Case cases[] = {
      {"open range inside the file", Plain(200, "OK", file), 1000, UINT64_MAX, 0, 0},
      {"bounded range", Plain(200, "OK", file), 1000, 1999, 0, 0},
      {"range to the last byte", Plain(200, "OK", file), 4000, 4999, 0, 0},
      {"range from byte 0", Plain(200, "OK", file), 0, 99, 0, 0},
      {"start past the file", Plain(200, "OK", file), 5000, UINT64_MAX, 0, kPeerBadStatus},
      {"another size than known", Plain(200, "OK", file), 1000, UINT64_MAX, 6000, kPeerOtherSize},
      {"no length, bounded range", unsized + file, 100, 199, 0, 0},
      {"no length, ends before the start", unsized + file.substr(0, 500), 1000, UINT64_MAX, 0,
       kPeerBadStatus},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    heads_.clear();
    statuses_.clear();
    errors_.clear();
    body_.clear();
    // Reset along with the rest, because the offset arithmetic at the end of the case relies on
    // it.
    next_offset_ = 0;
    offsets_ok_ = true;
    done_ = 0;
    StartOrigin({{c.reply, Step::kClose}});
    HttpPeer* peer = MakePeer();
    // Lets a 200 stand in for the range; with the flag on, the same answer would be refused or
    // sent elsewhere, as the next test shows.
    peer->expect_partial_ = false;
    // Tells the peer the size before the request. 6000 against the 5000 of the answer has to fail,
    // and 0 leaves the size open.
    peer->AssumeFileSize(c.known_size);
    ASSERT_EQ(peer->Request(c.start, c.end), 0);
    ASSERT_TRUE(loop_.RunUntil([&] { return Ended(); }));
    if (c.want_error != 0) {
      EXPECT_EQ(errors_, std::vector<int>{c.want_error});
      EXPECT_EQ(done_, 0);
      EXPECT_TRUE(body_.empty());
    } else {
      // An open or too large end is cut to the last byte of the file: from 1000 with UINT64_MAX it
      // becomes 4999, which makes 4000 bytes.
      const uint64_t last = std::min<uint64_t>(c.end, file.size() - 1);
      EXPECT_TRUE(errors_.empty());
      EXPECT_EQ(done_, 1);
      EXPECT_TRUE(offsets_ok_);
      // The end offset minus the number of bytes is the offset of the first one, for example 2000
      // - 1000 = 1000 for the range 1000-1999.
      EXPECT_EQ(next_offset_ - body_.size(), c.start);
      EXPECT_TRUE(body_ == file.substr(c.start, last - c.start + 1)) << body_.size() << " bytes";
    }
    if (c.want_error == 0) {
      EXPECT_EQ(statuses_, std::vector<int>{200});
    }
    // Nothing more arrives once the range ended.
    loop_.RunFor(50);
    // Exactly one ending in total, either done or an error, even though the origin had more of the
    // file to send than the range needed.
    EXPECT_EQ(done_ + errors_.size(), 1u);
    // The context can stay for the next case, since the script closes the connection by itself and
    // doesn't wait for the pool to do so.
    peer_.reset();
    origin_.reset();
  }
}

// The line on a whole-file answer names the range asked (never one whose
// end, clipped to the file, lies before its start) and what the owner does
// with it: a segment road (expect_partial_ off) takes the range unless the
// file ends before it, a play task's CDN road sends its player to the
// origin, an edge-node source refuses it.
TEST_F(HttpPeerTest, WholeFileLineSaysWhatTheOwnerDoes) {
  const std::string file(3000, 'w');
  struct Road {
    const char* name;
    bool expect_partial;
    bool ends_request;
    uint64_t start;
    const char* range;
    const char* outcome;
  };
  // In the second row the request is 3000-3099 but the file's last byte is 2999. A clipped end
  // would lie before the start, so the line must name the open form "3000-".
  const Road roads[] = {
      {"segment", false, false, 100, "100-199", "the range is taken from it"},
      {"segment, start past the file", false, false, 3000, "3000-", "it ends before the range: not taken"},
      {"play task", true, true, 100, "100-199", "not taken: the player is sent to the origin"},
      {"edge node", true, false, 100, "100-199", "not taken: a source error"},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    test::LogCapture log(lm::kInfo);
    statuses_.clear();
    errors_.clear();
    body_.clear();
    done_ = 0;
    StartOrigin({{Plain(200, "OK", file), Step::kClose}});
    HttpPeer* peer = MakePeer();
    // These two flags are all that tells the roads apart here; the peers are otherwise made alike,
    // with no edge-node type set.
    peer->expect_partial_ = road.expect_partial;
    peer->whole_file_ends_request_ = road.ends_request;
    ASSERT_EQ(peer->Request(road.start, road.start + 99), 0);
    ASSERT_TRUE(loop_.RunUntil([&] { return Ended(); }));
    const std::string line = "answered by the whole file (3000 bytes), ";
    // The three counts pin down one single line: the first allows no second message about the
    // whole file, the others require that same line to carry the outcome and the range.
    EXPECT_EQ(log.Count(line), 1);
    EXPECT_EQ(log.Count(line + road.outcome), 1);
    EXPECT_EQ(log.Count(std::string("range ") + road.range + " " + line), 1);
    peer_.reset();
    origin_.reset();
  }
}

TEST_F(HttpPeerTest, PreConnectThenRequestUsesOneConnection) {
  StartOrigin({{Partial(0, 9, 10, "0123456789")}});
  HttpPeer* peer = MakePeer();
  bool ready = false;
  peer->onConnectReadyCallback_ = [&] { ready = true; };
  peer->onConnectErrorCallback_ = [&](int code) { errors_.push_back(code); };
  ASSERT_EQ(peer->PreConnect(), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return ready || !errors_.empty(); }));
  ASSERT_TRUE(ready);
  // Ready means connected and idle. No request may have been sent yet, which the empty list of
  // heads confirms.
  EXPECT_TRUE(peer->IsIdle());
  EXPECT_TRUE(heads().empty());
  // An end of UINT64_MAX goes out as the open range "bytes=0-" and not as a number.
  ASSERT_EQ(peer->Request(0, UINT64_MAX), 0);
  // The scripted origin accepts exactly one connection.
  ASSERT_TRUE(loop_.RunUntil([&] { return Ended(); }));
  EXPECT_EQ(done_, 1);
  ASSERT_EQ(heads().size(), 1u);
  EXPECT_NE(heads()[0].find("Range: bytes=0-\r\n"), std::string::npos) << heads()[0];
}

TEST_F(HttpPeerTest, RefusesBadRangesAndReportsDestructionOfARunningRequest) {
  StartOrigin({{Partial(0, 99, 1000, std::string(100, 'z'), 10), Step::kStall}});
  HttpPeer* peer = MakePeer();
  // The end lies before the start, so the call fails with -1 and sends nothing. The peer stays
  // usable, as the next request shows.
  EXPECT_EQ(peer->Request(5, 4), -1);
  ASSERT_EQ(peer->Request(0, 99), 0);
  // Waits until the 10 bytes sent have reached the owner, so the peer is destroyed in the middle
  // of the body with 90 bytes still due.
  ASSERT_TRUE(loop_.RunUntil([&] { return body_.size() == 10; }));
  peer_.reset();
  std::vector<nlohmann::json> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  // The destructor itself writes the record: -21 for the cut-off, with the 10 bytes received so
  // far counted in ds.
  EXPECT_EQ(reports[0]["r"], -21);
  EXPECT_EQ(reports[0]["ds"], 10);
}

TEST_F(HttpPeerTest, OffsetsPastFourGigabytesStayExact) {
  // The lower 32 bits of this offset are just 7, so a place that cuts it to 32 bits would ask for
  // or report byte 7 and fail the checks below.
  const uint64_t start = (uint64_t{5} << 32) + 7;  // past 2^32
  const uint64_t total = uint64_t{6} << 32;
  const std::string body(64, 'q');
  StartOrigin({{Partial(start, start + 63, total, body)}});
  HttpPeer* peer = MakePeer();
  peer->report_always_ = true;
  ASSERT_EQ(peer->Request(start, start + 63), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return Ended(); }));
  EXPECT_EQ(done_, 1);
  EXPECT_EQ(next_offset_, start + 64);
  EXPECT_NE(heads()[0].find("Range: bytes=" + std::to_string(start) + "-" +
                            std::to_string(start + 63) + "\r\n"),
            std::string::npos);
  std::vector<nlohmann::json> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  // Read as uint64_t, because the values don't fit into 32 bits and must come through the JSON
  // unchanged.
  EXPECT_EQ(reports[0]["rso"].get<uint64_t>(), start);
  EXPECT_EQ(reports[0]["fs"].get<uint64_t>(), total);
  EXPECT_EQ(reports[0]["rs"], 64);
}

// A suffix request sends "bytes=-N" and takes its offsets from the answer,
// which must hold exactly the file's last N bytes (all of a shorter file).
TEST_F(HttpPeerTest, SuffixRequestTakesItsStartFromTheAnswer) {
  const uint64_t total = (uint64_t{5} << 32) + 100;  // offsets past 2^32
  const std::string tail(40, 't');
  struct Case {
    const char* name;
    uint64_t length;
    std::string reply;
    std::vector<int> want_errors;
    uint64_t want_first;  // offset of the first body byte
  };
  // A file of 40 bytes satisfies a request for the last 500 with 0-39. The two refused rows have
  // the right length but the wrong place: one ends a byte too early, the other is the front of the
  // file.
  const Case cases[] = {
      {"last 40 bytes", 40, Partial(total - 40, total - 1, total, tail), {}, total - 40},
      {"longer than the file", 500, Partial(0, 39, 40, tail), {}, 0},
      {"answer starts elsewhere", 40, Partial(total - 41, total - 2, total, tail), {-5}, 0},
      {"answer is not the tail", 40, Partial(0, 39, total, tail), {-5}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartOrigin({{c.reply}});
    HttpPeer* peer = MakePeer();
    // UINT64_MAX stands for "no byte yet"; 0 would not do, since it is the correct first offset
    // for the short file.
    uint64_t first = UINT64_MAX;
    peer->onBodyCallback_ = [&](const RangeBody& body) {
      if (first == UINT64_MAX) first = body.offset;
      return 0;
    };
    // A suffix of zero bytes is refused at once and leaves the peer free for the real request,
    // whose head is therefore the first one recorded.
    EXPECT_EQ(peer->RequestSuffix(0), -1);
    ASSERT_EQ(peer->RequestSuffix(c.length), 0);
    ASSERT_TRUE(loop_.RunUntil([&] { return Ended(); }, 3000));
    EXPECT_EQ(errors_, c.want_errors);
    ASSERT_FALSE(heads().empty());
    EXPECT_NE(heads()[0].find("Range: bytes=-" + std::to_string(c.length) + "\r\n"),
              std::string::npos) << heads()[0];
    if (c.want_errors.empty()) {
      EXPECT_EQ(first, c.want_first);
      // The start is unknown when the request goes out; after the answer the peer must report the
      // learned value and not a placeholder.
      EXPECT_EQ(peer->GetRangeStart(), c.want_first);
    }
    peer_.reset();
    context_.reset();
    origin_.reset();
    heads_.clear();
    context_ = std::make_unique<Context>(loop_.base());
    errors_.clear();
    done_ = 0;
  }
}

TEST_F(HttpPeerTest, TypedSourceRequestsItsOwnUrlWithSerial) {
  struct Case {
    const char* name;
    int32_t type;
    std::string request_url;
    int serial;
    std::string want;
  };
  const std::string task = "http://origin.example/f.bin";
  // Typed nodes use their own request_url and add the serial with "&" or "?", depending on whether
  // a query exists. Serial 0 adds nothing, and a fragment is cut off. The CDN row ignores both
  // request_url and serial and keeps the task URL.
  const Case cases[] = {
      {"query", PeerInfo::kHttpNode, "http://n/f?a=1", 3, "http://n/f?a=1&zqsrid=3"},
      {"no query", PeerInfo::kInfoNode, "http://n/f", 3, "http://n/f?zqsrid=3"},
      {"serial 0", PeerInfo::kMsNode, "http://n/f", 0, "http://n/f"},
      // The serial goes into the query, never behind a fragment.
      {"fragment", PeerInfo::kHttpNode, "http://n/f?a=1#frag", 3, "http://n/f?a=1&zqsrid=3"},
      {"CDN", PeerInfo::kCdn, "http://n/f", 3, task},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerInfo info;
    info.type = c.type;
    info.request_url = c.request_url;
    // No request is sent here; the URL is built from the peer's fields alone, so no origin is
    // needed.
    HttpPeer peer("[T]", context_.get(), nullptr, task, info);
    peer.url_serial_ = c.serial;
    EXPECT_EQ(peer.GetRequestUrl(), c.want);
    // The peer was made with a null config and must supply one of its own, so callers can use
    // config() without a check.
    EXPECT_NE(peer.config(), nullptr);
  }
}

// The owner destroys the peer inside each of its callbacks; under ASan any
// touch of the dead peer or client fails the test.
TEST_F(HttpPeerTest, OwnerMayDeleteThePeerInsideEachCallback) {
  const std::string body(100, 'd');
  // kWrongStart uses the same callback as kError, but the error arises while the head is handled
  // and not when the connection closes: 100-199 is asked and 0-99 comes back.
  enum Where { kHead, kBody, kDone, kError, kWrongStart, kRangeEnd, kReady, kConnectError };
  struct Case {
    const char* name;
    Where where;
    Step step;
    uint64_t start;
  };
  const Case cases[] = {
      {"head", kHead, {Partial(0, 99, 1000, body)}, 0},
      {"body", kBody, {Partial(0, 99, 1000, body)}, 0},
      {"done", kDone, {Partial(0, 99, 1000, body)}, 0},
      {"error", kError, {Partial(0, 99, 1000, body, 30), Step::kClose}, 0},
      {"error from head", kWrongStart, {Partial(0, 99, 1000, body)}, 100},
      {"range end", kRangeEnd, {Partial(0, 99, 1000, body)}, 0},
      {"connect ready", kReady, {""}, 0},
      {"connect error", kConnectError, {""}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpPeer* peer = nullptr;
    // Uses a loopback port picked as free, with no origin started on it, so the connection attempt
    // is refused.
    if (c.where == kConnectError) {
      peer_ = std::make_unique<HttpPeer>(
          "[T]", context_.get(), config_,
          "http://127.0.0.1:" + std::to_string(zq_test::FreeLoopbackPort()) + "/f", PeerInfo());
      peer = peer_.get();
    } else {
      StartOrigin({c.step});
      peer = MakePeer();
    }
    bool fired = false;
    // The reset comes last because it also destroys the callback that is running, with its
    // captures. Nothing after it may touch peer or a captured variable; the wrappers below just
    // return a constant.
    auto kill = [&] {
      fired = true;
      peer_.reset();
    };
    switch (c.where) {
      case kHead:
        peer->onHeadCallback_ = [&](const RangeHead&) { kill(); return 0; };
        break;
      case kBody:
        peer->onBodyCallback_ = [&](const RangeBody&) { kill(); return 0; };
        break;
      case kDone:
        peer->onDoneCallback_ = kill;
        break;
      case kError:
      case kWrongStart:
        peer->onErrorCallback_ = [&](int) { kill(); };
        break;
      case kRangeEnd:
        // Without this flag the short successful range leaves no record, and the end of the range
        // is where this case needs its callback.
        peer->report_always_ = true;
        peer->onRangeEndCallback_ = [&](StatsRangeEnd*, std::map<std::string, std::string>*) {
          kill();
        };
        break;
      case kReady:
        peer->onConnectReadyCallback_ = kill;
        peer->onConnectErrorCallback_ = [](int) {};
        break;
      case kConnectError:
        peer->onConnectReadyCallback_ = [] {};
        peer->onConnectErrorCallback_ = [&](int) { kill(); };
        break;
    }
    // The two connect cases go through PreConnect, since their callbacks belong to a connection
    // made without a request.
    if (c.where == kReady || c.where == kConnectError) {
      ASSERT_EQ(peer->PreConnect(), 0);
    } else {
      ASSERT_EQ(peer->Request(c.start, c.start + 99), 0);
    }
    // Fails if the chosen callback never ran, so a case can't pass without having destroyed the
    // peer.
    ASSERT_TRUE(loop_.RunUntil([&] { return fired; }, 7000));
    EXPECT_EQ(peer_, nullptr);
    loop_.RunFor(50);  // stray timers or events of the dead client would fire here
    context_.reset();
    // The refused connection had no origin; resetting the empty pointer then does nothing.
    origin_.reset();
    context_ = std::make_unique<Context>(loop_.base());
  }
}

// An owner that drops a peer inside its callback still holds it in the
// graveyard until the next turn, while the rest of the same answer (its body,
// its end) is handled: none of that may reach the owner.
TEST_F(HttpPeerTest, DroppedPeerCallsNothingMoreAndDiesOnTheNextTurn) {
  const std::string body(100, 'd');
  enum Where { kHead, kBody };
  struct Case {
    const char* name;
    Where where;
  };
  const Case cases[] = {
      {"dropped in its head callback, body and end follow", kHead},
      {"dropped in its body callback, end follows", kBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case and tied to the loop, which frees its contents on a later turn. It has to
    // be empty before the context goes, because a buried peer still points to that context.
    Graveyard graveyard;
    ASSERT_EQ(graveyard.Init(loop_.base()), 0);
    StartOrigin({{Partial(0, 99, 1000, body)}});  // head and body in one write
    HttpPeer* peer = MakePeer();
    // Makes the range-end callback another one that could wrongly fire after the drop, even for
    // this short range.
    peer->report_always_ = true;
    bool dropped = false;
    int calls_after = 0;
    auto drop = [&] {
      // Set before the peer is handed over, so a callback fired from within DropPeer would be
      // counted as well.
      dropped = true;
      // Moving leaves peer_ empty at once while the object lives on in the graveyard, so the
      // running callback can return into a living peer.
      DropPeer(std::move(peer_), &graveyard);
    };
    // Runs first in each callback, ahead of a possible drop, so the call that does the dropping is
    // not counted but a later one is.
    auto after = [&] {
      if (dropped) ++calls_after;
    };
    peer->onHeadCallback_ = [&](const RangeHead&) {
      after();
      if (c.where == kHead) drop();
      return 0;
    };
    peer->onBodyCallback_ = [&](const RangeBody&) {
      after();
      if (c.where == kBody) drop();
      return 0;
    };
    peer->onDoneCallback_ = after;
    peer->onErrorCallback_ = [&](int) { after(); };
    peer->onRangeEndCallback_ = [&](StatsRangeEnd*, std::map<std::string, std::string>*) {
      after();
    };
    ASSERT_EQ(peer->Request(0, 99), 0);
    ASSERT_TRUE(loop_.RunUntil([&] { return dropped; }, 7000));
    EXPECT_EQ(peer_, nullptr);
    // The loop must turn again for the burial to happen; the wait shows that the peer is freed and
    // not merely silenced.
    ASSERT_TRUE(loop_.RunUntil([&] { return graveyard.empty(); }, 2000));
    loop_.RunFor(50);  // stray events of the dead client would fire here
    // Checked after the peer is gone and the loop has run on, so late calls from the body, the end
    // or the record would have been counted by now.
    EXPECT_EQ(calls_after, 0);
    context_.reset();
    origin_.reset();
    context_ = std::make_unique<Context>(loop_.base());
  }
}

}  // namespace
}  // namespace zq
