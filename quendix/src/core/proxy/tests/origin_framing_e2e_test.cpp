// Origins that frame their answers in every legal way, over plain HTTP and
// over TLS closed without close_notify (as Python's own servers do), read
// through libquendix.so: HLS sessions (playlists asked with Range: bytes=0-)
// and the range-serving tasks give the player exactly the origin's bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/proxy/tests/player_fetch_helper.h"
#include "quendix/src/core/proxy/tests/proxy_c_host_helper.h"
#include "quendix/src/core/proxy/tests/scripted_origin_helper.h"
#include "quendix/src/core/tests/python_service.h"

namespace {

using Host = zq_proxy_test::ProxyCHost;
using zq_proxy_test::FrameMd5;

// Serves files of ROOT. The first path segment names the framing of every
// answer, 206s included (Range honoured): "http10" HTTP/1.0 with
// Content-Length, "close" HTTP/1.1 ended by the close, "chunked" HTTP/1.1
// chunked on a kept connection; "norange" ignores Range: a 200 of the whole
// file, HTTP/1.1 ended by the close. A closing answer ends with a bare FIN:
// the TLS layer never sends close_notify. With CERT and KEY it listens over
// TLS.
constexpr char kOriginPy[] = R"PY(
import ssl
root = sys.argv[1]
ctx = None
if len(sys.argv) > 3:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[2], sys.argv[3])

def chunked(data, size=7001):
    out = b""
    for i in range(0, len(data), size):
        out += b"%x\r\n" % len(data[i:i + size]) + data[i:i + size] + b"\r\n"
    return out + b"0\r\n\r\n"

def answer(head):
    path = head.split(b" ", 2)[1].split(b"?", 1)[0].decode()
    framing, _, name = path[1:].partition("/")
    try:
        data = open(os.path.join(root, name), "rb").read()
    except OSError:
        return b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", True
    if framing == "norange":
        return b"HTTP/1.1 200 OK\r\n\r\n" + data, True
    status, extra = b"200 OK", b""
    m = re.search(rb"[Rr]ange: bytes=(\d+)-(\d*)", head)
    if m:
        a = int(m.group(1))
        b = min(int(m.group(2)) if m.group(2) else len(data) - 1, len(data) - 1)
        status = b"206 Partial Content"
        extra = b"Content-Range: bytes %d-%d/%d\r\n" % (a, b, len(data))
        data = data[a:b + 1]
    if framing == "http10":
        return b"HTTP/1.0 " + status + b"\r\n" + extra + b"Content-Length: %d\r\n\r\n" % len(data) + data, True
    if framing == "close":
        return b"HTTP/1.1 " + status + b"\r\n" + extra + b"\r\n" + data, True
    return (b"HTTP/1.1 " + status + b"\r\n" + extra + b"Transfer-Encoding: chunked\r\n\r\n" +
            chunked(data)), False

def serve(conn):
    for head in heads(conn):
        out, close = answer(head)
        conn.sendall(out)
        if close:
            cut(conn)
            return

serve_forever(listen(), serve, ctx)
)PY";

class OriginFramingE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zq_test::ScratchDir("zqframing");
    const std::string www = dir_->File("www");
    ASSERT_EQ(0, std::system(("mkdir -p " + www + "/ts " + dir_->File("ca")).c_str()));
    ASSERT_EQ(0, std::system(("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                              "testsrc=size=160x120:rate=25:duration=3 -c:v libx264 -preset ultrafast "
                              "-g 25 -f hls -hls_time 1 -hls_playlist_type vod -hls_segment_filename " +
                              www + "/ts/seg%d.ts " + www + "/ts/index.m3u8")
                                 .c_str()));
    ASSERT_EQ(0, std::system(("head -c 3000000 /dev/urandom > " + www + "/f.bin").c_str()));
    file_ = new std::string(zq::test::ReadAll(www + "/f.bin"));
    ASSERT_EQ(file_->size(), 3000000u);
    zq_test::TestCa ca(dir_->File("ca"));
    ASSERT_TRUE(ca.ok());
    ASSERT_TRUE(ca.IssueServerCert("origin"));
    // The C host, a child of this process, trusts the test CA through it.
    setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
    plain_ = zq_proxy_test::StartOrigin(dir_->path(), "origin", kOriginPy, {www}).release();
    tls_ = zq_proxy_test::StartOrigin(dir_->path(), "origin", kOriginPy,
                                      {www, ca.cert_file("origin"), ca.key_file("origin")})
               .release();
    ASSERT_GT(plain_->port(), 0);
    ASSERT_GT(tls_->port(), 0);
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete tls_;
    delete file_;
    delete dir_;
    unsetenv("SSL_CERT_FILE");
  }

  static std::string Origin(bool tls, const std::string& framing, const std::string& name) {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" +
           std::to_string(tls ? tls_->port() : plain_->port()) + "/" + framing + "/" + name;
  }

  static zq_test::ScratchDir* dir_;
  static std::string* file_;
  static zq::test::PythonService* plain_;
  static zq::test::PythonService* tls_;
};

zq_test::ScratchDir* OriginFramingE2e::dir_ = nullptr;
std::string* OriginFramingE2e::file_ = nullptr;
zq::test::PythonService* OriginFramingE2e::plain_ = nullptr;
zq::test::PythonService* OriginFramingE2e::tls_ = nullptr;

const char* const kFramings[] = {"http10", "close", "chunked", "norange"};

// The URIs of a playlist, in order.
std::vector<std::string> PlaylistUris(const std::string& playlist) {
  std::vector<std::string> uris;
  std::istringstream lines(playlist);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] != '#') uris.push_back(line);
  }
  return uris;
}

// The playlist answer is a 206 in the origin's framing (the session asks
// Range: bytes=0-), or the whole file ended by the close from an origin that
// ignores Range; the segments are read in it too and reach the player
// through the proxy (not by a redirect to the origin): ffmpeg gets the
// frames of a direct read.
TEST_F(OriginFramingE2e, HlsSessionsPlayEveryFraming) {
  Host host;
  ASSERT_EQ("open 0", host.Call("open"));
  const std::string direct = FrameMd5(Origin(false, "close", "ts/index.m3u8"));
  ASSERT_FALSE(direct.empty());
  const std::vector<std::string> files = PlaylistUris(zq::test::ReadAll(dir_->File("www/ts/index.m3u8")));
  ASSERT_FALSE(files.empty());
  for (bool tls : {false, true}) {
    for (const char* framing : kFramings) {
      SCOPED_TRACE(std::string(tls ? "https " : "http ") + framing);
      const std::string url = host.Rewrite(3, Origin(tls, framing, "ts/index.m3u8"));
      const std::string out = dir_->File("list.m3u8");
      const zq_proxy_test::Download list = zq_proxy_test::CurlDownload("", url, out);
      EXPECT_EQ(list.code, 200) << list;
      const std::string listed = zq::test::ReadAll(out);
      EXPECT_NE(std::string::npos, listed.find("zqsid=")) << "not a session's playlist";
      const std::vector<std::string> uris = PlaylistUris(listed);
      ASSERT_EQ(uris.size(), files.size()) << listed;
      const std::string proxy = url.substr(0, url.find('/', url.find("://") + 3) + 1);
      for (size_t i = 0; i < uris.size(); ++i) {
        const std::string segment = zq::UrlUtils::ResolveReference(url, uris[i]);
        EXPECT_EQ(0u, segment.find(proxy)) << "not through the proxy: " << segment;
        const zq_proxy_test::Download d = zq_proxy_test::CurlDownload("", segment, dir_->File("seg.ts"), 20);
        EXPECT_EQ(d.code, 200) << segment << " " << d;
        EXPECT_TRUE(zq::test::ReadAll(dir_->File("seg.ts")) == zq::test::ReadAll(dir_->File("www/ts/" + files[i])))
            << segment << " " << d;
      }
      EXPECT_EQ(direct, FrameMd5(url));
    }
  }
  host.Call("close");
}

// The tasks that serve ranges, asked whole and by a player's range; from an
// origin that ignores Range they send the player to the origin.
TEST_F(OriginFramingE2e, RangeTasksServeTheOriginsBytes) {
  struct Road {
    const char* name;
    int mode;
    const char* keys;  // more proxy keys
  };
  const Road roads[] = {
      {"default", 2, ""},
      {"download", 2, "&zqtt=4"},
      {"seekable", 1, ""},
  };
  Host host;
  ASSERT_EQ("open 0", host.Call("open"));
  int serial = 0;
  for (const Road& road : roads) {
    for (bool tls : {false, true}) {
      for (const char* framing : kFramings) {
        for (const char* range : {"", "1000-1999999"}) {
          SCOPED_TRACE(std::string(road.name) + (tls ? " https " : " http ") + framing + " " + range);
          const std::string url = host.Rewrite(road.mode, Origin(tls, framing, "f.bin")) + road.keys;
          const std::string out = dir_->File("out" + std::to_string(++serial));
          const zq_proxy_test::Download d =
              zq_proxy_test::CurlDownload(*range ? std::string("-r ") + range : "", url, out, 20);
          EXPECT_EQ(d.curl_exit, 0) << d;
          if (std::string(framing) == "norange") {
            EXPECT_EQ(d.code, 302) << d;
            EXPECT_EQ(d.headers.count("location") ? d.headers.at("location") : "",
                      Origin(tls, framing, "f.bin"))
                << d;
          } else {
            const std::string want = *range ? file_->substr(1000, 1999000) : *file_;
            EXPECT_EQ(d.code, *range ? 206 : 200) << d;
            EXPECT_TRUE(zq::test::ReadAll(out) == want) << d;
          }
          unlink(out.c_str());
        }
      }
    }
  }
  host.Call("close");
}

}  // namespace
