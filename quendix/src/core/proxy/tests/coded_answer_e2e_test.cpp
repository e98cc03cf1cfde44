// Every road of the proxy behind origins that compress though the proxy asks
// for identity (a misconfigured nginx with gzip_static always, a small
// origin that gzips whatever it is asked, both honouring Range on the coded
// bytes), and behind an nginx with gzip on, which honours the ask: curl as
// the player gets exactly the bytes the origin would have sent it, or an
// error status; never other bytes with success. And a source that fails
// before any byte: the player gets a status, never a closed connection.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/base/gzip_codec.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/rewrite_params.h"
#include "quendix/src/core/proxy/tests/player_fetch_helper.h"
#include "quendix/src/core/proxy/tests/scripted_origin_helper.h"
#include "quendix/src/core/report/tests/report_test_helper.h"
#include "quendix/src/core/tests/python_service.h"

namespace zq {
namespace coded_answer_e2e {
namespace {

using zq_proxy_test::AskedBytes;
using zq_proxy_test::DashManifest;
using zq_proxy_test::HlsPlaylist;
using zq_proxy_test::Pattern;
using zq_proxy_test::Played;
using zq_proxy_test::PlayOptions;
using zq_proxy_test::SegmentUrl;

// Past the first CDN range of every task type, with an odd tail.
constexpr uint64_t kFileSize = (uint64_t{1} << 20) + 777;
// The plain bytes of a listing row: the session rewrites it.
constexpr char kRewritten[] = "<rewritten>";

// Serves the files below a folder over HTTP/1.1 (one thread a connection):
// a path that has a ".gz" beside it is answered with that file and
// "Content-Encoding: gzip" whatever the request's Accept-Encoding; Range
// is honoured on the bytes sent (the coded ones).
constexpr char kGzipOrigin[] = R"(import http.server
sys.stderr = open(os.devnull, 'w')
root = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_GET(self):
        path = os.path.join(root, self.path.split('?', 1)[0].lstrip('/'))
        coded = os.path.exists(path + '.gz')
        try:
            data = open(path + '.gz' if coded else path, 'rb').read()
        except OSError:
            self.send_response(404); self.send_header('Content-Length', '0'); self.end_headers(); return
        n = len(data); status = 200; a, b = 0, n - 1
        m = re.match(r'bytes=(\d*)-(\d*)$', self.headers.get('Range', ''))
        if m and (m.group(1) or m.group(2)):
            if m.group(1):
                a = int(m.group(1)); b = min(int(m.group(2)), n - 1) if m.group(2) else n - 1
            else:
                a = max(n - int(m.group(2)), 0)
            if a > b:
                self.send_response(416); self.send_header('Content-Range', 'bytes */%d' % n)
                self.send_header('Content-Length', '0'); self.end_headers(); return
            status = 206
        self.send_response(status)
        if coded: self.send_header('Content-Encoding', 'gzip')
        if status == 206: self.send_header('Content-Range', 'bytes %d-%d/%d' % (a, b, n))
        self.send_header('Content-Length', str(b - a + 1))
        self.end_headers()
        self.wfile.write(data[a:b + 1])
    def log_message(self, *args): pass
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
s.daemon_threads = True
print('PORT %d' % s.server_address[1], flush=True)
s.serve_forever()
)";


// One player fetch: a URL, the player's Range ("" none), the bytes it may
// take with success, and what an error must be.
struct Fetch {
  std::string name;
  std::string url;
  std::string range;
  std::string plain;      // the asked bytes of the file
  std::string coded;      // a coded answer the player may get whole ("" none)
  std::string origin;     // where a 302 must send the player
  bool segment = false;   // an error is 502 or 504, not a 302
};

class CodedAnswerE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zq_test::ScratchDir("zqcoded");
    file_ = new std::string(Pattern(kFileSize, 2463534242u, /*compressible=*/true));
    gz_file_ = new std::string();
    ASSERT_EQ(GzipCompress(*gz_file_, file_->data(), file_->size()).first, kGzipOk);
    ASSERT_LT(gz_file_->size(), file_->size());
    int made = -1;
    zq_test::ShellOutput("mkdir -p '" + dir_->File("www") + "' '" + dir_->File("gz/seg/video1") + "'", &made);
    ASSERT_EQ(made, 0);
    // The coded folder: every file beside its gzip.
    for (const char* name : {"f.bin", "seg/s0.ts", "seg/video1/init.mp4", "seg/video1/seg-1.m4s"}) {
      ASSERT_TRUE(dir_->Write(std::string("gz/") + name, *file_));
      ASSERT_TRUE(dir_->Write(std::string("gz/") + name + ".gz", *gz_file_));
    }
  }
  static void TearDownTestSuite() {
    delete gz_file_;
    delete file_;
    delete dir_;
  }

  void SetUp() override {
    server_ = std::make_unique<zq_proxy_test::OriginProxy>(&loop_);
    ASSERT_TRUE(server_->listening());
    proxy_ = server_->proxy();
  }
  void TearDown() override { server_.reset(); }

  std::string ProxyUrl(const std::string& origin, const std::string& query) const {
    const char* join = origin.find('?') == std::string::npos ? "?" : "&";
    return "http://127.0.0.1:" + std::to_string(proxy_->port()) + "/" +
           origin.substr(std::string("http://").size()) + join + query;
  }
  std::string Rewritten(const std::string& origin, int mode) const {
    std::string url = origin;
    RewriteParams params;
    params.mode = mode;
    EXPECT_EQ(0, proxy_->RewriteUrl(&url, params)) << origin;
    return url;
  }

  // One curl per fetch, all at once, while this thread runs the loop; with
  // gzip[i] the player of fetch i asks for gzip.
  std::vector<Played> PlayTogether(const std::vector<Fetch>& fetches, int max_s,
                                   const std::vector<bool>& gzip = {}) {
    std::vector<std::string> urls;
    PlayOptions options{max_s, {}, {}};
    for (size_t i = 0; i < fetches.size(); ++i) {
      urls.push_back(fetches[i].url);
      options.ranges.push_back(fetches[i].range);
      options.headers.push_back(i < gzip.size() && gzip[i] ? "Accept-Encoding: gzip" : "");
    }
    return zq_proxy_test::PlayTogether(&loop_, dir_->path(), urls, options);
  }

  // A playlist (hls) or manifest under www of `listing_port`'s nginx whose
  // one segment lives below http://127.0.0.1:<segment_port>/seg; returns its
  // name.
  static std::string WriteListing(bool hls, const std::string& name, int segment_port) {
    const std::string base = "http://127.0.0.1:" + std::to_string(segment_port) + "/seg";
    if (hls) {
      EXPECT_TRUE(dir_->Write("www/" + name + ".m3u8", HlsPlaylist(base)));
      return name + ".m3u8";
    }
    EXPECT_TRUE(dir_->Write("www/" + name + ".mpd", DashManifest(base)));
    return name + ".mpd";
  }

  // Fetches the rewritten listings through the proxy and turns each into its
  // first segment's proxy URL.
  void ResolveSegments(std::vector<Fetch>* fetches, const std::vector<size_t>& rows,
                       const std::vector<bool>& hls) {
    std::vector<Fetch> listings;
    for (size_t i = 0; i < rows.size(); ++i) {
      Fetch listing;
      listing.url = (*fetches)[rows[i]].url;
      listings.push_back(listing);
    }
    const std::vector<Played> answers = PlayTogether(listings, 30);
    for (size_t i = 0; i < rows.size(); ++i) {
      ASSERT_EQ(answers[i].status, 200) << (*fetches)[rows[i]].name << ": " << answers[i].body;
      (*fetches)[rows[i]].url = SegmentUrl(hls[i], answers[i].body);
      ASSERT_FALSE((*fetches)[rows[i]].url.empty()) << answers[i].body;
    }
  }

  static zq_test::ScratchDir* dir_;
  static std::string* file_;
  static std::string* gz_file_;

  zq_conn_test::TestLoop loop_;
  std::unique_ptr<zq_proxy_test::OriginProxy> server_;
  ProxyManager* proxy_ = nullptr;
};

zq_test::ScratchDir* CodedAnswerE2e::dir_ = nullptr;
std::string* CodedAnswerE2e::file_ = nullptr;
std::string* CodedAnswerE2e::gz_file_ = nullptr;

// What the player got, judged: the asked bytes of the file with no coding,
// the coded answer whole with its coding, or an error status (302 to the
// origin for a task or a listing, 502 or 504 for a segment). Returns the
// outcome for the table.
std::string Judge(const Fetch& f, const Played& p) {
  if ((p.status == 200 || p.status == 206) && p.curl_exit == 0) {
    const std::string encoding = p.Header("content-encoding");
    if (!encoding.empty() && encoding != "identity") {
      EXPECT_FALSE(f.coded.empty()) << "a coded answer where none may pass";
      EXPECT_TRUE(p.body == f.coded) << "coded " << encoding << " with " << p.body.size() << " other bytes";
      return "coded whole (" + encoding + ")";
    }
    EXPECT_TRUE(p.body == f.plain) << "success with " << p.body.size() << " other bytes";
    EXPECT_EQ(p.status, f.range.empty() ? 200 : 206);
    return "identical";
  }
  EXPECT_NE(p.status, 0) << "no answer at all (curl " << p.curl_exit << ")";
  EXPECT_FALSE(p.status >= 200 && p.status < 300) << "a success cut short, curl " << p.curl_exit;
  if (f.segment) {
    EXPECT_TRUE(p.status == 502 || p.status == 504) << p.status;
  } else {
    EXPECT_EQ(p.status, 302);
    EXPECT_EQ(p.Header("location"), f.origin);
  }
  return "status " + std::to_string(p.status);
}

const char* const kTaskRoads[][2] = {
    {"default (mode 2)", "zqmod=2"},        {"download (zqtt 4)", "zqmod=2&zqtt=4"},
    {"mixed (zqtt 6)", "zqmod=2&zqtt=6"},   {"phased (zqtt 10)", "zqmod=2&zqtt=10"},
    {"seekable (mode 1)", "zqmod=1"},
};

TEST_F(CodedAnswerE2e, NeverOtherBytesFromAnOriginThatCompresses) {
  zq_test::NginxServer listings;
  zq_test::NginxServer::Options plain;
  plain.root_dir = dir_->File("www");
  ASSERT_TRUE(listings.Start(plain)) << listings.error_log();
  // A misconfigured origin: the stored gzip files, whatever is asked.
  zq_test::NginxServer gz_static;
  zq_test::NginxServer::Options coded = plain;
  coded.root_dir = dir_->File("gz");
  coded.extra_http_config = "gzip_static always;";
  ASSERT_TRUE(gz_static.Start(coded)) << gz_static.error_log();
  // A well configured one: compresses only for clients that ask.
  zq_test::NginxServer gzip_on;
  zq_test::NginxServer::Options asked = plain;
  asked.root_dir = dir_->File("gz");
  asked.extra_http_config = "gzip on; gzip_types *; gzip_min_length 0; gzip_proxied any;";
  ASSERT_TRUE(gzip_on.Start(asked)) << gzip_on.error_log();
  const std::unique_ptr<test::PythonService> script =
      zq_proxy_test::StartOrigin(dir_->path(), "gzip_origin", kGzipOrigin, {dir_->File("gz")});
  ASSERT_GT(script->port(), 0);
  // The coded listings themselves, on the origins that compress.
  const std::string hls_text =
      "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nhttp://127.0.0.1:1/s0.ts\n#EXT-X-ENDLIST\n";
  const std::string mpd_text =
      "<MPD mediaPresentationDuration=\"PT4S\"><Period><AdaptationSet mimeType=\"video/mp4\">"
      "<SegmentTemplate initialization=\"http://127.0.0.1:1/$RepresentationID$/init.mp4\" "
      "media=\"http://127.0.0.1:1/$RepresentationID$/seg-$Number$.m4s\" startNumber=\"1\" "
      "duration=\"1000\"/><Representation id=\"video1\"/></AdaptationSet></Period></MPD>";
  std::string gz_hls, gz_mpd;
  ASSERT_EQ(GzipCompress(gz_hls, hls_text.data(), hls_text.size()).first, kGzipOk);
  ASSERT_EQ(GzipCompress(gz_mpd, mpd_text.data(), mpd_text.size()).first, kGzipOk);
  using Listing = std::tuple<std::string, std::string, std::string>;
  for (const auto& [name, text, gz] : {Listing{"l.m3u8", hls_text, gz_hls}, Listing{"l.mpd", mpd_text, gz_mpd}}) {
    ASSERT_TRUE(dir_->Write("gz/" + name, text));
    ASSERT_TRUE(dir_->Write("gz/" + name + ".gz", gz));
  }

  struct Origin {
    const char* name;
    int port;
    bool compresses;
  };
  const Origin origins[] = {{"nginx gzip_static always", gz_static.http_port(), true},
                            {"python gzip always", script->port(), true},
                            {"nginx gzip on", gzip_on.http_port(), false}};
  const char* const ranges[] = {"", "1000-1999", "500000-"};
  // Every origin's rows, with and without the player asking for gzip, at
  // once; each row on a path of its own.
  std::vector<Fetch> fetches;
  std::vector<const Origin*> row_origins;
  std::vector<bool> row_gzip;
  std::vector<size_t> segment_rows;
  std::vector<bool> segment_hls;
  int serial = 0;
  for (const Origin& origin : origins) {
    for (bool compressed : {false, true}) {
      const std::string host = "http://127.0.0.1:" + std::to_string(origin.port);
      for (const auto& road : kTaskRoads) {
        for (const char* range : ranges) {
          // A path of its own per row (the task id leaves the query out): no
          // task is shared between rows.
          const std::string name = "f" + std::to_string(++serial) + ".bin";
          ASSERT_EQ(symlink("f.bin", dir_->File("gz/" + name).c_str()), 0);
          ASSERT_EQ(symlink("f.bin.gz", dir_->File("gz/" + name + ".gz").c_str()), 0);
          const std::string url = host + "/" + name;
          fetches.push_back(Fetch{road[0], ProxyUrl(url, road[1]), range, AskedBytes(*file_, range), "", url, false});
        }
      }
      for (bool hls : {true, false}) {
        for (const char* range : {"", "1000-1999"}) {
          const std::string listing = WriteListing(hls, "c" + std::to_string(++serial), origin.port);
          const std::string url = "http://127.0.0.1:" + std::to_string(listings.http_port()) + "/" + listing;
          segment_rows.push_back(fetches.size());
          segment_hls.push_back(hls);
          fetches.push_back(Fetch{hls ? "HLS segment" : "DASH segment", Rewritten(url, hls ? 3 : 9), range,
                                  AskedBytes(*file_, range), "", "", true});
        }
        // The listing itself on the origin: a coded one goes to the player
        // whole. A name of its own per row: one session a listing URL.
        const std::string kind = hls ? "m3u8" : "mpd";
        const std::string name = "l" + std::to_string(++serial) + "." + kind;
        ASSERT_EQ(symlink(("l." + kind).c_str(), dir_->File("gz/" + name).c_str()), 0);
        ASSERT_EQ(symlink(("l." + kind + ".gz").c_str(), dir_->File("gz/" + name + ".gz").c_str()), 0);
        const std::string url = host + "/" + name;
        const char* what = hls ? "HLS playlist" : "DASH manifest";
        Fetch listing{what, Rewritten(url, hls ? 3 : 9), "", "", "", url, false};
        listing.coded = hls ? gz_hls : gz_mpd;
        // A plain listing is rewritten: its text is checked by the session tests.
        listing.plain = kRewritten;
        fetches.push_back(listing);
      }
      row_origins.resize(fetches.size(), &origin);
      row_gzip.resize(fetches.size(), compressed);
    }
  }
  ASSERT_NO_FATAL_FAILURE(ResolveSegments(&fetches, segment_rows, segment_hls));
  const std::vector<Played> played = PlayTogether(fetches, 60, row_gzip);
  for (size_t i = 0; i < fetches.size(); ++i) {
    const Fetch& f = fetches[i];
    const Played& p = played[i];
    const Origin& origin = *row_origins[i];
    const bool compressed = row_gzip[i];
    SCOPED_TRACE(std::string(origin.name) + ", " + f.name + ", range '" + f.range + "'" +
                 (compressed ? ", player asks gzip" : ""));
    std::string outcome;
    if (f.plain == kRewritten && p.status == 200 && p.Header("content-encoding").empty()) {
      outcome = "rewritten";
      EXPECT_FALSE(origin.compresses) << "a coded listing parsed";
      EXPECT_NE(p.body.find("127.0.0.1:" + std::to_string(proxy_->port())), std::string::npos);
    } else {
      outcome = Judge(f, p);
    }
    // An origin that honours identity is served through, byte for byte.
    if (origin.compresses) {
      EXPECT_NE(outcome, "identical");
    } else {
      EXPECT_TRUE(outcome == "identical" || outcome == "rewritten") << outcome;
    }
    printf("[ outcome ] %-25s %-6s %-18s %-10s %-26s %5.1f s\n", origin.name, compressed ? "gzip" : "-",
           f.name.c_str(), f.range.c_str(), outcome.c_str(), p.seconds);
  }
}

// A source that fails before any byte (nothing listens on its port): every
// road answers the player with a status, a 302 to the origin for a task, a
// playlist or a manifest, 502 or 504 for a segment.
TEST_F(CodedAnswerE2e, AFailingSourceGetsAStatusNotAClosedConnection) {
  zq_test::NginxServer listings;
  zq_test::NginxServer::Options plain;
  plain.root_dir = dir_->File("www");
  ASSERT_TRUE(listings.Start(plain)) << listings.error_log();
  const int dead = zq_test::FreeLoopbackPort();
  ASSERT_GT(dead, 0);
  const std::string host = "http://127.0.0.1:" + std::to_string(dead);
  std::vector<Fetch> fetches;
  std::vector<size_t> segment_rows;
  std::vector<bool> segment_hls;
  int serial = 0;
  for (const auto& road : kTaskRoads) {
    for (const char* range : {"", "1000-1999"}) {
      const std::string url = host + "/f" + std::to_string(++serial) + ".bin";
      fetches.push_back(Fetch{road[0], ProxyUrl(url, road[1]), range, "", "", url, false});
    }
  }
  for (bool hls : {true, false}) {
    const std::string url = host + (hls ? "/l.m3u8" : "/l.mpd");
    const char* what = hls ? "HLS playlist" : "DASH manifest";
    fetches.push_back(Fetch{what, Rewritten(url, hls ? 3 : 9), "", "", "", url, false});
    const std::string listing = WriteListing(hls, "d" + std::to_string(++serial), dead);
    segment_rows.push_back(fetches.size());
    segment_hls.push_back(hls);
    const std::string listing_url = "http://127.0.0.1:" + std::to_string(listings.http_port()) + "/" + listing;
    fetches.push_back(
        Fetch{hls ? "HLS segment" : "DASH segment", Rewritten(listing_url, hls ? 3 : 9), "", "", "", "", true});
  }
  ASSERT_NO_FATAL_FAILURE(ResolveSegments(&fetches, segment_rows, segment_hls));
  const std::vector<Played> played = PlayTogether(fetches, 90);
  for (size_t i = 0; i < fetches.size(); ++i) {
    const Fetch& f = fetches[i];
    const Played& p = played[i];
    SCOPED_TRACE(f.name + ", range '" + f.range + "'");
    const std::string outcome = Judge(f, p);
    EXPECT_NE(outcome, "identical");
    printf("[ outcome ] %-18s %-10s %-12s %5.1f s\n", f.name.c_str(), f.range.c_str(), outcome.c_str(),
           p.seconds);
  }
}

}  // namespace
}  // namespace coded_answer_e2e
}  // namespace zq
