// The 302 that sends a player to fetch from the origin itself, byte for byte
// on every road that writes one: a byte task and the seekable task whose
// source fails before the head, a playlist or manifest that cannot be
// fetched, and one too large for a session. curl as the player reads the
// whole head, then the connection ends with no body.
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/rewrite_params.h"
#include "quendix/src/core/report/tests/report_test_helper.h"

namespace zq {
namespace origin_redirect_e2e {
namespace {

struct Answer {
  std::string head;  // as curl -D wrote it
  std::string body;
  int curl_exit = -1;
};

class OriginRedirectE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    test::HoldReports();
    context_ = std::make_unique<Context>(loop_.base());
    // CDN roads only: no task opens a peer source.
    context_->peer_source_factory_->Clear();
    context_->proxy_manager_ = std::make_unique<ProxyManager>(context_.get());
    proxy_ = context_->proxy_manager_.get();
    ASSERT_TRUE(proxy_->Listen());
  }
  void TearDown() override {
    context_->proxy_manager_.reset();
    context_.reset();
  }

  std::string Rewritten(const std::string& origin, int mode, const std::string& keys = "") const {
    std::string url = origin;
    RewriteParams params;
    params.mode = mode;
    EXPECT_EQ(0, proxy_->RewriteUrl(&url, params)) << origin;
    return url + keys;
  }

  // One curl per URL, all at once, while this thread runs the loop.
  std::vector<Answer> FetchTogether(const std::vector<std::string>& urls, int max_s) {
    const size_t n = urls.size();
    std::vector<int> rcs(n, -1);
    std::atomic<size_t> done{0};
    std::vector<std::thread> players;
    for (size_t i = 0; i < n; ++i) {
      const std::string out = dir_.File("answer" + std::to_string(i));
      const std::string cmd = "curl -sS --max-time " + std::to_string(max_s) + " -D '" + out + ".head' -o '" +
                              out + "' '" + urls[i] + "' 2>/dev/null";
      players.emplace_back([&, i, cmd] {
        rcs[i] = system(cmd.c_str());
        ++done;
      });
    }
    EXPECT_TRUE(loop_.RunUntil([&] { return done.load() == n; }, (max_s + 30) * 1000));
    for (std::thread& t : players) t.join();
    std::vector<Answer> answers(n);
    for (size_t i = 0; i < n; ++i) {
      const std::string out = dir_.File("answer" + std::to_string(i));
      std::ifstream head(out + ".head", std::ios::binary);
      answers[i].head.assign(std::istreambuf_iterator<char>(head), std::istreambuf_iterator<char>());
      std::ifstream body(out, std::ios::binary);
      answers[i].body.assign(std::istreambuf_iterator<char>(body), std::istreambuf_iterator<char>());
      answers[i].curl_exit = WIFEXITED(rcs[i]) ? WEXITSTATUS(rcs[i]) : -1;
    }
    return answers;
  }

  zq_test::ScratchDir dir_{"zqredirect"};
  zq_conn_test::TestLoop loop_;
  std::unique_ptr<Context> context_;
  ProxyManager* proxy_ = nullptr;
};

// The head each road answers, with its Location: the byte tasks name their
// server as in all their answers; a playlist or manifest refused for its
// size leaves its empty body to the connection's end.
TEST_F(OriginRedirectE2e, EveryRoadSendsThePlayerToTheOriginWithItsOwnHead) {
  // A playlist past the size a session takes (1 MiB), a manifest past 4 MiB.
  std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
  while (playlist.size() <= (1u << 20)) playlist += "#EXT-X-PADDING:" + std::string(100, 'p') + "\n";
  playlist += "#EXTINF:1.0,\ns0.ts\n#EXT-X-ENDLIST\n";
  std::string manifest = "<MPD mediaPresentationDuration=\"PT4S\">";
  while (manifest.size() <= (4u << 20)) manifest += "<!--" + std::string(100, 'p') + "-->\n";
  manifest += "<Period/></MPD>";
  ASSERT_EQ(mkdir(dir_.File("www").c_str(), 0700), 0);
  ASSERT_TRUE(dir_.Write("www/big.m3u8", playlist));
  ASSERT_TRUE(dir_.Write("www/big.mpd", manifest));
  zq_test::NginxServer nginx;
  zq_test::NginxServer::Options options;
  options.root_dir = dir_.File("www");
  ASSERT_TRUE(nginx.Start(options)) << nginx.error_log();
  const std::string served = "http://127.0.0.1:" + std::to_string(nginx.http_port());
  // Nothing listens on this port: every fetch from it fails before a byte.
  const int dead = zq_test::FreeLoopbackPort();
  ASSERT_GT(dead, 0);
  const std::string gone = "http://127.0.0.1:" + std::to_string(dead);

  const std::string framed = "HTTP/1.1 302 Found\r\nConnection: close\r\nContent-Length: 0\r\n";
  const std::string unframed = "HTTP/1.1 302 Found\r\nConnection: close\r\n";
  struct Row {
    const char* name;
    std::string origin;  // the Location the player must get
    std::string url;
    std::string head;  // the head up to its Location line
    bool server;       // "Server: Quendix" follows the Location
  };
  const Row rows[] = {
      {"default task, source down", gone + "/a.bin?t=1", Rewritten(gone + "/a.bin?t=1", 2), framed, true},
      {"phased task, source down", gone + "/b.bin", Rewritten(gone + "/b.bin", 2, "&zqtt=10"), framed, true},
      {"seekable task, source down", gone + "/c.bin", Rewritten(gone + "/c.bin", 1), framed, false},
      {"HLS playlist, source down", gone + "/l.m3u8", Rewritten(gone + "/l.m3u8", 3), framed, false},
      {"DASH manifest, source down", gone + "/l.mpd", Rewritten(gone + "/l.mpd", 9), framed, false},
      {"HLS playlist too large", served + "/big.m3u8", Rewritten(served + "/big.m3u8", 3), unframed, false},
      {"DASH manifest too large", served + "/big.mpd", Rewritten(served + "/big.mpd", 9), unframed, false},
  };
  std::vector<std::string> urls;
  for (const Row& r : rows) urls.push_back(r.url);
  const std::vector<Answer> answers = FetchTogether(urls, 60);
  for (size_t i = 0; i < urls.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(answers[i].head,
              r.head + "Location: " + r.origin + "\r\n" + (r.server ? "Server: Quendix\r\n" : "") + "\r\n");
    EXPECT_EQ(answers[i].curl_exit, 0) << "the answer ends whole";
    EXPECT_TRUE(answers[i].body.empty()) << answers[i].body.size() << " body bytes";
  }
}

}  // namespace
}  // namespace origin_redirect_e2e
}  // namespace zq
