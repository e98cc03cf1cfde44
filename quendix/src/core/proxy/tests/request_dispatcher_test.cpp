// Where the dispatch sends a request, from its Host, headers and proxy keys.
#include "quendix/src/core/proxy/request_dispatcher.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "quendix/netlib/http/http_request_record.h"
#include "quendix/src/core/config/proxy_config.h"

namespace zq {
namespace {

TEST(RequestDispatcher, OwnHostTable) {
  struct Case {
    const char* host;
    bool own;
  };
  const Case cases[] = {
      {"127.0.0.1:20017", true},   {"localhost:20017", true}, {"LOCALHOST:20017", true},
      {"[::1]:20017", true},       {"127.0.0.1:20018", false}, {"127.0.0.1", false},
      {"evil.example:20017", false}, {"127.0.0.1:020017", false}, {"127.0.0.1:2001x", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(RequestDispatcher::IsOwnHost(c.host, 20017), c.own);
  }
  // Port 0 matches nothing, even when the Host header spells the same number.
  EXPECT_FALSE(RequestDispatcher::IsOwnHost("127.0.0.1:0", 0));
}

// The bind address comes from X-Zq-Bip when the request carries it, and otherwise from the second
// argument. TakeBindIp also edits the request: all three headers set here must be gone afterwards.
TEST(RequestDispatcher, BindAddressFromHeaderElseLocalIp) {
  http::Request r;
  r.headers["Host"] = "127.0.0.1:1";
  r.headers["Connection"] = "keep-alive";
  r.headers["X-Zq-Bip"] = "10.0.0.2";
  MediaInfo m = RequestDispatcher::TakeBindIp(&r, "10.0.0.9");
  EXPECT_EQ(m.bind_ip, "10.0.0.2");
  EXPECT_TRUE(r.headers.empty()) << "hop headers and the bind key are dropped";
  http::Request plain;
  EXPECT_EQ(RequestDispatcher::TakeBindIp(&plain, "10.0.0.9").bind_ip, "10.0.0.9");
  // With neither a header nor a local address the result stays empty. Reusing the request is fine,
  // as it never held a key to consume.
  EXPECT_EQ(RequestDispatcher::TakeBindIp(&plain, "").bind_ip, "");
}

TEST(RequestDispatcher, DecideTable) {
  struct Case {
    const char* name;
    std::string target;
    QueryMap query;
    bool zvo_chunk;
    // For pt and gdt, -1 means that the request did not carry the key.
    int32_t type, mode, pt, gdt;
    uint64_t length;
    bool small_file;
    std::string origin;
  };
  const Case cases[] = {
      {"play mode: the domain's play type", "/h/a.mp4?zqmod=1", {{"zqmod", "1"}}, false, 3, 1,
       -1, -1, 0, false, "http://h/a.mp4"},
      {"preload mode", "/h/a.mp4?zqmod=4", {{"zqmod", "4"}}, false, 3, 4, -1, -1, 0, false,
       "http://h/a.mp4"},
      {"download mode, https", "/h/a.bin?zqmod=2&zqssl=1", {{"zqmod", "2"}, {"zqssl", "1"}}, false,
       11, 2, -1, -1, 0, false, "https://h/a.bin"},
      {"no mode: download type", "/h/a.bin", {}, false, 11, 0, -1, -1, 0, false, "http://h/a.bin"},
      {"hls", "/h/a.m3u8?zqmod=3", {{"zqmod", "3"}}, false, 8, 3, -1, -1, 0, false,
       "http://h/a.m3u8"},
      {"dash", "/h/a.mpd?zqmod=9", {{"zqmod", "9"}}, false, 13, 9, -1, -1, 0, false,
       "http://h/a.mpd"},
      {"forced type", "/h/a.bin?zqtt=6", {{"zqtt", "6"}}, false, 6, 0, -1, -1, 0, false,
       "http://h/a.bin"},
      {"forced 7 is the download type", "/h/a.bin?zqtt=7", {{"zqtt", "7"}}, false, 11, 0, -1, -1,
       0, false, "http://h/a.bin"},
      {"peer keys", "/h/a.bin?zqpt=2&zqgdt=5", {{"zqpt", "2"}, {"zqgdt", "5"}}, false, 11, 0, 2, 5,
       0, false, "http://h/a.bin?zqpt=2&zqgdt=5"},
      {"size, small-file rule off", "/h/a.bin?zqfs=100", {{"zqfs", "100"}}, false, 11, 0, -1, -1,
       100, false, "http://h/a.bin"},
      {"size, small-file rule on", "/h/a.bin?zqfs=100", {{"zqfs", "100"}}, true, 11, 0, -1, -1,
       100, true, "http://h/a.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyConfig config;
    config.EnableZvoChunk = c.zvo_chunk;
    http::Request r;
    r.target = c.target;
    r.query = c.query;
    r.headers["User-Agent"] = "player/1";
    MediaInfo media;
    std::string asked_domain;
    RequestDispatcher::Route route = RequestDispatcher::Decide(
        &r, &media,
        [&](const std::string& domain) {
          // Records what Decide looked up, so that the check below can prove it passed the bare
          // host and not the path.
          asked_domain = domain;
          return std::make_shared<ProxyDomainConfig>(domain);
        },
        config);
    EXPECT_EQ(route.type, c.type);
    EXPECT_EQ(route.mode, c.mode);
    EXPECT_EQ(route.pt, c.pt);
    EXPECT_EQ(route.gdt, c.gdt);
    EXPECT_EQ(route.small_file, c.small_file);
    EXPECT_EQ(media.media_length, c.length);
    EXPECT_EQ(media.cdn_trace_tag, "player/1");
    EXPECT_EQ(r.target, c.origin);
    EXPECT_EQ(asked_domain, "h");
    // For keys a row never had, this holds trivially. zqmod and zqssl are not in the list, so
    // nothing is promised about them.
    for (const char* key : {"zqtt", "zqpt", "zqgdt", "zqfs", "zqrl", "zqp2pmfc", "zqrangesize"}) {
      EXPECT_EQ(r.query.count(key), 0u) << key << " is consumed";
    }
  }
}

TEST(RequestDispatcher, RangeSizeThatIsNotANumberIsIgnored) {
  ProxyConfig config;
  http::Request r;
  r.target = "/h/a.bin?zqrangesize=x1&zqrl=5&zqmod=8";
  r.query = {{"zqrangesize", "x1"}, {"zqrl", "5"}, {"zqmod", "8"}};
  MediaInfo media;
  RequestDispatcher::Decide(
      &r, &media, [](const std::string& d) { return std::make_shared<ProxyDomainConfig>(d); },
      config);
  // "x1" leaves the range size at 0 without stopping the parse: the two keys after it still reach
  // the media info.
  EXPECT_EQ(media.cdn_range_size, 0u);
  EXPECT_EQ(media.rate_limit, 5u);
  EXPECT_TRUE(media.pure_download);
}

}  // namespace
}  // namespace zq
