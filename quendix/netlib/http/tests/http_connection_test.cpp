/*
 * Tests of HttpConnection against scripted peers on loopback, first with plain bytes and then with
 * the private encrypted framing. The test body drives the connection by turning an event loop,
 * while each peer's script runs on a thread of its own, so what a peer records is mostly compared
 * after that thread has ended. A recorder collects the handler calls. The framing half has its own
 * encoder and decoder for the peer, so the connection is checked against a second implementation
 * and not against itself.
 */
#include "quendix/netlib/http/http_connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quendix/netlib/http/http_context.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"

namespace zq {
namespace {

using zq_conn_test::ReadUntil;
using zq_conn_test::ScriptedPeer;
using zq_conn_test::TestLoop;
using zq_conn_test::WaitPeerClosed;
using zq_conn_test::WriteAll;

// The family defaults to 0, used here with IPv4 texts; ConnectResults passes 1 for IPv6.
ConnectionTarget Target(const std::string& schema, const std::string& host, int port,
                        const std::string& ip = "127.0.0.1", uint8_t family = 0) {
  ConnectionTarget t;
  t.schema = schema;
  t.host = host;
  t.port = static_cast<uint16_t>(port);
  t.address.ip = ip;
  t.address.family = family;
  return t;
}

// Records what a connection reports.
struct Recorder {
  bool connected = false;
  int sent = 0;
  std::vector<int> errors;
  std::string data;
  // Keeps the boundaries between data calls, which `data` joins together; the read-size and
  // framing tests compare these.
  std::vector<std::string> pieces;

  // The handlers capture this recorder, so it has to outlive the connection. The tests declare it
  // before the connection for that reason.
  void Attach(HttpConnection* c) {
    c->SetOnConnected([this] { connected = true; });
    c->SetOnData([this](const char* d, size_t n) {
      data.append(d, n);
      pieces.emplace_back(d, n);
      return 0;
    });
    c->SetOnError([this](int code) { errors.push_back(code); });
    c->SetOnSent([this] { ++sent; });
  }
};

class HttpConnectionTest : public ::testing::Test {
 protected:
  // The context is passed as a raw pointer, so connections must be gone before the fixture is
  // destroyed.
  std::unique_ptr<HttpConnection> Make(ConnectionTarget target, Recorder* rec) {
    auto c = std::make_unique<HttpConnection>(ctx_.get(), std::move(target), "[test]", true);
    rec->Attach(c.get());
    return c;
  }

  // A peer that writes `bytes` at once when it reads "go", then waits for
  // the close.
  static std::unique_ptr<ScriptedPeer> PeerWritingOnGo(const std::string& bytes) {
    return std::make_unique<ScriptedPeer>([bytes](int fd) {
      ReadUntil(fd, "go");
      WriteAll(fd, bytes);
      WaitPeerClosed(fd);
    });
  }
  // Connects, says "go" and lets the peer's bytes arrive before the loop
  // turns again, so one read event finds them all.
  void ConnectAndAsk(HttpConnection* conn, const Recorder& rec) {
    // The ASSERT macros return only from this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(conn->Connect(), kConnOk);
    ASSERT_TRUE(loop_.RunUntil([&] { return rec.connected; }));
    ASSERT_EQ(conn->Send("go", 2), kConnOk);
    ASSERT_TRUE(loop_.RunUntil([&] { return rec.sent == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // Declared before ctx_, which is built from its base; members are destroyed in reverse, so the
  // context goes first.
  TestLoop loop_;
  std::unique_ptr<HttpContext> ctx_ = std::make_unique<HttpContext>(loop_.base(), "", false, "");
};

TEST_F(HttpConnectionTest, PlainExchange) {
  std::string peer_got;
  ScriptedPeer peer([&](int fd) {
    peer_got = ReadUntil(fd, "\r\n\r\n");
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    WaitPeerClosed(fd);
  });
  Recorder rec;
  auto c = Make(Target("http", "localhost", peer.port()), &rec);
  EXPECT_EQ(c->state(), HttpConnection::kIdle);
  EXPECT_EQ(c->name(), std::to_string(c->id()) + "-1:127.0.0.1:" + std::to_string(peer.port()) +
                           ":localhost");
  EXPECT_EQ(c->prefix(), "[test][Conn " + c->name() + "]");
  ASSERT_EQ(c->Connect(), kConnOk);
  EXPECT_EQ(c->state(), HttpConnection::kConnecting);
  // A send before the handshake ends is refused, not queued: the peer later gets exactly `req`,
  // without this "x".
  EXPECT_EQ(c->Send("x", 1), kConnNotConnected);
  ASSERT_TRUE(loop_.RunUntil([&] { return rec.connected; }));
  EXPECT_EQ(c->state(), HttpConnection::kConnected);
  EXPECT_EQ(c->local_address(), "127.0.0.1");
  EXPECT_NE(c->local_port(), 0);
  const std::string req = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_EQ(c->Send(req.data(), req.size()), kConnOk);
  ASSERT_TRUE(loop_.RunUntil([&] { return rec.data.find("hello") != std::string::npos; }));
  EXPECT_EQ(rec.sent, 1);
  EXPECT_TRUE(rec.errors.empty());
  c->UpdateRtt();
  EXPECT_GE(c->rtt_ms(), 0);
  EXPECT_GT(c->GetRecvBufferSize(), 0);
  EXPECT_EQ(c->SetSendBufferSize(65536), 0);
  c.reset();  // deletion calls no handler; the peer sees the close
  // The peer stored its request before it wrote the reply, and the reply has been seen by now.
  EXPECT_EQ(peer_got, req);
}

TEST_F(HttpConnectionTest, ConnectResults) {
  struct Case {
    const char* name;
    ConnectionTarget target;
    int want;
  };
  const int closed_port = zq_test::FreeLoopbackPort();
  const Case cases[] = {
      {"not an IPv4 text", Target("http", "h", 80, "300.1.2.3"), kConnBadAddress},
      {"IPv6 family with an IPv4 text", Target("http", "h", 80, "127.0.0.1", 1), kConnBadAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    auto conn = Make(c.target, &rec);
    // An address that cannot be parsed is reported by Connect itself, and the connection stays
    // idle as if nothing had been tried.
    EXPECT_EQ(conn->Connect(), c.want);
    EXPECT_EQ(conn->state(), HttpConnection::kIdle);
  }

  // A refused connect ends in the error handler with 8; a second Connect is 29.
  Recorder rec;
  auto conn = Make(Target("http", "h", closed_port), &rec);
  ASSERT_EQ(conn->Connect(), kConnOk);
  // The refused second call leaves the first attempt running, which still reports its own result
  // below.
  EXPECT_EQ(conn->Connect(), kConnWrongState);
  ASSERT_TRUE(loop_.RunUntil([&] { return !rec.errors.empty(); }));
  EXPECT_EQ(rec.errors, std::vector<int>{kConnConnectFailed});
  EXPECT_EQ(conn->state(), HttpConnection::kClosed);
  EXPECT_EQ(conn->Connect(), kConnWrongState);
  EXPECT_FALSE(rec.connected);
}

// A bind address that cannot be used is ignored and the connect goes on from the default address,
// so a bad setting does not cost the connection. Both ends are asked which address was used.
TEST_F(HttpConnectionTest, BindAddress) {
  struct Case {
    const char* name;
    std::string bind;
    std::string want_local;
  };
  const Case cases[] = {
      {"loopback", "127.0.0.1", "127.0.0.1"},
      {"another loopback address is really used", "127.0.0.2", "127.0.0.2"},
      {"wrong family is dropped", "::1", "127.0.0.1"},
      {"not an address is dropped", "nope", "127.0.0.1"},
      {"address not on this host is dropped", "192.0.2.1", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string peer_saw;
    {
      ScriptedPeer peer([&](int fd) {
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        // Seen from the accepting side, the peer name is the client's source address, which is
        // what binding changes.
        getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
        char buf[INET_ADDRSTRLEN];
        peer_saw = inet_ntop(AF_INET, &a.sin_addr, buf, sizeof(buf));
        WaitPeerClosed(fd);
      });
      Recorder rec;
      auto conn = Make(Target("http", "h", peer.port()), &rec);
      conn->SetBindIp(c.bind);
      // The target keeps the text as it was given, even when Connect then drops it.
      EXPECT_EQ(conn->target().bind_address, c.bind);
      ASSERT_EQ(conn->Connect(), kConnOk);
      ASSERT_TRUE(loop_.RunUntil([&] { return rec.connected; }));
      EXPECT_EQ(conn->local_address(), c.want_local);
    }  // the connection closes, then the peer's thread ends
    EXPECT_EQ(peer_saw, c.want_local);
  }
}

TEST_F(HttpConnectionTest, StateChecksAndKeepAlive) {
  Recorder rec;
  // This connection is never started, so the port does not matter; the calls below show what each
  // returns without a socket.
  auto conn = Make(Target("http", "h", 1), &rec);
  EXPECT_EQ(conn->Send("x", 1), kConnNotConnected);
  EXPECT_EQ(conn->ResumeRead(), kConnWrongState);
  EXPECT_EQ(conn->PauseRead(), kConnWrongState);
  EXPECT_EQ(conn->GetRecvBufferSize(), -1);
  EXPECT_EQ(conn->SetRecvBufferSize(4096), -1);
  conn->SetKeepAlive(true, 60000, 30000, 5);  // no socket: only logs

  EXPECT_FALSE(conn->IsExpired(UINT64_MAX));  // expire time 0 never expires
  conn->set_expire_ms(100);
  // Detaching drops the owner's part of the prefix and leaves an idle time from which expiry is
  // counted.
  conn->Detach();
  const uint64_t since = conn->idle_since_ms();
  EXPECT_EQ(conn->prefix(), "[Conn " + conn->name() + "]");
  // The limit itself still counts as alive: with 100 ms, the connection is good at since + 100 and
  // expired at since + 101.
  EXPECT_FALSE(conn->IsExpired(since + 100));
  EXPECT_TRUE(conn->IsExpired(since + 101));
  // A new owner raises the use count, so the name changes from "-1" to "-2" while the id stays.
  conn->Reuse("[Client 9]");
  EXPECT_EQ(conn->use_count(), 2);
  EXPECT_EQ(conn->name(), std::to_string(conn->id()) + "-2:127.0.0.1:1:h");
  EXPECT_EQ(conn->prefix(), "[Client 9][Conn " + conn->name() + "]");

  ScriptedPeer peer([](int fd) { WaitPeerClosed(fd); });
  Recorder r2;
  auto c2 = Make(Target("http", "h", peer.port()), &r2);
  ASSERT_EQ(c2->Connect(), kConnOk);
  ASSERT_TRUE(loop_.RunUntil([&] { return r2.connected; }));
  c2->SetKeepAlive(true, 61000, 31000, 4);
  int v = 0;
  socklen_t len = sizeof(v);
  getsockopt(c2->socket(), IPPROTO_TCP, TCP_KEEPIDLE, &v, &len);
  // The times are passed in milliseconds but the socket option holds seconds: 61000 becomes 61.
  EXPECT_EQ(v, 61);
  getsockopt(c2->socket(), SOL_SOCKET, SO_KEEPALIVE, &v, &len);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(c2->PauseRead(), kConnOk);
  EXPECT_EQ(c2->ResumeRead(), kConnOk);
}

TEST_F(HttpConnectionTest, PeerCloseIsReportedOnce) {
  ScriptedPeer peer([](int fd) { shutdown(fd, SHUT_RDWR); });
  Recorder rec;
  auto conn = Make(Target("http", "h", peer.port()), &rec);
  ASSERT_EQ(conn->Connect(), kConnOk);
  ASSERT_TRUE(loop_.RunUntil([&] { return !rec.errors.empty(); }));
  EXPECT_EQ(rec.errors, std::vector<int>{kConnPeerClosed});
  conn->Close(kConnTlsFailed);  // only logs
  // Extra turns, so that a second report put off to the loop would show up in the check below.
  loop_.RunFor(20);
  EXPECT_EQ(rec.errors, std::vector<int>{kConnPeerClosed});
  EXPECT_EQ(conn->socket(), -1);
}

// Ten bytes with a 4-byte buffer make pieces of 4, 4 and 2. A handler returning 0 gets all three
// in one read event; one returning 1 gets "abcd" alone, and the rest must still come in later
// events.
TEST_F(HttpConnectionTest, NonZeroDataResultEndsTheRead) {
  for (int result : {0, 1}) {
    SCOPED_TRACE(result);
    auto peer = PeerWritingOnGo("abcdefghij");
    Recorder rec;
    auto conn = Make(Target("http", "h", peer->port()), &rec);
    conn->set_recv_buffer_bytes(4);
    // Takes the place of the recorder's own data handler, so that the return value can be varied.
    conn->SetOnData([&](const char* d, size_t n) {
      rec.pieces.emplace_back(d, n);
      return result;
    });
    ASSERT_NO_FATAL_FAILURE(ConnectAndAsk(conn.get(), rec));
    ASSERT_TRUE(loop_.RunUntil([&] { return !rec.pieces.empty(); }));
    // One read event: with 0 the reader goes on while the buffer fills.
    EXPECT_EQ(rec.pieces.size(), result == 0 ? 3u : 1u);
    ASSERT_TRUE(loop_.RunUntil([&] { return rec.pieces.size() == 3; }));
    EXPECT_EQ(rec.pieces, (std::vector<std::string>{"abcd", "efgh", "ij"}));
  }
}

// An owner's read target takes as much as it offers in one read, past the
// scratch size, and never more: the rest goes to the scratch buffer.
TEST_F(HttpConnectionTest, PlainReadFillsTheWholeTargetAndNoMore) {
  auto peer = PeerWritingOnGo("abcdefghijkl");
  Recorder rec;
  auto conn = Make(Target("http", "h", peer->port()), &rec);
  // The scratch buffer is smaller than the target on purpose. Of the 12 bytes, 8 land in the
  // target in one piece and the last 4 fill the scratch buffer.
  conn->set_recv_buffer_bytes(4);
  char target[8];
  bool offered = false;
  conn->SetReadTarget([&](char** out) -> size_t {
    // Returning 0 offers no target, which sends the reader back to its scratch buffer.
    if (offered) return 0;
    offered = true;
    *out = target;
    return sizeof(target);
  });
  std::vector<bool> in_target;
  size_t got = 0;
  conn->SetOnData([&](const char* d, size_t n) {
    rec.pieces.emplace_back(d, n);
    // Comparing the pointers shows that the bytes were delivered in place and not copied from
    // elsewhere.
    in_target.push_back(d == target);
    got += n;
    return 0;
  });
  ASSERT_NO_FATAL_FAILURE(ConnectAndAsk(conn.get(), rec));
  ASSERT_TRUE(loop_.RunUntil([&] { return got == 12; }));
  EXPECT_EQ(rec.pieces, (std::vector<std::string>{"abcdefgh", "ijkl"}));
  EXPECT_EQ(in_target, (std::vector<bool>{true, false}));
}

// The owner deletes the connection inside each of its handlers.
TEST_F(HttpConnectionTest, OwnerDeletesInsideHandlers) {
  const char* kinds[] = {"connected", "sent", "data", "error"};
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    const std::string k = kind;
    ScriptedPeer peer([&](int fd) {
      // Returning ends the script, which leads to the error handler on the other side; the other
      // kinds hold the connection open until the owner deletes it.
      if (k == "error") return;  // closes at once
      if (k == "data") WriteAll(fd, "bytes");
      WaitPeerClosed(fd);
    });
    std::unique_ptr<HttpConnection> conn;
    conn = std::make_unique<HttpConnection>(ctx_.get(), Target("http", "h", peer.port()), "", true);
    conn->SetOnConnected([&] {
      if (k == "connected") {
        conn.reset();
      } else if (k == "sent") {
        // Only queues the bytes; the deletion follows in the sent handler.
        conn->Send("abc", 3);
      }
    });
    conn->SetOnSent([&] { conn.reset(); });
    conn->SetOnData([&](const char*, size_t) {
      conn.reset();
      // Non-zero ends the read, as the connection it belongs to is gone.
      return 1;
    });
    conn->SetOnError([&](int) { conn.reset(); });
    ASSERT_EQ(conn->Connect(), kConnOk);
    EXPECT_TRUE(loop_.RunUntil([&] { return !conn; }));
    // Work still queued for the deleted connection would run in these turns.
    loop_.RunFor(10);
  }
}

// A plain send goes out on the loop's turn, never inside Send; a connection
// deleted before that turn leaves nothing behind to run.
TEST_F(HttpConnectionTest, SendRunsItsHandlerOnTheLoopOnly) {
  for (bool delete_first : {false, true}) {
    SCOPED_TRACE(delete_first);
    std::string peer_got;
    auto peer = std::make_unique<ScriptedPeer>([&](int fd) {
      // Nothing is expected when the connection is deleted first, so the peer goes straight to
      // waiting for the close.
      if (!delete_first) peer_got = ReadUntil(fd, "abc");
      WaitPeerClosed(fd);
    });
    Recorder rec;
    auto conn = Make(Target("http", "h", peer->port()), &rec);
    ASSERT_EQ(conn->Connect(), kConnOk);
    ASSERT_TRUE(loop_.RunUntil([&] { return rec.connected; }));
    ASSERT_EQ(conn->Send("abc", 3), kConnOk);
    // Still 0 although Send has returned: the handler may not run inside the call, where the
    // caller could be unprepared for it.
    EXPECT_EQ(rec.sent, 0);
    if (delete_first) {
      conn.reset();
      // Turns in which the deleted connection's send must not run.
      loop_.RunFor(20);
    } else {
      EXPECT_TRUE(loop_.RunUntil([&] { return rec.sent > 0; }));
    }
    EXPECT_EQ(rec.sent, delete_first ? 0 : 1);
    conn.reset();
    // The peer's thread wrote peer_got: read it once the thread is joined.
    peer.reset();
    EXPECT_EQ(peer_got, delete_first ? "" : "abc");
  }
}

// ---- Private framing against an independent peer ----

constexpr char kKey[] = "k3y-0123456789ab";

// Sixteen entries, because a frame picks its mask with four bits. Entry 0 is 0xA5, entry 1 is 0xA5
// ^ 0x0D = 0xA8 and entry 2 is 0xA5 ^ 0x1A = 0xBF.
std::vector<uint8_t> Dictionary() {
  std::vector<uint8_t> d;
  for (int i = 0; i < 16; ++i) d.push_back(static_cast<uint8_t>(0xA5 ^ (i * 13)));
  return d;
}
// Travels in the low four bits of a frame's first byte, so it has to stay below 16.
constexpr int kKeyIndex = 6;

// The peer's own AES-128-CBC, straight from OpenSSL.
std::string PeerCrypt(const std::string& in, bool encrypt) {
  // A new context for each call starts the chain again from the same IV, so every frame can be
  // decrypted without the ones before it.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(kKey),
                    reinterpret_cast<const unsigned char*>(kKey), encrypt ? 1 : 0);
  // Padding adds 1 to 16 bytes when encrypting, so even an empty text gives one 16-byte block; the
  // extra 32 leave room for that.
  std::string out(in.size() + 32, '\0');
  int n1 = 0, n2 = 0;
  EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n1,
                   reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  const int ok = EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[n1]), &n2);
  EVP_CIPHER_CTX_free(ctx);
  // Bad padding or a partial block makes the final step fail, and the caller then gets an empty
  // string.
  out.resize(ok == 1 ? static_cast<size_t>(n1 + n2) : 0);
  return out;
}

// One frame as the layout describes it: index byte, masked base-128 length,
// ciphertext.
std::string PeerFrame(const std::string& plain, int s) {
  // For "good" with s = 1 the mask is 0xA8. The first byte is 0x1E: index 1 above, 8 ^ 6 = 0xE
  // below. The ciphertext is 16 bytes long, so the length byte is 0x10 ^ 0xA8 = 0xB8.
  const uint8_t m = Dictionary()[s];
  std::string cipher = PeerCrypt(plain, true);
  std::string f(1, static_cast<char>((s << 4) | ((m ^ kKeyIndex) & 0x0F)));
  uint64_t len = cipher.size();
  do {
    // Seven bits at a time, lowest first, with the top bit set while more follow. A length of 304
    // is 2 * 128 + 48 and goes out as 0xB0, 0x02 before masking.
    uint8_t b = len & 0x7F;
    len >>= 7;
    if (len) b |= 0x80;
    f.push_back(static_cast<char>(b ^ m));
  } while (len);
  return f + cipher;
}

// Reads one frame from the socket; "" on failure.
std::string PeerReadFrame(int fd, std::string* buffered) {
  for (;;) {
    std::string& b = *buffered;
    // The index byte and at least one length byte are needed before parsing can start.
    if (b.size() >= 2) {
      const int s = static_cast<uint8_t>(b[0]) >> 4;
      const uint8_t m = Dictionary()[s];
      uint64_t len = 0;
      size_t pos = 1;
      int shift = 0;
      bool done = false;
      while (pos < b.size()) {
        const uint8_t v = static_cast<uint8_t>(b[pos++]) ^ m;
        len |= static_cast<uint64_t>(v & 0x7F) << shift;
        shift += 7;
        if (v < 0x80) {
          done = true;
          break;
        }
      }
      // If the length or ciphertext is still incomplete, nothing is consumed: more bytes are read
      // and the frame is parsed again from its first byte.
      if (done && b.size() >= pos + len) {
        std::string plain = PeerCrypt(b.substr(pos, len), false);
        // Bytes past this frame stay in the caller's buffer, so the same string must be passed for
        // every read on a connection.
        b.erase(0, pos + len);
        return plain;
      }
    }
    std::string more = zq_conn_test::ReadSome(fd);
    if (more.empty()) return "";
    b += more;
  }
}

class PrivateProtocolTest : public HttpConnectionTest {
 protected:
  // The key belongs to the context, so a test that needs another one sets it again before it
  // connects.
  void SetUp() override { ctx_->SetPrivateKey(Dictionary(), kKey, kKey, kKeyIndex); }

  std::unique_ptr<HttpConnection> Connected(int port, Recorder* rec) {
    // "https" on purpose: the private framing replaces TLS.
    auto conn = Make(Target("https", "h", port), rec);
    // Set before Connect, since with this schema the connection would otherwise begin with TLS.
    conn->set_private_protocol(true);
    EXPECT_EQ(conn->Connect(), kConnOk);
    EXPECT_TRUE(loop_.RunUntil([&] { return rec->connected; }));
    return conn;
  }
};

TEST_F(PrivateProtocolTest, RoundTrip) {
  // Declared outside the block below, whose end joins the peer's thread; only then are the frames
  // compared.
  std::vector<std::string> peer_frames;
  Recorder rec;
  {
  ScriptedPeer peer([&](int fd) {
    std::string buffered;
    peer_frames.push_back(PeerReadFrame(fd, &buffered));
    // Two frames in one write, then one frame dribbled in three parts, then an
    // empty frame and one with a two-byte length (304 ciphertext bytes).
    WriteAll(fd, PeerFrame("first", 0) + PeerFrame("second", 15));
    // 40 bytes pad to 48, and two header bytes make 50, so the parts are 20, 20 and 10. The pauses
    // let the loop see an unfinished frame.
    const std::string split = PeerFrame(std::string(40, 's'), 7);
    for (size_t i = 0; i < split.size(); i += 20) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      WriteAll(fd, split.substr(i, 20));
    }
    WriteAll(fd, PeerFrame("", 3) + PeerFrame(std::string(290, 'L'), 9));
    peer_frames.push_back(PeerReadFrame(fd, &buffered));
    WaitPeerClosed(fd);
  });
  auto conn = Connected(peer.port(), &rec);
  // Both sends before the next write event travel in one frame.
  ASSERT_EQ(conn->Send("GET /a ", 7), kConnOk);
  ASSERT_EQ(conn->Send("GET /b", 6), kConnOk);
  // One data call per frame however the bytes arrived, and the empty frame counts as a call too.
  ASSERT_TRUE(loop_.RunUntil([&] { return rec.pieces.size() == 5; }));
  EXPECT_EQ(rec.pieces, (std::vector<std::string>{"first", "second", std::string(40, 's'), "",
                                                   std::string(290, 'L')}));
  // One sent report for the two Send calls, since they left as one frame.
  EXPECT_EQ(rec.sent, 1);
  ASSERT_EQ(conn->Send("bye", 3), kConnOk);
  ASSERT_TRUE(loop_.RunUntil([&] { return rec.sent == 2; }));
  }
  EXPECT_EQ(peer_frames, (std::vector<std::string>{"GET /a GET /b", "bye"}));
  EXPECT_TRUE(rec.errors.empty());
}

TEST_F(PrivateProtocolTest, MalformedFramesClose) {
  auto raw = [](std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
  };
  const uint8_t m2 = Dictionary()[2];
  std::string long_len = raw({0x20});
  // Each of these unmasks to 0x80, a zero group that says more follow, so the length never ends.
  for (int i = 0; i < 11; ++i) long_len.push_back(static_cast<char>(0x80 ^ m2));
  struct Case {
    const char* name;
    std::string bytes;
    size_t dictionary_bytes;
  };
  // Entry 9 is asked of an 8-entry dictionary in the first case. In the last two the length
  // unmasks to 20, which is no multiple of 16, and to 32, which is whole blocks whose contents
  // fail to decrypt.
  const Case cases[] = {
      {"index past the dictionary", raw({0x90, 0x00}), 8},
      {"length field past offset 10", long_len, 16},
      {"ciphertext not whole blocks", raw({0x20, 0x14 ^ m2}) + std::string(20, 'c'), 16},
      {"ciphertext that does not decrypt", raw({0x20, 0x20 ^ m2}) + std::string(32, 'c'), 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> dict = Dictionary();
    dict.resize(c.dictionary_bytes);
    ctx_->SetPrivateKey(dict, kKey, kKey, kKeyIndex);
    ScriptedPeer peer([&](int fd) {
      // The good frame uses entry 1, which even the shortened dictionary has. It arrives in the
      // same write as the bad one and must still be delivered before the error.
      WriteAll(fd, PeerFrame("good", 1) + c.bytes);
      WaitPeerClosed(fd);
    });
    Recorder rec;
    auto conn = Connected(peer.port(), &rec);
    ASSERT_TRUE(loop_.RunUntil([&] { return !rec.errors.empty(); }));
    EXPECT_EQ(rec.errors, std::vector<int>{kConnBadFrame});
    EXPECT_EQ(rec.pieces, std::vector<std::string>{"good"});
  }
}

TEST_F(PrivateProtocolTest, UnusableKeyFailsTheSend) {
  // Five characters cannot serve as an AES-128 key, which takes 16 bytes.
  ctx_->SetPrivateKey(Dictionary(), "short", "short", kKeyIndex);
  ScriptedPeer peer([](int fd) { WaitPeerClosed(fd); });
  Recorder rec;
  auto conn = Connected(peer.port(), &rec);
  // Send accepts the bytes because encryption happens later; the failure comes through the error
  // handler.
  ASSERT_EQ(conn->Send("x", 1), kConnOk);
  ASSERT_TRUE(loop_.RunUntil([&] { return !rec.errors.empty(); }));
  EXPECT_EQ(rec.errors, std::vector<int>{kConnEncryptFailed});
}


// Frames that arrived with the one the handler paused on stay buffered: none
// is delivered while paused, and ResumeRead hands them over although the
// socket has nothing more to wake the read.
TEST_F(PrivateProtocolTest, ResumeDeliversFramesHeldByAPausedRead) {
  ScriptedPeer peer([](int fd) {
    WriteAll(fd, PeerFrame("one", 1) + PeerFrame("two", 2) + PeerFrame("three", 3));
    WaitPeerClosed(fd);
  });
  Recorder rec;
  auto conn = Connected(peer.port(), &rec);
  conn->SetOnData([&](const char* d, size_t n) {
    rec.pieces.emplace_back(d, n);
    // Pausing from inside the handler is the point: the frames behind this one have probably been
    // read from the socket already.
    if (rec.pieces.size() == 1) { EXPECT_EQ(conn->PauseRead(), kConnOk); }
    return 0;
  });
  ASSERT_TRUE(loop_.RunUntil([&] { return !rec.pieces.empty(); }));
  // Long enough for the held frames to show up if the pause did not stop them.
  loop_.RunFor(200);
  EXPECT_EQ(rec.pieces, std::vector<std::string>{"one"});
  ASSERT_EQ(conn->ResumeRead(), kConnOk);
  ASSERT_TRUE(loop_.RunUntil([&] { return rec.pieces.size() == 3; }, 2000));
  EXPECT_EQ(rec.pieces, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(rec.errors.empty());
}

TEST_F(PrivateProtocolTest, LargeSendsArriveIntact) {
  std::string payload;
  // Running numbers make lost, repeated or swapped pieces change the text, which a repeated
  // character would hide. The result is at least 3 MiB.
  for (int i = 0; payload.size() < (3u << 20); ++i) payload += std::to_string(i) + ",";
  for (bool framed : {false, true}) {
    SCOPED_TRACE(framed ? "private" : "plain");
    std::string got;
    {
      ScriptedPeer peer([&](int fd) {
        std::string buffered;
        while (got.size() < payload.size()) {
          std::string more = framed ? PeerReadFrame(fd, &buffered) : zq_conn_test::ReadSome(fd);
          if (more.empty()) break;
          got += more;
        }
      });
      Recorder rec;
      auto conn = Make(Target("http", "h", peer.port()), &rec);
      conn->set_private_protocol(framed);
      ASSERT_EQ(conn->Connect(), kConnOk);
      ASSERT_TRUE(loop_.RunUntil([&] { return rec.connected; }));
      conn->SetSendBufferSize(64 << 10);  // many partial sends
      // Queued in pieces, some of them while earlier bytes are still going out.
      const size_t kPiece = 512 << 10;
      // Six full pieces of 512 KiB, plus a short one for whatever runs past 3 MiB.
      for (size_t off = 0; off < payload.size(); off += kPiece) {
        ASSERT_EQ(conn->Send(payload.data() + off, std::min(kPiece, payload.size() - off)), kConnOk);
        loop_.RunFor(2);
      }
      // Not the socket: the peer may hang up as soon as it has every byte.
      ASSERT_TRUE(loop_.RunUntil([&] { return rec.sent > 0; }, 10000));
      ASSERT_TRUE(loop_.RunUntil([&] { return got.size() >= payload.size(); }, 10000));
      // The peer may already have hung up after the last byte.
      EXPECT_TRUE(rec.errors.empty() || rec.errors == std::vector<int>{kConnPeerClosed});
    }
    // Compared as a bool so that a failure prints the two sizes instead of megabytes of text.
    EXPECT_TRUE(got == payload) << got.size() << " of " << payload.size();
  }
}

}  // namespace
}  // namespace zq
