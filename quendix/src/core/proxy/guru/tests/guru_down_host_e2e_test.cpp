// The download tasks as a host uses them: a C host opens libquendix.so and
// rewrites URLs of a file on nginx, plain http and https with the test CA;
// curl is the player. Also the host's buffer limit (key 15) with the proxy's
// "ebl" from the local configuration: the CDN ranges follow the limit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/proxy/guru/tests/guru_fixture_helper.h"
#include "quendix/src/core/proxy/tests/proxy_c_host_helper.h"
#include "quendix/src/core/proxy/tests/settings_cache_helper.h"

namespace {

constexpr uint64_t kSize = (uint64_t{3} << 20) + 17;

using zq::guru_test::ReadFile;
using CHost = zq_proxy_test::ProxyCHost;
using zq_proxy_test::Download;

class GuruDownHostE2e : public zq_proxy_test::TlsOriginSuite<GuruDownHostE2e> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(MakeScratchAndCa("zqgdthost"));
    ASSERT_EQ(mkdir(dir_->File("cfg").c_str(), 0700), 0);
    std::string content(kSize, '\0');
    uint32_t x = 2463534242u;
    for (char& c : content) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    content_ = new std::string(std::move(content));
    ASSERT_TRUE(dir_->Write("www/f.bin", *content_));
    StartOrigin(0, "zqrange '$uri $http_range $status'", "range.log");
  }
  static void TearDownTestSuite() {
    delete content_;
    TlsOriginSuite::TearDownTestSuite();
  }

  static std::string Origin(bool tls) {
    return tls ? "https://127.0.0.1:" + std::to_string(nginx_->https_port()) + "/f.bin"
               : "http://127.0.0.1:" + std::to_string(nginx_->http_port()) + "/f.bin";
  }

  // curl to `out`; the answer's status and head.
  static Download Curl(const std::string& options, const std::string& url, const std::string& out) {
    return zq_proxy_test::CurlDownload(options, url, out, 60);
  }

  // Lengths of the ranges nginx served, in order.
  static std::vector<uint64_t> RangeLengths() {
    std::vector<uint64_t> out;
    std::istringstream in(ReadFile(dir_->File("range.log")));
    std::string uri, range, status;
    while (in >> uri >> range >> status) {
      if (range.rfind("bytes=", 0) != 0) continue;
      const uint64_t start = std::stoull(range.substr(6));
      const uint64_t end = std::stoull(range.substr(range.find('-') + 1));
      out.push_back(end - start + 1);
    }
    return out;
  }

  static std::string* content_;
};

std::string* GuruDownHostE2e::content_ = nullptr;

// Both tasks from a plain and a TLS origin: whole and ranged answers are the
// file's bytes with the heads a player expects.
TEST_F(GuruDownHostE2e, PlainAndTlsOriginsThroughTheCHost) {
  CHost host;
  ASSERT_EQ(host.Call("open"), "open 0");
  const std::string out = dir_->File("out.bin");
  for (bool tls : {false, true}) {
    for (const char* zqtt : {"4", "6"}) {
      SCOPED_TRACE(std::string(tls ? "https" : "http") + " zqtt " + zqtt);
      const std::string url = host.Rewrite(2, Origin(tls)) + "&zqtt=" + zqtt;
      Download d = Curl("", url, out);
      EXPECT_EQ(d.code, 200);
      EXPECT_EQ(d.headers["content-length"], std::to_string(kSize));
      EXPECT_TRUE(ReadFile(out) == *content_);
      d = Curl("-r 100-199", url, out);
      EXPECT_EQ(d.code, 206);
      EXPECT_EQ(d.headers["content-range"], "bytes 100-199/" + std::to_string(kSize));
      EXPECT_TRUE(ReadFile(out) == content_->substr(100, 100));
    }
  }
  EXPECT_EQ(host.Call("close"), "close 0");
}

// The proxy's "ebl" comes from the local configuration; key 15 = 1000000
// then makes every CDN range 1000000 x 80 / 1000 = 80000 bytes.
TEST_F(GuruDownHostE2e, HostBufferLimitSetsTheCdnRanges) {
  ASSERT_NO_FATAL_FAILURE(zq_proxy_test::WriteSettingsCache(dir_->File("cfg"), "{\"pxy\":{\"ebl\":true}}"));
  CHost host;
  ASSERT_EQ(host.Call("path " + dir_->File("cfg")), "path 0");
  ASSERT_EQ(host.Call("open"), "open 0");
  const std::string url = host.Rewrite(2, Origin(false)) + "&zqtt=4";
  const std::string out = dir_->File("limited.bin");
  // The cached configuration is read on the library's loop after open.
  std::vector<uint64_t> lengths;
  for (int attempt = 0; attempt < 20; ++attempt) {
    ASSERT_EQ(host.Call("key 15 1000000"), "key 0");
    ASSERT_EQ(truncate(dir_->File("range.log").c_str(), 0), 0);
    Download d = Curl("-r 0-999999", url, out);
    EXPECT_EQ(d.code, 206);
    EXPECT_TRUE(ReadFile(out) == content_->substr(0, 1000000));
    lengths = RangeLengths();
    if (!lengths.empty() && lengths.front() == 80000) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GE(lengths.size(), 12u);
  for (size_t i = 0; i + 1 < lengths.size(); ++i) EXPECT_EQ(lengths[i], 80000u) << i;
  EXPECT_EQ(host.Call("close"), "close 0");
}

}  // namespace
