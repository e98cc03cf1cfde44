// Seekable playback end to end: a C host opens libquendix.so and rewrites
// https URLs of MP4 files (made by ffmpeg here, served by nginx with the test
// CA) with request mode 1; ffprobe, ffmpeg and curl then read through the
// proxy and must see what they see reading nginx directly.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quendix/netlib/base/tests/rss_measurable.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/proxy/tests/proxy_c_host_helper.h"

namespace {

using CHost = zq_proxy_test::ProxyCHost;
using zq_test::ShellOutput;

class GuruPlayE2e : public zq_proxy_test::TlsOriginSuite<GuruPlayE2e> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(MakeScratchAndCa("zqgpte2e"));
    // x264 + AAC, moov at the end and at the front; short, to keep the test quick.
    const std::string src =
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi "
        "-i sine=frequency=440:sample_rate=44100 -t 16 -c:v libx264 -preset ultrafast -g 25 "
        "-pix_fmt yuv420p -c:a aac -b:a 64k ";
    ShellOutput(src + "'" + dir_->File("www/end.mp4") + "' 2>&1");
    ShellOutput(src + "-movflags +faststart '" + dir_->File("www/fast.mp4") + "' 2>&1");
    // A large file for the slow reader: the queue, not the process, must hold it back.
    ShellOutput("head -c 67108864 /dev/urandom > '" + dir_->File("www/big.bin") + "'");
    struct stat st {};
    ASSERT_EQ(stat(dir_->File("www/end.mp4").c_str(), &st), 0);
    ASSERT_GT(st.st_size, 100000);
    ASSERT_EQ(stat(dir_->File("www/fast.mp4").c_str(), &st), 0);
    StartOrigin(-1, "zqaddr '$uri $remote_addr'", "addr.log");
  }

  static std::string Origin(const std::string& name) {
    return "https://127.0.0.1:" + std::to_string(nginx_->https_port()) + "/" + name;
  }
  static std::string ProxyUrl(CHost* host, int mode, const std::string& name) {
    return host->Rewrite(mode, Origin(name));
  }
  // ffprobe's view without the lines that name the URL.
  static std::string Probe(const std::string& url) {
    std::string out = ShellOutput("ffprobe -v error -show_format -show_streams '" + url + "' 2>&1");
    std::istringstream in(out);
    std::string kept;
    for (std::string line; std::getline(in, line);) {
      if (line.compare(0, 9, "filename=") == 0) continue;
      kept += line + "\n";
    }
    return kept;
  }
  static std::string FrameHashes(const std::string& url, int t) {
    return ShellOutput("ffmpeg -v error -ss " + std::to_string(t) + " -i '" + url +
                 "' -t 2 -f framemd5 - 2>&1");
  }
};

uint64_t PeakRssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 6, "VmHWM:") == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

TEST_F(GuruPlayE2e, FfmpegPlaysAndSeeksWithTheSameFrames) {
  CHost host;
  ASSERT_EQ(host.Call("open"), "open 0");
  for (const char* name : {"end.mp4", "fast.mp4"}) {
    SCOPED_TRACE(name);
    const std::string proxy = ProxyUrl(&host, 1, name);
    ASSERT_FALSE(proxy.empty());
    const std::string direct_probe = Probe(Origin(name));
    ASSERT_NE(direct_probe.find("codec_name=h264"), std::string::npos) << direct_probe;
    EXPECT_EQ(Probe(proxy), direct_probe);
    for (int t : {3, 11}) {
      SCOPED_TRACE(t);
      const std::string direct = FrameHashes(Origin(name), t);
      ASSERT_NE(direct.find("#tb"), std::string::npos) << direct;
      EXPECT_EQ(FrameHashes(proxy, t), direct);
    }
  }
  // A whole read by curl is the file itself.
  const std::string proxy = ProxyUrl(&host, 1, "end.mp4");
  const std::string got = ShellOutput("curl -sS --max-time 20 '" + proxy + "' | sha256sum");
  const std::string want = ShellOutput("sha256sum < '" + dir_->File("www/end.mp4") + "'");
  EXPECT_EQ(got, want);
  // The host sees the task's snapshot and may feed it back.
  const std::string info = host.Call("info " + proxy);
  EXPECT_EQ(info.compare(0, 7, "info 0 "), 0) << info;
  EXPECT_NE(info.find("down_cdn"), std::string::npos) << info;
  EXPECT_EQ(host.Call("key 1 500 " + proxy), "key 0");
  EXPECT_EQ(host.Call("key 3 6000 " + proxy), "key 0");
  EXPECT_EQ(host.Call("close"), "close 0");
}

TEST_F(GuruPlayE2e, PreloadThenPlayThroughTheLibrary) {
  CHost host;
  ASSERT_EQ(host.Call("open"), "open 0");
  const std::string preload = ProxyUrl(&host, 4, "fast.mp4");
  const std::string play = ProxyUrl(&host, 1, "fast.mp4");
  const std::string file = dir_->File("www/fast.mp4");
  const std::string head = ShellOutput("head -c 200000 '" + file + "' | sha256sum");
  EXPECT_EQ(ShellOutput("curl -sS --max-time 10 -r 0-199999 '" + preload + "' | sha256sum"), head);
  const std::string rest = ShellOutput("tail -c +200001 '" + file + "' | sha256sum");
  EXPECT_EQ(ShellOutput("curl -sS --max-time 10 -r 200000- '" + play + "' | sha256sum"), rest);
  // 416 rows through the library.
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  const std::string size = std::to_string(st.st_size);
  std::string out =
      ShellOutput("curl -sS -o /dev/null -D - --max-time 5 -r " + size + "- '" + play + "'");
  EXPECT_NE(out.find(" 416"), std::string::npos) << out;
  EXPECT_NE(out.find("Content-Range: bytes */" + size), std::string::npos) << out;
  out = ShellOutput("curl -sS -o /dev/null -D - --max-time 5 -r 500-100 '" + play + "'");
  EXPECT_NE(out.find(" 416"), std::string::npos) << out;
  EXPECT_EQ(out.find("Content-Range"), std::string::npos) << out;
  EXPECT_EQ(host.Call("close"), "close 0");
}

TEST_F(GuruPlayE2e, SlowReaderKeepsTheProcessSmall) {
  CHost host;
  ASSERT_EQ(host.Call("open"), "open 0");
  // Warm the library up first so only the slow read's growth counts.
  const std::string warm = ProxyUrl(&host, 1, "fast.mp4");
  ShellOutput("curl -sS -o /dev/null --max-time 10 '" + warm + "'");
  const uint64_t before = PeakRssKiB(host.pid());
  const std::string slow = ProxyUrl(&host, 1, "big.bin");
  // About 6 MiB read in 3 s while the origin could send all 64 MiB at once.
  ShellOutput("curl -sS -o /dev/null --limit-rate 2M --max-time 3 '" + slow + "' 2>&1");
  const uint64_t after = PeakRssKiB(host.pid());
  ASSERT_GT(before, 0u);
  RecordProperty("rss_growth_kib", static_cast<int>(after - before));
  // The play threshold (5 MiB) plus one range, with room for allocator slack.
  if (zq_test::kRssMeasurable) {
    EXPECT_LT(after - before, 20u * 1024) << before << " -> " << after;
  }
  EXPECT_EQ(host.Call("close"), "close 0");
}

TEST_F(GuruPlayE2e, LocalAddressFromTheHostCarriesTheCdnRanges) {
  CHost host;
  ASSERT_EQ(host.Call("open"), "open 0");
  ASSERT_EQ(host.Call("str 9 127.0.0.2"), "str 0");
  const std::string proxy = ProxyUrl(&host, 1, "end.mp4");
  const std::string want = ShellOutput("head -c 100000 '" + dir_->File("www/end.mp4") + "' | sha256sum");
  EXPECT_EQ(ShellOutput("curl -sS --max-time 10 -r 0-99999 '" + proxy + "' | sha256sum"), want);
  usleep(100000);  // nginx logs after the response
  std::ifstream in(dir_->File("addr.log"));
  std::string last;
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 8, "/end.mp4") == 0) last = line;
  }
  EXPECT_EQ(last, "/end.mp4 127.0.0.2");
  EXPECT_EQ(host.Call("close"), "close 0");
}

}  // namespace
