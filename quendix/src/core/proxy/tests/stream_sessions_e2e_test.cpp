// HLS and DASH sessions through libquendix.so as a host runs it: the C host
// opens the proxy, nginx serves ffmpeg-made playlists, manifests and
// segments, and ffmpeg (the player) and curl read them through the proxy.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/base/tests/rss_measurable.h"
#include "quendix/netlib/base/tests/slow_build.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/proxy/tests/player_fetch_helper.h"
#include "quendix/src/core/proxy/tests/proxy_c_host_helper.h"
#include "quendix/src/core/proxy/tests/scripted_origin_helper.h"

namespace {

std::string Shell(const std::string& command) { return zq_test::ShellOutput(command); }

using Host = zq_proxy_test::ProxyCHost;
using zq_proxy_test::FrameMd5;

struct Reply {
  int code = 0;
  std::string head;
  std::string body;
};

Reply Curl(const std::string& options, const std::string& url) {
  char head_path[] = "/tmp/hls_e2e_head_XXXXXX";
  close(mkstemp(head_path));
  // A bound for a proxy that never answers, not a speed: on a busy machine a
  // 40,000-line playlist took longer than 10 s to come through.
  const std::string max_time = std::to_string(30 * zq_test::kSlowBuildScale);
  const std::string out = Shell("curl -sS --max-time " + max_time + " -D " + std::string(head_path) +
                                " -w '\\n%{http_code}' " + options + " '" + url + "' 2>/dev/null");
  Reply r;
  const size_t last = out.rfind('\n');
  if (last != std::string::npos) {
    r.code = atoi(out.c_str() + last + 1);
    r.body = out.substr(0, last);
  }
  std::ifstream in(head_path);
  r.head.assign(std::istreambuf_iterator<char>(in), {});
  unlink(head_path);
  return r;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Plays url (through the proxy) and expects the frames of direct, every
// answer read from the proxy itself: a redirect to the origin would give
// the same frames without the proxy serving a byte.
void ExpectServedFrames(const std::string& direct, const std::string& url, const std::string& seek = "") {
  std::string statuses;
  EXPECT_EQ(direct, FrameMd5(url, seek, &statuses));
  EXPECT_NE(0, Count(statuses, " 200") + Count(statuses, " 206")) << statuses;
  EXPECT_EQ(0, Count(statuses, " 30")) << statuses;
}

// nginx over www on http and https, its certificate issued by a test CA that
// the proxy (in the C host, a child of this process) trusts through
// SSL_CERT_FILE. ffmpeg reads the origin directly without verifying.
zq_test::NginxServer* StartOrigin(zq_test::ScratchDir* dir, const std::string& www,
                                  const std::string& access_log) {
  zq_test::TestCa ca(dir->File("ca"));
  if (!ca.ok() || !ca.IssueServerCert("origin")) return nullptr;
  setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
  auto* nginx = new zq_test::NginxServer();
  zq_test::NginxServer::Options options;
  options.root_dir = www;
  options.http_port = 0;
  options.https_port = 0;
  options.tls_sites = {{"", ca.cert_file("origin"), ca.key_file("origin")}};
  options.access_log = access_log;
  if (!nginx->Start(options)) {
    ADD_FAILURE() << nginx->error_log();
    delete nginx;
    return nullptr;
  }
  return nginx;
}

std::string OriginOf(zq_test::NginxServer* nginx, const std::string& name, bool tls) {
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" +
         std::to_string(tls ? nginx->https_port() : nginx->http_port()) + "/" + name;
}

// One origin for a suite of session tests; mode is the request mode of the
// session's playlist or manifest (3: HLS, 9: DASH).
template <int kMode>
class SessionOriginTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    delete nginx_;
    delete dir_;
    unsetenv("SSL_CERT_FILE");
  }
  static std::string Origin(const std::string& name, bool tls = false) {
    return OriginOf(nginx_, name, tls);
  }
  static std::string ProxyUrl(Host* host, const std::string& name, bool tls = false) {
    return host->Rewrite(kMode, Origin(name, tls));
  }

  // Each fixture played through the proxy (from the https origin with tls,
  // from a seek with seek) gives the frames of a direct read.
  static void ExpectEveryFixturePlays(Host* host, const std::vector<std::string>& names, bool tls,
                                      const std::string& seek = "") {
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      const std::string direct = FrameMd5(Origin(name, tls), seek);
      ASSERT_FALSE(direct.empty());
      if (!seek.empty()) {
        ASSERT_NE(direct, FrameMd5(Origin(name, tls))) << "the seek skips frames";
      }
      ExpectServedFrames(direct, ProxyUrl(host, name, tls), seek);
    }
  }

  // The playlist or manifest name is too large for a session: the player
  // is sent to the origin. The answer's head.
  static std::string ExpectSentToTheOrigin(Host* host, const std::string& name, bool tls = false) {
    const Reply r = Curl("", ProxyUrl(host, name, tls));
    EXPECT_EQ(302, r.code);
    EXPECT_NE(std::string::npos, r.head.find("Location: " + Origin(name, tls) + "\r\n")) << r.head;
    return r.head;
  }

  // A listing the session does not rewrite: the player is sent to its own
  // URL, and plays from there what it plays from the origin. Without the
  // redirect its relative URLs would resolve against the proxy URL, which
  // keeps neither an https origin's scheme nor the listing's query. The 302's
  // head.
  static std::string ExpectPlayedFromTheOrigin(Host* host, const std::string& name, bool tls) {
    const std::string direct = FrameMd5(Origin(name, tls));
    EXPECT_FALSE(direct.empty());
    EXPECT_EQ(direct, FrameMd5(ProxyUrl(host, name, tls)));
    return ExpectSentToTheOrigin(host, name, tls);
  }

  // A slow reader of running_url (file running_file under www) while the
  // next segment is asked: both come whole.
  static void ExpectNextLeavesTheRunningOneWhole(const std::string& running_url,
                                                 const std::string& running_file,
                                                 const std::string& next_url, const std::string& next_file) {
    const std::string out = dir_->File("slow_" + std::to_string(++slow_reads_));
    std::thread reader([&] {
      Shell("curl -sS --max-time 30 --limit-rate 10M -o '" + out + "' '" + running_url + "'");
    });
    usleep(1000000);
    const Reply second = Curl("", next_url);
    EXPECT_EQ(200, second.code);
    EXPECT_TRUE(ReadFile(dir_->File("www/" + next_file)) == second.body) << second.body.size();
    reader.join();
    EXPECT_TRUE(ReadFile(dir_->File("www/" + running_file)) == ReadFile(out)) << ReadFile(out).size();
  }

  static zq_test::ScratchDir* dir_;
  static zq_test::NginxServer* nginx_;
  static int slow_reads_;
};
template <int kMode>
zq_test::ScratchDir* SessionOriginTest<kMode>::dir_ = nullptr;
template <int kMode>
zq_test::NginxServer* SessionOriginTest<kMode>::nginx_ = nullptr;
template <int kMode>
int SessionOriginTest<kMode>::slow_reads_ = 0;

class HlsSessionE2e : public SessionOriginTest<3> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zq_test::ScratchDir("zqhls");
    const std::string www = dir_->File("www");
    ASSERT_EQ(0, std::system(("mkdir -p " + dir_->File("ca") + " " + www + "/ts " + www + "/fmp4 " + www +
                              "/single").c_str()));
    const std::string src =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25:duration=4 "
        "-f lavfi -i sine=frequency=440:duration=4 -c:v libx264 -preset ultrafast -g 25 "
        "-keyint_min 25 -sc_threshold 0 -c:a aac -f hls -hls_time 1 -hls_playlist_type vod ";
    ASSERT_EQ(0, std::system((src + "-hls_segment_filename " + www + "/ts/seg%d.ts " + www +
                              "/ts/index.m3u8").c_str()));
    ASSERT_EQ(0, std::system((src + "-hls_segment_type fmp4 -hls_fmp4_init_filename init.mp4 "
                                    "-hls_segment_filename " + www + "/fmp4/seg%d.m4s " + www +
                              "/fmp4/index.m3u8").c_str()));
    ASSERT_EQ(0, std::system((src + "-hls_flags single_file " + www + "/single/index.m3u8").c_str()));
    // The same byte ranges with a sign before each length: a player reads
    // them, the session's parser refuses them.
    ASSERT_EQ(0, std::system(("sed 's/^#EXT-X-BYTERANGE:/#EXT-X-BYTERANGE:+/' " + www + "/single/index.m3u8 > " +
                              www + "/single/signed.m3u8").c_str()));
    ASSERT_TRUE(dir_->Write("www/master.m3u8",
                            "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=300000\nts/index.m3u8\n"
                            "#EXT-X-STREAM-INF:BANDWIDTH=400000\nfmp4/index.m3u8\n"));
    // A live playlist (no end tag) with one large segment, for a slow reader.
    ASSERT_EQ(0, std::system(("mkdir -p " + www + "/live && head -c 40000000 /dev/urandom > " + www +
                              "/live/big.ts").c_str()));
    ASSERT_TRUE(dir_->Write("www/live/index.m3u8",
                            "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:7\n"
                            "#EXTINF:10,\nbig.ts\n"));
    // The big segment and a next one, for a player that opens the next
    // segment while it still reads the current one.
    ASSERT_EQ(0, std::system(("head -c 3000000 /dev/urandom > " + www + "/live/next.ts").c_str()));
    ASSERT_TRUE(dir_->Write("www/live/two.m3u8",
                            "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nbig.ts\n"
                            "#EXTINF:10,\nnext.ts\n#EXT-X-ENDLIST\n"));
    // Segment lines whose "../" climb past the origin's root.
    ASSERT_EQ(0, std::system(("mkdir -p " + www + "/climb").c_str()));
    ASSERT_TRUE(dir_->Write("www/climb/index.m3u8",
                            "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n../../../ts/seg0.ts\n"
                            "#EXTINF:1,\n/../ts/./seg1.ts\n#EXT-X-ENDLIST\n"));
    // A segment whose origin cannot be reached (nothing listens on port 1).
    ASSERT_TRUE(dir_->Write("www/gone.m3u8",
                            "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n"
                            "http://127.0.0.1:1/seg0.ts\n#EXT-X-ENDLIST\n"));
    // Playlists of exactly the size limit (1 MiB) and one byte less.
    for (size_t size : {size_t{1048576}, size_t{1048575}}) {
      std::string text = "#EXTM3U\n#EXTINF:1,\nts/seg0.ts\n#";
      text.append(size - text.size() - 1, 'x');
      text += "\n";
      ASSERT_TRUE(dir_->Write("www/size" + std::to_string(size) + ".m3u8", text));
    }
    // Playlists that expand: short URI lines under a long directory, each
    // giving a long local URL. Below the size limit in bytes.
    const std::string deep = "big/" + std::string(200, 'd');
    ASSERT_EQ(0, std::system(("mkdir -p " + www + "/" + deep).c_str()));
    for (const auto& [name, entries] : {std::pair<std::string, int>{"wide", 40000}, {"over", 50001}}) {
      std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n";
      for (int i = 0; i < entries; ++i) text += std::to_string(i) + "\n";
      ASSERT_TRUE(dir_->Write("www/" + deep + "/" + name + ".m3u8", text));
    }
    nginx_ = StartOrigin(dir_, www, "");
    ASSERT_NE(nullptr, nginx_);
  }
};

TEST_F(HlsSessionE2e, FfmpegPlaysEveryFixtureThroughTheProxy) {
  Host host;
  ASSERT_EQ("open 0", host.Call("open"));
  ASSERT_NO_FATAL_FAILURE(ExpectEveryFixturePlays(
      &host, {"ts/index.m3u8", "fmp4/index.m3u8", "single/index.m3u8", "master.m3u8"}, false));
  host.Call("close");
}

// The same fixtures from an https origin: the session keeps the scheme
// (zqssl=1 on every segment) and the frames match a direct read.
TEST_F(HlsSessionE2e, FfmpegPlaysEveryFixtureFromAnHttpsOrigin) {
  Host host;
  ASSERT_EQ("open 0", host.Call("open"));
  ASSERT_NO_FATAL_FAILURE(ExpectEveryFixturePlays(
      &host, {"ts/index.m3u8", "fmp4/index.m3u8", "single/index.m3u8", "master.m3u8"}, true));
  const Reply list = Curl("", ProxyUrl(&host, "ts/index.m3u8", true));
  EXPECT_EQ(200, list.code);
  EXPECT_EQ(4, Count(list.body, "?zqmod=3&zqssl=1&zqsid=")) << list.body;
  host.Call("close");
}

// A player that starts mid-stream (seeks before reading) gets the frames it
// gets from the origin.
TEST_F(HlsSessionE2e, FfmpegSeeksThroughTheProxy) {
  Host host;
  ASSERT_EQ("open 0", host.Call("open"));
  // (ffmpeg reads no frames after a seek in an fMP4 playlist, even direct.)
  ASSERT_NO_FATAL_FAILURE(ExpectEveryFixturePlays(&host, {"ts/index.m3u8", "single/index.m3u8"}, false, "2.5"));
  host.Call("close");
}

TEST_F(HlsSessionE2e, PlaylistIsRewrittenIntoSessionUrls) {
  Host host;
  ASSERT_EQ("open 0", host.Call("open"));
  const std::string url = ProxyUrl(&host, "ts/index.m3u8");
  const Reply r = Curl("", url);
  ASSERT_EQ(200, r.code) << r.head;
  const std::string origin_text = Curl("", Origin("ts/index.m3u8")).body;
  // Every segment line, in text order, carries the session, its index and type 8.
  std::regex line_re("\\n(http://127\\.0\\.0\\.1:\\d+/127\\.0\\.0\\.1:\\d+/ts/seg(\\d+)\\.ts"
                     "\\?zqmod=3&zqsid=(\\d+)&zqidx=(\\d+)&zqtt=8)\\n");
  int index = 0;
  std::string sid;
  for (std::sregex_iterator it(r.body.begin(), r.body.end(), line_re), end; it != end; ++it) {
    ++index;
    EXPECT_EQ(std::to_string(index), (*it)[4].str());
    EXPECT_EQ(std::to_string(index - 1), (*it)[2].str());
    if (sid.empty()) sid = (*it)[3].str();
    EXPECT_EQ(sid, (*it)[3].str());
  }
  EXPECT_EQ(4, index) << r.body;
  EXPECT_NE(std::string::npos, r.head.find("Content-Length: " + std::to_string(r.body.size())));

  // A ranged playlist request gets 206 over the rewritten text.
  const Reply ranged = Curl("-H 'Range: bytes=0-'", url);
  EXPECT_EQ(206, ranged.code);
  EXPECT_NE(std::string::npos,
            ranged.head.find("Content-Range: bytes 0-" + std::to_string(ranged.body.size() - 1) +
                             "/" + std::to_string(ranged.body.size())))
      << ranged.head;

  // Segments: whole, ranged, 416 past the end, unlisted.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(ranged.body, m, line_re));
  const std::string seg_url = m[1].str();
  const std::string seg_direct = Curl("", Origin("ts/seg0.ts")).body;
  const Reply whole = Curl("", seg_url);
  EXPECT_EQ(200, whole.code);
  EXPECT_EQ(seg_direct, whole.body);
  EXPECT_NE(std::string::npos, whole.head.find("Access-Control-Expose-Headers: Content-Range"));
  EXPECT_EQ(std::string::npos, whole.head.find("Access-Control-Allow-Origin"));
  const Reply part = Curl("-H 'Range: bytes=100-299' -H 'Origin: http://127.0.0.1:9'", seg_url);
  EXPECT_EQ(206, part.code);
  EXPECT_EQ(seg_direct.substr(100, 200), part.body);
  EXPECT_NE(std::string::npos, part.head.find("Access-Control-Allow-Origin: http://127.0.0.1:9"));
  const Reply foreign = Curl("-H 'Origin: https://evil.example'", seg_url);
  EXPECT_EQ(200, foreign.code);
  EXPECT_EQ(std::string::npos, foreign.head.find("Access-Control-Allow-Origin"));
  const Reply reversed = Curl("-H 'Range: bytes=300-100'", seg_url);
  EXPECT_EQ(416, reversed.code);
  std::string unlisted = seg_url;
  unlisted.replace(unlisted.find("/seg0.ts"), 8, "/seg9.ts");
  // Not in the playlist: the download task asks the origin for it, and the
  // origin's answer (no such file) reaches the player. (A 302 to
  // "http://ts/seg9.ts" came from restoring the target twice, which took
  // the loopback origin's address for the proxy's own.)
  const Reply other = Curl("", unlisted);
  EXPECT_EQ(404, other.code) << other.head;
  EXPECT_EQ(Curl("", Origin("ts/seg9.ts")).code, other.code);
  EXPECT_EQ(std::string::npos, other.head.find("Location: http://ts/")) << other.head;
  host.Call("close");
}

TEST_F(HlsSessionE2e, LiveReloadDoesNotCutTheRunningSegment) {
  Host host;
  ASSERT_EQ("open 0", host.Call("open"));
  const std::string list_url = ProxyUrl(&host, "live/index.m3u8");
  const Reply list = Curl("", list_url);
  ASSERT_EQ(200, list.code);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(list.body, m, std::regex("(http://[^\\n]*big\\.ts\\?[^\\n]*)\\n")));
  const std::string out = dir_->File("slow.ts");
  // A slow reader: about four seconds for the segment, far more than the
  // socket buffers hold.
  std::thread reader([&] {
    Shell("curl -sS --max-time 30 --limit-rate 10M -o '" + out + "' '" + m[1].str() + "'");
  });
  usleep(700000);
  const Reply reload = Curl("", list_url);
  EXPECT_EQ(200, reload.code);
  std::smatch first_sid, second_sid;
  const std::regex sid_re("zqsid=(\\d+)");
  ASSERT_TRUE(std::regex_search(list.body, first_sid, sid_re));
  ASSERT_TRUE(std::regex_search(reload.body, second_sid, sid_re));
  EXPECT_NE(first_sid[1].str(), second_sid[1].str()) << "the reload starts a session of its own";
  reader.join();
  EXPECT_EQ(ReadFile(dir_->File("www/live/big.ts")), ReadFile(out));
  host.Call("close");
}

// A player that opens the next segment while it still reads the current one
// (ffmpeg does) gets both whole.
TEST_F(HlsSessionE2e, NextSegmentDoesNotCutTheRunningOne) {
  Host host;
  ASSERT_EQ("open 0", host.Call("open"));
  const Reply list = Curl("", ProxyUrl(&host, "live/two.m3u8"));
  ASSERT_EQ(200, list.code);
  std::smatch big, next;
  ASSERT_TRUE(std::regex_search(list.body, big, std::regex("(http://[^\\n]*big\\.ts\\?[^\\n]*)\\n")));
  ASSERT_TRUE(std::regex_search(list.body, next, std::regex("(http://[^\\n]*next\\.ts\\?[^\\n]*)\\n")));
  ExpectNextLeavesTheRunningOneWhole(big[1].str(), "live/big.ts", next[1].str(), "live/next.ts");
  host.Call("close");
}

// The next segment asked before the running one's head is out (its origin
// is slow to answer): the player still gets the running one whole.
TEST_F(HlsSessionE2e, NextSegmentBeforeTheHeadLeavesTheRunningOneAnswered) {
  const std::string first = dir_->File("www/ts/seg0.ts");
  zq_proxy_test::ScriptedOrigin slow(first, "slow", dir_->path());
  ASSERT_TRUE(dir_->Write("www/slowpair.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" +
                                                   slow.Url("/a.ts") + "\n#EXTINF:1,\nts/seg1.ts\n"
                                                   "#EXT-X-ENDLIST\n"));
  Host host;
  ASSERT_EQ("open 0", host.Call("open"));
  const Reply list = Curl("", ProxyUrl(&host, "slowpair.m3u8"));
  ASSERT_EQ(200, list.code);
  std::smatch a, b;
  ASSERT_TRUE(std::regex_search(list.body, a, std::regex("(http://[^\\n]*/a\\.ts\\?[^\\n]*)\\n")));
  ASSERT_TRUE(std::regex_search(list.body, b, std::regex("(http://[^\\n]*seg1\\.ts\\?[^\\n]*)\\n")));
  Reply running;
  std::thread reader([&] { running = Curl("", a[1].str()); });
  usleep(300000);  // the origin holds every head for a second
  const Reply next = Curl("", b[1].str());
  reader.join();
  EXPECT_EQ(200, next.code);
  EXPECT_TRUE(ReadFile(dir_->File("www/ts/seg1.ts")) == next.body);
  EXPECT_EQ(200, running.code) << running.head;
  EXPECT_TRUE(ReadFile(first) == running.body) << running.body.size();
  host.Call("close");
}

// Segment answers the player must be able to read, whatever the origin does.
TEST_F(HlsSessionE2e, SegmentAnswersThePlayerCanRead) {
  struct Case {
    const char* name;
    const char* playlist;
    const char* segment;  // the segment line's file name
    int want;
    const char* want_file;  // the body, under www; null: not checked
  };
  const Case cases[] = {
      {"origin cannot be reached", "gone.m3u8", "seg0.ts", 502, nullptr},
      {"dot segments climb past the root", "climb/index.m3u8", "seg0.ts", 200, "ts/seg0.ts"},
      {"dot segments from the root", "climb/index.m3u8", "seg1.ts", 200, "ts/seg1.ts"},
  };
  Host host;
  ASSERT_EQ("open 0", host.Call("open"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply list = Curl("", ProxyUrl(&host, c.playlist));
    ASSERT_EQ(200, list.code);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        list.body, m, std::regex("(http://[^\\n]*/" + std::regex_replace(c.segment, std::regex("\\."), "\\.") +
                                 "\\?[^\\n]*)\\n")))
        << list.body;
    const Reply r = Curl("", m[1].str());
    if (c.want == 502) {
      EXPECT_TRUE(r.code == 502 || r.code == 504) << r.code << "\n" << r.head;
    } else {
      EXPECT_EQ(c.want, r.code) << r.head;
    }
    if (c.want_file != nullptr) {
      EXPECT_TRUE(ReadFile(dir_->File(std::string("www/") + c.want_file)) == r.body);
    }
  }
  host.Call("close");
}

// A playlist the parser refuses is not served unchanged: from an https
// origin its relative segment lines would reach the proxy without the
// origin's scheme.
TEST_F(HlsSessionE2e, RefusedPlaylistPlaysFromTheOrigin) {
  Host host;
  ASSERT_EQ("open 0", host.Call("open"));
  ASSERT_NE(FrameMd5(Origin("single/index.m3u8")), "");
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https origin" : "http origin");
    ExpectPlayedFromTheOrigin(&host, "single/signed.m3u8", tls);
  }
  host.Call("close");
}

TEST_F(HlsSessionE2e, PlaylistAtTheSizeLimitGoesToTheOrigin) {
  Host host;
  ASSERT_EQ("open 0", host.Call("open"));
  ExpectSentToTheOrigin(&host, "size1048576.m3u8");
  const Reply below = Curl("", ProxyUrl(&host, "size1048575.m3u8"));
  EXPECT_EQ(200, below.code);
  EXPECT_NE(std::string::npos, below.body.find("zqidx=1&zqtt=8"));
  host.Call("close");
}

// A playlist of more entries than a session takes: the player reads it from
// the origin.
TEST_F(HlsSessionE2e, PlaylistThatExpandsTooFarGoesToTheOrigin) {
  Host host;
  ASSERT_EQ("open 0", host.Call("open"));
  ExpectSentToTheOrigin(&host, "big/" + std::string(200, 'd') + "/over.m3u8");
  host.Call("close");
}

size_t RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The host's allocator: KiB in use (heap and own mappings), from "heap".
size_t HeapInUseKiB(Host* host) {
  const std::string reply = host->Call("heap");
  size_t in_use = 0, free_kib = 0, mapped = 0, top = 0;
  if (std::sscanf(reply.c_str(), "heap %zu %zu %zu %zu", &in_use, &free_kib, &mapped, &top) != 4) {
    return SIZE_MAX;
  }
  return in_use + mapped;
}

// Sessions of large playlists take memory while they play; it comes back
// once they end: the blocks they held are freed, and the process gives the
// pages back. How many pages the allocator can hand back also depends on
// where the process's other small blocks landed meanwhile (on a busy machine
// they spread over the freed space), so RSS is held to at least half of the
// growth coming back, and the blocks themselves to the level before.
TEST_F(HlsSessionE2e, MemoryOfLargePlaylistsComesBackWhenTheirSessionsEnd) {
  Host host;
  ASSERT_EQ("open 0", host.Call("open"));
  ASSERT_EQ(200, Curl("", ProxyUrl(&host, "ts/index.m3u8")).code);  // warm the code paths
  const size_t start_kib = RssKiB(host.pid());
  const size_t start_heap_kib = HeapInUseKiB(&host);
  std::vector<std::string> urls;
  for (int i = 0; i < 5; ++i) {
    // Each its own playlist URL, so the sessions do not replace each other.
    urls.push_back(ProxyUrl(&host, "big/" + std::string(200, 'd') + "/wide.m3u8?copy=" +
                                       std::to_string(i)));
    const Reply r = Curl("", urls.back());
    ASSERT_EQ(200, r.code);
    EXPECT_EQ(40000, Count(r.body, "&zqtt=8\n"));
  }
  const size_t peak_kib = RssKiB(host.pid());
  const size_t peak_heap_kib = HeapInUseKiB(&host);
  for (const std::string& url : urls) EXPECT_EQ("stop 0", host.Call("stop " + url));
  size_t end_kib = RssKiB(host.pid());
  size_t end_heap_kib = HeapInUseKiB(&host);
  // Up to 30 s: on a busy machine the reaping and the trim come late.
  for (int i = 0; i < 300 && (end_heap_kib > start_heap_kib + 4 * 1024 ||
                              end_kib > start_kib + 16 * 1024);
       ++i) {
    usleep(100000);
    end_kib = RssKiB(host.pid());
    end_heap_kib = HeapInUseKiB(&host);
  }
  if (zq_test::kRssMeasurable) {
    const std::string figures = "RSS KiB start " + std::to_string(start_kib) + ", with sessions " +
                                std::to_string(peak_kib) + ", end " + std::to_string(end_kib) +
                                "; heap KiB in use " + std::to_string(start_heap_kib) + " / " +
                                std::to_string(peak_heap_kib) + " / " +
                                std::to_string(end_heap_kib) + "; " + host.Call("heap");
    ASSERT_GE(peak_heap_kib, start_heap_kib + 40 * 1024) << figures;  // the sessions held it
    EXPECT_LE(end_heap_kib, start_heap_kib + 4 * 1024) << figures << "; tasks left: "
                                                        << host.Call("info");
    EXPECT_LE(end_kib - std::min(end_kib, start_kib), (peak_kib - start_kib) / 2) << figures;
  }
  host.Call("close");
}

TEST_F(HlsSessionE2e, ByteRangePlaylistServesRangesAndRefusesPastTheEnd) {
  Host host;
  ASSERT_EQ("open 0", host.Call("open"));
  const Reply list = Curl("", ProxyUrl(&host, "single/index.m3u8"));
  ASSERT_EQ(200, list.code);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(list.body, m, std::regex("(http://[^\\n]*index\\.ts\\?[^\\n]*)\\n")));
  const std::string seg_url = m[1].str();
  const std::string file = Curl("", Origin("single/index.ts")).body;
  const Reply first = Curl("-H 'Range: bytes=0-999'", seg_url);
  EXPECT_EQ(206, first.code);
  EXPECT_EQ(file.substr(0, 1000), first.body);
  EXPECT_NE(std::string::npos,
            first.head.find("Content-Range: bytes 0-999/" + std::to_string(file.size())));
  const Reply past = Curl("-H 'Range: bytes=" + std::to_string(file.size()) + "-'", seg_url);
  EXPECT_EQ(416, past.code);
  EXPECT_NE(std::string::npos, past.head.find("Content-Range: bytes */" + std::to_string(file.size())));
  host.Call("close");
}

// What one of several players at once did.
struct Play {
  bool ended = false;   // by itself, not stopped
  int exit_code = -1;
  double seconds = 0;   // from the start of all to its end
  std::string frames;   // the frame hashes, without the header lines
};

// Starts one ffmpeg per URL at once (each writing its frame hashes); once
// half of them have ended, a play still running at factor times the time
// of the median end plus slack_s is stopped: a player that waits for an
// answer that never comes fails by how far it falls behind the others, so
// the run takes no longer than that whatever the machine's speed.
std::vector<Play> PlayAtOnce(const std::string& dir, const std::vector<std::string>& urls, double factor,
                             double slack_s) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::vector<Play> plays(urls.size());
  std::vector<pid_t> pids(urls.size(), -1);
  for (size_t i = 0; i < urls.size(); ++i) {
    const std::string out = dir + "/play_" + std::to_string(i) + ".md5";
    const std::string command = "exec ffmpeg -nostdin -loglevel error -i '" + urls[i] +
                                "' -map 0 -c copy -f framemd5 '" + out + "' 2>/dev/null";
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    if (posix_spawn(&pids[i], "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
      pids[i] = -1;
    }
  }
  size_t ended = 0;
  std::vector<double> ends;
  double deadline = -1;
  for (size_t running = urls.size(); running > 0;) {
    const double now = std::chrono::duration<double>(Clock::now() - start).count();
    running = 0;
    for (size_t i = 0; i < urls.size(); ++i) {
      if (pids[i] < 0) continue;
      int status = 0;
      if (waitpid(pids[i], &status, WNOHANG) == pids[i]) {
        plays[i].ended = WIFEXITED(status);
        plays[i].exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        plays[i].seconds = now;
        pids[i] = -1;
        ends.push_back(now);
        ++ended;
        continue;
      }
      if (deadline >= 0 && now > deadline) {
        kill(pids[i], SIGKILL);
        waitpid(pids[i], &status, 0);
        plays[i].seconds = now;
        pids[i] = -1;
        continue;
      }
      ++running;
    }
    if (deadline < 0 && 2 * ended >= urls.size()) {
      std::sort(ends.begin(), ends.end());
      deadline = factor * ends[(urls.size() + 1) / 2 - 1] + slack_s;
    }
    usleep(20000);
  }
  for (size_t i = 0; i < urls.size(); ++i) {
    const std::string path = dir + "/play_" + std::to_string(i) + ".md5";
    std::istringstream lines(ReadFile(path));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line[0] != '#') plays[i].frames += line + "\n";
    }
    unlink(path.c_str());
  }
  return plays;
}

// Origin fetches of one file in an access log, with or without a query.
int Fetches(const std::string& log, const std::string& path) {
  return Count(log, "GET " + path + " ") + Count(log, "GET " + path + "?");
}

class DashSessionE2e : public SessionOriginTest<9> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zq_test::ScratchDir("zqdash");
    const std::string www = dir_->File("www");
    const std::string src =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25:duration=4 "
        "-f lavfi -i sine=frequency=440:duration=4 -c:v libx264 -preset ultrafast -g 25 "
        "-keyint_min 25 -sc_threshold 0 -c:a aac -f dash -use_template 1 -seg_duration 1 ";
    const std::string fixture = std::string(VELUNAI_SOURCE_DIR) +
                                "/quendix/src/core/proxy/tests/dash_fixture.py ";
    for (const char* d : {"dash0", "dash1", "dashp"}) {
      const std::string out = www + "/" + d;
      const std::string timeline = std::string(d) == "dash1" ? "1" : "0";
      ASSERT_EQ(0, std::system(("mkdir -p " + out).c_str()));
      ASSERT_EQ(0, std::system((src + "-use_timeline " + timeline + " " + out + "/orig.mpd").c_str()));
      ASSERT_EQ(0, std::system(("cp " + out + "/orig.mpd " + out + "/ffmpeg.mpd && python3 " +
                                fixture + out + " orig.mpd split.mpd").c_str()));
    }
    // ffmpeg's output as it writes it, its templates inside each Representation.
    ASSERT_EQ(0, std::system(("mkdir -p " + www + "/dashf").c_str()));
    ASSERT_EQ(0, std::system((src + "-use_timeline 0 " + www + "/dashf/index.mpd").c_str()));
    // A sibling whose name starts with that directory's.
    ASSERT_EQ(0, std::system(("mkdir -p " + www + "/dashfx && cp " + www + "/dashf/init-stream0.m4s " +
                              www + "/dashfx/").c_str()));
    // Hand-made templates: one with a query of its own, one of another scheme.
    ASSERT_EQ(0, std::system(("mkdir -p " + www + "/hand").c_str()));
    for (const auto& [name, media] :
         {std::pair<std::string, std::string>{"query", "$RepresentationID$/seg-$Number$.m4s?tok=1"},
          {"ftp", "ftp://cdn.example/$RepresentationID$/seg-$Number$.m4s"}}) {
      ASSERT_TRUE(dir_->Write("www/hand/" + name + ".mpd",
                              "<MPD mediaPresentationDuration=\"PT4S\"><Period><AdaptationSet "
                              "mimeType=\"video/mp4\"><SegmentTemplate initialization=\"$RepresentationID$/init.mp4\" "
                              "media=\"" + media + "\" startNumber=\"1\" duration=\"1000\"/>"
                              "<Representation id=\"video1\"/></AdaptationSet></Period></MPD>"));
    }
    // Nested elements that print, indented, as more than a session answers.
    std::string chain;
    for (int d = 0; d < 90; ++d) chain = "<e>" + chain + "</e>";
    std::string deep;
    for (int i = 0; i < 600; ++i) deep += chain;
    ASSERT_TRUE(dir_->Write("www/hand/deep.mpd",
                            "<MPD mediaPresentationDuration=\"PT4S\"><Period><AdaptationSet "
                            "mimeType=\"video/mp4\"><SegmentTemplate initialization=\"$RepresentationID$/init.mp4\" "
                            "media=\"$RepresentationID$/seg-$Number$.m4s\" startNumber=\"1\" duration=\"1000\"/>"
                            "<Representation id=\"video1\"/></AdaptationSet>" + deep + "</Period></MPD>"));
    // A large segment and the next one, behind a manifest of their own.
    ASSERT_EQ(0, std::system(("mkdir -p " + www + "/big/video1 && head -c 40000000 /dev/urandom > " +
                              www + "/big/video1/seg-5.m4s && head -c 3000000 /dev/urandom > " + www +
                              "/big/video1/seg-6.m4s").c_str()));
    ASSERT_TRUE(dir_->Write("www/big/big.mpd",
                            "<MPD mediaPresentationDuration=\"PT10S\"><Period><AdaptationSet "
                            "mimeType=\"video/mp4\"><SegmentTemplate initialization=\"$RepresentationID$/init.mp4\" "
                            "media=\"$RepresentationID$/seg-$Number$.m4s\" startNumber=\"1\" duration=\"1\"/>"
                            "<Representation id=\"video1\"/></AdaptationSet></Period></MPD>"));
    ASSERT_EQ(0, std::system(("mkdir -p " + dir_->File("ca")).c_str()));
    nginx_ = StartOrigin(dir_, www, dir_->File("access.log"));
    ASSERT_NE(nullptr, nginx_);
  }
  // The local URL of one split-content file of the session dash id did.
  static std::string SegmentUrl(const std::string& mpd_url, const std::string& file,
                                const std::string& did) {
    const std::string base = mpd_url.substr(0, mpd_url.rfind('/', mpd_url.find('?')) + 1);
    return base + file + "?zqmod=9&zqtt=13&zqdid=" + did;
  }
  static std::string AccessLog() { return ReadFile(dir_->File("access.log")); }
};

TEST_F(DashSessionE2e, FfmpegPlaysSplitContentThroughTheProxy) {
  Host host;
  ASSERT_EQ("open 0", host.Call("open"));
  ASSERT_NO_FATAL_FAILURE(ExpectEveryFixturePlays(&host, {"dash0/split.mpd", "dash1/split.mpd"}, false));
  host.Call("close");
}

// From an https origin: the templates carry zqssl=1 and the frames match.
TEST_F(DashSessionE2e, FfmpegPlaysSplitContentFromAnHttpsOrigin) {
  Host host;
  ASSERT_EQ("open 0", host.Call("open"));
  ASSERT_NO_FATAL_FAILURE(ExpectEveryFixturePlays(&host, {"dash0/split.mpd", "dash1/split.mpd"}, true));
  const Reply mpd = Curl("", ProxyUrl(&host, "dash0/split.mpd", true));
  EXPECT_EQ(200, mpd.code);
  EXPECT_NE(std::string::npos, mpd.body.find("seg-$Number$.m4s?zqmod=9&amp;zqtt=13&amp;zqdid=")) << mpd.body;
  EXPECT_EQ(Count(mpd.body, "media=\"") + Count(mpd.body, "initialization=\""),
            Count(mpd.body, "&amp;zqssl=1\"")) << mpd.body;
  host.Call("close");
}

TEST_F(DashSessionE2e, FfmpegSeeksThroughTheProxy) {
  Host host;
  ASSERT_EQ("open 0", host.Call("open"));
  ASSERT_NO_FATAL_FAILURE(
      ExpectEveryFixturePlays(&host, {"dash0/split.mpd", "dash1/split.mpd"}, false, "2.5"));
  host.Call("close");
}

TEST_F(DashSessionE2e, ManifestAnswers) {
  Host host;
  ASSERT_EQ("open 0", host.Call("open"));
  const Reply ok = Curl("", ProxyUrl(&host, "dash0/split.mpd"));
  EXPECT_EQ(200, ok.code);
  EXPECT_NE(std::string::npos, ok.head.find("Zq-Mpd-Parse-Code: 0")) << ok.head;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      ok.body, m, std::regex("media=\"\\$RepresentationID\\$/seg-\\$Number\\$\\.m4s"
                             "\\?zqmod=9&amp;zqtt=13&amp;zqdid=(\\d+)\"")))
      << ok.body;
  // ffmpeg's own manifest has no mimeType on its adaptation sets: not
  // rewritten, the player reads it from the origin.
  EXPECT_NE(std::string::npos, ExpectSentToTheOrigin(&host, "dash0/ffmpeg.mpd").find("Zq-Mpd-Parse-Code: 6"));
  const Reply untouched = Curl("-L", ProxyUrl(&host, "dash0/ffmpeg.mpd"));
  EXPECT_EQ(200, untouched.code);
  EXPECT_NE(std::string::npos, untouched.head.find("Zq-Mpd-Parse-Code: 6")) << untouched.head;
  EXPECT_EQ(ReadFile(dir_->File("www/dash0/ffmpeg.mpd")), untouched.body);
  const Reply query = Curl("", ProxyUrl(&host, "hand/query.mpd"));
  EXPECT_NE(std::string::npos, query.head.find("Zq-Mpd-Parse-Code: 0"));
  EXPECT_NE(std::string::npos, query.body.find("seg-$Number$.m4s?tok=1&amp;zqmod=9&amp;zqtt=13"))
      << query.body;
  EXPECT_NE(std::string::npos, ExpectSentToTheOrigin(&host, "hand/ftp.mpd").find("Zq-Mpd-Parse-Code: 12"));
  const Reply ftp = Curl("-L", ProxyUrl(&host, "hand/ftp.mpd"));
  EXPECT_NE(std::string::npos, ftp.head.find("Zq-Mpd-Parse-Code: 12")) << ftp.head;
  EXPECT_EQ(ReadFile(dir_->File("www/hand/ftp.mpd")), ftp.body);
  // An origin error reaches the player with its body, and is not kept.
  const std::string origin_404 = Curl("", Origin("dash0/none.mpd")).body;
  for (int i = 0; i < 2; ++i) {
    const Reply missing = Curl("", ProxyUrl(&host, "dash0/none.mpd"));
    EXPECT_EQ(404, missing.code);
    EXPECT_EQ(origin_404, missing.body);
  }
  // A ranged manifest request gets 206 over the rewritten text; the second
  // request is served from the stored text without a fetch.
  const int fetched = Count(AccessLog(), "GET /dash1/split.mpd ");
  const Reply first = Curl("-H 'Range: bytes=0-'", ProxyUrl(&host, "dash1/split.mpd"));
  EXPECT_EQ(206, first.code);
  EXPECT_NE(std::string::npos, first.head.find("Content-Range: bytes 0-" +
                                               std::to_string(first.body.size() - 1) + "/" +
                                               std::to_string(first.body.size())));
  const Reply second = Curl("", ProxyUrl(&host, "dash1/split.mpd"));
  EXPECT_EQ(200, second.code);
  EXPECT_EQ(fetched + 1, Count(AccessLog(), "GET /dash1/split.mpd "));
  host.Call("close");
}

// ffmpeg writes its templates inside each Representation, which the parser
// does not read: the manifest is not rewritten, and the player is sent to it
// at the origin, with the parse code. ffmpeg plays it so from an http
// origin. Its DASH reader resolves templates against the URL it was given,
// not the one a redirect reached, so from an https origin its segment
// requests reach the proxy without the scheme: the proxy asks them over
// https, as they lie under the directory of an https manifest it sent to
// the origin, and ffmpeg plays the frames of the origin. A player that
// resolves against the URL after redirects (as ffmpeg's HLS reader does)
// reads them from the origin: its files are beside the manifest there.
TEST_F(DashSessionE2e, FfmpegManifestThatIsNotRewrittenIsReadFromTheOrigin) {
  Host host;
  ASSERT_EQ("open 0", host.Call("open"));
  const std::string plain = ExpectPlayedFromTheOrigin(&host, "dashf/index.mpd", false);
  EXPECT_NE(std::string::npos, plain.find("Zq-Mpd-Parse-Code: 6")) << plain;
  const std::string tls = ExpectPlayedFromTheOrigin(&host, "dashf/index.mpd", true);
  EXPECT_NE(std::string::npos, tls.find("Zq-Mpd-Parse-Code: 6")) << tls;
  const Reply followed = Curl("-L -k", ProxyUrl(&host, "dashf/index.mpd", true));
  EXPECT_EQ(200, followed.code);
  EXPECT_TRUE(ReadFile(dir_->File("www/dashf/index.mpd")) == followed.body) << followed.body;
  // Only that directory is asked over https: the same origin's other
  // directories, keyless, still go to it over http, which its TLS port
  // refuses.
  const std::string mpd = ProxyUrl(&host, "dashf/index.mpd", true);
  const std::string origin_root = mpd.substr(0, mpd.find("/dashf/") + 1);
  const Reply under = Curl("", origin_root + "dashf/init-stream0.m4s");
  EXPECT_EQ(200, under.code);
  EXPECT_TRUE(ReadFile(dir_->File("www/dashf/init-stream0.m4s")) == under.body) << under.body.size();
  EXPECT_NE(200, Curl("", origin_root + "dash0/init-stream0.m4s").code);
  EXPECT_NE(200, Curl("", origin_root + "dashfx/init-stream0.m4s").code);
  host.Call("close");
}

TEST_F(DashSessionE2e, ManifestThatExpandsTooFarGoesToTheOrigin) {
  Host host;
  ASSERT_EQ("open 0", host.Call("open"));
  ExpectSentToTheOrigin(&host, "hand/deep.mpd");
  host.Call("close");
}

// As for HLS: the next segment asked while the player still reads a large
// one leaves that one whole.
TEST_F(DashSessionE2e, NextSegmentDoesNotCutTheRunningOne) {
  Host host;
  ASSERT_EQ("open 0", host.Call("open"));
  const std::string mpd_url = ProxyUrl(&host, "big/big.mpd");
  const Reply mpd = Curl("", mpd_url);
  ASSERT_EQ(200, mpd.code);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(mpd.body, m, std::regex("zqdid=(\\d+)"))) << mpd.body;
  const std::string did = m[1].str();
  ExpectNextLeavesTheRunningOneWhole(SegmentUrl(mpd_url, "video1/seg-5.m4s", did), "big/video1/seg-5.m4s",
                                     SegmentUrl(mpd_url, "video1/seg-6.m4s", did), "big/video1/seg-6.m4s");
  host.Call("close");
}

// The segments of a session reach the origin over kept connections: a new
// origin connection for every segment would add its set-up to every answer
// the player waits for.
TEST_F(DashSessionE2e, SegmentsReuseTheOriginConnection) {
  Host host;
  ASSERT_EQ("open 0", host.Call("open"));
  const size_t before = AccessLog().size();
  ASSERT_FALSE(FrameMd5(ProxyUrl(&host, "dash0/split.mpd")).empty());
  std::istringstream lines(AccessLog().substr(before));
  std::string line;
  std::set<std::string> connections;
  int requests = 0;
  while (std::getline(lines, line)) {
    if (line.find("/dash0/") == std::string::npos) continue;
    ++requests;
    connections.insert(line.substr(0, line.find(' ')));
  }
  EXPECT_GE(requests, 10) << "manifest, two init files, four segments of each kind";
  EXPECT_LT(2 * connections.size(), static_cast<size_t>(requests)) << AccessLog().substr(before);
  host.Call("close");
}

TEST_F(DashSessionE2e, PreloadServesTheFirstFilesFromMemory) {
  Host host;
  ASSERT_EQ("open 0", host.Call("open"));
  const std::string mpd_url = ProxyUrl(&host, "dashp/split.mpd");
  const Reply mpd = Curl("", mpd_url);
  ASSERT_EQ(200, mpd.code);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(mpd.body, m, std::regex("zqdid=(\\d+)")));
  const std::string did = m[1].str();
  // The player pauses; the proxy fetches both init files and first segments.
  std::string log;
  for (int i = 0; i < 50; ++i) {
    log = AccessLog();
    if (Fetches(log, "/dashp/audio1/seg-1.m4s") == 1 && Fetches(log, "/dashp/video1/seg-1.m4s") == 1) {
      break;
    }
    usleep(100000);
  }
  for (const char* f : {"video1/init.mp4", "video1/seg-1.m4s", "audio1/init.mp4", "audio1/seg-1.m4s"}) {
    EXPECT_EQ(1, Fetches(log, std::string("/dashp/") + f)) << f << "\n" << log;
  }
  for (const char* f : {"video1/init.mp4", "video1/seg-1.m4s", "audio1/init.mp4"}) {
    SCOPED_TRACE(f);
    const Reply r = Curl("-H 'Origin: null'", SegmentUrl(mpd_url, f, did));
    EXPECT_EQ(200, r.code);
    EXPECT_EQ(ReadFile(dir_->File(std::string("www/dashp/") + f)), r.body);
    EXPECT_NE(std::string::npos, r.head.find("Access-Control-Allow-Origin: null")) << r.head;
    EXPECT_NE(std::string::npos, r.head.find("Access-Control-Allow-Methods: GET, OPTIONS"));
    EXPECT_EQ(1, Fetches(AccessLog(), std::string("/dashp/") + f)) << "answered from memory";
  }
  // Not preloaded: from the CDN, whole, ranged, and past its end.
  const std::string seg3 = ReadFile(dir_->File("www/dashp/video1/seg-3.m4s"));
  const Reply whole = Curl("", SegmentUrl(mpd_url, "video1/seg-3.m4s", did));
  EXPECT_EQ(200, whole.code);
  EXPECT_EQ(seg3, whole.body);
  const Reply part = Curl("-H 'Range: bytes=10-19'", SegmentUrl(mpd_url, "video1/seg-3.m4s", did));
  EXPECT_EQ(206, part.code);
  EXPECT_EQ(seg3.substr(10, 10), part.body);
  const Reply past = Curl("-H 'Range: bytes=" + std::to_string(seg3.size()) + "-'",
                          SegmentUrl(mpd_url, "video1/seg-3.m4s", did));
  EXPECT_EQ(416, past.code) << "the origin's refusal, relayed";
  host.Call("close");
}

// Many players of one manifest share its session (AllowSameMPD): their
// manifest and segment requests meet the session in every state, a segment
// request among them while another player's manifest answer is still being
// written. Every play ends with the frames of a direct read, none far
// behind the others of its round.
TEST_F(DashSessionE2e, ManyPlayersOfOneManifestAllPlay) {
  constexpr int kPlayers = 32;
  constexpr int kRounds = 3;
  Host host;
  ASSERT_EQ("open 0", host.Call("open"));
  const std::string direct = FrameMd5(Origin("dash0/split.mpd"));
  ASSERT_FALSE(direct.empty());
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A manifest name of its own per round: a new session each time.
    const std::string name = "dash0/many" + std::to_string(round) + ".mpd";
    unlink(dir_->File("www/" + name).c_str());
    ASSERT_EQ(0, symlink("split.mpd", dir_->File("www/" + name).c_str()));
    const std::vector<std::string> urls(kPlayers, ProxyUrl(&host, name));
    const std::vector<Play> plays = PlayAtOnce(dir_->path(), urls, 4.0, 3.0);
    std::vector<double> seconds;
    for (const Play& p : plays) seconds.push_back(p.seconds);
    std::sort(seconds.begin(), seconds.end());
    std::string times;
    for (double t : seconds) times += std::to_string(t).substr(0, 5) + " ";
    for (size_t i = 0; i < plays.size(); ++i) {
      SCOPED_TRACE("player " + std::to_string(i) + ", end times " + times);
      EXPECT_TRUE(plays[i].ended) << "stopped after " << plays[i].seconds << " s";
      EXPECT_EQ(0, plays[i].exit_code);
      EXPECT_TRUE(direct == plays[i].frames) << plays[i].frames.size() << " bytes of hashes";
    }
    printf("[ round %d ] end times: %s\n", round, times.c_str());
  }
  host.Call("close");
}

}  // namespace
