// Cookies of two origins in one player's jar. Every origin reaches the
// player through the proxy's one host, so the cookie an origin sets must come
// back only on requests for that origin: one origin's session never reaches
// another, and an origin that requires the cookie it set (a CDN session)
// still serves the player. curl, with a cookie jar, is the player, on every
// road that relays an origin's head: the byte tasks, and the HLS and DASH
// segments, which relay an origin's head when it refuses the segment.
#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/rewrite_params.h"
#include "quendix/src/core/proxy/tests/player_fetch_helper.h"
#include "quendix/src/core/proxy/tests/scripted_origin_helper.h"
#include "quendix/src/core/report/tests/report_test_helper.h"
#include "quendix/src/core/tests/python_service.h"
#include "quendix/src/core/tracker/tests/fake_tracker_helper.h"

// A namespace of its own: the proxy's e2e test files are compiled in one
// batch, and their neighbours have helpers of the same names.
namespace zq {
namespace origin_cookies_test {
namespace {

using zq_proxy_test::Pattern;
using zq_proxy_test::Played;
using zq_proxy_test::SegmentUrl;

// Serves one file (argv 1) by ranges at every path, and an HLS playlist or
// DASH manifest at paths ending in .m3u8 or .mpd naming segments next to it.
// Appends "<path> <Cookie header or ->" to argv 2, and "<path> <the request's
// field names, lower case, comma-separated>" to argv 2 + ".fields", for every
// request. Answers for the file set the cookie "pref=<argv 3>" for another
// folder, with an Expires date, and then "sess=<argv 3>" with the attributes
// argv 4; those below a "locked" folder set none and are a 403 unless the
// request carries that cookie: a CDN that serves only the session it
// opened. The 403 sets "denied=<argv 3>" with the same attributes. With
// argv 5 and 6 (certificate, key) it listens over TLS, and serves a
// connection that opens without a TLS handshake as the http origin of the
// same host and port: its name is then argv 3 + "-http", and its log lines
// name the path as "http:<path>".
constexpr char kCookieOriginPy[] = R"PY(
import ssl
data = open(sys.argv[1], "rb").read()
log_path, own_name, attributes = sys.argv[2], sys.argv[3], sys.argv[4]
ctx = None
if len(sys.argv) > 6:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[5], sys.argv[6])
lock = threading.Lock()

def answer(head, scheme, port, name, logged_as):
    method, target = head.split(b" ", 2)[:2]
    path = target.split(b"?", 1)[0].decode()
    m = re.search(rb"\r\n[Cc]ookie: *([^\r\n]*)", head)
    cookie = m.group(1).decode() if m else "-"
    names = [line.split(b":", 1)[0].strip().lower().decode() for line in head.split(b"\r\n")[1:] if b":" in line]
    with lock:
        with open(log_path, "a") as log:
            log.write("%s %s\n" % (logged_as + path, cookie))
        with open(log_path + ".fields", "a") as log:
            log.write("%s %s\n" % (logged_as + path, ",".join(names)))
    fields = []
    if path.endswith((".m3u8", ".mpd")):
        body = listing(path, scheme, port)
    elif "/locked/" in path:
        if "sess=" + name not in [c.strip() for c in cookie.split(";")]:
            return (b"HTTP/1.1 403 Forbidden\r\nSet-Cookie: denied=" + name.encode() + attributes.encode() +
                    b"\r\nContent-Length: 0\r\n\r\n")
        body = data
    else:
        body = data
        fields.append(b"Set-Cookie: pref=" + name.encode() + b"; Expires=Wed, 21 Oct 2037 07:28:00 GMT; Path=/pref")
        fields.append(b"Set-Cookie: sess=" + name.encode() + attributes.encode())
    status = b"200 OK"
    m = re.search(rb"\r\n[Rr]ange: bytes=(\d+)-(\d*)", head)
    if m:
        a = int(m.group(1))
        b = min(int(m.group(2)) if m.group(2) else len(body) - 1, len(body) - 1)
        fields.append(b"Content-Range: bytes %d-%d/%d" % (a, b, len(body)))
        status = b"206 Partial Content"
        body = body[a:b + 1]
    fields.append(b"Content-Length: %d" % len(body))
    return b"\r\n".join([b"HTTP/1.1 " + status] + fields) + b"\r\n\r\n" + (b"" if method == b"HEAD" else body)

def serve(conn, port):
    scheme, name, logged_as = "http", own_name, ""
    if ctx:
        if conn.recv(1, socket.MSG_PEEK) == b"\x16":
            conn = ctx.wrap_socket(conn, server_side=True)
            scheme = "https"
        else:
            name, logged_as = own_name + "-http", "http:"
    try:
        for head in heads(conn):
            conn.sendall(answer(head, scheme, port, name, logged_as))
    finally:
        conn.close()

s = listen()
port = s.getsockname()[1]
serve_forever(s, lambda conn: serve(conn, port))
)PY";

constexpr uint64_t kFileSize = 300000 + 17;

enum class Road { kTask, kHls, kDash };

struct RoadRow {
  const char* name;
  Road road;
  int mode;          // the rewrite's request mode
  const char* keys;  // more proxy keys of a task
};
const RoadRow kRoads[] = {
    {"default", Road::kTask, 2, ""},      {"seekable", Road::kTask, 1, ""},
    {"download", Road::kTask, 2, "&zqtt=4"}, {"mixed", Road::kTask, 2, "&zqtt=6"},
    {"phased", Road::kTask, 2, "&zqtt=10"}, {"HLS segment", Road::kHls, 3, ""},
    {"DASH segment", Road::kDash, 9, ""},
};

// The two origins: "X" over plain HTTP sets its session for its whole site
// and names a Domain, as a CDN does; "Y" over TLS sets one without a Path,
// which a client scopes to the folder it was fetched from.
struct OriginRow {
  const char* name;
  bool tls;
  const char* attributes;
};
const OriginRow kOrigins[] = {
    {"X", false, "; Path=/; Domain=127.0.0.1; HttpOnly"},
    {"Y", true, "; HttpOnly"},
};

class OriginCookiesE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zq_test::ScratchDir("zqcookies");
    file_ = new std::string(Pattern(kFileSize));
    ASSERT_TRUE(dir_->Write("f.bin", *file_));
    ASSERT_EQ(0, mkdir(dir_->File("ca").c_str(), 0700));
    zq_test::TestCa ca(dir_->File("ca"));
    ASSERT_TRUE(ca.ok());
    ASSERT_TRUE(ca.IssueServerCert("origin", {"localhost"}, {"127.0.0.1"}));
    // The HTTP client loads the default trust when its context is made.
    setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
    origins_ = new std::vector<std::unique_ptr<test::PythonService>>();
    for (const OriginRow& o : kOrigins) {
      std::vector<std::string> args = {dir_->File("f.bin"), LogFile(o.name), o.name, o.attributes};
      if (o.tls) {
        args.push_back(ca.cert_file("origin"));
        args.push_back(ca.key_file("origin"));
      }
      origins_->push_back(zq_proxy_test::StartOrigin(dir_->path(), "origin", kCookieOriginPy, args));
    }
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
    for (const auto& origin : *origins_) ASSERT_GT(origin->port(), 0);
    ASSERT_GT(tracker_->port(), 0);
    server_ = zq_proxy_test::ProxyWithTracker(&loop_, *tracker_);
    ASSERT_TRUE(server_->listening());
    proxy_ = server_->proxy();
  }
  void TearDown() override { server_.reset(); }

  static std::string LogFile(const std::string& name) { return dir_->File(name + ".log"); }
  static int Port(size_t origin) { return (*origins_)[origin]->port(); }
  static std::string OriginUrl(size_t origin, const std::string& path) {
    return std::string(kOrigins[origin].tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port(origin)) +
           path;
  }
  // The Cookie headers the origin got for `path`, one a line ("-": none).
  static std::vector<std::string> CookiesSeen(size_t origin, const std::string& path) {
    std::ifstream in(LogFile(kOrigins[origin].name));
    std::vector<std::string> seen;
    std::string line;
    while (std::getline(in, line)) {
      if (line.compare(0, path.size() + 1, path + " ") == 0) seen.push_back(line.substr(path.size() + 1));
    }
    return seen;
  }
  static std::string WholeLog(size_t origin) {
    std::ifstream in(LogFile(kOrigins[origin].name));
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  std::string Rewrite(int mode, const std::string& origin) {
    std::string url = origin;
    RewriteParams params;
    params.mode = mode;
    EXPECT_EQ(0, proxy_->RewriteUrl(&url, params)) << origin;
    return url;
  }
  // One fetch of the player whose cookies are kept in `jar`, with the
  // request headers `headers` (one a line).
  Played Play(const std::string& url, const std::string& jar, const std::string& headers = "") {
    zq_proxy_test::PlayOptions options;
    options.max_s = 30;
    options.cookie_jar = jar;
    options.headers = {headers};
    std::vector<Played> played = zq_proxy_test::PlayTogether(&loop_, dir_->path(), {url}, options);
    return played.empty() ? Played() : played[0];
  }
  // What the player asks of the origin at `base` ("<scheme>://<host:port>")
  // for a fetch of `listed` on `road`: the file itself, or the listing whose
  // first segment it then fetches; fetched_path: the origin path of the file.
  Played Fetch(const RoadRow& road, const std::string& base, const std::string& listed, const std::string& jar,
               std::string* fetched_path, const std::string& headers = "") {
    std::string url = Rewrite(road.mode, base + listed) + road.keys;
    const std::string dir = listed.substr(0, listed.rfind('/'));
    *fetched_path = listed;
    if (road.road != Road::kTask) {
      const Played listing = Play(url, jar, headers);
      EXPECT_EQ(listing.status, 200) << listed;
      url = SegmentUrl(road.road == Road::kHls, listing.body);
      *fetched_path = road.road == Road::kHls ? dir + "/s0.ts" : dir + "/video1/seg-1.m4s";
    }
    return Play(url, jar, headers);
  }
  // The request field names the origin got for `path`, a list a line.
  static std::vector<std::string> FieldsSeen(size_t origin, const std::string& path) {
    std::ifstream in(LogFile(kOrigins[origin].name) + ".fields");
    std::vector<std::string> seen;
    std::string line;
    while (std::getline(in, line)) {
      if (line.compare(0, path.size() + 1, path + " ") == 0) seen.push_back("," + line.substr(path.size() + 1) + ",");
    }
    return seen;
  }

  static zq_test::ScratchDir* dir_;
  static std::string* file_;
  static std::vector<std::unique_ptr<test::PythonService>>* origins_;  // as kOrigins
  static zq_tracker_test::FakeTrackerProc* tracker_;

  zq_conn_test::TestLoop loop_;
  std::unique_ptr<zq_proxy_test::OriginProxy> server_;
  ProxyManager* proxy_ = nullptr;
};

zq_test::ScratchDir* OriginCookiesE2e::dir_ = nullptr;
std::string* OriginCookiesE2e::file_ = nullptr;
std::vector<std::unique_ptr<test::PythonService>>* OriginCookiesE2e::origins_ = nullptr;
zq_tracker_test::FakeTrackerProc* OriginCookiesE2e::tracker_ = nullptr;

// The cookie an origin's answer sets, as the player gets it: under the
// origin's proxy prefix, X's for its whole site, Y's (without a Path) for the
// folder of `fetched_path`; an https origin's with its name prefixed (not
// so Y's port spoken to over http).
std::string Scoped(size_t origin, const std::string& cookie, const std::string& fetched_path, int port,
                   bool over_http = false) {
  std::string scope = "/127.0.0.1:" + std::to_string(port);
  if (origin == 1) scope += fetched_path.substr(0, fetched_path.rfind('/'));
  return (kOrigins[origin].tls && !over_http ? "zqssl-" : "") + cookie + "; Path=" + scope + "; HttpOnly";
}

// The first cookie of an answer for the file, for another folder.
std::string Pref(size_t origin, const std::string& name, int port, bool over_http = false) {
  return std::string(kOrigins[origin].tls && !over_http ? "zqssl-" : "") + "pref=" + name + "; Path=/127.0.0.1:" +
         std::to_string(port) + "/pref; Expires=Wed, 21 Oct 2037 07:28:00 GMT";
}

// Every Set-Cookie line of the answer, in order.
std::vector<std::string> SetCookies(const Played& p) {
  std::vector<std::string> all;
  std::istringstream lines(p.head);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() < 11 || strncasecmp(line.c_str(), "set-cookie:", 11) != 0) continue;
    std::string value = line.substr(11);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    all.push_back(value);
  }
  return all;
}

// On every road, a player with a jar of its own opens a session at X, then
// at Y, then fetches from the locked folder of each: each origin gets back
// only its own cookie and serves the locked file to the session it opened.
// The segment roads relay no cookie of a segment they serve; the origin's
// refusal of a locked segment sets one, which comes back to that origin
// alone.
TEST_F(OriginCookiesE2e, EachOriginGetsOnlyItsOwnCookiesOnEveryRoad) {
  int serial = 0;
  for (const RoadRow& road : kRoads) {
    SCOPED_TRACE(road.name);
    const std::string jar = dir_->File("jar" + std::to_string(++serial));
    const std::string folder = "/r" + std::to_string(serial);
    auto fetch = [&](size_t origin, const std::string& listed, std::string* fetched_path) {
      return Fetch(road, OriginUrl(origin, ""), listed, jar, fetched_path);
    };
    const char* listed_name = road.road == Road::kHls ? "/h.m3u8" : road.road == Road::kDash ? "/d.mpd" : "/f.bin";
    if (road.road != Road::kTask) {
      for (size_t o = 0; o < 2; ++o) {
        SCOPED_TRACE(kOrigins[o].name);
        const std::string name = kOrigins[o].name;
        std::string locked_path;
        const Played refused = fetch(o, folder + "/locked" + listed_name, &locked_path);
        EXPECT_EQ(refused.status, 403);
        EXPECT_EQ(refused.Header("Set-Cookie"), Scoped(o, "denied=" + name, locked_path, Port(o)));
        EXPECT_EQ(SetCookies(refused), std::vector<std::string>{Scoped(o, "denied=" + name, locked_path, Port(o))});
        const Played again = fetch(o, folder + "/locked" + listed_name, &locked_path);
        EXPECT_EQ(again.status, 403);
        const std::vector<std::string> seen = CookiesSeen(o, locked_path);
        // A road may ask a refused segment more than once.
        ASSERT_GE(seen.size(), 2u) << locked_path;
        EXPECT_EQ(seen.front(), "-");
        EXPECT_EQ(seen.back(), "denied=" + name) << "the refusal's cookie came back";
        for (const std::string& cookie : seen) EXPECT_TRUE(cookie == "-" || cookie == "denied=" + name) << cookie;
      }
      continue;
    }
    std::string open_paths[2];
    for (size_t o = 0; o < 2; ++o) {
      SCOPED_TRACE(kOrigins[o].name);
      const Played p = fetch(o, folder + listed_name, &open_paths[o]);
      EXPECT_EQ(p.status, 200);
      EXPECT_TRUE(p.body == *file_) << p.body.size() << " bytes";
      EXPECT_EQ(p.Header("Set-Cookie"), Scoped(o, "sess=" + std::string(kOrigins[o].name), open_paths[o], Port(o)));
      // Both cookies of the answer, each on its own line and scoped.
      EXPECT_EQ(SetCookies(p), (std::vector<std::string>{Pref(o, kOrigins[o].name, Port(o)),
                                                           Scoped(o, "sess=" + std::string(kOrigins[o].name),
                                                                  open_paths[o], Port(o))}));
      for (const std::string& cookie : CookiesSeen(o, open_paths[o])) {
        EXPECT_EQ(cookie, "-") << "the session is opened by this fetch";
      }
    }
    for (size_t o = 0; o < 2; ++o) {
      SCOPED_TRACE(kOrigins[o].name);
      // The locked folder sits where the open fetch's cookie reaches.
      const std::string open_dir = open_paths[o].substr(0, open_paths[o].rfind('/'));
      std::string locked_path;
      const Played p = fetch(o, open_dir + "/locked" + listed_name, &locked_path);
      EXPECT_EQ(p.status, 200) << "the origin's session did not come back";
      EXPECT_TRUE(p.body == *file_) << p.body.size() << " bytes";
      const std::vector<std::string> seen = CookiesSeen(o, locked_path);
      EXPECT_FALSE(seen.empty()) << locked_path;
      for (const std::string& cookie : seen) EXPECT_EQ(cookie, "sess=" + std::string(kOrigins[o].name));
    }
  }
  // Neither origin ever got a cookie of the other, on any request.
  EXPECT_EQ(WholeLog(0).find("=Y"), std::string::npos) << WholeLog(0);
  EXPECT_EQ(WholeLog(1).find("=X"), std::string::npos) << WholeLog(1);
}

// An http and an https origin of one host and port share the proxy prefix
// (the scheme travels in the query), so no Path keeps their cookies apart.
// On every byte road a player with a jar of its own opens a session at the
// https origin, is refused by the http one's locked folder (the https
// session must not reach it), opens a session there, and fetches both
// locked folders: each origin gets back exactly the cookies its own scheme
// set, and both sessions work.
TEST_F(OriginCookiesE2e, HttpAndHttpsOriginOfOneHostGetOnlyTheirOwnCookies) {
  const std::string https_base = OriginUrl(1, "");
  const std::string http_base = "http://127.0.0.1:" + std::to_string(Port(1));
  int serial = 0;
  for (const RoadRow& road : kRoads) {
    if (road.road != Road::kTask) continue;
    SCOPED_TRACE(road.name);
    const std::string jar = dir_->File("schemes" + std::to_string(++serial));
    // Files of their own per scheme, in one folder: a running task of one
    // scheme is never reused for the other.
    const std::string folder = "/s" + std::to_string(serial);
    std::string path;
    const Played https_open = Fetch(road, https_base, folder + "/f.bin", jar, &path);
    EXPECT_EQ(https_open.status, 200);
    EXPECT_EQ(SetCookies(https_open),
              (std::vector<std::string>{Pref(1, "Y", Port(1)), Scoped(1, "sess=Y", path, Port(1))}));
    const Played http_refused = Fetch(road, http_base, folder + "/locked/g.bin", jar, &path);
    EXPECT_EQ(http_refused.status, 403) << "the https session reached the http origin";
    for (const std::string& cookie : CookiesSeen(1, "http:" + path)) EXPECT_EQ(cookie, "-");
    const Played http_open = Fetch(road, http_base, folder + "/g.bin", jar, &path);
    EXPECT_EQ(http_open.status, 200);
    EXPECT_EQ(SetCookies(http_open), (std::vector<std::string>{Pref(1, "Y-http", Port(1), true),
                                                                Scoped(1, "sess=Y-http", path, Port(1), true)}));
    for (const std::string& cookie : CookiesSeen(1, "http:" + path)) EXPECT_EQ(cookie, "-");

    const Played https_locked = Fetch(road, https_base, folder + "/locked/f.bin", jar, &path);
    EXPECT_EQ(https_locked.status, 200) << "the https session did not come back";
    std::vector<std::string> seen = CookiesSeen(1, path);
    EXPECT_FALSE(seen.empty()) << path;
    for (const std::string& cookie : seen) EXPECT_EQ(cookie, "sess=Y");
    const Played http_locked = Fetch(road, http_base, folder + "/locked/g.bin", jar, &path);
    EXPECT_EQ(http_locked.status, 200) << "the http session did not come back";
    EXPECT_TRUE(http_locked.body == *file_) << http_locked.body.size() << " bytes";
    seen = CookiesSeen(1, "http:" + path);
    ASSERT_FALSE(seen.empty()) << path;
    // The refusal's cookie is the http origin's too.
    EXPECT_EQ(seen.back(), "denied=Y-http; sess=Y-http");
  }
  // No cookie of one scheme ever reached the other, on any request.
  std::istringstream log(WholeLog(1));
  std::string line;
  while (std::getline(log, line)) {
    SCOPED_TRACE(line);
    if (line.compare(0, 5, "http:") == 0) {
      EXPECT_EQ((line + ";").find("=Y;"), std::string::npos);
    } else {
      EXPECT_EQ(line.find("Y-http"), std::string::npos);
    }
  }
}

// The player's hop to the proxy is its own: on every road, the fields of
// that hop (and those its Connection names) never reach the origin, while
// an end-to-end field does.
TEST_F(OriginCookiesE2e, PlayersHopByHopFieldsNeverReachTheOrigin) {
  const std::string headers =
      "Connection: Upgrade, X-Hop\nUpgrade: websocket\nX-Hop: 1\nKeep-Alive: 300\nProxy-Connection: keep-alive\n"
      "TE: trailers\nProxy-Authorization: Basic eDp5\nX-End: 1";
  const char* hop_names[] = {"connection", "upgrade", "x-hop", "keep-alive", "proxy-connection", "te",
                             "proxy-authorization"};
  int serial = 0;
  for (const RoadRow& road : kRoads) {
    SCOPED_TRACE(road.name);
    const std::string jar = dir_->File("hops" + std::to_string(++serial));
    const char* listed_name = road.road == Road::kHls ? "/h.m3u8" : road.road == Road::kDash ? "/d.mpd" : "/f.bin";
    const std::string listed = "/hop" + std::to_string(serial) + listed_name;
    std::string path;
    const Played p = Fetch(road, OriginUrl(0, ""), listed, jar, &path, headers);
    EXPECT_EQ(p.status, 200);
    EXPECT_TRUE(p.body == *file_) << p.body.size() << " bytes";
    // The listing's request and the segment's; a road may fetch a segment
    // ahead of the player (a DASH preload), without the player's fields.
    std::vector<std::string> seen = FieldsSeen(0, path);
    if (listed != path) {
      const std::vector<std::string> listing = FieldsSeen(0, listed);
      seen.insert(seen.end(), listing.begin(), listing.end());
    }
    size_t with_end_field = 0;
    for (const std::string& fields : seen) {
      if (fields.find(",x-end,") != std::string::npos) ++with_end_field;
      for (const char* name : hop_names) {
        EXPECT_EQ(fields.find("," + std::string(name) + ","), std::string::npos) << name << " in " << fields;
      }
    }
    EXPECT_GE(with_end_field, 1u) << path;
  }
}

}  // namespace
}  // namespace origin_cookies_test
}  // namespace zq
