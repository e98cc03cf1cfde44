/*
 * Checks TLS serving from the outside: curl and openssl s_client run as shell commands on the test
 * thread and connect to a server whose loop has its own thread. The fixture makes fresh
 * certificates, installs the localhost pair as the default, and only then listens; tests add pairs
 * for other host names later, through RunOnLoop. What the clients print, and for curl the exit
 * status, decides the result. The last two tests start no server and call the name matcher and the
 * certificate loader directly.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "quendix/netlib/http/http_context.h"
#include "quendix/netlib/http/http_responder.h"
#include "quendix/netlib/http/http_server.h"
#include "quendix/netlib/http/tests/http_server_test_helper.h"

namespace {

using zq_test::LoopServer;
using zq_test::RunCommand;

// A file that cannot be opened gives an empty string rather than an error, so a wrong name shows
// up only in whatever uses the text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A test CA and two leaf certificates made with the openssl command: one for
// localhost / 127.0.0.1 (the default) and one for b.com and its subdomains.
class TestPki {
 public:
  TestPki() {
    const std::string d = dir_.path();
    // -nodes leaves the keys unencrypted, so neither openssl nor the server ever asks for a
    // passphrase.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The steps are joined with && so that the first failure becomes the status of the whole
    // script. Order matters: the CA must exist before it signs, and each .ext file before the x509
    // call that reads it, which is how the subjectAltName gets into the leaf. chain.pem puts the
    // leaf first and the CA after it.
    std::string script =
        "cd " + d + " && "
        "openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=ZQ Test CA' && "
        "openssl req " + ec + " -keyout leaf.key -out leaf.csr -subj /CN=localhost && "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > leaf.ext && "
        "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem "
        "-days 2 -extfile leaf.ext && "
        "openssl req " + ec + " -keyout b.key -out b.csr -subj /CN=b.com && "
        "printf 'subjectAltName=DNS:b.com,DNS:*.b.com\\n' > b.ext && "
        "openssl x509 -req -in b.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out b.pem "
        "-days 2 -extfile b.ext && "
        "cat leaf.pem ca.pem > chain.pem";
    int status = -1;
    // The parentheses make the redirection cover every command in the chain, not just the last
    // one.
    RunCommand("(" + script + ") >/dev/null 2>&1", &status);
    ok_ = status == 0;
  }
  bool ok() const { return ok_; }
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  // Gives the PEM text itself, as AddCertificate and LoadCertificateAndKey take it;
  // SetCertificateFiles wants path() instead.
  std::string text(const std::string& name) const { return ReadFile(path(name)); }

 private:
  zq_test::TempDir dir_;
  bool ok_ = false;
};

class HttpServerTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki_.ok());
    loop_ = std::make_unique<LoopServer>();
    // Starts at a failing value, so a lambda that never ran cannot pass for success. The check
    // waits until after RunOnLoop because an ASSERT inside the lambda would leave only the lambda,
    // not SetUp.
    int cert_result = -1;
    loop_->RunOnLoop([&] {
      cert_result = loop_->server()->SetCertificateFiles(pki_.path("chain.pem"), pki_.path("leaf.key"));
      loop_->server()->AddHandler("/echo*", [](http::Request&& req, http::Responder* r) {
        r->Send(req.scheme + " " + req.method + " " + req.path);
      });
    });
    ASSERT_EQ(cert_result, 0);
    port_ = loop_->Listen();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override { loop_.reset(); }

  // The subject line of the certificate served for a server name.
  std::string SubjectFor(const std::string& server_name, int port = 0) {
    // Must run on the test thread: called inside RunOnLoop it would block the loop that has to
    // answer the handshake. The empty stdin makes s_client quit once connected, and grep drops the
    // issuer line, which names the CA. A failed connection gives an empty string, so the callers'
    // find() fails. Port 0 means the fixture's own server.
    return RunCommand("timeout 10 openssl s_client -connect 127.0.0.1:" +
                      std::to_string(port != 0 ? port : port_) +
                      " -servername " + server_name +
                      " </dev/null 2>/dev/null | grep '^subject='");
  }

  TestPki pki_;
  std::unique_ptr<LoopServer> loop_;
  int port_ = 0;
};

TEST_F(HttpServerTlsTest, TlsAndPlainOnTheSamePort) {
  const std::string port = std::to_string(port_);
  int status = -1;
  EXPECT_EQ(RunCommand("curl -s --max-time 10 --cacert " + pki_.path("ca.pem") + " https://localhost:" +
                           port + "/echo?x=1",
                       &status),
            "http GET /echo");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(RunCommand("curl -s --max-time 10 http://127.0.0.1:" + port + "/echo", &status),
            "http GET /echo");
  EXPECT_EQ(status, 0);
  // An answer delimited by the close (no Content-Length) ends cleanly over
  // TLS: curl exits 0.
  EXPECT_EQ(RunCommand("curl -s --max-time 10 -o /dev/null -w '%{http_code}' --cacert " +
                           pki_.path("ca.pem") + " https://localhost:" + port + "/missing",
                       &status),
            "404");
  EXPECT_EQ(status, 0);
  // A client that does not trust the test CA fails the handshake and costs
  // nothing.
  RunCommand("curl -s --max-time 10 https://localhost:" + port + "/echo", &status);
  EXPECT_NE(status, 0);
  // Polled, because curl can exit before the loop thread has finished with the connection.
  EXPECT_TRUE(loop_->WaitFor([this] {
    return loop_->server()->receiver_count() == 0 && loop_->server()->responder_count() == 0;
  }));
}

TEST_F(HttpServerTlsTest, CertificateChosenByServerName) {
  int add_first = -1, add_again = -1;
  loop_->RunOnLoop([&] {
    add_first = loop_->server()->AddCertificate("b.com", pki_.text("b.pem"), pki_.text("b.key"));
    // A second pair for the same host is ignored.
    add_again = loop_->server()->AddCertificate("b.com", pki_.text("leaf.pem"), pki_.text("leaf.key"));
  });
  EXPECT_EQ(add_first, 0);
  // The ignored pair still reports 0, so the return value does not show which pair is in use. The
  // b.com case below does: had the leaf pair replaced the first, it would read CN = localhost.
  EXPECT_EQ(add_again, 0);
  struct Case {
    const char* server_name;
    const char* want_cn;
  };
  // Matching ignores case and covers subdomains, but evilb.com merely ends in the same letters and
  // b.com.evil merely starts with them, so both get the default certificate.
  const Case cases[] = {
      {"b.com", "CN = b.com"},        {"www.b.com", "CN = b.com"},
      {"WWW.B.COM", "CN = b.com"},    {"evilb.com", "CN = localhost"},
      {"b.com.evil", "CN = localhost"}, {"localhost", "CN = localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_name);
    EXPECT_NE(SubjectFor(c.server_name).find(c.want_cn), std::string::npos);
  }
  loop_->RunOnLoop([&] { loop_->server()->RemoveCertificate("b.com"); });
  EXPECT_NE(SubjectFor("www.b.com").find("CN = localhost"), std::string::npos);
}

// Servers on one TLS context answer server names from their own certificates
// only, and a deleted server leaves nothing behind that the context's
// callback could reach (the last step reads freed memory under ASan when it
// does).
TEST_F(HttpServerTlsTest, ServerNameCertificatesArePerServer) {
  std::unique_ptr<zq::HttpServer> second;
  int second_port = 0;
  loop_->RunOnLoop([&] {
    EXPECT_EQ(loop_->server()->AddCertificate("b.com", pki_.text("b.pem"), pki_.text("b.key")), 0);
    second = std::make_unique<zq::HttpServer>(loop_->context(), "[second]", true);
    EXPECT_EQ(second->Listen(0, "127.0.0.1"), 0);
    second_port = second->port();
    // The pair is found by the host given here, not by the names in the certificate, so c.test is
    // answered with the b.com subject.
    EXPECT_EQ(second->AddCertificate("c.test", pki_.text("b.pem"), pki_.text("b.key")), 0);
  });
  ASSERT_GT(second_port, 0);
  struct Case {
    const char* name;
    const char* server_name;
    bool on_second;
    const char* want_cn;
  };
  // The second server was never given a default pair, yet falls back to CN = localhost, because
  // the default belongs to the context both share.
  const Case cases[] = {
      {"first keeps its own", "b.com", false, "CN = b.com"},
      {"first lacks the second's", "c.test", false, "CN = localhost"},
      {"second has its own", "c.test", true, "CN = b.com"},
      {"second lacks the first's", "b.com", true, "CN = localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(SubjectFor(c.server_name, c.on_second ? second_port : 0).find(c.want_cn),
              std::string::npos);
  }
  // Deleted on the loop thread, like every other server call. The first server must then still
  // find its own b.com pair and still not know c.test.
  loop_->RunOnLoop([&] { second.reset(); });
  EXPECT_NE(SubjectFor("b.com").find("CN = b.com"), std::string::npos);
  EXPECT_NE(SubjectFor("c.test").find("CN = localhost"), std::string::npos);
}

TEST(ServerNameMatch, WholeLabelsOnly) {
  struct Case {
    const char* name;
    const char* host;
    bool want;
  };
  // A name matches when it equals the host or ends with it right after a dot: a.b.com leaves "a."
  // before b.com, evilb.com leaves "evil". A leading dot in the host is allowed, and an empty host
  // matches nothing.
  const Case cases[] = {
      {"b.com", "b.com", true},       {"a.b.com", "b.com", true},   {"A.B.Com", "b.com", true},
      {"evilb.com", "b.com", false},  {"b.com", "a.b.com", false},  {"com", "b.com", false},
      {"a.b.com", ".b.com", true},    {"b.com", "", false},         {"xb.com", ".b.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " vs " + c.host);
    EXPECT_EQ(zq::ServerNameMatchesHost(c.name, c.host), c.want);
  }
}

TEST(LoadCertificateAndKey, InstallsLeafChainAndKey) {
  TestPki pki;
  ASSERT_TRUE(pki.ok());
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  ASSERT_NE(ctx, nullptr);
  const std::string leaf = pki.text("leaf.pem"), ca = pki.text("ca.pem"), b = pki.text("b.pem");
  const std::string key = pki.text("leaf.key");
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    int want;
  };
  // The successful case must stay last: all cases load into the same ctx, and the chain checks
  // after the loop read what it left there.
  const Case cases[] = {
      {"missing certificate", "", key, zq::kCertMissingInput},
      {"missing key", leaf, "", zq::kCertMissingInput},
      {"unreadable certificate", "not a pem", key, zq::kCertUnreadable},
      {"unreadable key", leaf, "junk", zq::kKeyUnreadable},
      {"key of another certificate", leaf, pki.text("b.key"), zq::kKeyNotInstalled},
      {"leaf with a chain of two", leaf + ca + b, key, zq::kCertOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zq::LoadCertificateAndKey(ctx, nullptr, c.cert, c.key), c.want);
  }
  // A null context is reported with the same code as an empty certificate or key.
  EXPECT_EQ(zq::LoadCertificateAndKey(nullptr, nullptr, leaf, key), zq::kCertMissingInput);
  STACK_OF(X509)* chain = nullptr;
  // get0 only lends the chain: ctx keeps ownership, so it is not freed here and must not be used
  // after SSL_CTX_free.
  ASSERT_EQ(SSL_CTX_get0_chain_certs(ctx, &chain), 1);
  ASSERT_NE(chain, nullptr);
  // Three certificates went in, but the first is the leaf and is not part of the chain, which
  // leaves the CA and b.com in the order of the text. That b.com signed nothing here does not keep
  // it out.
  ASSERT_EQ(sk_X509_num(chain), 2);
  char name[256];
  X509_NAME_oneline(X509_get_subject_name(sk_X509_value(chain, 0)), name, sizeof(name));
  EXPECT_STREQ(name, "/CN=ZQ Test CA");
  X509_NAME_oneline(X509_get_subject_name(sk_X509_value(chain, 1)), name, sizeof(name));
  EXPECT_STREQ(name, "/CN=b.com");
  SSL_CTX_free(ctx);
}

}  // namespace
