#include "quendix/netlib/http/tls_socket_bio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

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
TEST(RecordSocketBio, BodyReadTakesTheNextHeaderAlong) {
  BioPair pair;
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

// Seeded writes and reads of any size against a string model: the bytes come
// out in order, whole, and the BIO never holds more than a header.
TEST(RecordSocketBio, ReadsOfAnySizeGiveTheStreamInOrder) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  BioPair pair;
  std::string sent;
  std::string got;
  for (int step = 0; step < 3000; ++step) {
    // The writer blocks on a full socket: keep what is unread well below it.
    if (sent.size() - got.size() < 65536 && random() % 3 == 0) {
      std::string chunk(random() % 40000 + 1, '\0');
      // Bytes that differ with their stream position, so a byte lost, repeated
      // or out of order shows.
      for (size_t i = 0; i < chunk.size(); ++i) {
        const size_t at = sent.size() + i;
        chunk[i] = static_cast<char>(at * 131 + at / 977);
      }
      pair.Write(chunk);
      sent += chunk;
    }
    int rc = 0;
    const int size = static_cast<int>(random() % 3 == 0 ? 5 : random() % 20000 + 1);
    const std::string piece = pair.Read(size, &rc);
    ASSERT_TRUE(rc > 0 || (rc == -1 && BIO_should_retry(pair.bio())));
    ASSERT_LE(BIO_pending(pair.bio()), 5);
    ASSERT_TRUE(sent.compare(got.size(), piece.size(), piece) == 0) << "at " << got.size();
    got += piece;
  }
  for (int rc = 1; rc > 0;) got += pair.Read(16384, &rc);
  EXPECT_TRUE(got == sent);
}

}  // namespace
}  // namespace zq
