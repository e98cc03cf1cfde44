// The zqp peer transport over a scripted engine and engine connection: one
// frame per zqp message, quiet end of reads, errors, refusals and deletion
// inside its own close callback. The real engine's reliable mode is covered
// where the transport lands.
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/event/weak_ref.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/swarm/drip_conn_zqp.h"
#include "quendix/src/core/swarm/fcp_message.h"
#include "quendix/src/core/swarm/seed_link.h"
#include "quendix/src/core/zqp/zqp_manager.h"

namespace zq {
namespace {

using zq_conn_test::TestLoop;

// Plays the engine's side of a connection: the test queues messages in reads, raises signals with
// Fire, and finds what the transport sent in writes.
class FakeConnection : public zqp::Connection {
 public:
  void SetSignalHandler(SignalHandler h) override { handler = std::move(h); }
  zqp::ConnectionInfo& GetInfo(zqp::ConnectionInfo& info) override {
    info.peer_address = "192.0.2.9:4000";
    return info;
  }
  zqp::ConnectionStats& GetStats(zqp::ConnectionStats& stats) override {
    // In microseconds, while the transport reports whole milliseconds: 23900 becomes 23 and 12100
    // becomes 12, cut off rather than rounded.
    stats.smoothed_rtt = 23900;
    stats.min_rtt = 12100;
    return stats;
  }
  int GetError() override { return error; }
  int Read(void* buffer, size_t size) override {
    // An empty queue answers -522, which the transport takes as the quiet end of this round of
    // reads and not as a failure.
    if (reads.empty()) return -522;
    std::string m = reads.front();
    reads.pop_front();
    if (m == "ERR") return -530;
    // Each call uses up one whole queue entry, so bytes beyond size are lost and not kept for the
    // next call.
    const size_t n = std::min(size, m.size());
    memcpy(buffer, m.data(), n);
    return static_cast<int>(n);
  }
  int Write(const void* data, size_t size) override {
    writes.emplace_back(static_cast<const char*>(data), size);
    return write_result;
  }
  int UpdateAddr(const std::vector<std::string>&) override { return 0; }
  int Option(int, const void*, size_t) override { return 0; }
  void Fire(Signal s) {
    // Works on a copy, since the call may lead the transport to replace or clear handler while it
    // is still running.
    SignalHandler h = handler;
    if (h) h(s);
  }

  SignalHandler handler;
  std::deque<std::string> reads;
  std::vector<std::string> writes;
  int write_result = 0;
  int error = -510;
  WeakOwner weak;  // last: tells the test when the connection is gone
};

class FakeEngine : public ZQPEngine {
 public:
  int Bind(const std::string&, uint16_t) override { return 3; }
  int DetectNat(const std::string&) override { return 0; }
  std::unique_ptr<zqp::Connection> Connect(const zqp::ConnectParams& p) override {
    // Noted before the refusal check, so refused dials count as well; RefusedZqpFallsBackToTcp
    // reads the list that way.
    pids.push_back(p.pid);
    params.push_back(p);
    if (refuse) return nullptr;
    auto c = std::make_unique<FakeConnection>();
    last = c.get();
    return c;
  }
  zqp::NatResult GetNat4() const override { return {}; }
  zqp::NatResult GetNat6() const override { return {}; }
  std::string GetPeerId() const override { return "me"; }
  int GetError() const override { return 0; }
  void SetSignalHandler(SignalHandler) override {}

  bool refuse = false;
  std::vector<std::string> pids;
  std::vector<zqp::ConnectParams> params;
  // Borrowed pointer to the newest connection, which belongs to whoever called Connect. It dangles
  // once that owner frees it, and a refusal leaves it unchanged.
  FakeConnection* last = nullptr;
};

std::string Frame(uint64_t timestamp) {
  fcp::MessagePong pong;
  pong.set_version(2);
  pong.Timestamp = timestamp;
  std::vector<uint8_t> buf(pong.GetFrameSize());
  EXPECT_TRUE(pong.Encode(buf.data(), buf.size()));
  return std::string(buf.begin(), buf.end());
}

// Counts what a seed link reports.
struct Recorder : SeedLinkDelegate {
  int OnSeedReady() override {
    ++ready;
    return 0;
  }
  int OnSeedPiece(const fcp::MessagePieceResponse&, uint64_t) override { return 0; }
  void OnSeedClosed(int code, int) override { closes.push_back(code); }
  int ready = 0;
  std::vector<int> closes;
};

// Supplies a seed link with zqp transports bound to the given manager, which therefore has to
// outlive the link and what it makes.
SeedLinkEnv ZqpEnv(struct event_base* base, ZQPManager* manager) {
  SeedLinkEnv env;
  env.base = base;
  env.device_id = "dev";
  env.zqp_available = true;
  env.make_zqp = [manager](zqp::ConnectParams&& params, bool ipv4, const std::string& tag) -> DripConn* {
    // Handed out as a raw pointer, so the receiver has to take ownership.
    return new DripConnZQP(manager, std::move(params), ipv4, tag);
  };
  // The cast holds only for transports that make_zqp built; any other DripConn must not be passed
  // here.
  env.zqp_min_rtt = [](DripConn* c) { return static_cast<DripConnZQP*>(c)->GetMinRtt(); };
  return env;
}

class DripConnZqpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = std::make_unique<Context>(loop_.base());
    auto engine = std::make_unique<FakeEngine>();
    // Kept as a raw pointer before the manager takes ownership, so tests can script the engine; it
    // is valid until manager_ is reset.
    engine_ = engine.get();
    manager_ = std::make_unique<ZQPManager>(context_.get(), "", std::move(engine));
  }
  void TearDown() override {
    // Released from user to used: the transport works with the manager, and the manager was built
    // on the context.
    conn_.reset();
    manager_.reset();
    context_.reset();
  }
  // Replaces any earlier transport with a fresh idle one whose callbacks record into the fixture;
  // counters keep their values, so a test that calls it repeatedly clears what it checks.
  void Make() {
    zqp::ConnectParams p;
    p.pid = "peer-7";
    p.mode = 2;
    conn_ = std::make_unique<DripConnZQP>(manager_.get(), std::move(p), true, "[T]");
    conn_->onConnectedCallback_ = [this] {
      ++connected_;
      return 0;
    };
    conn_->onMessageCallback_ = [this](const fcp::Message& m) {
      types_.push_back(m.type());
      return 0;
    };
    conn_->onCloseCallback_ = [this](int code) { closes_.push_back(code); };
  }

  TestLoop loop_;
  std::unique_ptr<Context> context_;
  FakeEngine* engine_ = nullptr;
  std::unique_ptr<ZQPManager> manager_;
  std::unique_ptr<DripConnZQP> conn_;
  int connected_ = 0;
  std::vector<uint8_t> types_;
  std::vector<int> closes_;
};

TEST_F(DripConnZqpTest, ConnectsReadsOneFramePerMessageAndEndsQuietly) {
  Make();
  EXPECT_EQ(conn_->GetRtt(), 0);  // no engine connection yet
  EXPECT_EQ(conn_->Connect(), 0);
  EXPECT_EQ(conn_->state(), DripConn::kConnecting);
  EXPECT_EQ(conn_->transport_id(), 5);
  EXPECT_EQ(engine_->pids, (std::vector<std::string>{"peer-7"}));
  EXPECT_EQ(conn_->Connect(), DripConn::kNotIdle);
  FakeConnection* c = engine_->last;
  c->Fire(zqp::Connection::kConnected);
  EXPECT_EQ(connected_, 1);
  EXPECT_EQ(conn_->state(), DripConn::kConnected);
  EXPECT_EQ(conn_->GetRtt(), 23);
  EXPECT_EQ(conn_->GetMinRtt(), 12);
  // Two frames in one message: only the first counts. -522 ends the loop
  // without a close.
  c->reads = {Frame(1), Frame(2) + Frame(3), Frame(4)};
  c->Fire(zqp::Connection::kReadable);
  // Three messages were read, and the second carried two frames; a count of 4 would mean that
  // Frame(3) was parsed too.
  EXPECT_EQ(types_.size(), 3u);
  EXPECT_TRUE(closes_.empty());
  EXPECT_EQ(conn_->Send("abc", 3), 0);
  EXPECT_EQ(c->writes, (std::vector<std::string>{"abc"}));
  c->write_result = -1;
  EXPECT_EQ(conn_->Send("abc", 3), DripConn::kSendFailed);
}

TEST_F(DripConnZqpTest, ShortReadErrorsAndRefusal) {
  struct Case {
    const char* name;
    std::deque<std::string> reads;
    bool error_signal;
    int want;
  };
  // Five bytes are not a whole frame, and the transport closes instead of waiting for the rest as
  // a byte stream would. The other two rows expect the engine's own code, -530 from Read and -510
  // from GetError, to arrive unchanged.
  const Case cases[] = {
      {"short read", {Frame(1).substr(0, 5)}, false, DripConn::kShortDatagram},
      {"read error", {"ERR"}, false, -530},
      {"error signal", {}, true, -510},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    closes_.clear();
    Make();
    ASSERT_EQ(conn_->Connect(), 0);
    FakeConnection* c = engine_->last;
    // Taken while the connection is alive, because c dangles after it is freed and only the weak
    // reference can be asked then.
    WeakRef connection = c->weak.Ref();
    c->reads = k.reads;
    // The owner deletes the transport inside its close callback.
    conn_->onCloseCallback_ = [this](int code) {
      closes_.push_back(code);
      conn_.reset();
    };
    // The callback frees the transport while Fire is still on the stack, so the connection has to
    // outlast this call.
    c->Fire(k.error_signal ? zqp::Connection::kError : zqp::Connection::kReadable);
    EXPECT_EQ(closes_, (std::vector<int>{k.want}));
    EXPECT_EQ(conn_, nullptr);
    // The engine connection goes on the next turn, not inside its signal.
    EXPECT_TRUE(connection);
    loop_.RunFor(20);
    EXPECT_FALSE(connection);
  }
  // The engine refuses: Connect still returns 0 and the transport stays idle.
  engine_->refuse = true;
  Make();
  EXPECT_EQ(conn_->Connect(), 0);
  EXPECT_EQ(conn_->state(), DripConn::kIdle);
  EXPECT_EQ(conn_->Send("x", 1), DripConn::kSendFailed);
}

// A peer reached over zqp: the connect parameters, the FileRequest carried
// in the hello with "ezcwh" (no separate FileRequest follows), then ready on
// the FileResponse; without it the FileRequest follows the connection.
TEST_F(DripConnZqpTest, PeerOverZqpCarriesFileRequestInHello) {
  for (bool hello : {true, false}) {
    SCOPED_TRACE(hello);
    // Emptied so that the wait below ends on this round's dial and params[0] belongs to it.
    engine_->params.clear();
    auto config = std::make_shared<SeedLinkConfig>();
    config->connect_order = {5, 1};
    config->enable_zqp_connect_with_handshake = hello;
    DripPeerInfo info;
    info.hostname = "seed-z";
    info.nt = 3;
    info.zqp = "192.0.2.5:7000";
    info.zqpm = "198.51.100.5:7001";
    info.cppc = 4;
    FileInfo file;
    file.FileIndex = "f";
    file.FileSize = 4000;
    file.PieceSize = 100;
    file.PPC = 4;
    Recorder rec;
    auto peer = std::make_unique<SeedLink>(&rec, ZqpEnv(loop_.base(), manager_.get()), config, info, file, "[P]", 2);
    peer->Start();
    ASSERT_TRUE(loop_.RunUntil([&] { return !engine_->params.empty(); }, 2000));
    // Refers into the engine's vector, so it holds only as long as no further dial is recorded.
    const zqp::ConnectParams& p = engine_->params[0];
    EXPECT_EQ(p.pid, "seed-z");
    EXPECT_EQ(p.mode, 2u);
    EXPECT_EQ(p.destinations, (std::vector<std::string>{"192.0.2.5:7000", "198.51.100.5:7001"}));
    EXPECT_EQ(peer->transport_id_, 5);
    FakeConnection* c = engine_->last;
    if (hello) {
      fcp::Message head(1, 0);
      std::string hello_bytes = p.message;
      size_t need = 0;
      ASSERT_GT(head.DecodeFrame(reinterpret_cast<uint8_t*>(&hello_bytes[0]), hello_bytes.size(), &need), 0);
      EXPECT_EQ(head.type(), fcp::kFileRequest);
      EXPECT_EQ(p.omit_addresses, (std::vector<std::string>{"198.51.100.5:7001"}));
    } else {
      EXPECT_TRUE(p.message.empty());
    }
    c->Fire(zqp::Connection::kConnected);
    EXPECT_EQ(c->writes.size(), hello ? 0u : 1u);
    fcp::MessageFileResponse r;
    r.set_version(2);
    // These repeat the sizes in file and info, 4000, 100, 4 and 4, so the link has nothing to
    // object to.
    r.FileSize = 4000;
    r.PieceSize = 100;
    r.PPC = 4;
    r.CPPC = 4;
    std::vector<uint8_t> buf(r.GetFrameSize());
    ASSERT_TRUE(r.Encode(buf.data(), buf.size()));
    c->reads = {std::string(buf.begin(), buf.end())};
    c->Fire(zqp::Connection::kReadable);
    EXPECT_EQ(rec.ready, 1);
    EXPECT_EQ(peer->status_, kPeerReady);
    EXPECT_EQ(peer->GetMinRtt(), 12);
    // Ends the link and then runs the loop, so that the deferred release of its connection is done
    // before the next round.
    peer.reset();
    loop_.RunFor(10);
  }
}

// The engine refuses the zqp connection: the transport stays idle, the
// connect time-out ends the attempt and the peer falls back to TCP.
TEST_F(DripConnZqpTest, RefusedZqpFallsBackToTcp) {
  engine_->refuse = true;
  auto config = std::make_shared<SeedLinkConfig>();
  config->connect_order = {5, 1};
  // Nothing reports the refusal to the link, so this 50 ms limit is what moves it on to TCP.
  config->peer_connect_timeout = 50;
  DripPeerInfo info;
  info.hostname = "seed-f";
  info.zqp = "192.0.2.5:7000";
  info.SetTcpAddress("127.0.0.1:1");  // refused at once
  FileInfo file;
  file.FileSize = 4000;
  file.PieceSize = 100;
  file.PPC = 4;
  Recorder rec;
  SeedLink peer(&rec, ZqpEnv(loop_.base(), manager_.get()), config, info, file, "[P]", 2);
  peer.Start();
  ASSERT_TRUE(loop_.RunUntil([&] { return !rec.closes.empty(); }, 3000));
  EXPECT_EQ(engine_->pids, (std::vector<std::string>{"seed-f"}));
  // The failure counters are indexed by transport id minus one; 1 in each shows one failed attempt
  // per transport.
  EXPECT_EQ(peer.connect_failures_[kTransportZqp4 - 1], 1);
  EXPECT_EQ(peer.connect_failures_[kTransportTcp4 - 1], 1);
  EXPECT_EQ(peer.transport_id_, kTransportTcp4);
  // A single entry: the zqp failure stays inside the link, and the delegate hears only of the last
  // transport's.
  EXPECT_EQ(rec.closes, (std::vector<int>{kPeerTcpConnectFailed}));
}

}  // namespace
}  // namespace zq
