// One DASH session shared by several players, in process: the proxy runs on
// this thread's loop, which runs only when the test lets it, so requests
// sent meanwhile are read in one loop turn, as a busy proxy reads them. Each
// request the session takes must be answered, whatever its other players'
// answers do meanwhile.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "quendix/netlib/base/tests/slow_build.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/rewrite_params.h"
#include "quendix/src/core/proxy/tests/player_fetch_helper.h"
#include "quendix/src/core/proxy/tests/scripted_origin_helper.h"
#include "quendix/src/core/tests/log_capture.h"
#include "quendix/src/core/tests/python_service.h"

namespace zq {
namespace {

using zq_conn_test::TestLoop;
using zq_proxy_test::Pattern;

// Files below argv[1], whole or by one range. The answer to a path holding
// "init" waits until argv[1]/release exists: a preload of the init file
// runs as long as the test wants.
constexpr char kHeldInitOrigin[] = R"(
sys.stderr = open(os.devnull, 'w')  # the proxy hangs up on retired downloads
root = sys.argv[1]

def serve(c):
    for head in heads(c):
        path = head.split(b' ', 2)[1].split(b'?', 1)[0].decode()
        if 'init' in path:
            while not os.path.exists(os.path.join(root, 'release')): time.sleep(0.01)
        try:
            data = open(root + path, 'rb').read()
        except OSError:
            c.sendall(b'HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n'); continue
        n = len(data)
        m = re.search(rb'[Rr]ange: bytes=(\d+)-(\d*)', head)
        if m is None:
            c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n' % n + data); continue
        a = int(m.group(1)); b = min(int(m.group(2)) if m.group(2) else n - 1, n - 1)
        c.sendall(b'HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\n'
                  b'Content-Length: %d\r\n\r\n' % (a, b, n, b - a + 1) + data[a:b + 1])

serve_forever(listen(), serve)
)";

const uint64_t kDashSizes[] = {5000, 150000, 120000, 130000, 90000};  // init, seg-1 .. seg-4
const uint64_t kLargeInitSize = (uint64_t{3} << 19) + 555;  // 1.5 MiB: under the preload cap

// A player's connection to the proxy, read without blocking between loop
// turns. rcvbuf: a small receive buffer, for a player that does not read
// yet, so that its answer stays queued in the proxy.
class Player {
 public:
  explicit Player(int port, int rcvbuf = 0) : port_(port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~Player() {
    if (fd_ >= 0) close(fd_);
  }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // GET of url's path, as a player that closes after the answer.
  bool Get(const std::string& url) {
    const std::string path = url.substr(url.find('/', url.find("://") + 3));
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nConnection: close\r\n\r\n";
    return fd_ >= 0 && send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(request.size());
  }
  // Takes what arrived; true once the proxy has closed the connection.
  bool Read() {
    char buf[65536];
    while (!closed_ && fd_ >= 0) {
      const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
      if (n > 0) {
        raw_.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        closed_ = true;
      } else {
        break;
      }
    }
    return closed_;
  }
  int status() const { return raw_.size() > 12 ? atoi(raw_.c_str() + 9) : 0; }
  std::string head() const { return raw_.substr(0, raw_.find("\r\n\r\n")); }
  std::string body() const {
    const size_t end = raw_.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : raw_.substr(end + 4);
  }

 private:
  const int port_;
  int fd_ = -1;
  bool closed_ = false;
  std::string raw_;
};

class DashSessionRaceE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zq_test::ScratchDir("zqdashrace");
    files_ = new std::vector<std::string>();
    ASSERT_EQ(0, mkdir(dir_->File("www").c_str(), 0700));
    ASSERT_EQ(0, mkdir(dir_->File("www/video1").c_str(), 0700));
    for (size_t i = 0; i < 5; ++i) {
      files_->push_back(Pattern(kDashSizes[i], 3000 + static_cast<uint32_t>(i)));
      ASSERT_TRUE(dir_->Write(i == 0 ? "www/video1/init.mp4" : "www/video1/seg-" + std::to_string(i) + ".m4s",
                              (*files_)[i]));
    }
    const std::string mpd =
        "<MPD mediaPresentationDuration=\"PT4S\"><Period><AdaptationSet mimeType=\"video/mp4\">"
        "<SegmentTemplate initialization=\"$RepresentationID$/init.mp4\" "
        "media=\"$RepresentationID$/seg-$Number$.m4s\" startNumber=\"1\" duration=\"1000\"/>"
        "<Representation id=\"video1\"/></AdaptationSet></Period>";
    ASSERT_TRUE(dir_->Write("www/d.mpd", mpd + "</MPD>"));
    // Far more than the socket buffers between the proxy and a player that
    // does not read hold: its answer stays in the writing.
    ASSERT_TRUE(dir_->Write("www/big.mpd", mpd + "<!--" + std::string(3 << 20, 'x') + "--></MPD>"));
    // An init file under the preload cap but past the bound of a player's
    // queue, so that its answer from memory waits for the player to drain.
    ASSERT_EQ(0, mkdir(dir_->File("www/large").c_str(), 0700));
    ASSERT_EQ(0, mkdir(dir_->File("www/large/video1").c_str(), 0700));
    large_init_ = new std::string(Pattern(kLargeInitSize, 4000));
    ASSERT_TRUE(dir_->Write("www/large/video1/init.mp4", *large_init_));
    ASSERT_TRUE(dir_->Write("www/large/video1/seg-1.m4s", (*files_)[1]));
    ASSERT_TRUE(dir_->Write("www/large/d.mpd", mpd + "</MPD>"));
  }
  static void TearDownTestSuite() {
    delete large_init_;
    delete files_;
    delete dir_;
  }

  void SetUp() override {
    unlink(dir_->File("www/release").c_str());
    origin_ = zq_proxy_test::StartOrigin(dir_->path(), "held_init", kHeldInitOrigin, {dir_->File("www")});
    ASSERT_GT(origin_->port(), 0);
    proxy_ = std::make_unique<zq_proxy_test::OriginProxy>(&loop_);
    ASSERT_TRUE(proxy_->listening());
    port_ = proxy_->proxy()->port();
  }
  void TearDown() override {
    proxy_.reset();
    origin_.reset();
  }

  std::string ManifestUrl(const std::string& name) {
    std::string url = "http://127.0.0.1:" + std::to_string(origin_->port()) + "/" + name;
    RewriteParams params;
    params.mode = 9;
    EXPECT_EQ(0, proxy_->proxy()->RewriteUrl(&url, params));
    return url;
  }
  // The proxy URL of one file of the session that answered `manifest`.
  static std::string FileUrl(const std::string& mpd_url, const std::string& manifest, const std::string& file) {
    const size_t at = manifest.find("zqdid=");
    const std::string did = manifest.substr(at + 6, manifest.find_first_not_of("0123456789", at + 6) - at - 6);
    return mpd_url.substr(0, mpd_url.rfind('/', mpd_url.find('?')) + 1) + file + "?zqmod=9&zqtt=13&zqdid=" + did;
  }
  // Runs the loop until every player's answer has ended.
  bool RunUntilAnswered(std::initializer_list<Player*> players) {
    return loop_.RunUntil(
        [&] {
          bool all = true;
          for (Player* p : players) all = p->Read() && all;
          return all;
        },
        10000 * zq_test::kSlowBuildScale);
  }

  static zq_test::ScratchDir* dir_;
  static std::vector<std::string>* files_;
  static std::string* large_init_;
  TestLoop loop_;
  std::unique_ptr<test::PythonService> origin_;
  std::unique_ptr<zq_proxy_test::OriginProxy> proxy_;
  int port_ = 0;
};

zq_test::ScratchDir* DashSessionRaceE2e::dir_ = nullptr;
std::vector<std::string>* DashSessionRaceE2e::files_ = nullptr;
std::string* DashSessionRaceE2e::large_init_ = nullptr;

// A second player's manifest, answered from the kept text, and the first
// player's next segment reach the session in one loop turn: the manifest's
// answer ends on the next turn, before the segment request goes out, and
// that end must not close the session under the segment request.
TEST_F(DashSessionRaceE2e, SegmentTakenWhileAManifestAnswerIsWrittenIsAnswered) {
  ASSERT_TRUE(dir_->Write("www/release", ""));
  test::LogCapture log(lm::kDebug);
  const std::string mpd_url = ManifestUrl("d.mpd");
  Player first(port_);
  ASSERT_TRUE(first.Get(mpd_url));
  ASSERT_TRUE(RunUntilAnswered({&first}));
  ASSERT_EQ(200, first.status()) << first.head();
  // The preload chain (init file, first segment) ends by refusing a third;
  // the session then waits for requests.
  ASSERT_TRUE(loop_.RunUntil([&] { return log.Find("not match for preloading, discard preload") >= 0; }));

  Player manifest(port_);
  Player segment(port_);
  loop_.RunFor(200);  // both accepted
  ASSERT_TRUE(manifest.Get(mpd_url));
  ASSERT_TRUE(segment.Get(FileUrl(mpd_url, first.body(), "video1/seg-2.m4s")));
  ASSERT_TRUE(RunUntilAnswered({&manifest, &segment})) << "segment answer so far: " << segment.head();
  EXPECT_GE(log.Find("reuse mpd rewrite file"), 0);
  EXPECT_EQ(200, manifest.status());
  EXPECT_EQ(200, segment.status()) << segment.head();
  EXPECT_TRUE((*files_)[2] == segment.body()) << segment.body().size();
}

// Two manifest answers of one session end one after the other: the first
// end starts the preload of the init file (its origin holds it), the second
// moves the preload on to the first segment, retiring the init file's
// download. The player's init request must then go to the origin, not wait
// for the retired download.
TEST_F(DashSessionRaceE2e, InitFileWhosePreloadWasRetiredIsAnswered) {
  test::LogCapture log(lm::kDebug);
  const std::string mpd_url = ManifestUrl("big.mpd");
  // The session fetches the manifest and answers a player that reads
  // nothing yet.
  Player slow(port_, 4096);
  ASSERT_TRUE(slow.Get(mpd_url));
  ASSERT_TRUE(loop_.RunUntil([&] { return log.Find("original mpd filesize: ") >= 0; }));
  loop_.RunFor(100);
  // A second player's manifest, from the kept text, ends first.
  Player fast(port_);
  ASSERT_TRUE(fast.Get(mpd_url));
  ASSERT_TRUE(RunUntilAnswered({&fast}));
  ASSERT_EQ(200, fast.status());
  ASSERT_TRUE(loop_.RunUntil([&] { return log.FindAll({"try request preload url", "init.mp4"}) >= 0; }));
  ASSERT_EQ(1, log.Count("mpd responder done.")) << "the first answer is still written";
  // The first player reads its answer; its end starts the next preload.
  ASSERT_TRUE(RunUntilAnswered({&slow}));
  ASSERT_EQ(200, slow.status());
  ASSERT_TRUE(loop_.RunUntil([&] { return log.Count("try request preload url") == 2; }));
  ASSERT_TRUE(dir_->Write("www/release", ""));
  Player init(port_);
  ASSERT_TRUE(init.Get(FileUrl(mpd_url, fast.body(), "video1/init.mp4")));
  ASSERT_TRUE(RunUntilAnswered({&init})) << "init answer so far: " << init.head();
  EXPECT_EQ(200, init.status()) << init.head();
  EXPECT_TRUE((*files_)[0] == init.body()) << init.body().size();
}

// A preloaded init file answers its player from memory even when the answer
// outgrows the player's queue and waits for it to drain: the origin is not
// asked for the rest of a file the session holds whole.
TEST_F(DashSessionRaceE2e, PreloadedFilePastThePlayerQueueIsNotAskedAgain) {
  ASSERT_TRUE(dir_->Write("www/release", ""));
  test::LogCapture log(lm::kDebug);
  const std::string mpd_url = ManifestUrl("large/d.mpd");
  Player manifest(port_);
  ASSERT_TRUE(manifest.Get(mpd_url));
  ASSERT_TRUE(RunUntilAnswered({&manifest}));
  ASSERT_EQ(200, manifest.status()) << manifest.head();
  // The preload chain (init file, first segment) ends by refusing a third.
  ASSERT_TRUE(loop_.RunUntil([&] { return log.Find("not match for preloading, discard preload") >= 0; }));
  const auto init_requests = [&] {
    int n = 0;
    for (const std::string& line : log.Lines()) {
      n += line.find("request range: bytes=") != std::string::npos && line.find("/video1/init.mp4") != std::string::npos;
    }
    return n;
  };
  ASSERT_EQ(1, init_requests()) << "the preload's own";
  Player init(port_);
  ASSERT_TRUE(init.Get(FileUrl(mpd_url, manifest.body(), "video1/init.mp4")));
  ASSERT_TRUE(RunUntilAnswered({&init})) << "init answer so far: " << init.head();
  EXPECT_EQ(200, init.status()) << init.head();
  EXPECT_TRUE(*large_init_ == init.body()) << init.body().size();
  EXPECT_GE(log.Find("wait for drain"), 0) << "the answer never outgrew the player's queue";
  EXPECT_EQ(1, init_requests()) << "the origin was asked again for a file held whole";
}

}  // namespace
}  // namespace zq
