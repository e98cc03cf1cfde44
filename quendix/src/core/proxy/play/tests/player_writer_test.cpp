// The player writer against a real loopback player: sends under the queue
// bound with drain waits, the short answers, the send time-out and a player
// that goes away (the owner deleting the writer inside the callback).
#include "quendix/src/core/proxy/play/player_writer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quendix/netlib/http/http_request_record.h"
#include "quendix/netlib/http/http_responder.h"
#include "quendix/netlib/http/http_server.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/http_server_test_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/mixed_buffer.h"
#include "quendix/src/core/base/range_body.h"
#include "quendix/src/core/proxy/play/tests/pure_task_test_helper.h"

namespace zq {
namespace {

using pure_test::Reply;

class PlayerWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = std::make_unique<Context>(loop_.base());
    server_ = std::make_unique<HttpServer>(context_->http_context_.get(), "[PLAYER]", true);
    server_->AddHandler("*", [this](http::Request&&, http::Responder* responder) {
      writer_ = std::make_unique<PlayerWriter>("[PW]", loop_.base(), Callbacks());
      writer_->set_bound(bound_);
      writer_->set_send_timeout_ms(timeout_ms_);
      writer_->Attach(responder, socket_buffer_);
      if (on_request_) on_request_();
    });
    ASSERT_EQ(server_->Listen(0, "127.0.0.1"), 0);
  }
  void TearDown() override {
    writer_.reset();
    server_.reset();
    context_.reset();
  }

  PlayerWriter::Callbacks Callbacks() {
    PlayerWriter::Callbacks cb;
    cb.on_send_turn = [this] { SendSome(); };
    cb.on_drained = [this] { ++drained_; };
    cb.on_send_stalled = [this] {
      ++stalls_;
      return stalls_ < 2;
    };
    cb.on_finish = [this](bool delete_now) {
      finished_ = true;
      finish_delete_ = delete_now;
    };
    cb.on_error = [this](int) {
      ++errors_;
      writer_.reset();  // the owner goes away inside the callback
    };
    return cb;
  }

  void SendSome() {
    if (send_pass_) return send_pass_();
    if (!writer_ || !writer_->has_player()) return;
    writer_->WriteHead(200, {{"Content-Length", std::to_string(body_.size())}});
    writer_->Send(&offset_, body_.size() - 1, piece_, false,
                  [this](std::string* data, uint64_t offset, uint64_t want) {
                    *data = body_.substr(offset, want);
                    return static_cast<uint64_t>(data->size());
                  });
    max_pending_ = std::max(max_pending_, writer_->PendingBytes());
  }

  // One request; the player waits read_delay_ms before reading.
  Reply Fetch(int read_delay_ms = 0, int rcvbuf = 0) {
    std::string raw;
    std::atomic<bool> done{false};
    int port = server_->port();
    std::thread client([&] {
      zq_test::RawClient c(port);
      if (rcvbuf != 0) setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
      c.Send("GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
      if (read_delay_ms != 0) usleep(static_cast<useconds_t>(read_delay_ms) * 1000);
      raw = c.ReadAll(3000);
      done = true;
    });
    EXPECT_TRUE(loop_.RunUntil([&] { return done.load(); }, 15000));
    client.join();
    return pure_test::ParseReply(raw);
  }

  zq_conn_test::TestLoop loop_;
  std::unique_ptr<Context> context_;
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<PlayerWriter> writer_;
  std::function<void()> on_request_;
  std::function<void()> send_pass_;  // replaces SendSome's pass when set
  uint64_t bound_ = 65536;
  int64_t timeout_ms_ = 0;
  int64_t socket_buffer_ = 0;
  std::string body_;
  uint64_t offset_ = 0;
  uint64_t piece_ = 16384;
  uint64_t max_pending_ = 0;
  int drained_ = 0;
  int stalls_ = 0;
  int errors_ = 0;
  bool finished_ = false;
  bool finish_delete_ = true;
};

// A player that reads late: the writer stops at the bound, waits for the
// drain, and delivers every byte in order before ending.
TEST_F(PlayerWriterTest, SendStopsAtTheBoundAndResumesOnDrain) {
  // More than the loopback socket buffers hold.
  body_ = pure_test::Pattern(24 << 20);
  uint64_t offset_at_wait = 0;
  on_request_ = [&] {
    SendSome();
    offset_at_wait = offset_;
  };
  Reply r = Fetch(/*read_delay_ms=*/300);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == body_) << r.body.size() << " bytes";
  EXPECT_LT(offset_at_wait, body_.size()) << "the first pass stopped at the bound";
  EXPECT_GE(drained_, 1);
  EXPECT_TRUE(loop_.RunUntil([&] { return finished_; }, 3000));
  EXPECT_FALSE(finish_delete_);
  EXPECT_EQ(errors_, 0);
}

// A send piece larger than the bound (many downloads share the held bytes):
// the queue never grows past the bound, and every byte still arrives.
TEST_F(PlayerWriterTest, PieceLargerThanTheBoundStopsAtTheBound) {
  body_ = pure_test::Pattern(8 << 20);
  piece_ = 256 << 10;
  socket_buffer_ = 65536;
  on_request_ = [&] { SendSome(); };
  Reply r = Fetch(/*read_delay_ms=*/300, /*rcvbuf=*/65536);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.body == body_) << r.body.size() << " bytes";
  EXPECT_GT(max_pending_, 0u) << "the player's socket never filled";
  EXPECT_LE(max_pending_, bound_);
  EXPECT_TRUE(loop_.RunUntil([&] { return finished_; }, 3000));
}

// The body of a chunked answer, or "" when its framing is broken.
std::string Dechunk(const std::string& framed) {
  std::string body;
  size_t at = 0;
  for (;;) {
    const size_t line_end = framed.find("\r\n", at);
    if (line_end == std::string::npos) return "";
    const size_t size = std::stoul(framed.substr(at, line_end - at), nullptr, 16);
    at = line_end + 2;
    if (size == 0) return framed.compare(at, std::string::npos, "\r\n") == 0 ? body : "";
    if (framed.size() < at + size + 2 || framed.compare(at + size, 2, "\r\n") != 0) return "";
    body.append(framed, at, size);
    at += size + 2;
  }
}

// The task's road: the origin's bytes are read in place into the task's
// buffer and go to a late player as views of it, never copied. The queue
// counts the views against the bound, the buffer goes on reading into fresh
// room while they are held, and the player gets every byte in order, with
// or without chunked framing.
TEST_F(PlayerWriterTest, ViewsOfTheTasksBufferReachALatePlayerUnderTheBound) {
  body_ = pure_test::Pattern(8 << 20);
  piece_ = 128 << 10;
  bound_ = 512 << 10;
  socket_buffer_ = 65536;
  constexpr uint64_t kBufferHolds = 256 << 10;  // the origin pauses above this
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "sized");
    offset_ = 0;
    max_pending_ = 0;
    finished_ = false;
    auto buffer = std::make_unique<MixedBuffer>(nullptr, 0, "[PW]");
    buffer->SetRange(0, MixedBuffer::kOpenEnd);
    uint64_t fed = 0;
    send_pass_ = [&] {
      if (!writer_ || !writer_->has_player()) return;
      writer_->WriteHead(200, {{"Content-Length", std::to_string(body_.size())}}, chunked);
      while (fed < body_.size() && buffer->GetTotalSize() < kBufferHolds) {
        char* at = nullptr;
        const size_t room = buffer->WritableAt(fed, &at, body_.size() - fed);
        ASSERT_GT(room, 0u);
        const size_t n = std::min<size_t>(room, 40000);
        std::copy(body_.begin() + fed, body_.begin() + fed + n, at);
        RangeBody piece;
        piece.data = at;
        piece.length = n;
        piece.offset = fed;
        ASSERT_EQ(buffer->WriteHttpData(piece, nullptr), n);
        fed += n;
      }
      const PlayerWriter::SharedReader read = [&](SharedBytes* data, uint64_t offset,
                                                  uint64_t want) {
        return buffer->ReadShared(data, offset, want);
      };
      writer_->Send(&offset_, body_.size() - 1, piece_, false, read);
      max_pending_ = std::max(max_pending_, writer_->PendingBytes());
      // A pass that emptied the buffer under the bound comes back for more.
      if (writer_ && offset_ < body_.size() && writer_->PendingBytes() < bound_) {
        writer_->ScheduleSend();
      }
    };
    on_request_ = [&] { send_pass_(); };
    Reply r = Fetch(/*read_delay_ms=*/300, /*rcvbuf=*/65536);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE((chunked ? Dechunk(r.body) : r.body) == body_) << r.body.size() << " bytes";
    EXPECT_GT(max_pending_, 0u) << "the player's socket never filled";
    // A chunk's size line and end come on top of the bytes the bound counts.
    EXPECT_LE(max_pending_, bound_ + (chunked ? 24 : 0));
    EXPECT_TRUE(loop_.RunUntil([&] { return finished_; }, 3000));
    send_pass_ = nullptr;
  }
}

// A drain wait with a low mark; a second wait with a higher mark raises the
// running one: the player, stopped halfway, is woken for while the queue
// is still far from empty.
TEST_F(PlayerWriterTest, DrainWaitWakesAtTheHigherMark) {
  body_ = pure_test::Pattern(4 << 20);
  bound_ = 64 << 20;  // everything is queued at once
  socket_buffer_ = 65536;
  on_request_ = [&] {
    SendSome();
    writer_->WaitForDrain(1);
    writer_->WaitForDrain(3 << 20);
  };
  std::atomic<bool> paused{false};
  std::atomic<bool> release{false};
  std::atomic<bool> done{false};
  std::string raw;
  int port = server_->port();
  std::thread client([&] {
    zq_test::RawClient c(port);
    int rcvbuf = 65536;
    setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    c.Send("GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    char buf[65536];
    for (;;) {
      if (raw.size() >= (2u << 20) && !release) {
        paused = true;
        usleep(5000);
        continue;
      }
      pollfd p{c.fd(), POLLIN, 0};
      if (poll(&p, 1, 3000) <= 0) break;
      ssize_t n = recv(c.fd(), buf, sizeof(buf), 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
    done = true;
  });
  EXPECT_TRUE(loop_.RunUntil([&] { return paused.load(); }, 10000));
  EXPECT_TRUE(loop_.RunUntil([&] { return drained_ == 1; }, 3000));
  ASSERT_NE(writer_, nullptr);
  EXPECT_GE(writer_->PendingBytes(), 1u << 20) << "woken at the higher mark, not when empty";
  release = true;
  EXPECT_TRUE(loop_.RunUntil([&] { return done.load(); }, 15000));
  client.join();
  Reply r = pure_test::ParseReply(raw);
  EXPECT_TRUE(r.body == body_) << r.body.size() << " bytes";
  EXPECT_EQ(drained_, 1);
}

TEST_F(PlayerWriterTest, ShortAnswersTable) {
  struct Case {
    const char* name;
    std::function<void(PlayerWriter*)> answer;
    int status;
    std::string header, value;
    bool delete_now;
  };
  const Case cases[] = {
      {"416 with size", [](PlayerWriter* w) { w->Answer416(1234); }, 416, "content-range",
       "bytes */1234", false},
      {"416 without size", [](PlayerWriter* w) { w->Answer416(0); }, 416, "content-range", "",
       true},
      {"302", [](PlayerWriter* w) { w->Answer302("http://o.example/a"); }, 302, "location",
       "http://o.example/a", true},
      {"403", [](PlayerWriter* w) { w->Answer403(); }, 403, "content-length", "0", true},
      {"error passes the status, no body",
       [](PlayerWriter* w) { w->EndWithError(404, {{"Transfer-Encoding", "chunked"}}); }, 404,
       "transfer-encoding", "", true},
      {"error after the head ends the response",
       [](PlayerWriter* w) {
         w->WriteHead(206, {{"Content-Length", "0"}});
         w->EndWithError(404, {});
       },
       206, "content-length", "0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    finished_ = false;
    on_request_ = [&] { c.answer(writer_.get()); };
    Reply r = Fetch();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers[c.header], c.value);
    EXPECT_EQ(r.headers["server"], c.status == 404 || c.status == 206 ? "" : "Quendix");
    EXPECT_TRUE(r.body.empty());
    EXPECT_TRUE(loop_.RunUntil([&] { return finished_; }, 3000));
    EXPECT_EQ(finish_delete_, c.delete_now);
    EXPECT_FALSE(writer_->has_player()) << "forgotten before on_finish";
  }
}

// A player whose task goes to another request in the very turn its answer
// was queued: the queued head still reaches it (a cut body, or the whole
// ended answer), and one without a head gets a 502; never a closed
// connection without a status.
TEST_F(PlayerWriterTest, ReplacedPlayerAlwaysGetsAStatus) {
  body_ = pure_test::Pattern(3000);
  struct Case {
    const char* name;
    std::function<void(PlayerWriter*)> before;  // in the request's turn, before the takeover
    int status;
    size_t body_bytes;
  };
  const Case cases[] = {
      {"no head yet", [](PlayerWriter*) {}, 502, 0},
      {"head and part of the body queued",
       [this](PlayerWriter* w) {
         w->WriteHead(200, {{"Content-Length", std::to_string(body_.size())}});
         w->responder()->Write(body_.substr(0, 1000));
       },
       200, 1000},
      {"whole answer queued and ended",
       [this](PlayerWriter* w) {
         w->WriteHead(200, {{"Content-Length", std::to_string(body_.size())}});
         w->responder()->Write(body_);
         w->responder()->End();
       },
       200, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    on_request_ = [&] {
      c.before(writer_.get());
      writer_->CloseReplaced();
      EXPECT_FALSE(writer_->has_player());
    };
    Reply r = Fetch();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.size(), c.body_bytes);
    EXPECT_TRUE(r.body == body_.substr(0, c.body_bytes));
  }
}

// Nothing queued and nothing sent for the time-out: the owner is asked, and
// the time-out runs again only while the owner says so.
TEST_F(PlayerWriterTest, SendTimeoutAsksTheOwnerWhileNothingIsQueued) {
  body_ = pure_test::Pattern(1000);
  timeout_ms_ = 40;
  on_request_ = [&] {
    writer_->WriteHead(200, {{"Content-Length", "2000"}});
    writer_->Send(&offset_, 1999, 16384, false,
                  [this](std::string* data, uint64_t offset, uint64_t want) {
                    if (offset >= body_.size()) return uint64_t{0};
                    *data = body_.substr(offset, want);
                    return static_cast<uint64_t>(data->size());
                  });
  };
  std::thread client([&] {
    zq_test::RawClient c(server_->port());
    c.Send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    c.ReadAll(600);
  });
  loop_.RunFor(500);
  client.join();
  EXPECT_EQ(stalls_, 2) << "asked once more after the owner kept it, then never";
}

// The player goes away mid-response; the owner deletes the writer inside
// on_error and nothing touches it afterwards.
TEST_F(PlayerWriterTest, PlayerGoneOwnerDeletesWriterInsideTheCallback) {
  body_ = pure_test::Pattern(8 << 20);
  socket_buffer_ = 8192;
  on_request_ = [&] { SendSome(); };
  std::thread client([&] {
    zq_test::RawClient c(server_->port());
    int rcvbuf = 4096;
    setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    c.Send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    usleep(200000);
    c.Close();
  });
  EXPECT_TRUE(loop_.RunUntil([&] { return errors_ == 1; }, 5000));
  client.join();
  EXPECT_EQ(writer_, nullptr);
  loop_.RunFor(100);
  EXPECT_FALSE(finished_);
}

}  // namespace
}  // namespace zq
