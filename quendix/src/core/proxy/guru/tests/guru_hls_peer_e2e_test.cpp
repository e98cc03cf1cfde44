// An HLS session with a peer chunk source, in process: the library's
// Application runs the proxy on its network thread, nginx serves a playlist
// of four segment files, a scripted chunk source installed into the
// Context's PeerSourceFactory serves the same files one after the other, and
// a loopback client plays the segments in order.
#include <event2/event.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/http/tests/http_server_test_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/application.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/guru_dash_config.h"
#include "quendix/src/core/config/guru_hls_config.h"
#include "quendix/src/core/config/local_static_config.h"
#include "quendix/src/core/config/proxy_config.h"
#include "quendix/src/core/proxy/guru/tests/guru_fixture_helper.h"
#include "quendix/src/core/proxy/guru/tests/scripted_chunk_task_helper.h"
#include "quendix/src/core/proxy/guru/tests/stream_app_fixture.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/rewrite_params.h"
#include "quendix/src/core/proxy/snapshot_manager.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace {
namespace guru_hls_peer_e2e_test {

using guru_test::ChunkScript;
using guru_test::Get;
using guru_test::Pattern;
using guru_test::Reply;
using guru_test::RunOn;
using test::LogCapture;

const uint64_t kSizes[] = {300000, 200000, 250000, 100000};
// DASH: video1/init.mp4, then video1/seg-1.m4s .. seg-4.m4s.
const uint64_t kDashSizes[] = {5000, 150000, 120000, 130000, 90000};

class GuruHlsPeerE2e : public guru_test::StreamAppFixture {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zq_test::ScratchDir("guruhls");
    files_ = new std::vector<std::string>();
    for (size_t i = 0; i < 4; ++i) files_->push_back(Pattern(kSizes[i], 1000 + static_cast<uint32_t>(i)));
    dash_files_ = new std::vector<std::string>();
    for (size_t i = 0; i < 5; ++i) dash_files_->push_back(Pattern(kDashSizes[i], 2000 + static_cast<uint32_t>(i)));
    nginx_ = new zq_test::NginxServer();
    ASSERT_TRUE(guru_test::ServeStreamSite(*dir_, *files_, *dash_files_, nginx_));
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete files_;
    delete dash_files_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenApp());
    script_ = ChunkScript();
    for (const std::string& f : *files_) script_.content += f;
    script_.part_lengths.assign(std::begin(kSizes), std::end(kSizes));
    script_.chunk_size = 65536;
    if (dash_) {
      script_.content.clear();
      for (const std::string& f : *dash_files_) script_.content += f;
      script_.part_lengths.assign(std::begin(kDashSizes), std::end(kDashSizes));
    }
    OnLoop([this] {
      guru_test::InstallScriptedChunkSource(context_->peer_source_factory_.get(), context_->event_base_,
                                            &script_);
    });
  }
  void TearDown() override { CloseApp(); }

  // Plays the playlist: its rewritten segment URLs, then every segment in
  // order; true when each is byte-identical to its file. pause_after: the
  // player waits pause_ms after that segment.
  bool Play(size_t pause_after = 99, int pause_ms = 0) {
    std::string url = "http://127.0.0.1:" + std::to_string(nginx_->http_port()) + "/p.m3u8";
    RewriteParams params;
    params.mode = 3;
    if (context_->proxy_manager_->RewriteUrl(&url, params) != 0) return false;
    Reply playlist = Get(port_, url, 5000);
    EXPECT_EQ(playlist.status, 200);
    std::vector<std::string> segments;
    size_t pos = 0;
    while (pos < playlist.body.size()) {
      size_t eol = playlist.body.find('\n', pos);
      if (eol == std::string::npos) eol = playlist.body.size();
      const std::string line = playlist.body.substr(pos, eol - pos);
      if (!line.empty() && line[0] != '#') segments.push_back(line);
      pos = eol + 1;
    }
    EXPECT_EQ(segments.size(), 4u);
    bool same = segments.size() == 4;
    for (size_t i = 0; i < segments.size() && i < 4; ++i) {
      Reply r = Get(port_, segments[i], 5000);
      EXPECT_EQ(r.status, 200) << i;
      EXPECT_EQ(r.body.size(), kSizes[i]) << i;
      if (r.body != (*files_)[i]) same = false;
      if (i == pause_after) usleep(static_cast<useconds_t>(pause_ms) * 1000);
    }
    return same;
  }

  // Plays a byte-range playlist: each segment is a Range request for its
  // bytes of one file; true when each answer holds those bytes of `all`,
  // else `why` says which did not.
  bool PlayRanges(const std::string& name, const std::string& all, std::string* why) {
    std::string url = "http://127.0.0.1:" + std::to_string(nginx_->http_port()) + "/" + name;
    RewriteParams params;
    params.mode = 3;
    if (context_->proxy_manager_->RewriteUrl(&url, params) != 0) return false;
    Reply playlist = Get(port_, url, 5000);
    EXPECT_EQ(playlist.status, 200);
    static const std::regex kRange("#EXT-X-BYTERANGE:(\\d+)@(\\d+)\n([^\n]+)");
    bool same = true;
    int segments = 0;
    for (std::sregex_iterator it(playlist.body.begin(), playlist.body.end(), kRange), end; it != end; ++it) {
      const uint64_t length = std::stoull((*it)[1].str());
      const uint64_t offset = std::stoull((*it)[2].str());
      const std::string range = "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1);
      Reply r = Get(port_, (*it)[3].str(), 5000, range);
      ++segments;
      if (r.body != all.substr(offset, length)) {
        *why += range + ": status " + std::to_string(r.status) + ", " + std::to_string(r.body.size()) + " bytes\n";
        same = false;
      }
    }
    EXPECT_GT(segments, 0) << playlist.body;
    return same && segments > 0;
  }

  // Plays the DASH manifest: the init file and the four segments in order,
  // each compared with its file.
  bool PlayDash() {
    std::string url = "http://127.0.0.1:" + std::to_string(nginx_->http_port()) + "/d.mpd";
    RewriteParams params;
    params.mode = 9;
    if (context_->proxy_manager_->RewriteUrl(&url, params) != 0) return false;
    Reply mpd = Get(port_, url, 5000);
    EXPECT_EQ(mpd.status, 200);
    const size_t at = mpd.body.find("zqdid=");
    if (at == std::string::npos) {
      ADD_FAILURE() << mpd.body;
      return false;
    }
    const std::string did = mpd.body.substr(at + 6, mpd.body.find_first_not_of("0123456789", at + 6) - at - 6);
    const std::string base = url.substr(0, url.rfind('/', url.find('?')) + 1);
    bool same = true;
    for (size_t i = 0; i < 5; ++i) {
      const std::string file = i == 0 ? "video1/init.mp4" : "video1/seg-" + std::to_string(i) + ".m4s";
      Reply r = Get(port_, base + file + "?zqmod=9&zqtt=13&zqdid=" + did, 5000);
      EXPECT_EQ(r.status, 200) << file;
      EXPECT_EQ(r.body.size(), kDashSizes[i]) << file;
      if (r.body != (*dash_files_)[i]) same = false;
    }
    return same;
  }

  int Delivered() {
    int n = 0;
    OnLoop([&] { n = script_.delivered; });
    return n;
  }

  static zq_test::ScratchDir* dir_;
  static std::vector<std::string>* files_;
  static std::vector<std::string>* dash_files_;
  static zq_test::NginxServer* nginx_;
  bool dash_ = false;  // the script serves the DASH content
  ChunkScript script_;  // touched on the network thread once installed
};

zq_test::ScratchDir* GuruHlsPeerE2e::dir_ = nullptr;
std::vector<std::string>* GuruHlsPeerE2e::files_ = nullptr;
std::vector<std::string>* GuruHlsPeerE2e::dash_files_ = nullptr;
zq_test::NginxServer* GuruHlsPeerE2e::nginx_ = nullptr;

// The first segment comes from the CDN while the source opens; its file
// sizes place every segment in the content, and the later segments come
// from the chunk cache, byte for byte.
TEST_F(GuruHlsPeerE2e, LaterSegmentsComeFromTheChunkCache) {
  OnLoop([this] { hls_config_->update_task_info = true; });
  LogCapture log(lm::kDebug);
  EXPECT_TRUE(Play());
  // The session's snapshot counts peer bytes.
  const std::string all = context_->proxy_manager_->snapshot_manager()->GetAllSnapshots();
  EXPECT_NE(all.find("p.m3u8"), std::string::npos) << all;
  EXPECT_EQ(all.find("\"down_peer\":0,"), std::string::npos) << all;
  EXPECT_GE(log.Find("DownBytes: "), 0);
  EXPECT_GT(Delivered(), 0);
  EXPECT_GE(log.Find("return chunk index: "), 0);
  EXPECT_GE(log.Find("ts file size: 250000, mapped range: 500000-749999"), 0);
}

// A source that fails in the middle of a segment: the CDN goes on at the
// next unsent byte under the same head.
TEST_F(GuruHlsPeerE2e, MidSegmentFailureGoesOnFromTheCdn) {
  OnLoop([this] { script_.error_after = 3; });
  LogCapture log(lm::kDebug);
  EXPECT_TRUE(Play());
  EXPECT_GE(log.Find("not finish yet, try http."), 0);
  EXPECT_GE(log.Find("on chunk error: -1, error count: 1"), 0);
}

// A source slower than the CDN's last range allows: the segment goes on from
// the CDN at the next unsent byte, and the slow verdict is counted.
TEST_F(GuruHlsPeerE2e, SlowSourceHandsOverToTheCdn) {
  OnLoop([this] {
    hls_config_->check_speed_interval = 30;
    script_.chunk_delay_ms = 20;  // the scripted source reports no receive speed
  });
  LogCapture log(lm::kDebug);
  EXPECT_TRUE(Play());
  EXPECT_GE(log.Find("chunk peer is slow, error count 0, slow count: 1, try switch to http."), 0);
}

// The session ends task_keep_time after a response; the next segment request
// of the session gets a task restored from the stored playlist, which serves
// it (and opens its own chunk source again).
TEST_F(GuruHlsPeerE2e, TaskRestoredAfterTheKeepTimeServes) {
  OnLoop([this] { hls_config_->task_keep_time = 50; });
  LogCapture log(lm::kDebug);
  EXPECT_TRUE(Play(1, 400));
  EXPECT_GE(log.Find("restore task using cached parser."), 0);
  // A source for the first task and one more for each restored one (a
  // slow turn can end a restored task too); whether a source delivers
  // before the CDN has served its segment is a race.
  int opens = 0;
  OnLoop([&] { opens = script_.opens; });
  EXPECT_GE(opens, 2);
}

// A ready whose file list does not fit the playlist is refused: the source
// goes, the CDN serves every segment, and no size is kept.
TEST_F(GuruHlsPeerE2e, ReadyThatDoesNotFitThePlaylistIsRefused) {
  struct Case {
    const char* name;
    std::vector<uint64_t> lengths;
    uint64_t reported;
    const char* line;
  };
  const Case cases[] = {
      {"count", {300000, 200000, 350000}, 850000, "ts size count: 3, ts file count: 4"},
      {"sum", {300000, 200000, 250000, 100000}, 850001, "ts size sum: 850000 != file size: 850001"},
      {"zero chunk size", {300000, 200000, 250000, 100000}, 850000, "chunk size or file size is 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    OnLoop([&] {
      script_.part_lengths = c.lengths;
      script_.reported_size = c.reported;
      if (std::string(c.name) == "zero chunk size") script_.chunk_size = 0;
    });
    LogCapture log(lm::kDebug);
    EXPECT_TRUE(Play());
    EXPECT_GE(log.Find(c.line), 0);
    EXPECT_EQ(Delivered(), 0);
    // Nothing was mapped from the refused sizes.
    EXPECT_LT(log.Find("mapped range"), 0);
  }
}

// A byte-range playlist: the segment lines name the request's range.
TEST_F(GuruHlsPeerE2e, ByteRangeSegmentLinesNameTheirRange) {
  std::string all;
  for (const std::string& f : *files_) all += f;
  struct Case {
    const char* name;
    const char* playlist;
    int error_after;  // the chunk source's deliveries before its error; -1 none
    bool plays;       // the player gets every segment
    const char* line;  // a pattern the log must hold
  };
  const Case cases[] = {
      {"respond done", "pr.m3u8", -1, true, "ts request '[^']*all\\.ts[^']*' \\(300000-499999\\) respond done\\."},
      {"not finish yet", "pr.m3u8", 3, true,
       "ts request '[^']*all\\.ts[^']*' \\(\\d+-\\d+\\) not finish yet, try http\\."},
      {"failed", "pm.m3u8", -1, false, "ts request '[^']*gone\\.ts[^']*' \\(0-999\\) failed: -?\\d+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    OnLoop([&] {
      script_.content = all;
      script_.part_lengths.clear();
      script_.error_after = c.error_after;
      hls_config_->http_retry_delay = 10;
    });
    LogCapture log(lm::kDebug);
    std::string why;
    EXPECT_EQ(PlayRanges(c.playlist, all, &why), c.plays) << why;
    const std::regex want(c.line);
    bool found = false;
    for (const std::string& line : log.Lines()) found = found || std::regex_search(line, want);
    EXPECT_TRUE(found) << c.line;
  }
}

// DASH: the third request of a continuous run opens the chunk source; the
// manifest's files are mapped from its size list and the rest of the run
// comes from the chunk cache. A source failing mid-file hands over to the
// CDN at the next unsent byte; a size list that does not fit is refused.
TEST_F(GuruHlsPeerE2e, DashSegmentsComeFromTheChunkCache) {
  TearDown();
  dash_ = true;
  SetUp();
  LogCapture log(lm::kDebug);
  EXPECT_TRUE(PlayDash());
  EXPECT_GT(Delivered(), 0);
  EXPECT_GE(log.FindAll({"return chunk index: ", ", dash response offset: "}), 0);
  // The session's snapshot, under the manifest's key.
  const std::string all = context_->proxy_manager_->snapshot_manager()->GetAllSnapshots();
  EXPECT_NE(all.find("d.mpd"), std::string::npos) << all;

  TearDown();
  SetUp();
  OnLoop([this] { script_.error_after = 1; });
  LogCapture log2(lm::kDebug);
  EXPECT_TRUE(PlayDash());
  EXPECT_GE(log2.Find("not finish yet, try http."), 0);

  TearDown();
  SetUp();
  OnLoop([this] { script_.part_lengths.pop_back(); });
  LogCapture log3(lm::kDebug);
  EXPECT_TRUE(PlayDash());
  EXPECT_GE(log3.Find("dash size count: 4, dash file count: 5, delete chunk."), 0);
  EXPECT_LT(log3.Find("mapped range_offset"), 0);
}

// A rewritten playlist or manifest is counted as the origin sent it: its
// status line gives the size received and the size of the rewritten answer.
TEST_F(GuruHlsPeerE2e, PlaylistsAreCountedAtTheSizeReceived) {
  struct Case {
    const char* name;
    const char* path;
    int mode;
    const char* line;
  };
  const Case cases[] = {
      {"hls", "/p.m3u8", 3, "original m3u8 filesize: "},
      {"dash", "/d.mpd", 9, "original mpd filesize: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string origin = "http://127.0.0.1:" + std::to_string(nginx_->http_port()) + c.path;
    const Reply direct = Get(nginx_->http_port(), origin, 5000);
    ASSERT_EQ(direct.status, 200);
    std::string url = origin;
    RewriteParams params;
    params.mode = c.mode;
    ASSERT_EQ(context_->proxy_manager_->RewriteUrl(&url, params), 0);
    LogCapture log(lm::kDebug);
    const Reply answer = Get(port_, url, 5000);
    ASSERT_EQ(answer.status, 200);
    ASSERT_NE(answer.body.size(), direct.body.size()) << "the answer is the rewritten text";
    const std::string want = std::string(c.line) + std::to_string(direct.body.size()) +
                             ", rewrite " + (c.mode == 3 ? "m3u8" : "mpd") +
                             " filesize: " + std::to_string(answer.body.size()) +
                             ", cycle record send player bytes use original filesize";
    EXPECT_GE(log.Find(want), 0) << want;
  }
}

// DASH preload with preload_open_chunk: the preload after the manifest opens
// the chunk source before any player request, past the request-count
// threshold; without it the preload leaves the source to the third request.
// Either way the files play byte for byte.
TEST_F(GuruHlsPeerE2e, DashPreloadOpensTheChunkSourceOnlyWithPreloadOpenChunk) {
  TearDown();
  dash_ = true;
  for (const bool poc : {true, false}) {
    SCOPED_TRACE(poc ? "preload_open_chunk on" : "preload_open_chunk off");
    SetUp();
    OnLoop([&] {
      dash_config_->enable_preload = true;
      dash_config_->preload_open_chunk = poc;
    });
    LogCapture log(lm::kDebug);
    std::string url = "http://127.0.0.1:" + std::to_string(nginx_->http_port()) + "/d.mpd";
    RewriteParams params;
    params.mode = 9;
    ASSERT_EQ(context_->proxy_manager_->RewriteUrl(&url, params), 0);
    ASSERT_EQ(Get(port_, url, 5000).status, 200);
    // The preload chain (init file, first segment) ends by refusing a third.
    for (int i = 0; i < 100 && log.Find("not match for preloading, discard preload") < 0; ++i) usleep(20000);
    ASSERT_GE(log.Find("not match for preloading, discard preload"), 0);
    int opens = 0;
    OnLoop([&] { opens = script_.opens; });
    if (poc) {
      EXPECT_EQ(opens, 1);
      EXPECT_LT(log.Find("do not open chunk task"), 0);
    } else {
      EXPECT_EQ(opens, 0);
      EXPECT_GE(log.Find("dash request count: 0 <= threshold: 2, do not open chunk task."), 0);
    }
    EXPECT_TRUE(PlayDash());
    EXPECT_GE(log.Find("dash request hit cache"), 0);
    EXPECT_GT(Delivered(), 0);
    TearDown();
  }
  SetUp();
}

}  // namespace guru_hls_peer_e2e_test
}  // namespace
}  // namespace zq
