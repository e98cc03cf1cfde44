// Every framing an origin may use, read over plain HTTP and over TLS from a
// server that ends its connections without close_notify (as Python's own
// servers over ssl do), plus 307/308 with relative Locations and a loop, and
// the forms HTTP/1.1 allows beside the common ones (interim answers, coding
// lists, trailers, bare LF heads, blanks around a length).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "quendix/netlib/base/tests/slow_build.h"
#include "quendix/netlib/http/dns_manager.h"
#include "quendix/netlib/http/http_client.h"
#include "quendix/netlib/http/http_connection.h"
#include "quendix/netlib/http/http_context.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"

namespace zq {
namespace {

using zq_test::ScratchDir;
using zq_test::TestCa;

// One answer per path; each connection carries one answer and is then cut
// with a bare FIN: the TLS session is dropped without close_notify.
constexpr char kOrigin[] = R"PY(
import socket, ssl, sys, threading
plain_port, tls_port, cert, key = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
body = bytes((i * 7 + 3) % 251 for i in range(200000))

def chunked(data, size=7001):
    out = b""
    for i in range(0, len(data), size):
        piece = data[i:i + size]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return out + b"0\r\n\r\n"

def ranged(head, rng):
    a, b = (int(x) for x in rng.split("=")[1].split("-"))
    return a, b, b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\n" % (a, b, len(body))

def answer(path, headers):
    rng = headers.get("range", "bytes=0-%d" % (len(body) - 1))
    if path == "/http10-length":
        return b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body
    if path == "/http10-close":
        return b"HTTP/1.0 200 OK\r\n\r\n" + body
    if path == "/http11-close":
        return b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body
    if path == "/chunked":
        return b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body)
    if path == "/kept-close":
        return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body
    if path == "/interim":
        return (b"HTTP/1.1 100 Continue\r\n\r\n"
                b"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
                b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    if path == "/interim-range":
        a, b, head = ranged(path, rng)
        return (b"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n" + head +
                b"Content-Length: %d\r\n\r\n" % (b - a + 1) + body[a:b + 1])
    if path == "/chunked-blank":
        return b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked \r\n\r\n" + chunked(body)
    if path == "/gzip-chunked":
        return b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunked(body)
    if path == "/trailers":
        return (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body)[:-2] +
                b"X-Sum: 1\r\nX-Other: 2\r\n\r\n")
    if path == "/bare-lf":
        return b"HTTP/1.1 200 OK\nContent-Length: %d\n\n" % len(body) + body
    if path == "/length-tabs":
        return b"HTTP/1.1 200 OK\r\nContent-Length:\t%d\t\r\n\r\n" % len(body) + body
    if path == "/long-chunk":
        return b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + body[:32] + b"\r\n0\r\n\r\n"
    if path == "/length-cut":
        return b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body[:len(body) // 2]
    if path.startswith("/range-"):
        a, b, head = ranged(path, rng)
        part = body[a:b + 1]
        if path.endswith("-short"):
            part = part[:len(part) // 2]
        if "-chunked" in path:
            return head + b"Transfer-Encoding: chunked\r\n\r\n" + chunked(part)
        return head + b"\r\n" + part
    if path == "/d/r307":
        return b"HTTP/1.1 307 Temporary Redirect\r\nLocation: ../http10-length\r\nContent-Length: 0\r\n\r\n"
    if path == "/r308":
        return b"HTTP/1.1 308 Permanent Redirect\r\nLocation: range-chunked\r\nContent-Length: 0\r\n\r\n"
    if path == "/loop":
        return b"HTTP/1.1 307 Temporary Redirect\r\nLocation: loop\r\nContent-Length: 0\r\n\r\n"
    return b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"

def serve(conn):
    try:
        data = b""
        while b"\r\n\r\n" not in data:
            d = conn.recv(65536)
            if not d:
                return
            data += d
        lines = data.split(b"\r\n\r\n")[0].decode().split("\r\n")
        path = lines[0].split(" ")[1]
        headers = {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}
        conn.sendall(answer(path, headers))
        if path == "/kept-close":
            # Kept, until the next request arrives: then ended unanswered.
            data = b""
            while b"\r\n\r\n" not in data:
                d = conn.recv(65536)
                if not d:
                    break
                data += d
        # FIN on a duplicate of the descriptor: the TLS layer never sends
        # close_notify.
        raw = socket.fromfd(conn.fileno(), socket.AF_INET, socket.SOCK_STREAM)
        raw.shutdown(socket.SHUT_RDWR)
        raw.close()
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()

def listen(port, ctx):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(64)
    while True:
        c, _ = s.accept()
        def run(c=c):
            if ctx is not None:
                try:
                    c = ctx.wrap_socket(c, server_side=True)
                except (OSError, ssl.SSLError):
                    c.close()
                    return
            serve(c)
        threading.Thread(target=run, daemon=True).start()

ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
threading.Thread(target=listen, args=(plain_port, None), daemon=True).start()
listen(tls_port, ctx)
)PY";

// Shares one Python origin, its certificate and the expected body among the tests of the suite,
// while each test has its own loop, DNS manager and context. The origin is a child process with a
// plain and a TLS port that give the same answers, so a test can run each case twice and change
// only the `tls` flag of Url().
class FramingOriginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir("zqframing");
    ca_ = new TestCa(dir_->path());
    ASSERT_TRUE(ca_->ok());
    ASSERT_TRUE(ca_->IssueServerCert("origin"));
    ASSERT_TRUE(dir_->Write("origin.py", kOrigin));
    // OpenSSL's default verify paths read it when the TLS context is made.
    setenv("SSL_CERT_FILE", ca_->ca_file().c_str(), 1);
    // A free port may be taken before python binds it: then python exits
    // and new ports are tried.
    bool up = false;
    for (int attempt = 0; attempt < 5 && !up; ++attempt) {
      // New ports for each attempt, so a port lost to another process is not tried again.
      plain_port_ = zq_test::FreeLoopbackPort();
      tls_port_ = zq_test::FreeLoopbackPort();
      pid_ = fork();
      if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives a crashed test
        // The order is that of sys.argv in the script: plain port, TLS port, certificate, key. The
        // list must end with a null pointer of type char*, as execlp takes variable arguments.
        execlp("python3", "python3", dir_->File("origin.py").c_str(),
               std::to_string(plain_port_).c_str(), std::to_string(tls_port_).c_str(),
               ca_->cert_file("origin").c_str(), ca_->key_file("origin").c_str(),
               static_cast<char*>(nullptr));
        // Reached only when Python could not be started. _exit skips the exit handlers that the
        // child inherited from the test process, and the parent notices the exit through waitpid.
        _exit(127);
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      // `up` receives the result of both probes together, so it is true only when the plain and
      // the TLS port accept in the same round.
      while (!(up = zq_test::PortAccepts(plain_port_) && zq_test::PortAccepts(tls_port_)) &&
             std::chrono::steady_clock::now() < deadline) {
        // WNOHANG makes this a poll: it returns the pid only once the child has exited, and reaps
        // it then. Setting pid_ to -1 keeps later code from signalling a number that the system
        // may have given to another process.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // The child still runs but did not open both ports within 60 seconds. It is ended and reaped
      // before the next attempt overwrites pid_.
      if (!up && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }
    ASSERT_TRUE(up) << "the origin did not start";
    body_.resize(200000);
    // The same formula as `body` in the script; the two must change together. Values repeat every
    // 251 bytes, and the script's chunk size of 7001 is no multiple of that, so a lost or doubled
    // chunk shifts the pattern and is noticed. The first bytes are 3, 10 and 17.
    for (size_t i = 0; i < body_.size(); ++i) body_[i] = static_cast<char>((i * 7 + 3) % 251);
  }
  static void TearDownTestSuite() {
    // The test matters because kill with -1 would signal every process the user may signal.
    // Waiting for the child ensures that it is gone before its directory is deleted.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    unsetenv("SSL_CERT_FILE");
    delete ca_;
    delete dir_;
  }

  FramingOriginTest() : dns_(loop_.base(), "", true, ""), context_(&dns_, "", true, "") {}

  std::string Url(bool tls, const std::string& path) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" +
           std::to_string(tls ? tls_port_ : plain_port_) + path;
  }

  static ScratchDir* dir_;
  static TestCa* ca_;
  static pid_t pid_;
  static int plain_port_;
  static int tls_port_;
  static std::string body_;

  // The declaration order is the order of construction: dns_ takes the loop's base and context_
  // takes the address of dns_.
  zq_conn_test::TestLoop loop_;
  DnsManager dns_;
  HttpContext context_;
};

ScratchDir* FramingOriginTest::dir_ = nullptr;
TestCa* FramingOriginTest::ca_ = nullptr;
pid_t FramingOriginTest::pid_ = -1;
int FramingOriginTest::plain_port_ = -1;
int FramingOriginTest::tls_port_ = -1;
std::string FramingOriginTest::body_;

// Each row is one request by a new client, first over http and then over https. The origin never
// sends close_notify, so over TLS the client has to judge from the framing whether a body is
// complete: an answer that runs to the close is taken as whole, while one with a known size must
// reach that size.
TEST_F(FramingOriginTest, EveryFramingOverPlainAndTls) {
  // Both ends are inclusive, which makes 150000 bytes. In chunked form that is 22 chunks: 21 of
  // 7001 bytes and one of 2979.
  constexpr uint64_t kStart = 1000;
  constexpr uint64_t kEnd = 150999;
  // When want_error is set, the fields after it are not looked at, which is why those rows carry
  // zeros.
  struct Case {
    const char* name;
    std::string path;
    bool ranged;
    int want_error;  // -1: done
    uint32_t want_status;
    int want_redirects;
    std::string want_url;  // the last URL asked after redirects
  };
  // /range-chunked-short ends with a proper last chunk but holds 75000 of 150000 bytes, so only
  // Content-Range reveals the gap and the code is kClientShortBody; in the other two cut rows the
  // connection ends first. /long-chunk announces 10, which is 16 in hexadecimal, and sends 32
  // bytes, so a body byte stands where CRLF belongs. The Location ../http10-length, seen from
  // /d/r307, resolves to /http10-length. The /r308 row also needs the Range header sent again
  // after the redirect, since the origin would otherwise answer with the whole body.
  const Case cases[] = {
      {"HTTP/1.0 with length", "/http10-length", false, -1, 200, 0, ""},
      {"HTTP/1.0 to the close", "/http10-close", false, -1, 200, 0, ""},
      {"HTTP/1.1 to the close", "/http11-close", false, -1, 200, 0, ""},
      {"HTTP/1.1 chunked", "/chunked", false, -1, 200, 0, ""},
      {"206 chunked", "/range-chunked", true, -1, 206, 0, ""},
      {"206 to the close", "/range-close", true, -1, 206, 0, ""},
      // Cut bodies of a known size are errors, never short successes.
      {"HTTP/1.0 with length, cut", "/length-cut", false, kConnPeerClosed, 0, 0, ""},
      {"206 to the close, cut", "/range-close-short", true, kConnPeerClosed, 0, 0, ""},
      {"206 chunked, short", "/range-chunked-short", true, kClientShortBody, 0, 0, ""},
      // Forms HTTP/1.1 allows, and codings and framing errors it refuses.
      {"100 and 103 before a 200", "/interim", false, -1, 200, 0, ""},
      {"103 before a 206", "/interim-range", true, -1, 206, 0, ""},
      {"chunked with a trailing blank", "/chunked-blank", false, -1, 200, 0, ""},
      {"trailer fields", "/trailers", false, -1, 200, 0, ""},
      {"bare LF head", "/bare-lf", false, -1, 200, 0, ""},
      {"tabs around a length", "/length-tabs", false, -1, 200, 0, ""},
      {"gzip, chunked", "/gzip-chunked", false, kClientBadHead, 0, 0, ""},
      {"a chunk longer than its size line", "/long-chunk", false, kClientBadChunk, 0, 0, ""},
      {"307 relative", "/d/r307", false, -1, 200, 1, "/http10-length"},
      {"308 relative to a chunked 206", "/r308", true, -1, 206, 1, "/range-chunked"},
      // The last hop of a loop is the answer: a redirect status no caller
      // takes for content.
      {"307 loop", "/loop", false, -1, 307, AsyncClient::kMaxRedirects, "/loop"},
  };
  for (bool tls : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tls ? "https " : "http ") + c.name);
      AsyncClient client(&context_, "[E2E]", true);
      bool done = false;
      int error = -1;
      client.OnDoneCallback = [&] { done = true; };
      client.OnErrorCallback = [&](int code) { error = code; };
      // The origin cuts every connection after one answer, chunked ones too.
      client.SetForbidReuse(true);
      // Has to be set before Get(), as the origin takes the bounds of its 206 from the request's
      // Range header.
      if (c.ranged) client.SetRange(kStart, kEnd);
      ASSERT_EQ(client.Get(Url(tls, c.path)), 0);
      // Ends on either callback. A timeout is an assertion failure, so a client that hangs is not
      // mistaken for one that reports an error. The limit grows with kSlowBuildScale for builds
      // that run slowly.
      ASSERT_TRUE(loop_.RunUntil([&] { return done || error != -1; },
                                 20000 * zq_test::kSlowBuildScale));
      if (c.want_error != -1) {
        // A cut or malformed answer must end in the error alone, without the done callback as
        // well.
        EXPECT_FALSE(done);
        EXPECT_EQ(error, c.want_error);
        continue;
      }
      EXPECT_TRUE(done) << error;
      // Goes on to the next row instead of leaving the test, as there is no complete response to
      // compare here.
      if (!done) continue;
      const HttpResponse& r = client.response();
      EXPECT_EQ(r.status, c.want_status);
      EXPECT_EQ(client.redirect_count(), c.want_redirects);
      // The expected URL is absolute, with scheme and port, although each Location in the script
      // is relative. Rows without a redirect expect an empty string.
      EXPECT_EQ(client.redirect_url(), c.want_url.empty() ? "" : Url(tls, c.want_url));
      if (c.want_status == 206) {
        EXPECT_TRUE(r.partial);
        EXPECT_EQ(r.range_start, kStart);
        EXPECT_EQ(r.range_end, kEnd);
        EXPECT_EQ(r.total_size, body_.size());
        // Compared with == inside EXPECT_TRUE so that a failure prints the size and not 150000
        // bytes of binary data.
        EXPECT_TRUE(r.body == body_.substr(kStart, kEnd - kStart + 1)) << r.body.size();
      } else if (c.want_status == 200) {
        EXPECT_TRUE(r.body == body_) << r.body.size();
      }
    }
  }
}

// The origin keeps each connection until the next request arrives on it and
// then ends it unanswered (over TLS without close_notify): the request goes
// again on a new connection and the caller sees only its answer.
TEST_F(FramingOriginTest, KeptConnectionEndedAtTheNextRequestOverPlainAndTls) {
  // Only /kept-close leaves its connection open after the answer. The client never learns in
  // advance that the connection is about to end, so the loss shows only after the next request has
  // been sent on it.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    // One client for all three rounds and with reuse allowed, unlike the framing test, so the
    // connection of one round is there for the next.
    AsyncClient client(&context_, "[E2E]", true);
    // A count and not a flag: each round waits for its own completion, and a second done callback
    // for the same request would break the following round's comparison.
    int done = 0;
    int error = -1;
    client.OnDoneCallback = [&] { ++done; };
    client.OnErrorCallback = [&](int code) { error = code; };
    for (int round = 1; round <= 3; ++round) {
      SCOPED_TRACE(round);
      ASSERT_EQ(client.Get(Url(tls, "/kept-close")), 0);
      // Every request after the first goes out on the kept connection.
      EXPECT_EQ(client.new_connection(), round == 1);
      ASSERT_TRUE(loop_.RunUntil([&] { return done == round || error != -1; },
                                 20000 * zq_test::kSlowBuildScale));
      // The lost connection must not reach the caller: the error callback stays silent although
      // the first try of rounds 2 and 3 fails.
      ASSERT_EQ(error, -1);
      // Now true in each round. In rounds 2 and 3 it was false right after Get(), so the change
      // shows that the request was sent again on another connection.
      EXPECT_TRUE(client.new_connection());
      EXPECT_TRUE(client.response().body == body_) << client.response().body.size();
    }
  }
}

}  // namespace
}  // namespace zq
