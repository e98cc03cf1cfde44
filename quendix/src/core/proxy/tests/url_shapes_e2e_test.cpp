// Every shape of origin URL a player meets through the proxy: playlists of an
// IPv6 origin, manifests and playlists reached through a redirect, relative
// Locations of redirects the client does not follow (307, 308, the last hop
// of a loop), segments of sessions the proxy no longer holds, and segments of
// live sessions fetched together. curl is the player; a Python origin on
// 127.0.0.1 or [::1] serves ranges and scripted redirects and logs what it
// was asked.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/rewrite_params.h"
#include "quendix/src/core/proxy/tests/player_fetch_helper.h"
#include "quendix/src/core/proxy/tests/scripted_origin_helper.h"
#include "quendix/src/core/report/tests/report_test_helper.h"
#include "quendix/src/core/swarm/tests/swarm_fixture_helper.h"
#include "quendix/src/core/tests/log_capture.h"
#include "quendix/src/core/tests/python_service.h"

namespace zq {
namespace {

using zq_proxy_test::Pattern;
using zq_proxy_test::Played;
using zq_proxy_test::PlayTogether;

// Serves argv[1] by ranges on argv[2] (an IPv4 or IPv6 address), answers the
// scripted redirects below with "Content-Length: 0", and appends each request
// target to argv[3] (again with " 404" when it names no file).
constexpr char kOriginScript[] = R"(
sys.stderr = open(os.devnull, 'w')
root, host, log_file = sys.argv[1], sys.argv[2], sys.argv[3]
REDIRECTS = {
    '/r/307.bin': (307, '/f.bin'),
    '/r/308.bin': (308, '../f.bin'),
    '/r/303.bin': (303, 'f2.bin'),
    '/loop.bin': (302, '/loop.bin'),
    '/loop307.bin': (307, 'loop307.bin'),
    '/rd/x': (302, '/dash/m/d4.mpd'),
    '/rdh/x': (302, '/hls/sub/p.m3u8'),
}
lock = threading.Lock()

def serve(c):
    for head in heads(c):
        method, target = head.split(b' ', 2)[:2]
        with lock:
            with open(log_file, 'a') as log: log.write(target.decode() + '\n')
        path = target.split(b'?', 1)[0].decode()
        if path in REDIRECTS:
            code, loc = REDIRECTS[path]
            c.sendall(b'HTTP/1.1 %d Moved\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n' % (code, loc.encode()))
            continue
        name = os.path.normpath(root + path)
        if not name.startswith(root + '/') or not os.path.isfile(name):
            with lock:
                with open(log_file, 'a') as log: log.write(target.decode() + ' 404\n')
            c.sendall(b'HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n')
            continue
        data = open(name, 'rb').read()
        n = len(data)
        m = re.search(rb'\r\n[Rr]ange: bytes=(\d+)-(\d*)', head)
        body = b'' if method == b'HEAD' else data
        if m is None or int(m.group(1)) >= n:
            c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n' % n + body)
            continue
        a = int(m.group(1)); b = min(int(m.group(2)) if m.group(2) else n - 1, n - 1)
        body = b'' if method == b'HEAD' else data[a:b + 1]
        c.sendall(b'HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\n'
                  b'Content-Length: %d\r\n\r\n' % (a, b, n, b - a + 1) + body)

serve_forever(listen(host), serve)
)";

class Origin {
 public:
  Origin(const std::string& dir, const std::string& root, const std::string& host, const std::string& log)
      : host_(host), log_(log) {
    std::remove(log.c_str());
    process_ = zq_proxy_test::StartOrigin(dir, "origin", kOriginScript, {root, host, log});
  }
  int port() const { return process_->port(); }
  // http://<host>:<port><path>, the IPv6 literal in brackets.
  std::string Url(const std::string& path) const {
    const bool v6 = host_.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port()) + path;
  }
  // The request targets asked so far, one a line; " 404" follows a second
  // line of a target that named no file.
  std::string Asked() const {
    std::ifstream in(log_);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  std::string host_;
  std::string log_;
  std::unique_ptr<zq::test::PythonService> process_;
};

// The first segment of a rewritten HLS playlist or DASH manifest, as the
// player names them: HLS lines and URI attributes; DASH templates with their
// placeholders filled for representation video1, segment 1.
std::vector<std::string> ListedUrls(bool hls, const std::string& text) {
  std::vector<std::string> out;
  if (hls) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      if (line[0] != '#') {
        out.push_back(line);
        continue;
      }
      const size_t uri = line.find("URI=\"");
      if (uri != std::string::npos) out.push_back(line.substr(uri + 5, line.find('"', uri + 5) - uri - 5));
    }
    return out;
  }
  for (const char* attr : {"initialization=\"", "media=\""}) {
    const size_t at = text.find(attr);
    if (at == std::string::npos) continue;
    const size_t from = at + std::string(attr).size();
    std::string url = text.substr(from, text.find('"', from) - from);
    auto replace = [&url](const std::string& what, const std::string& with) {
      for (size_t p = url.find(what); p != std::string::npos; p = url.find(what, p + with.size())) {
        url.replace(p, what.size(), with);
      }
    };
    replace("&amp;", "&");
    replace("$RepresentationID$", "video1");
    replace("$Number$", "1");
    out.push_back(url);
  }
  return out;
}

// The log lines of a scope, kept off the console (sessions log every
// request at info level).
class QuietLog {
 public:
  QuietLog() : console_(lm::GetSinkers()) {
    lm::SetSinkers({});
    capture_ = std::make_unique<test::LogCapture>(lm::kInfo);
  }
  ~QuietLog() {
    capture_.reset();
    lm::SetSinkers(console_);
  }
  int Count(const std::string& text) {
    int n = 0;
    for (const std::string& line : capture_->Lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  const lm::SinkerList console_;
  std::unique_ptr<test::LogCapture> capture_;
};

class UrlShapesE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zq_test::ScratchDir("zqurl");
    files_ = new std::vector<std::pair<std::string, std::string>>();
    const std::string root = dir_->File("www");
    for (const char* d : {"www", "www/r", "www/hls", "www/hls/sub", "www/hls/seg", "www/dash", "www/dash/m",
                          "www/dash/video1", "www/c"}) {
      ASSERT_TRUE(mkdir(dir_->File(d).c_str(), 0700) == 0 || errno == EEXIST);
    }
    // The files a player may be given; each has bytes of its own.
    uint32_t seed = 7;
    for (const char* name : {"f.bin", "r/f2.bin", "hls/sub/s0.ts", "hls/sub/s1.ts", "hls/s2.ts", "hls/seg/s3.ts",
                             "hls/seg/s4.ts", "hls/seg/s5.ts", "hls/sub/init.mp4", "dash/video1/init.mp4",
                             "dash/video1/seg-1.m4s"}) {
      ++seed;
      const std::string bytes = Pattern(std::string(name) == "f.bin" ? (1u << 20) + 4321 : 40000 + seed, seed * 2654435761u);
      ASSERT_TRUE(dir_->Write(std::string("www/") + name, bytes));
      files_->emplace_back(name, bytes);
    }
    // Twenty live sessions' segments for the concurrent fetches: HLS, and
    // DASH init and media under c/d<i>/.
    for (int i = 0; i < 20; ++i) {
      const std::string d = "c/d" + std::to_string(i);
      ASSERT_TRUE(mkdir(dir_->File("www/" + d).c_str(), 0700) == 0 || errno == EEXIST);
      ASSERT_TRUE(mkdir(dir_->File("www/" + d + "/video1").c_str(), 0700) == 0 || errno == EEXIST);
      for (const std::string& name : {"c/c" + std::to_string(i) + ".ts", d + "/video1/init.mp4",
                                      d + "/video1/seg-1.m4s"}) {
        ++seed;
        const std::string bytes = Pattern(30000 + seed, seed * 2654435761u);
        ASSERT_TRUE(dir_->Write("www/" + name, bytes));
        files_->emplace_back(name, bytes);
      }
      ASSERT_TRUE(dir_->Write("www/" + d + "/d.mpd",
                              "<MPD mediaPresentationDuration=\"PT4S\"><Period><AdaptationSet "
                              "mimeType=\"video/mp4\"><SegmentTemplate initialization=\"$RepresentationID$/init.mp4\" "
                              "media=\"$RepresentationID$/seg-$Number$.m4s\" startNumber=\"1\" duration=\"1000\"/>"
                              "<Representation id=\"video1\"/></AdaptationSet></Period></MPD>"));
    }
    v4_ = new Origin(dir_->path(), root, "127.0.0.1", dir_->File("v4.log"));
    ASSERT_GT(v4_->port(), 0);
    v6_ = new Origin(dir_->path(), root, "::1", dir_->File("v6.log"));
    ASSERT_GT(v6_->port(), 0);
    // One playlist and one manifest for both origins: every URI form.
    const std::string v6_seg = v6_->Url("/hls/seg/");
    ASSERT_TRUE(dir_->Write("www/hls/sub/p.m3u8",
                            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
                            "#EXT-X-MAP:URI=\"init.mp4\"\n"
                            "#EXTINF:1.0,\ns0.ts\n#EXTINF:1.0,\n./s1.ts\n#EXTINF:1.0,\n../s2.ts\n"
                            "#EXTINF:1.0,\n/hls/seg/s3.ts\n#EXTINF:1.0,\n" + v6_seg + "s4.ts\n"
                            "#EXTINF:1.0,\n//[::1]:" + std::to_string(v6_->port()) + "/hls/seg/s5.ts\n"
                            "#EXT-X-ENDLIST\n"));
    ASSERT_TRUE(dir_->Write("www/dash/m/d4.mpd",
                            "<MPD mediaPresentationDuration=\"PT4S\"><Period><AdaptationSet "
                            "mimeType=\"video/mp4\"><SegmentTemplate initialization=\"../$RepresentationID$/init.mp4\" "
                            "media=\"../$RepresentationID$/seg-$Number$.m4s\" startNumber=\"1\" duration=\"1000\"/>"
                            "<Representation id=\"video1\"/></AdaptationSet></Period></MPD>"));
    // Playlists whose one segment is a redirect of the origin.
    for (const char* r : {"r/307.bin", "r/308.bin", "r/303.bin", "loop.bin"}) {
      const std::string name = std::string(r).substr(std::string(r).find('/') + 1);
      ASSERT_TRUE(dir_->Write("www/hls/" + name + ".m3u8",
                              "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + v4_->Url("/" + std::string(r)) +
                                  "\n#EXT-X-ENDLIST\n"));
    }
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(dir_->Write("www/c/p" + std::to_string(i) + ".m3u8",
                              "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nc" + std::to_string(i) +
                                  ".ts\n#EXT-X-ENDLIST\n"));
    }
    tracker_ = new zq_drip_test::FakeTrackerProc();
  }
  static void TearDownTestSuite() {
    delete tracker_;
    delete v6_;
    delete v4_;
    delete files_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_GT(tracker_->port(), 0);
    server_ = zq_proxy_test::ProxyWithTracker(&loop_, *tracker_);
    ASSERT_TRUE(server_->listening());
    proxy_ = server_->proxy();
  }
  void TearDown() override { server_.reset(); }

  static const std::string& File(const std::string& name) {
    for (const auto& [n, bytes] : *files_) {
      if (n == name) return bytes;
    }
    static const std::string none = "<no such fixture>";
    return none;
  }

  std::string ProxyUrl(const std::string& origin, int32_t mode) {
    std::string url = origin;
    RewriteParams params;
    params.mode = mode;
    EXPECT_EQ(0, proxy_->RewriteUrl(&url, params)) << origin;
    return url;
  }

  // One curl per URL, all at once, while this thread runs the loop.
  std::vector<Played> Fetch(const std::vector<std::string>& urls) {
    return PlayTogether(&loop_, dir_->path(), urls, {30, {}, {}});
  }
  Played FetchOne(const std::string& url) { return Fetch({url})[0]; }

  static zq_test::ScratchDir* dir_;
  static std::vector<std::pair<std::string, std::string>>* files_;
  static Origin* v4_;
  static Origin* v6_;
  static zq_drip_test::FakeTrackerProc* tracker_;

  zq_conn_test::TestLoop loop_;
  std::unique_ptr<zq_proxy_test::OriginProxy> server_;
  ProxyManager* proxy_ = nullptr;
};

zq_test::ScratchDir* UrlShapesE2e::dir_ = nullptr;
std::vector<std::pair<std::string, std::string>>* UrlShapesE2e::files_ = nullptr;
Origin* UrlShapesE2e::v4_ = nullptr;
Origin* UrlShapesE2e::v6_ = nullptr;
zq_drip_test::FakeTrackerProc* UrlShapesE2e::tracker_ = nullptr;

// Playlists and manifests of an IPv6 origin, and reached through a redirect:
// every URI they list, whatever its form, reaches its own file through the
// proxy.
TEST_F(UrlShapesE2e, EveryListedUriReachesItsFile) {
  struct Listing {
    const char* name;
    bool hls;
    std::string url;                 // the origin URL the player asks
    std::vector<std::string> files;  // what the listed URIs name, in order
  };
  const std::vector<std::string> hls_files = {"hls/sub/init.mp4", "hls/sub/s0.ts", "hls/sub/s1.ts", "hls/s2.ts",
                                              "hls/seg/s3.ts",    "hls/seg/s4.ts", "hls/seg/s5.ts"};
  const std::vector<std::string> dash_files = {"dash/video1/init.mp4", "dash/video1/seg-1.m4s"};
  const Listing listings[] = {
      {"HLS, IPv6 origin", true, v6_->Url("/hls/sub/p.m3u8"), hls_files},
      {"HLS, IPv6 origin, through a redirect", true, v6_->Url("/rdh/x"), hls_files},
      {"HLS, IPv4 origin, through a redirect", true, v4_->Url("/rdh/x"), hls_files},
      {"DASH, IPv4 origin", false, v4_->Url("/dash/m/d4.mpd"), dash_files},
      {"DASH, IPv4 origin, through a redirect", false, v4_->Url("/rd/x"), dash_files},
      {"DASH, IPv6 origin, through a redirect", false, v6_->Url("/rd/x"), dash_files},
  };
  QuietLog log;
  for (const Listing& l : listings) {
    SCOPED_TRACE(l.name);
    const std::string asked = ProxyUrl(l.url, l.hls ? 3 : 9);
    const Played listing = FetchOne(asked);
    ASSERT_EQ(200, listing.status) << listing.body;
    const std::vector<std::string> uris = ListedUrls(l.hls, listing.body);
    ASSERT_EQ(l.files.size(), uris.size()) << listing.body;
    std::vector<std::string> urls;
    for (const std::string& uri : uris) {
      // As a player resolves a listed URI: against the URL it asked.
      urls.push_back(UrlUtils::ResolveReference(asked, uri));
      EXPECT_EQ(0u, urls.back().find("http://127.0.0.1:" + std::to_string(proxy_->port()) + "/"))
          << "not through the proxy: " << urls.back();
    }
    // Segments one after another, as a player asks them.
    size_t reached = 0;
    for (size_t i = 0; i < urls.size(); ++i) {
      const Played p = FetchOne(urls[i]);
      const bool ok = (p.status == 200 || p.status == 206) && p.body == File(l.files[i]);
      EXPECT_TRUE(ok) << urls[i] << " -> " << p.status << ", " << p.body.size() << " bytes";
      reached += ok ? 1 : 0;
    }
    printf("[ listing ] %-40s %zu of %zu URIs reach their file\n", l.name, reached, uris.size());
  }
  EXPECT_EQ(0, log.Count("rewrite parse failed"));
  EXPECT_EQ(0, log.Count("[PM] create download task"));
  // No request lost its path (a template resolved against the redirect's
  // own path would name no file).
  for (const Origin* o : {v4_, v6_}) EXPECT_EQ(std::string::npos, o->Asked().find(" 404")) << o->Asked();
}

// A redirect the proxy's client follows (307 and 308 for a GET) is served on
// every road: 200 with the file. One it does not follow (a 303, the last hop
// of a loop) reaches the player with its own status and an absolute Location
// naming the origin, never a relative one the player would resolve against
// the proxy.
TEST_F(UrlShapesE2e, RedirectsReachThePlayerAbsoluteOrFollowed) {
  struct Road {
    const char* name;
    const char* query;  // "" for an HLS segment
  };
  const Road roads[] = {
      {"default", "zqmod=2"},         {"seekable", "zqmod=1"},  {"download", "zqmod=2&zqtt=4"},
      {"mixed", "zqmod=2&zqtt=6"},    {"phased", "zqmod=2&zqtt=10"}, {"HLS segment", ""},
  };
  struct Redirect {
    const char* path;
    const char* location;  // resolved against the origin URL
    const char* file;      // what following it gives
    int relayed;           // the status the player gets; 0: followed, 200 with the file
  };
  const Redirect redirects[] = {
      {"/r/307.bin", "/f.bin", "f.bin", 0},
      {"/r/308.bin", "/f.bin", "f.bin", 0},
      {"/r/303.bin", "/r/f2.bin", "r/f2.bin", 303},
      {"/loop.bin", "/loop.bin", "", 302},
  };
  for (const Road& road : roads) {
    for (const Redirect& r : redirects) {
      SCOPED_TRACE(std::string(road.name) + " " + r.path);
      std::string url;
      if (*road.query == '\0') {
        const std::string name = std::string(r.path).substr(std::string(r.path).rfind('/') + 1);
        const Played listing = FetchOne(ProxyUrl(v4_->Url("/hls/" + name + ".m3u8"), 3));
        ASSERT_EQ(200, listing.status);
        const std::vector<std::string> uris = ListedUrls(true, listing.body);
        ASSERT_EQ(1u, uris.size()) << listing.body;
        url = uris[0];
      } else {
        url = "http://127.0.0.1:" + std::to_string(proxy_->port()) + "/127.0.0.1:" +
              std::to_string(v4_->port()) + r.path + "?" + road.query;
      }
      const Played p = FetchOne(url);
      std::string outcome = std::to_string(p.status);
      if (r.relayed != 0) {
        EXPECT_EQ(r.relayed, p.status) << "curl " << p.curl_exit << ", " << p.body.size() << " bytes";
        EXPECT_EQ(v4_->Url(r.location), p.Header("location")) << "status " << p.status;
        outcome += " to " + p.Header("location");
      } else {
        EXPECT_EQ(200, p.status) << "curl " << p.curl_exit << ", Location " << p.Header("location");
        EXPECT_EQ(0, p.curl_exit);
        EXPECT_TRUE(p.body == File(r.file)) << p.body.size() << " other bytes";
        outcome = "followed, " + outcome + " with " + std::to_string(p.body.size()) + " bytes";
      }
      printf("[ redirect ] %-12s %-12s %s\n", road.name, r.path, outcome.c_str());
    }
  }
}

// Segment URLs whose session the proxy does not hold (a stale playlist or
// manifest, a reopened library) reach their file on the origin.
TEST_F(UrlShapesE2e, UnheldSessionSegmentReachesItsFile) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_->port()) + "/";
  const struct {
    const char* name;
    std::string url;
    std::string file;
  } cases[] = {
      {"HLS", proxy + "127.0.0.1:" + std::to_string(v4_->port()) +
                  "/hls/seg/s3.ts?zqmod=3&zqsid=9999&zqidx=4&zqtt=8",
       "hls/seg/s3.ts"},
      {"HLS, IPv6 origin", proxy + "[::1]:" + std::to_string(v6_->port()) +
                               "/hls/seg/s4.ts?zqmod=3&zqsid=9998&zqidx=5&zqtt=8",
       "hls/seg/s4.ts"},
      {"DASH", proxy + "127.0.0.1:" + std::to_string(v4_->port()) +
                   "/dash/video1/seg-1.m4s?zqmod=9&zqtt=13&zqdid=9999",
       "dash/video1/seg-1.m4s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Played p = FetchOne(c.url);
    if (p.status == 302) {
      std::string origin = c.url;
      UrlUtils::RestoreOriginUrl(&origin);
      EXPECT_EQ(origin, p.Header("location"));
    } else {
      EXPECT_TRUE(p.status == 200 && p.body == File(c.file)) << p.status << ", " << p.body.size() << " bytes";
    }
    printf("[ unheld ] %-18s %d %s\n", c.name, p.status, p.Header("location").c_str());
  }
}

// Players ask their segments at once: those of twenty live HLS sessions,
// each from its own session; those of one playlist URL opened by twenty
// players at once, where each new session replaces the one before (one
// session a playlist URL unless AllowSameURL is set), so the nineteen
// replaced sessions' segments are served by a session restored from the
// parser cache or, once the cache lost them, by the download fallback from
// the origin; and the inits of twenty live DASH sessions at once, then their
// media at once. A DASH session takes one request at a time: a second one
// while it serves the first goes to a session rebuilt from the parser cache
// (three manifests) or to the download fallback, so a session's two
// segments asked together can miss it.
TEST_F(UrlShapesE2e, ConcurrentSegmentsReachTheirFiles) {
  enum class Kind { kHls, kHlsShared, kDash };
  struct Run {
    const char* name;
    Kind kind;
  };
  for (const Run run : {Run{"HLS, twenty playlists", Kind::kHls}, Run{"HLS, one playlist", Kind::kHlsShared},
                        Run{"DASH, twenty manifests", Kind::kDash}}) {
    SCOPED_TRACE(run.name);
    const bool hls = run.kind != Kind::kDash;
    std::vector<std::string> listings;
    for (int i = 0; i < 20; ++i) {
      const std::string n = std::to_string(run.kind == Kind::kHlsShared ? 0 : i);
      listings.push_back(hls ? ProxyUrl(v4_->Url("/c/p" + n + ".m3u8"), 3)
                             : ProxyUrl(v4_->Url("/c/d" + n + "/d.mpd"), 9));
    }
    QuietLog log;
    // Each wave is fetched at once: HLS has one, DASH its inits, then its media.
    std::vector<std::vector<std::string>> segments(hls ? 1 : 2);
    std::vector<std::vector<std::string>> files(segments.size());
    const std::vector<Played> answered = Fetch(listings);
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(200, answered[i].status);
      const std::vector<std::string> uris = ListedUrls(hls, answered[i].body);
      ASSERT_EQ(segments.size(), uris.size()) << answered[i].body;
      const std::string n = std::to_string(run.kind == Kind::kHlsShared ? 0 : i);
      for (size_t w = 0; w < uris.size(); ++w) {
        segments[w].push_back(UrlUtils::ResolveReference(listings[i], uris[w]));
      }
      if (hls) {
        files[0].push_back("c/c" + n + ".ts");
      } else {
        files[0].push_back("c/d" + n + "/video1/init.mp4");
        files[1].push_back("c/d" + n + "/video1/seg-1.m4s");
      }
    }
    int served = 0;
    size_t asked = 0;
    for (size_t w = 0; w < segments.size(); ++w) {
      const std::vector<Played> played = Fetch(segments[w]);
      for (size_t i = 0; i < played.size(); ++i) {
        const bool ok =
            (played[i].status == 200 || played[i].status == 206) && played[i].body == File(files[w][i]);
        EXPECT_TRUE(ok) << segments[w][i] << ": " << played[i].status << " " << played[i].Header("location");
        served += ok ? 1 : 0;
      }
      asked += played.size();
    }
    const int replaced = log.Count("[PM] delete the old same url session");
    const int fallbacks = log.Count("[PM] create download task");
    // A replaced session whose playlist was parsed after its replacement is
    // cached again, and its segment restores a session from it.
    const int restored = log.Count("[PM] Restore hls task sid:");
    printf("[ concurrent ] %-24s %d of %zu served; %d sessions replaced, %d restored, %d download fallbacks\n",
           run.name, served, asked, replaced, restored, fallbacks);
    if (run.kind == Kind::kHlsShared) {
      EXPECT_EQ(19, replaced);
      EXPECT_EQ(replaced, restored + fallbacks);
    } else {
      EXPECT_EQ(0, replaced);
      EXPECT_EQ(0, fallbacks);
    }
  }
}

}  // namespace
}  // namespace zq
