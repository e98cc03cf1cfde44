/*
 * Runs http::WebSocket end to end over loopback, with a hand-written client on the test thread and
 * an echo server on a loop thread. The fixture's handler upgrades a request, attaches callbacks
 * that record what they receive, and keeps the connection in ws_. A test connects, sends raw
 * frames, compares the bytes that come back, and then looks at the recorded state. That state
 * belongs to the loop thread, so tests read it through OnLoop, RunOnLoop or WaitFor. The cases
 * cover the handshake, echo, fragments, closing, protocol errors, a lost peer, deletion inside a
 * callback and a Python client.
 */
#include "quendix/netlib/http/websocket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quendix/netlib/http/http_request_record.h"
#include "quendix/netlib/http/http_responder.h"
#include "quendix/netlib/http/http_server.h"
#include "quendix/netlib/http/http_stream.h"
#include "quendix/netlib/http/tests/http_server_test_helper.h"
#include "quendix/netlib/http/websocket_frame.h"

namespace {

constexpr char kRfcKey[] = "dGhlIHNhbXBsZSBub25jZQ==";
// The accept value RFC 6455 (1.3) gives for its example key.
constexpr char kRfcAccept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

std::string WsBytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// A client frame with the given FIN bit, masked as a client must.
std::string ClientFrame(const std::string& payload, int opcode, bool fin = true) {
  // A constant key keeps the frames identical from run to run.
  const uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
  std::string frame = http::EncodeMaskedFrame(payload.data(), payload.size(), opcode, key);
  // EncodeMaskedFrame takes no FIN argument, so the first byte is rebuilt: an opening text
  // fragment becomes 0x01, a final continuation 0x80. The length, key and payload behind it do not
  // depend on this byte.
  frame[0] = static_cast<char>((fin ? 0x80 : 0) | opcode);
  return frame;
}

// Blocking loopback client speaking WebSocket by hand.
class WsClient {
 public:
  explicit WsClient(int port) : raw_(port) {}

  bool connected() const { return raw_.connected(); }

  // Sends the opening handshake; returns the response head.
  std::string Handshake(const std::string& extra_headers = "",
                        const std::string& key = kRfcKey) {
    std::string request = "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n";
    // An empty key leaves the header out altogether, which is how the refusal test gets its
    // request.
    if (!key.empty()) request += "Sec-WebSocket-Key: " + key + "\r\n";
    // extra_headers must bring its own line ends; the last CRLF is the blank line that ends the
    // head.
    request += extra_headers + "\r\n";
    if (!raw_.Send(request)) return "";
    // Byte by byte, so no frame bytes after the head are taken.
    std::string head;
    // The size test comes first because head.size() - 4 would wrap around on a shorter string and
    // make compare throw.
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      char c;
      // On a close, an error or a timeout the partial head is returned, and the caller's check of
      // the status line then fails with it as the message.
      if (!Recv(&c, 1)) return head;
      head.push_back(c);
    }
    return head;
  }

  bool Send(const std::string& bytes) { return raw_.Send(bytes); }

  // Next frame from the server; its raw bytes go to *raw.
  bool ReadFrame(http::DecodedFrame* out, std::string* raw = nullptr) {
    // Decodes what is buffered before reading, since one recv may have brought several frames;
    // waiting on the socket first could time out with a whole frame already at hand.
    for (;;) {
      http::DecodedFrame f = http::DecodeFrame(
          reinterpret_cast<const uint8_t*>(buffer_.data()), buffer_.size());
      if (f.status == http::kFrameComplete) {
        // Copied before the erase below removes these bytes. What lies behind the frame stays
        // buffered for the next call.
        if (raw) *raw = buffer_.substr(0, f.consumed);
        buffer_.erase(0, f.consumed);
        *out = std::move(f);
        return true;
      }
      // A refused frame cannot become valid with more bytes, so reading on would be pointless.
      if (f.status != http::kFrameNeedMore) return false;
      char chunk[65536];
      ssize_t n = RecvSome(chunk, sizeof(chunk));
      // Timeout, error and end of stream all end here. The time limit applies to each read, not to
      // the whole frame.
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // True when the server closed the connection and nothing else came.
  bool WaitClosed() { return buffer_.empty() && raw_.WaitClosed(5000); }

  void Close() { raw_.Close(); }

 private:
  // Returns -1 if nothing arrives within 5 seconds, so a silent server fails a test instead of
  // hanging it; 0 means the peer closed.
  ssize_t RecvSome(char* data, size_t size) {
    pollfd p{raw_.fd(), POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return -1;
    return recv(raw_.fd(), data, size, 0);
  }
  // Loops because recv may deliver fewer bytes than asked; false means the full count did not
  // arrive.
  bool Recv(char* data, size_t size) {
    while (size > 0) {
      ssize_t n = RecvSome(data, size);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  zq_test::RawClient raw_;
  // Bytes received but not yet returned as a frame. Handshake bypasses it by reading directly into
  // the head.
  std::string buffer_;
};

// An echo server: every message goes back with its opcode. State lives on
// the loop thread; the test reads it through RunOnLoop.
class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler is in place before Listen, so the first request already finds it.
    loop_.RunOnLoop([this] {
      loop_.server()->AddHandler("*", [this](http::Request&& request, http::Responder* responder) {
        OnRequest(request, responder);
      });
    });
    port_ = loop_.Listen();
    ASSERT_GT(port_, 0);
  }

  void TearDown() override {
    // The connection is used on the loop thread, so it is destroyed there too; left to the
    // fixture's destructor, it would go on the test thread.
    loop_.RunOnLoop([this] { ws_.reset(); });
  }

  void OnRequest(const http::Request& request, http::Responder* responder) {
    std::unique_ptr<http::WebSocket> ws = responder->UpgradeToWebSocket(request);
    // Without a key the upgrade yields null and the responder is still usable, so the request gets
    // an ordinary 400.
    if (!ws) {
      ++upgrade_refused_;
      responder->status_ = 400;
      responder->Send("no websocket key");
      return;
    }
    // The callbacks reach the connection through ws_, not the local ws, so they rely on the
    // assignment at the end of this method.
    ws->OnMessage = [this](int opcode, std::string& data) {
      messages_.emplace_back(opcode, data);
      if (delete_on_message_) {
        // The reset may destroy this lambda along with the connection, so nothing captured is
        // touched afterwards. Returning true reports that the connection is gone; false means it
        // still lives.
        ws_.reset();
        return true;
      }
      ws_->Send(data, opcode);
      return false;
    };
    ws->OnClose = [this](int code, std::string& reason) {
      // Code and reason are stored before the reset, because reason is a reference and may point
      // into the connection being destroyed.
      close_code_ = code;
      close_reason_ = reason;
      ws_.reset();  // the owner lets the connection go inside the callback
    };
    ws->OnError = [this](int code) {
      error_code_ = code;
      // Tests that inspect the connection after an error turn this off, otherwise ws_ would be
      // null by then.
      if (delete_on_error_) ws_.reset();
    };
    // Replaces and destroys an earlier connection: the fixture holds one at a time, so a second
    // client in the same test ends the first one's.
    ws_ = std::move(ws);
  }

  // Reads fixture state on the loop thread, which owns it.
  template <typename Fn>
  auto OnLoop(Fn fn) {
    // The result type must be default-constructible. The value is filled on the loop thread and
    // returned as the test's own copy; this relies on RunOnLoop coming back after the function has
    // run.
    decltype(fn()) value{};
    loop_.RunOnLoop([&] { value = fn(); });
    return value;
  }

  std::unique_ptr<WsClient> Connect() {
    auto client = std::make_unique<WsClient>(port_);
    // EXPECT rather than ASSERT, since the fatal form needs a function returning void. The client
    // is returned even after a failed handshake.
    EXPECT_TRUE(client->connected());
    std::string head = client->Handshake();
    EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
    return client;
  }

  zq_test::LoopServer loop_;
  int port_ = 0;
  std::unique_ptr<http::WebSocket> ws_;
  std::vector<std::pair<int, std::string>> messages_;
  // -1 means that no close was reported, and likewise for error_code_ below.
  int close_code_ = -1;
  std::string close_reason_;
  int error_code_ = -1;
  int upgrade_refused_ = 0;
  // Tests set these two flags from their own thread before Connect, while no connection exists
  // whose callbacks could read them.
  bool delete_on_message_ = false;
  bool delete_on_error_ = true;
};

TEST_F(WebSocketTest, HandshakeAnswersTheRfcExample) {
  // The same value from an independent tool.
  int status = -1;
  // Hashes the key joined with the protocol's fixed GUID using openssl, which confirms the
  // constant without relying on the code under test.
  std::string tool = zq_test::RunCommand(
      std::string("printf '%s' '") + kRfcKey +
          "258EAFA5-E914-47DA-95CA-C5AB0DC85B11' | openssl sha1 -binary | base64",
      &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(tool, std::string(kRfcAccept) + "\n");

  WsClient client(port_);
  std::string head = client.Handshake("Sec-WebSocket-Protocol: chat\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
  EXPECT_NE(head.find(std::string("Sec-WebSocket-Accept: ") + kRfcAccept + "\r\n"),
            std::string::npos)
      << head;
  EXPECT_NE(head.find("Upgrade: websocket\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Connection: Upgrade\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Sec-WebSocket-Protocol: chat\r\n"), std::string::npos) << head;
  // The client may see the 101 before the handler has stored the connection, hence a wait instead
  // of a single look.
  EXPECT_TRUE(loop_.WaitFor([&] { return ws_ != nullptr; }));

  // A client that offers no subprotocol must not be told that one was chosen.
  WsClient plain(port_);
  std::string plain_head = plain.Handshake();
  EXPECT_EQ(plain_head.find("Sec-WebSocket-Protocol"), std::string::npos) << plain_head;
}

TEST_F(WebSocketTest, NoKeyLeavesTheResponderAnswering) {
  WsClient client(port_);
  std::string head = client.Handshake("", "");
  EXPECT_EQ(head.rfind("HTTP/1.1 400 ", 0), 0u) << head;
  // Shows that the 400 came from the handler's refusal branch and not from the server rejecting
  // the request earlier.
  EXPECT_EQ(OnLoop([&] { return upgrade_refused_; }), 1);
  EXPECT_FALSE(OnLoop([&] { return ws_ != nullptr; }));
}

TEST_F(WebSocketTest, EchoesTextBinaryAndAnswersPing) {
  auto client = Connect();
  http::DecodedFrame f;
  std::string raw;

  ASSERT_TRUE(client->Send(ClientFrame("hello", http::kOpText)));
  ASSERT_TRUE(client->ReadFrame(&f, &raw));
  // The second byte is the bare length 5; a mask flag would make it 0x85.
  EXPECT_EQ(raw, WsBytes({0x81, 0x05}) + "hello");  // a server never masks

  // 70000 bytes need the 64-bit length in both directions. Since 7 is odd, i * 7 runs through all
  // 256 byte values, zero included.
  std::string blob(70000, '\0');
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(client->Send(ClientFrame(blob, http::kOpBinary)));
  ASSERT_TRUE(client->ReadFrame(&f));
  EXPECT_EQ(f.opcode, http::kOpBinary);
  EXPECT_EQ(f.payload, blob);

  // A pong is ignored, a ping answered with the same payload; both in one
  // write with a text behind them, so order is checked too.
  ASSERT_TRUE(client->Send(ClientFrame("zzz", http::kOpPong) + ClientFrame("abc", http::kOpPing) +
                           ClientFrame("after", http::kOpText)));
  ASSERT_TRUE(client->ReadFrame(&f, &raw));
  // The ping's answer comes first, which also proves that the pong ahead of it drew no reply. The
  // payload bytes spell "abc".
  EXPECT_EQ(raw, WsBytes({0x8a, 0x03, 0x61, 0x62, 0x63}));
  ASSERT_TRUE(client->ReadFrame(&f));
  EXPECT_EQ(f.payload, "after");

  ASSERT_TRUE(client->Send(ClientFrame(http::BuildClosePayload(1000, "bye"), http::kOpClose)));
  ASSERT_TRUE(client->ReadFrame(&f, &raw));
  // The reply carries 1000 without the client's reason: two payload bytes, 0x03e8.
  EXPECT_EQ(raw, WsBytes({0x88, 0x02, 0x03, 0xe8}));
  EXPECT_TRUE(client->WaitClosed());
  EXPECT_EQ(OnLoop([&] { return close_code_; }), 1000);
  EXPECT_EQ(OnLoop([&] { return close_reason_; }), "bye");
  EXPECT_FALSE(OnLoop([&] { return ws_ != nullptr; }));
  auto messages = OnLoop([&] { return messages_; });
  // Ping, pong and close do not reach OnMessage, so three data frames leave three entries. The
  // check is fatal because the lines below index the vector.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], std::make_pair(1, std::string("hello")));
  EXPECT_EQ(messages[1].first, 2);
  EXPECT_EQ(messages[2], std::make_pair(1, std::string("after")));
}

TEST_F(WebSocketTest, FragmentsAreJoinedIntoOneMessage) {
  auto client = Connect();
  // Split across writes, with a ping between fragments as RFC 6455 allows.
  ASSERT_TRUE(client->Send(ClientFrame("Hel", http::kOpText, false)));
  // This write ends with the message still open, so the server has to hold "Hello, " while it
  // answers the ping.
  ASSERT_TRUE(client->Send(ClientFrame("lo, ", http::kOpContinuation, false) +
                           ClientFrame("p", http::kOpPing)));
  std::string last = ClientFrame("world", http::kOpContinuation, true);
  // Three bytes are the two header bytes and the first key byte, so the server has to wait in the
  // middle of the mask key.
  ASSERT_TRUE(client->Send(last.substr(0, 3)));
  ASSERT_TRUE(client->Send(last.substr(3)));
  http::DecodedFrame f;
  ASSERT_TRUE(client->ReadFrame(&f));
  EXPECT_EQ(f.opcode, http::kOpPong);
  ASSERT_TRUE(client->ReadFrame(&f));
  // The joined message carries the opcode of its first fragment, not that of the continuation
  // which ended it.
  EXPECT_EQ(f.opcode, http::kOpText);
  EXPECT_EQ(f.payload, "Hello, world");
  auto messages = OnLoop([&] { return messages_; });
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], std::make_pair(1, std::string("Hello, world")));
}

TEST_F(WebSocketTest, CloseWithoutCodeReports1006) {
  auto client = Connect();
  ASSERT_TRUE(client->Send(ClientFrame("", http::kOpClose)));
  http::DecodedFrame f;
  std::string raw;
  ASSERT_TRUE(client->ReadFrame(&f, &raw));
  // The peer is answered with 1000, while the owner is told 1006 because the frame held no code.
  EXPECT_EQ(raw, WsBytes({0x88, 0x02, 0x03, 0xe8}));
  EXPECT_TRUE(client->WaitClosed());
  EXPECT_EQ(OnLoop([&] { return close_code_; }), 1006);
  EXPECT_EQ(OnLoop([&] { return close_reason_; }), "");
}

// Every protocol error is answered with a close frame and the connection
// closes; no message reaches the owner and the bytes are not read again.
TEST_F(WebSocketTest, ProtocolErrorsCloseTheConnection) {
  struct Case {
    const char* name;
    // One write per entry; the joined-message row needs two.
    std::vector<std::string> sends;
    int want_code;
    const char* want_reason;
  };
  // Each is below the 10 MiB limit on its own, but 6 + 5 = 11 MiB exceeds it, so the server must
  // add up the fragments.
  const std::string six_mib(6u << 20, 'a');
  const std::string five_mib(5u << 20, 'b');
  // 0xff is the mask flag plus 127, and the length is 0xa00001 = 10485761, one byte above 10 MiB.
  // Just the key follows, so the refusal has to come from the header alone.
  std::string huge_header = WsBytes({0x82, 0xff, 0, 0, 0, 0, 0, 0xa0, 0, 0x01}) + "mask";
  std::string top_bit_header = WsBytes({0x82, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 0x05}) + "mask";
  const Case cases[] = {
      {"unmasked text", {http::EncodeFrame("hi", 2, http::kOpText, false)}, 1002,
       "frame malformed"},
      {"unmasked empty pong", {WsBytes({0x8a, 0x00})}, 1002, "frame malformed"},
      {"unknown opcode", {ClientFrame("x", 3)}, 1002, "frame malformed"},
      {"ping over 125 bytes", {ClientFrame(std::string(126, 'p'), http::kOpPing)}, 1002,
       "frame malformed"},
      {"continuation without a message", {ClientFrame("x", http::kOpContinuation)}, 1002,
       "frame malformed"},
      {"64-bit length above 10 MiB", {huge_header}, 1009, "frame too large, should below 10MB"},
      {"64-bit length with top bit", {top_bit_header}, 1009, "frame too large, should below 10MB"},
      {"joined message above 10 MiB",
       {ClientFrame(six_mib, http::kOpBinary, false), ClientFrame(five_mib, http::kOpContinuation)},
       1009, "frame too large, should below 10MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so earlier entries must not count against this one.
    loop_.RunOnLoop([this] { messages_.clear(); });
    auto client = Connect();
    for (const std::string& bytes : c.sends) ASSERT_TRUE(client->Send(bytes));
    http::DecodedFrame f;
    ASSERT_TRUE(client->ReadFrame(&f));
    EXPECT_EQ(f.opcode, http::kOpClose);
    uint16_t code = 0;
    std::string reason;
    http::ParseClosePayload(f.payload, code, reason);
    EXPECT_EQ(code, c.want_code);
    EXPECT_EQ(reason, c.want_reason);
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_TRUE(OnLoop([&] { return messages_; }).empty());
    // The connection holds no stream any more; sending is refused.
    int sent = -1;
    loop_.RunOnLoop([&] {
      // ws_ has to be alive here: had OnClose or OnError run, their reset would have left it null
      // and sent at -1. The next row's connection replaces it.
      if (ws_) sent = ws_->Send("late", http::kOpText);
    });
    EXPECT_EQ(sent, http::kWebSocketNoStream);
  }
}

TEST_F(WebSocketTest, StreamErrorReachesOnErrorOnceAndSendRefuses) {
  // Keeps ws_ alive after the error so that its state can be examined below.
  delete_on_error_ = false;
  auto client = Connect();
  // Closing before the handler has stored the connection could lose the error this test waits for.
  ASSERT_TRUE(loop_.WaitFor([&] { return ws_ != nullptr; }));
  client->Close();
  ASSERT_TRUE(loop_.WaitFor([&] { return error_code_ != -1; }));
  EXPECT_EQ(OnLoop([&] { return error_code_; }), http::kStreamPeerClosed);
  int sent = -1;
  int state = -1;
  loop_.RunOnLoop([&] {
    sent = ws_->Send("late", http::kOpText);
    state = ws_->state();
    ws_->OnStreamError(99);  // a second report is ignored
  });
  // A lost peer gives the wrong-state code, unlike the no-stream code that follows a protocol
  // error.
  EXPECT_EQ(sent, http::kWebSocketWrongState);
  EXPECT_EQ(state, http::WebSocket::kClosed);
  // Had the second report got through, this would be 99.
  EXPECT_EQ(OnLoop([&] { return error_code_; }), http::kStreamPeerClosed);
}

TEST_F(WebSocketTest, OwnerDeletesConnectionInsideOnMessage) {
  delete_on_message_ = true;
  auto client = Connect();
  // Two messages in one read: the second must not be touched once the owner
  // has deleted the connection.
  ASSERT_TRUE(client->Send(ClientFrame("one", http::kOpText) + ClientFrame("two", http::kOpText)));
  EXPECT_TRUE(client->WaitClosed());
  auto messages = OnLoop([&] { return messages_; });
  // The first message was recorded before the deletion; a second entry would mean that the loop
  // over the received bytes went on after OnMessage returned true.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].second, "one");
}

// An independent client: python3's standard library computes the accept
// value itself and masks with random keys.
TEST_F(WebSocketTest, Python3ClientTalksToTheServer) {
  zq_test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string script = dir.path() + "/ws_client.py";
  // The temporary stream is flushed and closed at the end of this statement, so the script is
  // complete on disk before python3 starts.
  std::ofstream(script) << R"PY(
import base64, hashlib, os, socket, struct, sys

def frame(opcode, payload):
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack("!H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", n)
    mask = os.urandom(4)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))

def recv_exact(s, n):
    out = b""
    while len(out) < n:
        part = s.recv(n - len(out))
        if not part:
            raise SystemExit("closed early")
        out += part
    return out

def read_frame(s):
    b0, b1 = recv_exact(s, 2)
    if b1 & 0x80:
        raise SystemExit("server frame is masked")
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack("!H", recv_exact(s, 2))[0]
    elif n == 127:
        n = struct.unpack("!Q", recv_exact(s, 8))[0]
    return b0 & 0x0F, bool(b0 & 0x80), recv_exact(s, n)

s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=30)
key = base64.b64encode(os.urandom(16)).decode()
s.sendall(("GET /py HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: " + key + "\r\n\r\n").encode())
head = b""
while not head.endswith(b"\r\n\r\n"):
    head += recv_exact(s, 1)
want = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
if not head.startswith(b"HTTP/1.1 101 ") or b"Sec-WebSocket-Accept: " + want + b"\r\n" not in head:
    raise SystemExit("bad handshake: %r" % head)
s.sendall(frame(1, "grüße".encode()))
assert read_frame(s) == (1, True, "grüße".encode()), "text"
blob = os.urandom(100000)
s.sendall(frame(2, blob))
assert read_frame(s) == (2, True, blob), "binary"
s.sendall(frame(9, b"ping!"))
assert read_frame(s) == (10, True, b"ping!"), "pong"
s.sendall(frame(8, struct.pack("!H", 1001) + b"done"))
assert read_frame(s) == (8, True, struct.pack("!H", 1000)), "close"
assert s.recv(1) == b"", "not closed"
print("OK")
)PY";
  int status = -1;
  // Generous bounds: on a loaded machine the exchange takes tens of seconds.
  std::string out =
      zq_test::RunCommand("timeout 120 python3 '" + script + "' " + std::to_string(port_) + " 2>&1",
                          &status);
  // stderr is merged into the output, so a failed assertion's traceback shows up in the message.
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "OK\n");
  // The code the client sent, not the 1000 the server answered with.
  EXPECT_EQ(OnLoop([&] { return close_code_; }), 1001);
  EXPECT_EQ(OnLoop([&] { return close_reason_; }), "done");
  auto messages = OnLoop([&] { return messages_; });
  // The ping was answered without reaching OnMessage, which leaves the text and the binary
  // message.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].second, "grüße");
  EXPECT_EQ(messages[1].second.size(), 100000u);
}

}  // namespace
