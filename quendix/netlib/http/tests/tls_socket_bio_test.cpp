#include "quendix/netlib/http/tls_socket_bio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quendix/netlib/http/tests/test_servers_helper.h"

namespace zq {
namespace {

// A connected stream pair; the BIO reads the non-blocking end.
class BioPair {
 public:
  BioPair() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    fcntl(fds_[0], F_SETFL, fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
    bio_ = NewRecordSocketBio(fds_[0]);
  }
  ~BioPair() {
    BIO_free(bio_);
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  void Write(const std::string& bytes) {
    ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void CloseWriter() {
    close(fds_[1]);
    fds_[1] = -1;
  }
  bool SocketEmpty() const {
    char peek = 0;
    return recv(fds_[0], &peek, 1, MSG_PEEK | MSG_DONTWAIT) == -1 &&
           (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  // Up to size bytes, or "" with *rc set to the BIO's result.
  std::string Read(int size, int* rc) {
    std::string out(static_cast<size_t>(size), '\0');
    *rc = BIO_read(bio_, out.data(), size);
    out.resize(*rc > 0 ? static_cast<size_t>(*rc) : 0);
    return out;
  }
  BIO* bio() const { return bio_; }

 private:
  int fds_[2] = {-1, -1};
  BIO* bio_ = nullptr;
};

// The record reads libssl makes without read-ahead: a header, then the body.
// Each body read takes the next header along, so the header read after it
// is served while the socket is empty.
// That is the BIO of a paused reader (bulk reads off).
TEST(RecordSocketBio, BodyReadTakesTheNextHeaderAlong) {
  BioPair pair;
  SetRecordSocketBioBulk(pair.bio(), false);
  const std::string first = "HDR01" + std::string(300, 'a');
  const std::string second = "HDR02" + std::string(200, 'b');
  pair.Write(first + second);
  int rc = 0;
  EXPECT_EQ(pair.Read(5, &rc), "HDR01");
  EXPECT_EQ(BIO_pending(pair.bio()), 5);  // the first body's front came along
  EXPECT_EQ(pair.Read(5, &rc), first.substr(5, 5));
  EXPECT_EQ(pair.Read(295, &rc), first.substr(10));
  EXPECT_EQ(BIO_pending(pair.bio()), 5);
  ASSERT_FALSE(pair.SocketEmpty());
  EXPECT_EQ(pair.Read(5, &rc), "HDR02");
  EXPECT_EQ(BIO_pending(pair.bio()), 0);
  EXPECT_EQ(pair.Read(200, &rc), second.substr(5));
  EXPECT_EQ(BIO_pending(pair.bio()), 0);
  ASSERT_TRUE(pair.SocketEmpty());
  // Nothing left: a retry, not an end.
  EXPECT_EQ(pair.Read(5, &rc), "");
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(BIO_should_retry(pair.bio()));
  EXPECT_EQ(BIO_eof(pair.bio()), 0);

  // A header that arrived whole with the body before it is handed out from
  // the BIO although the socket holds nothing.
  pair.Write(std::string(100, 'c') + "HDR03");
  EXPECT_EQ(pair.Read(100, &rc), std::string(100, 'c'));
  ASSERT_TRUE(pair.SocketEmpty());
  EXPECT_EQ(BIO_pending(pair.bio()), 5);
  EXPECT_EQ(pair.Read(5, &rc), "HDR03");

  // The end of the stream comes after the held bytes, and marks BIO_eof.
  pair.Write(std::string(10, 'd') + "HD");
  pair.CloseWriter();
  EXPECT_EQ(pair.Read(10, &rc), std::string(10, 'd'));
  EXPECT_EQ(pair.Read(5, &rc), "HD");
  EXPECT_EQ(BIO_eof(pair.bio()), 0);
  EXPECT_EQ(pair.Read(3, &rc), "");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(BIO_eof(pair.bio()), 1);
}

// Bytes that differ with their stream position, so a byte lost, repeated or
// out of order shows.
std::string StreamBytes(size_t from, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    const size_t at = from + i;
    bytes[i] = static_cast<char>(at * 131 + at / 977);
  }
  return bytes;
}

// Seeded writes and reads of any size against a model of the stream, with
// bulk reads turned off and on as a reader pauses and resumes: every read
// gives the next bytes of the stream, exactly as many as the hold or else the
// socket has; a read served from the hold takes nothing from the socket; a
// socket read holds what the socket had past the ask, up to its room (a
// header off bulk; a room that doubles while filled, up to the bound, and
// starts small again after a pause). The writer ends the stream while bytes may still be held:
// BIO_eof holds only once they are all read and the socket met the end.
TEST(RecordSocketBio, ReadsOfAnySizeGiveTheStreamInOrder) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  enum Mode { kBulk, kToggled, kLimited };
  for (const Mode mode : {kBulk, kToggled, kLimited}) {
    SCOPED_TRACE(mode == kBulk ? "bulk" : mode == kToggled ? "bulk turned off and on" : "limited");
    BioPair pair;
    bool bulk = true;
    // What the reader takes before it may pause, set before each read.
    size_t limit = kRecordBioBulkBytes;
    // Bytes written and read so far; the stream's bytes follow from their
    // position, so no copy of it is kept.
    size_t sent = 0;
    size_t got = 0;
    size_t pending = 0;  // the model of what the BIO holds
    bool held_in_header_room = false;
    // The model of the next bulk room: doubles when a read fills it, starts
    // small again after a pause.
    size_t next_room = 32 * 1024;
    bool ended = false;
    bool met_end = false;
    for (int step = 0; !met_end; ++step) {
      ASSERT_LT(step, 100000);
      if (step == 3000) {
        pair.CloseWriter();
        ended = true;
      }
      // The writer blocks on a full socket: keep what is unread well below it.
      if (!ended && sent - got < 65536 && random() % 3 == 0) {
        const std::string chunk = StreamBytes(sent, random() % 40000 + 1);
        pair.Write(chunk);
        sent += chunk.size();
      }
      if (mode != kBulk && random() % 8 == 0) {
        bulk = !bulk;
        SetRecordSocketBioBulk(pair.bio(), bulk);
        if (!bulk) {
          next_room = 32 * 1024;
          // A paused reader's held bytes keep a room of their own size.
          ASSERT_EQ(RecordSocketBioRoomBytes(pair.bio()), held_in_header_room ? 0u : pending);
        }
      }
      if (mode == kLimited) {
        const size_t limits[] = {0, random() % 7, random() % 100000, kRecordBioBulkBytes};
        limit = limits[random() % 4];
        SetRecordSocketBioLimit(pair.bio(), limit);
      }
      int rc = 0;
      const size_t asked = random() % 3 == 0 ? 5 : random() % 20000 + 1;
      const size_t in_socket = sent - got - pending;
      const std::string piece = pair.Read(static_cast<int>(asked), &rc);
      if (pending != 0) {
        ASSERT_EQ(piece.size(), std::min(asked, pending));
        pending -= piece.size();
      } else if (in_socket != 0) {
        ASSERT_EQ(piece.size(), std::min(asked, in_socket));
        const size_t left = limit > asked ? limit - asked : 0;
        const size_t past = bulk ? std::max<size_t>(5, std::min(left, kRecordBioBulkBytes)) : 5;
        size_t room = past;
        held_in_header_room = past <= 5;
        if (!held_in_header_room) {
          ASSERT_EQ(RecordSocketBioRoomBytes(pair.bio()), next_room);
          room = std::min(next_room, past);
        }
        pending = std::min(in_socket - piece.size(), room);
        ASSERT_LE(pending, past);
        if (!held_in_header_room && pending == next_room) {
          next_room = std::min(2 * next_room, kRecordBioBulkBytes);
        }
      } else {
        ASSERT_TRUE(piece.empty());
        ASSERT_EQ(rc, ended ? 0 : -1);
        ASSERT_EQ(BIO_should_retry(pair.bio()) != 0, !ended);
        // A drained socket and an empty hold: no memory kept in between.
        ASSERT_EQ(RecordSocketBioRoomBytes(pair.bio()), 0u);
        met_end = ended;
      }
      ASSERT_EQ(BIO_pending(pair.bio()), static_cast<long>(pending)) << "at " << got;
      ASSERT_LE(RecordSocketBioRoomBytes(pair.bio()), kRecordBioBulkBytes);
      // Off bulk, an empty hold keeps no memory either.
      if (!bulk && pending == 0) {
        ASSERT_EQ(RecordSocketBioRoomBytes(pair.bio()), 0u);
      }
      ASSERT_EQ(BIO_eof(pair.bio()), met_end ? 1 : 0);
      ASSERT_TRUE(piece == StreamBytes(got, piece.size())) << "at " << got;
      got += piece.size();
    }
    EXPECT_EQ(got, sent);
  }
}

// Scripted bulk reads over records of a given body size, all written before
// the first read: the reader asks for a header, then its body, as libssl
// does, and each case says which reads the hold serves and where the socket
// comes in.
TEST(RecordSocketBio, BulkHoldServesRecordsPastTheAsk) {
  struct Case {
    const char* name;
    size_t body_bytes;  // of each record
    int records;
    bool close_after;  // the writer closes after the records: no more bytes
  };
  const Case cases[] = {
      // One socket read takes them all; every later read comes from the hold.
      {"hold spans several records", 1000, 20, false},
      // The first room (32 KiB) ends inside the second record's body: that
      // body comes partly from the hold, the rest straight from the socket.
      {"record split across the hold's end", 20000, 4, false},
      // The end of the stream waits behind every held byte.
      {"end with bytes still held", 3000, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BioPair pair;
    std::string stream;
    for (int r = 0; r < c.records; ++r) {
      stream += "HDR" + std::string(1, static_cast<char>('0' + r % 10)) + "!";
      stream += StreamBytes(stream.size(), c.body_bytes);
    }
    pair.Write(stream);
    if (c.close_after) pair.CloseWriter();
    size_t at = 0;
    int socket_reads = 0;
    for (int r = 0; r < c.records; ++r) {
      for (const size_t ask : {size_t{5}, c.body_bytes}) {
        for (size_t left = ask; left > 0;) {
          const long held = BIO_pending(pair.bio());
          int rc = 0;
          const std::string piece = pair.Read(static_cast<int>(left), &rc);
          ASSERT_GT(rc, 0) << "record " << r;
          ASSERT_TRUE(stream.compare(at, piece.size(), piece) == 0) << "at " << at;
          if (held == 0) {
            ++socket_reads;
          } else {
            // From the hold alone: no more than it had, and it shrinks by it.
            ASSERT_EQ(piece.size(), std::min(left, static_cast<size_t>(held)));
            ASSERT_EQ(BIO_pending(pair.bio()), held - static_cast<long>(piece.size()));
          }
          at += piece.size();
          left -= piece.size();
          ASSERT_EQ(BIO_eof(pair.bio()), 0);
        }
      }
    }
    EXPECT_EQ(at, stream.size());
    EXPECT_EQ(BIO_pending(pair.bio()), 0);
    const size_t first_room = 32 * 1024;
    // A socket read per room's worth, not per record: rooms double while filled.
    EXPECT_EQ(socket_reads, stream.size() <= first_room ? 1 : 2) << stream.size();
    int rc = 0;
    EXPECT_EQ(pair.Read(5, &rc), "");
    EXPECT_EQ(rc, c.close_after ? 0 : -1);
    EXPECT_EQ(BIO_eof(pair.bio()), c.close_after ? 1 : 0);
  }
}

// A TLS server on the other end of the socket sends several records and
// closes without close_notify. The client session (no read-ahead, the BIO in
// bulk) reads every byte in order, holds several records at once, and then
// reads the bare end as the peer's close.
TEST(RecordSocketBio, SessionReadsHeldRecordsThenAnEndWithoutCloseNotify) {
  zq_test::ScratchDir dir("zqbio");
  zq_test::TestCa ca(dir.path());
  ASSERT_TRUE(ca.ok());
  ASSERT_TRUE(ca.IssueServerCert("srv"));
  int fds[2] = {-1, -1};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The whole answer fits the socket, so it is all there before the first read.
  const int socket_bytes = 1 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &socket_bytes, sizeof(socket_bytes));
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  const std::string answer = StreamBytes(0, 200000);

  SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(server_ctx, ca.cert_file("srv").c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(server_ctx, ca.key_file("srv").c_str(), SSL_FILETYPE_PEM),
            1);
  bool server_ok = false;
  std::thread server([&] {
    SSL* ssl = SSL_new(server_ctx);
    SSL_set_fd(ssl, fds[1]);
    // Many small records: the client's first socket read holds several.
    server_ok = SSL_accept(ssl) == 1;
    for (size_t at = 0; server_ok && at < answer.size(); at += 4000) {
      const int n = static_cast<int>(std::min<size_t>(4000, answer.size() - at));
      server_ok = SSL_write(ssl, answer.data() + at, n) == n;
    }
    // No SSL_shutdown: the stream just ends.
    SSL_free(ssl);
    close(fds[1]);
  });

  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_EQ(SSL_CTX_load_verify_locations(client_ctx, ca.ca_file().c_str(), nullptr), 1);
  SSL* client = SSL_new(client_ctx);
  BIO* bio = NewRecordSocketBio(fds[0]);
  SSL_set_bio(client, bio, bio);
  SSL_set_verify(client, SSL_VERIFY_PEER, nullptr);
  SSL_set1_host(client, "localhost");
  SSL_set_options(client, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_set_connect_state(client);
  auto wait_readable = [&] {
    pollfd p{fds[0], POLLIN, 0};
    return poll(&p, 1, 10000) == 1;
  };
  for (int r = SSL_do_handshake(client); r != 1; r = SSL_do_handshake(client)) {
    ASSERT_EQ(SSL_get_error(client, r), SSL_ERROR_WANT_READ);
    ASSERT_TRUE(wait_readable());
  }
  server.join();
  ASSERT_TRUE(server_ok);

  std::string got;
  long most_held = 0;
  int end = 0;
  char buf[16384];
  while (end == 0) {
    const int n = SSL_read(client, buf, sizeof(buf));
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      most_held = std::max<long>(most_held, BIO_pending(bio));
      continue;
    }
    const int err = SSL_get_error(client, n);
    if (err == SSL_ERROR_WANT_READ) {
      ASSERT_TRUE(wait_readable());
    } else {
      end = err;
    }
  }
  EXPECT_EQ(end, SSL_ERROR_ZERO_RETURN);
  EXPECT_TRUE(got == answer) << got.size();
  EXPECT_GT(most_held, 3 * 4000) << "the hold never spanned several records";
  EXPECT_EQ(BIO_eof(bio), 1);
  ERR_clear_error();
  SSL_free(client);
  SSL_CTX_free(client_ctx);
  SSL_CTX_free(server_ctx);
  close(fds[0]);
}

}  // namespace
}  // namespace zq
