// Origins that answer in every shape HTTP/1.1 allows, and in a few shapes a
// broken server sends, over plain HTTP and over TLS, behind every road of the
// proxy: the five byte-serving tasks, HLS and DASH segments with and without
// a player's Range, and the playlists and manifests themselves. Each fetch
// ends within a bound with the asked bytes or with an error the player can
// see, never with other bytes and success, and no road asks the origin more
// than a handful of times for one fetch.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/http/http_context.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/config/config.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/config_update_result.h"
#include "quendix/src/core/config/config_updater.h"
#include "quendix/src/core/config/platform.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/rewrite_params.h"
#include "quendix/src/core/proxy/tests/player_fetch_helper.h"
#include "quendix/src/core/proxy/tests/scripted_origin_helper.h"
#include "quendix/src/core/report/tests/report_test_helper.h"
#include "quendix/src/core/tests/log_capture.h"
#include "quendix/src/core/tests/python_service.h"
#include "quendix/src/core/tracker/tests/fake_tracker_helper.h"

// A namespace of its own: the proxy's e2e test files are compiled in one
// batch, and their neighbours have helpers of the same names.
namespace zq {
namespace answer_shapes_test {
namespace {

using zq_proxy_test::AskedBytes;
using zq_proxy_test::Pattern;
using zq_proxy_test::Played;
using zq_proxy_test::SegmentUrl;

// Serves one file (argv 1) at every path, an HLS playlist or a DASH
// manifest at paths ending in .m3u8 or .mpd naming segments next to it, and
// a plain settings document at paths ending in psdk_param. The
// first path segment names the shape of every answer:
//   plain      206 for a Range, else 200, with Content-Length;
//   c100       a 100 Continue before the answer;
//   e103       a 103 Early Hints with Link headers before it;
//   te-space   "Transfer-Encoding: chunked " (a trailing space);
//   te-gzip    "Transfer-Encoding: gzip, chunked", the body gzipped: a coding
//              nobody asked for;
//   star       206s say "bytes a-b/*";
//   cr200      a Range is answered 200 with its Content-Range and its bytes;
//   overlong   chunked, the last data chunk 16 bytes longer than its size;
//   trailers   chunked, with trailer fields after the last chunk;
//   bare-lf    head lines end in a bare LF;
//   ws-length  "Content-Length: <tab>N<tab>";
//   close-kept a kept connection is closed as its next request arrives;
//   s101       a 101 nobody asked for, then (a moment later, on the same
//              connection) a 200 of the decoy: the file's bytes reversed;
//   only101    a 101 nobody asked for, and nothing more on the connection;
//   extra200   the answer, followed at once by a 200 of the decoy;
//   s099, s20, s600  status lines "099 Low", "20 OK", "600 High";
//   s204       204 No Content to every request;
//   cl-space   "Content-Length : N" (a blank before the colon);
//   no-loc     302 Found without a Location.
// A listing named p.m3u8 or p.mpd is answered plain whatever the shape, so
// that the segments it names meet the shape.
// Every request is logged as "<path> <range>" to argv 2; one the close-kept
// shape closed its connection under ends in " cut after <path>", the path
// that connection answered last, and a settings request in
// " target <request target>". With argv 3 and 4 (certificate, key) it
// listens over TLS; a closed connection ends with a bare FIN there.
constexpr char kShapeOriginPy[] = R"PY(
import gzip, ssl
data = open(sys.argv[1], "rb").read()
decoy = data[::-1]
decoy_answer = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(decoy) + decoy
switch = b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n"
log_path = sys.argv[2]
ctx = None
if len(sys.argv) > 4:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[3], sys.argv[4])
lock = threading.Lock()

def chunked(body, shape):
    parts = [body[i:i + 65536] for i in range(0, len(body), 65536)] or [b""]
    out = b""
    for i, part in enumerate(parts):
        size = len(part)
        if shape == "overlong" and i == len(parts) - 1:
            size = max(len(part) - 16, 1)
        out += b"%x\r\n" % size + part + b"\r\n"
    out += b"0\r\n"
    if shape == "trailers":
        out += b"X-Checksum: 1234\r\nX-Served-By: shape\r\n"
    return out + b"\r\n"

def answer(head, scheme, port, last):
    target = head.split(b" ", 2)[1].decode()
    path = target.split("?", 1)[0]
    shape = path.split("/")[1]
    if path.endswith(("/p.m3u8", "/p.mpd")):
        shape = "plain"
    if path.endswith("psdk_param"):
        body = b'{"cfg": {"ezqp": false}}'
    elif path.endswith((".m3u8", ".mpd")):
        body = listing(path, scheme, port)
    else:
        body = data
    m = re.search(rb"[Rr]ange: bytes=(\d+)-(\d*)", head)
    closing = last is not None and shape == "close-kept"
    with lock:
        with open(log_path, "a") as log:
            log.write("%s %s%s%s\n" % (path, m.group(0).decode()[13:] if m else "-",
                                       " cut after " + last if closing else "",
                                       " target " + target if path.endswith("psdk_param") else ""))
    if closing:
        return None, path
    if shape == "s101":
        return [switch, decoy_answer], path
    if shape == "only101":
        return [switch], path
    if shape == "s204":
        return b"HTTP/1.1 204 No Content\r\n\r\n", path
    if shape == "no-loc":
        return b"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", path
    status, fields = b"200 OK", []
    if m:
        a = int(m.group(1))
        b = min(int(m.group(2)) if m.group(2) else len(body) - 1, len(body) - 1)
        total = b"*" if shape == "star" else b"%d" % len(body)
        fields.append(b"Content-Range: bytes %d-%d/%s" % (a, b, total))
        status = b"200 OK" if shape == "cr200" else b"206 Partial Content"
        body = body[a:b + 1]
    if shape in ("te-space", "te-gzip", "overlong", "trailers"):
        if shape == "te-gzip":
            body = gzip.compress(body)
        te = {"te-space": b"chunked ", "te-gzip": b"gzip, chunked"}.get(shape, b"chunked")
        fields.append(b"Transfer-Encoding: " + te)
        payload = chunked(body, shape)
    else:
        length = b"\t%d\t" % len(body) if shape == "ws-length" else b"%d" % len(body)
        fields.append((b"Content-Length : " if shape == "cl-space" else b"Content-Length: ") + length)
        payload = body
    status = {"s099": b"099 Low", "s20": b"20 OK", "s600": b"600 High"}.get(shape, status)
    eol = b"\n" if shape == "bare-lf" else b"\r\n"
    out = eol.join([b"HTTP/1.1 " + status] + fields) + eol + eol + payload
    if shape == "c100":
        out = b"HTTP/1.1 100 Continue\r\n\r\n" + out
    if shape == "e103":
        out = (b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload; as=style\r\n"
               b"Link: </app.js>; rel=preload; as=script\r\n\r\n") + out
    if shape == "extra200":
        out += decoy_answer
    return out, path

def serve(conn, port):
    last = None
    switched = False
    for head in heads(conn):
        out, last = answer(head, "https" if ctx else "http", port, last)
        if out is None:
            cut(conn)
            return
        # After a 101 the connection speaks no HTTP: requests get nothing.
        if switched:
            continue
        if isinstance(out, list):
            switched = True
            for i, part in enumerate(out):
                if i:
                    time.sleep(0.05)
                conn.sendall(part)
            continue
        conn.sendall(out)

s = listen()
port = s.getsockname()[1]
serve_forever(s, lambda conn: serve(conn, port), ctx)
)PY";

// Several ranges of the tasks that ask range after range, with an odd tail;
// the fetches of every road share the pooled connections to an origin, so
// a kept connection is reused whatever the size.
constexpr uint64_t kFileSize = (uint64_t{1} << 20) + 4321;

struct Shape {
  const char* name;
  // A legal form: every fetch brings the asked bytes. Otherwise an error
  // the player sees is as good.
  bool legal;
  // Only answers to a Range take the shape; others are plain.
  bool ranged_only = false;
  // The segment rows' listings come plain, so the shape meets the segment
  // itself; the listing rows still meet it.
  bool plain_segment_listings = false;
};
// The first is the baseline of the table.
const Shape kShapes[] = {
    {"plain", true},
    {"c100", true},     {"e103", true},     {"te-space", true},   {"te-gzip", false},
    {"star", false, true}, {"cr200", false, true},   {"overlong", false},  {"trailers", true},
    {"bare-lf", true},  {"ws-length", true}, {"close-kept", true},
    {"s101", false, false, true},  {"only101", false, false, true}, {"extra200", false, false, true},
    {"s099", false, false, true},  {"s20", false, false, true},      {"s600", false, false, true},
    {"s204", false, false, true},  {"cl-space", false, false, true}, {"no-loc", false, false, true},
};

enum class Road { kTask, kHls, kDash, kHlsList, kDashList };

struct RoadRow {
  const char* name;
  Road road;
  int mode;           // the rewrite's request mode
  const char* keys;   // more proxy keys of a task
  const char* range;  // the player's curl -r value; "" for none
};
const RoadRow kRoads[] = {
    {"default", Road::kTask, 2, "", ""},
    {"default, range", Road::kTask, 2, "", "1000-2999"},
    {"seekable", Road::kTask, 1, "", ""},
    {"seekable, range", Road::kTask, 1, "", "1000-2999"},
    {"download", Road::kTask, 2, "&zqtt=4", ""},
    {"download, range", Road::kTask, 2, "&zqtt=4", "1000-2999"},
    {"mixed", Road::kTask, 2, "&zqtt=6", ""},
    {"mixed, range", Road::kTask, 2, "&zqtt=6", "1000-2999"},
    {"phased", Road::kTask, 2, "&zqtt=10", ""},
    {"phased, range", Road::kTask, 2, "&zqtt=10", "1000-2999"},
    {"HLS segment", Road::kHls, 3, "", ""},
    {"HLS segment, range", Road::kHls, 3, "", "1000-2999"},
    {"DASH segment", Road::kDash, 9, "", ""},
    {"DASH segment, range", Road::kDash, 9, "", "1000-2999"},
    {"HLS playlist", Road::kHlsList, 3, "", ""},
    {"DASH manifest", Road::kDashList, 9, "", ""},
};

class AnswerShapesE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zq_test::ScratchDir("zqshapes");
    file_ = new std::string(Pattern(kFileSize));
    ASSERT_TRUE(dir_->Write("f.bin", *file_));
    ASSERT_EQ(0, mkdir(dir_->File("ca").c_str(), 0700));
    zq_test::TestCa ca(dir_->File("ca"));
    ASSERT_TRUE(ca.ok());
    ASSERT_TRUE(ca.IssueServerCert("origin", {"localhost"}, {"127.0.0.1"}));
    // The HTTP client loads the default trust when its context is made.
    setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
    // An origin per shape and transport: the proxy's client pools its
    // connections per origin, and rows that share one would wait for each
    // other. They start together.
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> args;
    for (const Shape& shape : kShapes) {
      for (bool tls : {false, true}) {
        names.push_back(OriginName(tls, shape.name));
        args.push_back({dir_->File("f.bin"), dir_->File(names.back() + ".log")});
        if (tls) {
          args.back().push_back(ca.cert_file("origin"));
          args.back().push_back(ca.key_file("origin"));
        }
      }
    }
    std::vector<std::unique_ptr<test::PythonService>> started = zq_proxy_test::StartTogether<test::PythonService>(
        names.size(), [&](size_t i) { return zq_proxy_test::StartOrigin(dir_->path(), "origin", kShapeOriginPy, args[i]); });
    origins_ = new std::map<std::string, std::unique_ptr<test::PythonService>>();
    for (size_t i = 0; i < names.size(); ++i) (*origins_)[names[i]] = std::move(started[i]);
    tracker_ = new zq_tracker_test::FakeTrackerProc();
  }
  static void TearDownTestSuite() {
    delete tracker_;
    delete origins_;
    delete file_;
    delete dir_;
    unsetenv("SSL_CERT_FILE");
  }

  void SetUp() override {
    for (const auto& entry : *origins_) ASSERT_GT(entry.second->port(), 0) << entry.first;
    ASSERT_GT(tracker_->port(), 0);
    server_ = zq_proxy_test::ProxyWithTracker(&loop_, *tracker_);
    ASSERT_TRUE(server_->listening());
    proxy_ = server_->proxy();
  }
  void TearDown() override { server_.reset(); }

  static std::string OriginName(bool tls, const std::string& shape) { return shape + (tls ? "-tls" : "-plain"); }
  // The shape's origin: the path's first segment.
  static std::string ShapeOf(const std::string& path) { return path.substr(1, path.find('/', 1) - 1); }
  static std::string Origin(bool tls, const std::string& path) {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" +
           std::to_string(origins_->at(OriginName(tls, ShapeOf(path)))->port()) + path;
  }
  // The origin's requests for `path`, one "<path> <range>" a line.
  static int OriginRequests(bool tls, const std::string& path) {
    std::ifstream in(dir_->File(OriginName(tls, ShapeOf(path)) + ".log"));
    int n = 0;
    std::string line;
    while (std::getline(in, line)) n += line.compare(0, path.size() + 1, path + " ") == 0;
    return n;
  }

  std::string Rewrite(int mode, const std::string& origin) {
    std::string url = origin;
    RewriteParams params;
    params.mode = mode;
    EXPECT_EQ(0, proxy_->RewriteUrl(&url, params)) << origin;
    return url;
  }

  // A player per URL, all at once in one curl (a table's hundreds of players
  // would otherwise spend the cores starting curls), while this thread runs
  // the loop; each is cut off by curl itself after max_s seconds.
  std::vector<Played> PlayTogether(const std::vector<std::string>& urls, const std::vector<std::string>& ranges,
                                   int max_s) {
    return zq_proxy_test::PlayTogether(&loop_, dir_->path(), urls, {max_s, ranges, {}, /*one_curl=*/true});
  }

  // What the player got is a head HTTP allows, that says what it means: a
  // status from 200 to 599 other than 204 and 205 (no answer here is empty
  // by design), a redirect with its Location, no field name spaced from its
  // colon.
  static void ExpectSoundHead(const Played& p) {
    if (p.status == 0) return;
    EXPECT_TRUE(p.status >= 200 && p.status <= 599 && p.status != 204 && p.status != 205)
        << "status " << p.status << " relayed";
    if (p.status == 301 || p.status == 302 || p.status == 303 || p.status == 307 || p.status == 308) {
      EXPECT_FALSE(p.Header("Location").empty()) << "a redirect without Location:\n" << p.head;
    }
    size_t line = p.head.find('\n');
    while (line != std::string::npos && line + 1 < p.head.size()) {
      const size_t next = p.head.find('\n', line + 1);
      const std::string field = p.head.substr(line + 1, next == std::string::npos ? std::string::npos : next - line - 1);
      const size_t colon = field.find(':');
      if (colon != std::string::npos && colon > 0) {
        EXPECT_TRUE(field[colon - 1] != ' ' && field[colon - 1] != '\t') << "spaced field name: " << field;
      }
      line = next;
    }
  }

  // Judges one byte fetch: the asked bytes with success, a cut short of them
  // (their first bytes only), or an error status. Returns the outcome's
  // name.
  static std::string Judge(const Played& p, const std::string& want, bool must_be_right) {
    ExpectSoundHead(p);
    if ((p.status == 200 || p.status == 206) && p.curl_exit == 0) {
      EXPECT_TRUE(p.body == want) << "success with " << p.body.size() << " other bytes";
      return p.body == want ? "right" : "OTHER BYTES";
    }
    EXPECT_FALSE(must_be_right) << "status " << p.status << ", curl " << p.curl_exit << ", " << p.body.size()
                                << " bytes";
    if (p.status == 200 || p.status == 206) {
      EXPECT_LT(p.body.size(), want.size());
      EXPECT_TRUE(p.body == want.substr(0, p.body.size())) << "other bytes before the cut";
      return "cut at " + std::to_string(p.body.size()) + " (curl " + std::to_string(p.curl_exit) + ")";
    }
    EXPECT_NE(p.status, 0) << "no status (curl " << p.curl_exit << ")";
    return "status " + std::to_string(p.status);
  }

  static zq_test::ScratchDir* dir_;
  static std::string* file_;
  static std::map<std::string, std::unique_ptr<test::PythonService>>* origins_;  // by OriginName
  static zq_tracker_test::FakeTrackerProc* tracker_;

  zq_conn_test::TestLoop loop_;
  std::unique_ptr<zq_proxy_test::OriginProxy> server_;
  ProxyManager* proxy_ = nullptr;
};

zq_test::ScratchDir* AnswerShapesE2e::dir_ = nullptr;
std::string* AnswerShapesE2e::file_ = nullptr;
std::map<std::string, std::unique_ptr<test::PythonService>>* AnswerShapesE2e::origins_ = nullptr;
zq_tracker_test::FakeTrackerProc* AnswerShapesE2e::tracker_ = nullptr;

// The plain shape runs first: what each road asks of the origin for one
// fetch of it bounds what the road may ask under every other shape, whose
// rows then run a few shapes at once, plain and TLS, each on a path of its
// own and each shape on an origin of its own: the
// listings first (they are the playlist and manifest rows, and name the
// segment rows' URLs), then the bytes.
TEST_F(AnswerShapesE2e, EveryRoadGivesTheAskedBytesOrAnErrorForEveryShape) {
  // Every fetch here ends in a few seconds on a quiet machine (some 20 s on
  // one loaded many times over); a hang runs into curl's own limit of 60 s.
  constexpr double kBoundSeconds = 40;
  // Requests past the plain shape's for the same road: a failed attempt or
  // two, a repeat on a new connection, never a storm.
  constexpr int kExtraOriginRequests = 6;
  struct Row {
    const Shape* shape;
    const RoadRow* road;
    bool tls;
    std::string path;  // on the origin: the file, or the listing
    std::string url;   // the proxy URL of the fetch
    std::string fetched_path;  // what the fetch asks of the origin
  };
  std::map<std::string, int> baseline;  // road name and transport -> requests of the plain shape
  auto key = [](const Row& row) { return std::string(row.road->name) + (row.tls ? " TLS" : " plain"); };
  int serial = 0;
  // The rows of kShapesPerRound shapes at a time: more at once only wait
  // for the machine's cores.
  constexpr size_t kShapesPerRound = 4;
  std::vector<std::vector<const Shape*>> rounds = {{&kShapes[0]}};
  for (size_t i = 1; i < std::size(kShapes); ++i) {
    if (rounds.size() == 1 || rounds.back().size() == kShapesPerRound) rounds.emplace_back();
    rounds.back().push_back(&kShapes[i]);
  }
  for (const std::vector<const Shape*>& round : rounds) {
    std::vector<Row> rows;
    for (const Shape* shape : round) {
      for (bool tls : {false, true}) {
        for (const RoadRow& road : kRoads) {
          Row row{shape, &road, tls, "/" + std::string(shape->name) + "/r" + std::to_string(++serial), "", ""};
          const bool plain_listing = shape->plain_segment_listings;
          switch (road.road) {
            case Road::kTask: row.path += ".bin"; break;
            case Road::kHls: row.path += plain_listing ? "/p.m3u8" : "/h.m3u8"; break;
            case Road::kHlsList: row.path += "/h.m3u8"; break;
            case Road::kDash: row.path += plain_listing ? "/p.mpd" : "/d.mpd"; break;
            case Road::kDashList: row.path += "/d.mpd"; break;
          }
          row.url = Rewrite(road.mode, Origin(tls, row.path)) + road.keys;
          const std::string dir = row.path.substr(0, row.path.rfind('/'));
          row.fetched_path = road.road == Road::kHls    ? dir + "/s0.ts"
                             : road.road == Road::kDash ? dir + "/video1/seg-1.m4s"
                                                        : row.path;
          rows.push_back(row);
        }
      }
    }
    // The listings of the segment rows and the listing rows.
    std::vector<size_t> listed;
    std::vector<std::string> listing_urls;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].road->road == Road::kTask) continue;
      listed.push_back(i);
      listing_urls.push_back(rows[i].url);
    }
    const std::vector<Played> listings = PlayTogether(listing_urls, {}, 30);
    std::vector<size_t> fetched;
    std::vector<std::string> urls;
    std::vector<std::string> ranges;
    std::vector<std::pair<const Row*, Played>> judged;  // listing rows
    for (size_t j = 0; j < listed.size(); ++j) {
      Row& row = rows[listed[j]];
      const Played& p = listings[j];
      const bool hls = row.road->road == Road::kHls || row.road->road == Road::kHlsList;
      const std::string segment = p.status == 200 && p.curl_exit == 0 ? SegmentUrl(hls, p.body) : "";
      if (row.road->road == Road::kHlsList || row.road->road == Road::kDashList) {
        judged.emplace_back(&row, p);
        row.url.clear();
        continue;
      }
      // A segment row whose listing failed has no segment to ask: the
      // listing's own row judges that shape.
      if (segment.empty()) {
        EXPECT_FALSE(row.shape->legal) << row.shape->name << ", " << row.road->name << ": listing status "
                                       << p.status;
      }
      row.url = segment;
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].url.empty()) continue;
      fetched.push_back(i);
      urls.push_back(rows[i].url);
      ranges.push_back(rows[i].road->range);
    }
    const std::vector<Played> played = PlayTogether(urls, ranges, 60);
    for (size_t j = 0; j < fetched.size(); ++j) judged.emplace_back(&rows[fetched[j]], played[j]);
    for (const auto& [row, p] : judged) {
      SCOPED_TRACE(std::string(row->shape->name) + ", " + row->road->name + (row->tls ? ", TLS" : ", plain"));
      std::string outcome;
      if (row->road->road == Road::kHlsList || row->road->road == Road::kDashList) {
        const bool hls = row->road->road == Road::kHlsList;
        if (p.status == 200 && p.curl_exit == 0) {
          // A listing that passed is the origin's, rewritten: it names its
          // segment through the proxy.
          const bool rewritten =
              SegmentUrl(hls, p.body).find("127.0.0.1:" + std::to_string(proxy_->port())) != std::string::npos;
          outcome = rewritten ? "right" : "OTHER TEXT";
          EXPECT_TRUE(rewritten) << p.body;
        } else {
          outcome = "status " + std::to_string(p.status) + " (curl " + std::to_string(p.curl_exit) + ")";
          ExpectSoundHead(p);
          EXPECT_FALSE(row->shape->legal) << outcome;
          // The road's fallback: a 302 to the origin, or an error.
          EXPECT_GE(p.status, 300) << outcome;
        }
      } else {
        outcome = Judge(p, AskedBytes(*file_, row->road->range), row->shape->legal);
      }
      const int requests = OriginRequests(row->tls, row->fetched_path);
      if (row->shape == &kShapes[0]) {
        baseline[key(*row)] = requests;
      } else {
        EXPECT_LE(requests, baseline[key(*row)] + kExtraOriginRequests)
            << "the plain shape's fetch made " << baseline[key(*row)];
      }
      EXPECT_LT(p.seconds, kBoundSeconds);
      printf("[ outcome ] %-10s %-5s %-22s %-24s %4.1f s, %d requests\n", row->shape->name,
             row->tls ? "TLS" : "plain", row->road->name, outcome.c_str(), p.seconds, requests);
    }
  }
}

// Sixteen players at once on each byte-serving road, every one on a path
// of its own, behind an origin that closes every kept connection as its
// next request arrives. A player per road goes first and leaves its kept
// connection in the pool, so the first requests of the sixteen meet closed
// connections of other tasks, and the ranges after a task's first meet its
// own. The HTTP client asks each such request again on a new connection:
// the origin answers it, no source sees an error (none spends a retry), and
// every player gets the file.
TEST_F(AnswerShapesE2e, SixteenPlayersAtOnceBehindAnOriginClosingKeptConnections) {
  constexpr int kPlayers = 16;
  // A source whose request failed logs this; the repeat stays inside the
  // client. Kept off the console: the peer sources' errors (no seeds for
  // these files) are expected.
  constexpr char kSourceError[] = "http client on error";
  zq::test::LogCapture log(lm::kError, "%v", /*alone=*/true);
  std::vector<const RoadRow*> roads;
  for (const RoadRow& road : kRoads) {
    if (road.road == Road::kTask && *road.range == '\0') roads.push_back(&road);
  }
  int serial = 0;
  auto url = [&](const std::string& prefix, const RoadRow& road) {
    return Rewrite(road.mode, Origin(false, "/close-kept/" + prefix + std::to_string(++serial) + ".bin")) +
           road.keys;
  };
  std::vector<std::string> first;
  for (const RoadRow* road : roads) first.push_back(url("w", *road));
  const std::vector<Played> firsts = PlayTogether(first, {}, 60);
  for (size_t i = 0; i < firsts.size(); ++i) {
    SCOPED_TRACE(std::string("first player, ") + roads[i]->name);
    Judge(firsts[i], *file_, true);
  }
  // Each first task's client leaves its connection in the pool when it goes.
  const HttpContext* http = server_->context()->http_context_.get();
  const size_t kept = std::min(roads.size(), http->max_pool_size());
  EXPECT_TRUE(loop_.RunUntil([&] { return http->pool_size() >= kept; }, 10000))
      << http->pool_size() << " pooled, " << kept << " wanted";

  std::vector<std::string> urls;
  std::vector<std::string> names;
  for (const RoadRow* road : roads) {
    for (int i = 0; i < kPlayers; ++i) {
      urls.push_back(url("m", *road));
      names.push_back(road->name);
    }
  }
  const std::vector<Played> played = PlayTogether(urls, {}, 60);
  std::map<std::string, int> right;
  for (size_t i = 0; i < played.size(); ++i) {
    SCOPED_TRACE(names[i] + " #" + std::to_string(i));
    if (Judge(played[i], *file_, true) == "right") ++right[names[i]];
  }
  for (const auto& [name, n] : right) printf("[ outcome ] %-10s %d of %d right\n", name.c_str(), n, kPlayers);

  // The origin's view of the sixteen, a request a line: "<path> <range>",
  // and " cut after <path>" when it met a closed kept connection.
  const std::string kSixteen = "/close-kept/m";
  const std::string kFirst = "/close-kept/w";
  const std::string kCut = " cut after ";
  std::vector<std::string> lines;
  {
    std::ifstream in(dir_->File(OriginName(false, "close-kept") + ".log"));
    for (std::string line; std::getline(in, line);) {
      if (line.compare(0, kSixteen.size(), kSixteen) == 0) lines.push_back(line);
    }
  }
  int cut_on_first_players = 0;  // a connection a first player's task left in the pool
  int cut_on_other_tasks = 0;    // any task's but its own
  int cut_on_own = 0;            // the task's own, range after range
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t at = lines[i].find(kCut);
    if (at == std::string::npos) continue;
    const std::string request = lines[i].substr(0, at);
    const std::string last = lines[i].substr(at + kCut.size());
    if (last == request.substr(0, request.find(' '))) {
      ++cut_on_own;
    } else {
      ++cut_on_other_tasks;
      cut_on_first_players += last.compare(0, kFirst.size(), kFirst) == 0;
    }
    EXPECT_TRUE(std::find(lines.begin() + i + 1, lines.end(), request) != lines.end())
        << "not asked again: " << lines[i];
  }
  printf("[ outcome ] %zu requests; cut: %d on a first player's connection, %d on another task's, %d on "
         "its own\n",
         lines.size(), cut_on_first_players, cut_on_other_tasks, cut_on_own);
  EXPECT_GE(cut_on_first_players, 1);
  EXPECT_GE(cut_on_own, 1);
  EXPECT_EQ(log.Count(kSourceError), 0) << "a request met a closed connection and failed up to its source";
}

// Ten players at once on every byte road, plain and TLS, behind origins
// that put a second answer on a connection behind the asked one: after a
// 101 nobody asked for, or right behind the body. The second answer is a
// 200 of the decoy (the file reversed), which a request reading it on that
// connection would take for its own. No player gets it: each gets the file
// or its road's error.
TEST_F(AnswerShapesE2e, TenPlayersAtOnceNeverGetAnotherRequestsAnswer) {
  constexpr int kPlayers = 10;
  std::vector<const RoadRow*> roads;
  for (const RoadRow& road : kRoads) {
    if (*road.range == '\0' && (road.road == Road::kTask || road.road == Road::kHls || road.road == Road::kDash)) {
      roads.push_back(&road);
    }
  }
  int serial = 0;
  for (const char* shape : {"s101", "extra200"}) {
    std::vector<std::string> urls;
    std::vector<std::string> names;
    std::vector<std::string> listing_urls;
    std::vector<std::string> listing_names;
    for (bool tls : {false, true}) {
      for (const RoadRow* road : roads) {
        const std::string name = std::string(road->name) + (tls ? ", TLS" : ", plain");
        for (int i = 0; i < kPlayers; ++i) {
          const std::string path = "/" + std::string(shape) + "/ten" + std::to_string(++serial);
          if (road->road == Road::kTask) {
            urls.push_back(Rewrite(road->mode, Origin(tls, path + ".bin")) + road->keys);
            names.push_back(name);
          } else {
            const bool hls = road->road == Road::kHls;
            listing_urls.push_back(Rewrite(road->mode, Origin(tls, path + (hls ? "/p.m3u8" : "/p.mpd"))));
            listing_names.push_back(name);
          }
        }
      }
    }
    const std::vector<Played> listings = PlayTogether(listing_urls, {}, 30);
    for (size_t j = 0; j < listings.size(); ++j) {
      ASSERT_EQ(listings[j].status, 200) << listing_names[j];
      const bool hls = listing_names[j].compare(0, 3, "HLS") == 0;
      urls.push_back(SegmentUrl(hls, listings[j].body));
      names.push_back(listing_names[j]);
    }
    const std::vector<Played> played = PlayTogether(urls, {}, 60);
    std::map<std::string, std::map<std::string, int>> outcomes;
    int other = 0;
    for (size_t i = 0; i < played.size(); ++i) {
      SCOPED_TRACE(std::string(shape) + ", " + names[i] + " #" + std::to_string(i));
      std::string outcome = Judge(played[i], *file_, false);
      if (outcome.compare(0, 6, "cut at") == 0) outcome = "cut";
      other += outcome == "OTHER BYTES";
      ++outcomes[names[i]][outcome];
    }
    for (const auto& [name, counts] : outcomes) {
      std::string line;
      for (const auto& [outcome, n] : counts) line += " " + outcome + ": " + std::to_string(n) + ";";
      printf("[ outcome ] %-9s %-24s%s\n", shape, name.c_str(), line.c_str());
    }
    EXPECT_EQ(other, 0) << shape << ": players given another request's answer";
  }
}

// Twenty players on one path at once, on each road, each with a query of
// its own: tasks are keyed by the path without its query, so past the
// concurrent bound the first task is taken over. Every player gets a status
// (a player taken over before its head gets its road's 302 or 502), and a
// success brings the file.
TEST_F(AnswerShapesE2e, TwentyPlayersOnOnePathAllGetAStatus) {
  constexpr int kPlayers = 20;
  std::vector<std::string> urls;
  std::vector<std::string> names;
  std::vector<std::string> segment_listings;
  std::vector<const RoadRow*> segment_roads;
  int serial = 0;
  for (const RoadRow& road : kRoads) {
    if (*road.range != '\0') continue;
    const std::string one = "/plain/one" + std::to_string(++serial);
    if (road.road == Road::kTask) {
      const std::string path = one + ".bin";
      for (int i = 0; i < kPlayers; ++i) {
        urls.push_back(Rewrite(road.mode, Origin(false, path + "?player=" + std::to_string(i))) + road.keys);
        names.push_back(road.name);
      }
    } else if (road.road == Road::kHls || road.road == Road::kDash) {
      const bool hls = road.road == Road::kHls;
      segment_listings.push_back(Rewrite(road.mode, Origin(false, one + (hls ? "/h.m3u8" : "/d.mpd"))));
      segment_roads.push_back(&road);
    }
  }
  const std::vector<Played> listings = PlayTogether(segment_listings, {}, 30);
  for (size_t j = 0; j < listings.size(); ++j) {
    ASSERT_EQ(listings[j].status, 200) << segment_roads[j]->name;
    const std::string segment = SegmentUrl(segment_roads[j]->road == Road::kHls, listings[j].body);
    ASSERT_FALSE(segment.empty()) << listings[j].body;
    for (int i = 0; i < kPlayers; ++i) {
      urls.push_back(segment);
      names.push_back(segment_roads[j]->name);
    }
  }
  const std::vector<Played> played = PlayTogether(urls, {}, 60);
  std::map<std::string, std::map<std::string, int>> outcomes;
  for (size_t i = 0; i < played.size(); ++i) {
    SCOPED_TRACE(names[i] + " #" + std::to_string(i));
    std::string outcome = Judge(played[i], *file_, false);
    if (outcome.compare(0, 6, "cut at") == 0) outcome = "cut";
    ++outcomes[names[i]][outcome];
  }
  for (const auto& [name, counts] : outcomes) {
    std::string line;
    for (const auto& [outcome, n] : counts) line += " " + outcome + ": " + std::to_string(n) + ";";
    printf("[ outcome ] %-14s%s\n", name.c_str(), line.c_str());
  }
}

// The settings URL's fragment goes nowhere: the version is appended to its
// query, and the request target holds no "#".
TEST_F(AnswerShapesE2e, SettingsRequestAppendsTheVersionInFrontOfAFragment) {
  Config& config = LocalStaticConfig<Config>::Instance();
  const std::string saved_url = config.UpdateURL;
  const auto saved_encrypt = config.EnableEncrypt;
  const auto saved_compress = config.EnableCompress;
  const auto saved_history = config.EnableHistoryConfig;
  const auto saved_local = config.LocalEnable;
  config.EnableEncrypt = false;
  config.EnableCompress = false;
  config.EnableHistoryConfig = false;
  config.LocalEnable = false;
  const std::string path = "/plain/frag/psdk_param";
  config.UpdateURL = Origin(false, path) + "?token=t&v=#frag";
  std::vector<ConfigUpdateResult> results;
  ConfigUpdater::Deps deps;
  deps.has_proxy_task = [] { return true; };
  deps.report = [&results](const ConfigUpdateResult& result) { results.push_back(result); };
  ConfigUpdater updater(server_->context(), server_->context()->config_manager_.get(), std::move(deps));
  updater.Start(0);
  EXPECT_TRUE(loop_.RunUntil([&] { return !results.empty(); }, 20000)) << "no result";
  std::ifstream in(dir_->File(OriginName(false, "plain") + ".log"));
  int seen = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, path.size() + 1, path + " ") != 0) continue;
    ++seen;
    const std::string target = line.substr(line.find(" target ") + 8);
    EXPECT_EQ(target.find('#'), std::string::npos) << target;
    EXPECT_EQ(target, path + "?token=t&v=" + Platform::Instance().GetVersion());
  }
  EXPECT_GE(seen, 1);
  config.UpdateURL = saved_url;
  config.EnableEncrypt = saved_encrypt;
  config.EnableCompress = saved_compress;
  config.EnableHistoryConfig = saved_history;
  config.LocalEnable = saved_local;
}

// The settings request against every shape, plain and TLS: a legal form
// gives the document (result 0), any other a failed exchange, never a
// document taken from other bytes.
TEST_F(AnswerShapesE2e, SettingsRequestReadsEveryShape) {
  Config& config = LocalStaticConfig<Config>::Instance();
  const std::string saved_url = config.UpdateURL;
  const auto saved_encrypt = config.EnableEncrypt;
  const auto saved_compress = config.EnableCompress;
  const auto saved_history = config.EnableHistoryConfig;
  const auto saved_local = config.LocalEnable;
  const auto saved_retries = config.FailRetryCount;
  config.EnableEncrypt = false;
  config.EnableCompress = false;
  config.EnableHistoryConfig = false;
  config.LocalEnable = false;
  config.FailRetryCount = 1;
  for (const Shape& shape : kShapes) {
    for (bool tls : {false, true}) {
      const std::string path = "/" + std::string(shape.name) + "/cfg/psdk_param";
      config.UpdateURL = Origin(tls, path) + "?version=";
      // Twice: the second exchange may go on a kept connection.
      for (int exchange = 1; exchange <= 2; ++exchange) {
        SCOPED_TRACE(std::string(shape.name) + (tls ? ", TLS" : ", plain") + ", exchange " +
                     std::to_string(exchange));
        std::vector<ConfigUpdateResult> results;
        ConfigUpdater::Deps deps;
        deps.has_proxy_task = [] { return true; };
        deps.report = [&results](const ConfigUpdateResult& result) { results.push_back(result); };
        ConfigUpdater updater(server_->context(), server_->context()->config_manager_.get(), std::move(deps));
        updater.Start(0);
        EXPECT_TRUE(loop_.RunUntil([&] { return !results.empty(); }, 20000)) << "no result";
        if (results.empty()) continue;
        const ConfigUpdateResult& r = results.front();
        if (shape.legal || shape.ranged_only) {
          EXPECT_EQ(r.r, 0) << "client error " << r.cec << ", status " << r.hc;
        } else {
          EXPECT_NE(r.r, 0) << "a document taken from a " << shape.name << " answer";
        }
        printf("[ outcome ] %-10s %-5s settings request %d: result %d (client error %d, status %d)\n", shape.name,
               tls ? "TLS" : "plain", exchange, r.r, r.cec, r.hc);
      }
      EXPECT_LE(OriginRequests(tls, path), 3) << shape.name << (tls ? ", TLS" : ", plain");
    }
  }
  config.UpdateURL = saved_url;
  config.EnableEncrypt = saved_encrypt;
  config.EnableCompress = saved_compress;
  config.EnableHistoryConfig = saved_history;
  config.LocalEnable = saved_local;
  config.FailRetryCount = saved_retries;
}

}  // namespace
}  // namespace answer_shapes_test
}  // namespace zq
