#include "quendix/netlib/http/http_stream.h"

#include <dirent.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quendix/netlib/base/shared_bytes.h"
#include "quendix/netlib/http/http_context.h"
#include "quendix/netlib/http/http_listener.h"
#include "quendix/netlib/http/http_server.h"

namespace {

// A stream on one end of a socketpair, driven by a loop on the test thread.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    evthread_use_pthreads();
    base_ = event_base_new();
    context_ = std::make_unique<zq::HttpContext>(base_, "", true, "");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    own_ = fds[0];
    peer_ = fds[1];
    fcntl(peer_, F_SETFL, O_NONBLOCK);
    stream_ = std::make_unique<http::Stream>(context_.get(), true);
    stream_->SetDataHandler([this](const char* d, size_t n) {
      received_.append(d, n);
      return 0;
    });
    stream_->SetErrorHandler([this](int code) { errors_.push_back(code); });
    ASSERT_EQ(stream_->Open(fds[0], "127.0.0.1", 1234), http::kStreamOk);
  }
  void TearDown() override {
    stream_.reset();
    context_.reset();
    if (peer_ >= 0) close(peer_);
    event_base_free(base_);
  }
  void RunFor(int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    event_base_loopexit(base_, &tv);
    event_base_loop(base_, 0);
  }
  // Makes the stream Established by sending it a plain first byte.
  void Establish() {
    ASSERT_EQ(write(peer_, "G", 1), 1);
    RunFor(20);
    ASSERT_EQ(stream_->state(), http::Stream::kEstablished);
  }
  size_t Drain() {
    char buf[65536];
    size_t total = 0;
    ssize_t n;
    while ((n = read(peer_, buf, sizeof(buf))) > 0) total += static_cast<size_t>(n);
    return total;
  }

  // Small socket buffers on both ends: each send is cut, anywhere.
  void ShrinkSocketBuffers(int bytes) {
    ASSERT_EQ(setsockopt(peer_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)), 0);
    ASSERT_EQ(stream_->SetSendBufferSize(bytes), 0);
  }

  // What the reader gets while the loop turns, until `bytes` arrived or
  // 2000 turns passed.
  std::string ReadWhileLooping(size_t bytes) {
    std::string got;
    char buf[65536];
    for (int round = 0; round < 2000 && got.size() < bytes; ++round) {
      RunFor(1);
      ssize_t n;
      while ((n = read(peer_, buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  struct event_base* base_ = nullptr;
  std::unique_ptr<zq::HttpContext> context_;
  std::unique_ptr<http::Stream> stream_;
  int own_ = -1;  // the stream's socket, for the tests that fill it behind its back
  int peer_ = -1;
  std::string received_;
  std::vector<int> errors_;
};

TEST_F(StreamTest, StateChecks) {
  EXPECT_EQ(stream_->Open(peer_, "x", 1), http::kStreamWrongState);
  EXPECT_EQ(stream_->Write("early"), http::kStreamNotWritable);
  EXPECT_EQ(stream_->PauseRead(), http::kStreamWrongState);
  Establish();
  EXPECT_EQ(received_, "G");  // a first byte that arrives alone is plain HTTP
  EXPECT_EQ(stream_->Write(""), http::kStreamNotWritable);
  EXPECT_EQ(stream_->Write("ab", 2), http::kStreamNotWritable);
  EXPECT_EQ(stream_->GetPendingBytes(), 0u);
  EXPECT_EQ(stream_->PauseRead(), 0);
  EXPECT_EQ(stream_->ResumeRead(), 0);
}

TEST_F(StreamTest, PeerCloseBeforeAnyByteIsCode10) {
  close(peer_);
  peer_ = -1;
  RunFor(20);
  EXPECT_EQ(errors_, std::vector<int>{http::kStreamPeerClosed});
  EXPECT_EQ(stream_->state(), http::Stream::kClosed);
}

TEST_F(StreamTest, SentHandlerOnceWhenQueueEmpties) {
  Establish();
  int sent = 0;
  uint64_t pending_at_sent = 1;
  stream_->SetSentHandler([&] {
    ++sent;
    pending_at_sent = stream_->GetPendingBytes();
  });
  ASSERT_EQ(stream_->Write("one"), 0);
  ASSERT_EQ(stream_->Write("xtwo", 1), 0);
  ASSERT_EQ(stream_->Write("three"), 0);
  EXPECT_EQ(stream_->GetPendingBytes(), 11u);
  RunFor(20);
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(pending_at_sent, 0u);
  char buf[64];
  ssize_t n = read(peer_, buf, sizeof(buf));
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "onetwothree");
}

TEST_F(StreamTest, SendRateLimitAndDrain) {
  Establish();
  // 100000 B/s refilled every 100 ms: 10000 bytes per refill, the first on
  // the next loop turn.
  stream_->SetSendRate(100000, 100);
  int drains = 0;
  stream_->SetDrainHandler(20000, [&] { ++drains; });
  ASSERT_EQ(stream_->Write(std::string(25000, 'r')), 0);
  RunFor(50);
  EXPECT_EQ(Drain(), 10000u);
  // One pass left 15000 queued (below 20000); the bucket stopped the next.
  EXPECT_EQ(drains, 1);
  RunFor(100);
  EXPECT_EQ(Drain(), 10000u);  // resumed by the refill, no new write
  RunFor(100);
  EXPECT_EQ(Drain(), 5000u);
  EXPECT_EQ(stream_->GetPendingBytes(), 0u);
  EXPECT_EQ(drains, 2);  // not on the pass that emptied the queue
}

TEST_F(StreamTest, PartialSendKeepsTheRestOfItsGrant) {
  Establish();
  // A small socket buffer makes each send partial; the bytes granted for the
  // interval must still leave once the client reads, before the next refill.
  ASSERT_NO_FATAL_FAILURE(ShrinkSocketBuffers(4096));
  stream_->SetSendRate(1000000, 100);  // 100000 bytes per 100 ms
  ASSERT_EQ(stream_->Write(std::string(100000, 'p')), 0);
  size_t total = 0;
  for (int round = 0; round < 200 && total < 100000; ++round) {
    RunFor(1);
    total += Drain();
  }
  EXPECT_EQ(total, 100000u);
  EXPECT_EQ(stream_->GetPendingBytes(), 0u);
}

// Many queued chunks leave in gathered sends that a small socket buffer cuts
// anywhere, inside a chunk or between two; the reader must get every byte
// once and in order.
TEST_F(StreamTest, GatheredSendsKeepOrderAcrossPartialWrites) {
  Establish();
  ASSERT_NO_FATAL_FAILURE(ShrinkSocketBuffers(4096));
  std::string want;
  for (int i = 0; i < 40; ++i) {
    std::string chunk(1 + (i * 7919) % 20000, static_cast<char>('a' + i % 26));
    chunk[0] = static_cast<char>('0' + i % 10);
    const uint64_t offset = static_cast<uint64_t>(i % 3);
    if (offset >= chunk.size()) continue;
    want += chunk.substr(offset);
    ASSERT_EQ(stream_->Write(chunk, offset), 0);
  }
  const std::string got = ReadWhileLooping(want.size());
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  EXPECT_EQ(stream_->GetPendingBytes(), 0u);
}

// A write to an idle stream is tried on the writing turn, where the socket
// can turn out full: the stream must then wait for the poller, and tell its
// drain handler nothing, for no byte left.
TEST_F(StreamTest, WriteToAFullSocketWaitsForRoom) {
  Establish();
  const std::string fill(4096, 'f');
  size_t filled = 0;
  ssize_t n;
  while ((n = write(own_, fill.data(), fill.size())) > 0) filled += static_cast<size_t>(n);
  ASSERT_GT(filled, 0u);
  int drains = 0;
  int sent = 0;
  stream_->SetDrainHandler(1 << 20, [&] { ++drains; });
  stream_->SetSentHandler([&] { ++sent; });
  ASSERT_EQ(stream_->Write("tail"), 0);
  RunFor(20);
  EXPECT_EQ(drains, 0);
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(stream_->GetPendingBytes(), 4u);
  // The reader makes room; the poller wakes the stream and the bytes go.
  std::string got;
  char buf[65536];
  for (int round = 0; round < 200 && got.size() < filled + 4; ++round) {
    while ((n = read(peer_, buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
    RunFor(1);
  }
  while ((n = read(peer_, buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
  ASSERT_EQ(got.size(), filled + 4);
  EXPECT_EQ(got.substr(filled), "tail");
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(stream_->GetPendingBytes(), 0u);
}

TEST_F(StreamTest, FlushOnDestroyPushesQueuedBytes) {
  Establish();
  ASSERT_EQ(stream_->Write("last words"), 0);
  stream_->set_flush_on_destroy(true);
  stream_.reset();  // no loop turn: only the synchronous flush can send
  char buf[64];
  ssize_t n = read(peer_, buf, sizeof(buf));
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "last words");
  EXPECT_TRUE(errors_.empty());
}

// Views of one block the test owns: what the queue holds shows in the
// block's use count.
std::shared_ptr<std::string> RandomBlock(size_t size, uint64_t seed) {
  auto block = std::make_shared<std::string>(size, '\0');
  std::mt19937_64 rng(seed);
  for (char& c : *block) c = static_cast<char>(rng());
  return block;
}

zq::SharedBytes ViewOf(const std::shared_ptr<std::string>& block, size_t pos, size_t n) {
  return zq::SharedBytes(std::shared_ptr<const char>(block, block->data() + pos), n);
}

// Views and owned strings queued in turn leave in gathered sends a small
// socket buffer cuts anywhere; every byte arrives once and in order, and
// each view is let go once its last byte is out.
TEST_F(StreamTest, ViewsAndStringsKeepOrderAcrossPartialSends) {
  Establish();
  ASSERT_NO_FATAL_FAILURE(ShrinkSocketBuffers(4096));
  auto block = RandomBlock(300000, 7);
  std::string want;
  size_t pos = 0;
  for (int i = 0; i < 40; ++i) {
    const size_t n = 1 + (i * 7919) % 9000;
    if (i % 3 == 2) {
      const std::string own(n, static_cast<char>('a' + i % 26));
      want += own;
      ASSERT_EQ(stream_->Write(own), 0);
    } else {
      want += block->substr(pos, n);
      ASSERT_EQ(stream_->Write(ViewOf(block, pos, n)), 0);
      pos += n;
    }
  }
  EXPECT_EQ(stream_->Write(zq::SharedBytes()), http::kStreamNotWritable);
  EXPECT_EQ(stream_->GetPendingBytes(), want.size());
  const std::string got = ReadWhileLooping(want.size());
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  EXPECT_EQ(stream_->GetPendingBytes(), 0u);
  EXPECT_EQ(block.use_count(), 1);
}

// Views that cannot go out are let go when the stream closes, by an error
// or by its owner, not when the stream is freed later.
TEST_F(StreamTest, ClosedStreamLetsGoOfItsViews) {
  for (const int code : {int{http::kStreamPeerClosed}, int{http::kStreamOk}}) {
    SCOPED_TRACE(code);
    TearDown();
    SetUp();
    Establish();
    const std::string fill(4096, 'f');
    while (write(own_, fill.data(), fill.size()) > 0) {
    }
    auto block = RandomBlock(10000, 8);
    ASSERT_EQ(stream_->Write(ViewOf(block, 0, 6000)), 0);
    ASSERT_EQ(stream_->Write(ViewOf(block, 6000, 4000)), 0);
    RunFor(5);
    EXPECT_EQ(stream_->GetPendingBytes(), 10000u);
    EXPECT_EQ(block.use_count(), 3);
    stream_->Close(code);
    EXPECT_EQ(block.use_count(), 1);
    EXPECT_EQ(stream_->GetPendingBytes(), 0u);
  }
}

// A queue that stops moving copies its views: the block goes back to its
// owner at once, nothing queued changes size, and the reader still gets
// every byte once and in order, a view cut by a partial send included.
TEST_F(StreamTest, OwnedQueueLetsGoOfViewsAndSendsTheSameBytes) {
  Establish();
  ASSERT_NO_FATAL_FAILURE(ShrinkSocketBuffers(4096));
  auto block = RandomBlock(200000, 9);
  std::string want;
  for (size_t pos = 0; pos < block->size(); pos += 50000) {
    want += block->substr(pos, 50000);
    ASSERT_EQ(stream_->Write(ViewOf(block, pos, 50000)), 0);
    const std::string own(777, static_cast<char>('k' + pos % 7));
    want += own;
    ASSERT_EQ(stream_->Write(own), 0);
  }
  RunFor(5);
  const uint64_t pending = stream_->GetPendingBytes();
  ASSERT_GT(pending, 0u);
  ASSERT_LT(pending, want.size()) << "nothing went out: no view was cut by a send";
  stream_->OwnQueuedBytes();
  EXPECT_EQ(block.use_count(), 1);
  EXPECT_EQ(stream_->GetPendingBytes(), pending);
  const std::string got = ReadWhileLooping(want.size());
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  EXPECT_EQ(stream_->GetPendingBytes(), 0u);
}

// A self-signed certificate made in process, for a TLS stream on the
// socketpair.
struct TestIdentity {
  TestIdentity() {
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY_CTX_set_ec_paramgen_curve_nid(kctx, NID_X9_62_prime256v1);
    EVP_PKEY_keygen(kctx, &key);
    EVP_PKEY_CTX_free(kctx);
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
  }
  ~TestIdentity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

// A TLS write the socket cannot take is retried later with the same length
// (the session already holds the record made from the first try). Views
// queued meanwhile become the only hold on their bytes once their owner
// lets go, and the client must still read the bytes as they were queued.
TEST_F(StreamTest, TlsRetriedWritesOfViewsDeliverTheBytesAsQueued) {
  TestIdentity identity;
  SSL_CTX* server_ctx = context_->GetSslContext();
  ASSERT_NE(server_ctx, nullptr);
  ASSERT_EQ(SSL_CTX_use_certificate(server_ctx, identity.cert), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(server_ctx, identity.key), 1);
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  X509_STORE_add_cert(SSL_CTX_get_cert_store(client_ctx), identity.cert);
  SSL_CTX_set_verify(client_ctx, SSL_VERIFY_PEER, nullptr);
  SSL* client = SSL_new(client_ctx);
  SSL_set_fd(client, peer_);
  SSL_set1_host(client, "localhost");
  SSL_set_connect_state(client);
  ASSERT_NO_FATAL_FAILURE(ShrinkSocketBuffers(8192));
  int handshake = 0;
  for (int round = 0; round < 500 && handshake != 1; ++round) {
    handshake = SSL_do_handshake(client);
    RunFor(1);
  }
  ASSERT_EQ(handshake, 1);
  ASSERT_EQ(stream_->state(), http::Stream::kEstablished);
  ASSERT_TRUE(stream_->is_tls());

  auto owner = RandomBlock(1 << 20, 9);
  const std::string want = *owner;
  for (size_t pos = 0; pos < want.size(); pos += 100000) {
    ASSERT_EQ(stream_->Write(ViewOf(owner, pos, std::min<size_t>(100000, want.size() - pos))), 0);
  }
  RunFor(20);  // the client reads nothing: the socket fills, a write waits
  ASSERT_GT(stream_->GetPendingBytes(), 0u);
  // The owner is done with its block as far as it knows.
  std::weak_ptr<std::string> gone = owner;
  owner.reset();
  EXPECT_FALSE(gone.expired());  // the queue holds it

  std::string got;
  char buf[16384];
  for (int round = 0; round < 5000 && got.size() < want.size(); ++round) {
    int n;
    while ((n = SSL_read(client, buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
    RunFor(1);
  }
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  EXPECT_EQ(stream_->GetPendingBytes(), 0u);
  EXPECT_TRUE(errors_.empty());
  EXPECT_TRUE(gone.expired());
  SSL_free(client);
  SSL_CTX_free(client_ctx);
}

int OpenFdCount() {
  int count = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d && readdir(d)) ++count;
  if (d) closedir(d);
  return count;
}

TEST(HttpListener, ListenResults) {
  evthread_use_pthreads();
  struct event_base* base = event_base_new();
  {
  zq::HttpContext context(base, "", true, "");
  zq::HttpServer server(&context, "", true);
  {
    http::HttpListener any(&server, true);
    EXPECT_EQ(any.Listen(0, ""), 0);
    EXPECT_EQ(any.ip(), "0.0.0.0");
    EXPECT_NE(any.port(), 0);

    int fds_before = OpenFdCount();
    http::HttpListener taken(&server, true);
    EXPECT_EQ(taken.Listen(any.port(), ""), EADDRINUSE);
    EXPECT_EQ(OpenFdCount(), fds_before);  // no socket left open
  }
  struct Case {
    const char* ip;
    bool ipv4;
    int want;
  };
  const Case cases[] = {
      {"1.2.3", true, http::kListenBadAddress},
      {"::1", true, http::kListenBadAddress},
      {"127.0.0.1", false, http::kListenBadAddress},
      {"localhost", true, http::kListenBadAddress},
      {"127.0.0.1", true, 0},
      {"::1", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    http::HttpListener listener(&server, c.ipv4);
    EXPECT_EQ(listener.Listen(0, c.ip), c.want);
  }
  EXPECT_EQ(server.Listen(0, "127.0.0.1"), 0);
  EXPECT_NE(server.port(), 0);
  }
  event_base_free(base);
}

}  // namespace
