#ifndef QUENDIX_SRC_CORE_PROXY_TESTS_PROXY_C_HOST_HELPER_H_
#define QUENDIX_SRC_CORE_PROXY_TESTS_PROXY_C_HOST_HELPER_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "quendix/netlib/http/tests/test_servers_helper.h"

namespace zq_proxy_test {

// The proxy's C host (build/bin/quendix_proxy_c_host) loading
// build/bin/libquendix.so, with its stdin and stdout on pipes. The
// destructor closes its stdin and waits up to 5 s for it to leave before
// killing it.
class ProxyCHost {
 public:
  ProxyCHost();
  // Another host program of build/bin loading the same library; its stderr
  // goes to stderr_path and SSL_CERT_FILE is ca_file where those are set.
  ProxyCHost(const std::string& program, const std::string& stderr_path, const std::string& ca_file);
  ~ProxyCHost();
  ProxyCHost(const ProxyCHost&) = delete;
  ProxyCHost& operator=(const ProxyCHost&) = delete;

  pid_t pid() const { return pid_; }
  // One command, one answer line (without the newline); "" after 10 s.
  std::string Call(const std::string& command);
  // The proxy URL the library gives for url in request mode `mode`; ""
  // (and a test failure) unless the answer is "rewrite 0 <url>".
  std::string Rewrite(int mode, const std::string& url);

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

// What curl saw of one download. Stream it after a failed check of the
// bytes: a time-out, a refused connection and wrong bytes then tell apart.
struct Download {
  int code = 0;            // HTTP status; 0 when no answer came
  int curl_exit = -1;      // curl's exit code: 0 ok, 28 timed out, 18 cut short
  uint64_t received = 0;   // body bytes curl wrote
  double seconds = 0;      // curl's whole time
  std::string error;       // curl's own error line, if any
  std::map<std::string, std::string> headers;  // lower-case names
};
std::ostream& operator<<(std::ostream& os, const Download& d);

// curl with `options` on url, the body to `out`; the status and head. A
// sanitizer build gets a longer max_time_s (see kCurlTimeScale).
Download CurlDownload(const std::string& options, const std::string& url, const std::string& out,
                      int max_time_s = 10);

// Sanitizer builds run the library several times slower: the time bounds
// of the downloads through it stretch by kCurlTimeScale there, and load
// tests take a smaller load.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif
constexpr int kCurlTimeScale = kSanitizerBuild ? 4 : 1;

// Starts nginx serving dir/www over TLS with the CA's "origin" certificate,
// and over plain HTTP unless http_port is -1; every request is also logged
// in `format` (a log_format name and its fields) to dir/log_file. Host
// processes started afterwards trust the CA. False when nginx did not start.
bool StartTlsOrigin(zq_test::NginxServer* nginx, const zq_test::ScratchDir& dir, const zq_test::TestCa& ca,
                    int http_port, const std::string& format, const std::string& log_file);

// A suite of C host runs against files nginx serves from the suite's
// scratch folder over TLS (StartTlsOrigin); one set of statics per Suite.
template <typename Suite>
class TlsOriginSuite : public ::testing::Test {
 protected:
  // The scratch folder `name` with an empty www, and the test CA with its
  // "origin" certificate for localhost and 127.0.0.1.
  static void MakeScratchAndCa(const char* name) {
    dir_ = new zq_test::ScratchDir(name);
    ca_ = new zq_test::TestCa(dir_->path());
    ASSERT_TRUE(ca_->ok());
    ASSERT_TRUE(ca_->IssueServerCert("origin", {"localhost"}, {"127.0.0.1"}));
    ASSERT_EQ(mkdir(dir_->File("www").c_str(), 0700), 0);
  }
  // nginx on www once the suite wrote its files; the host processes trust
  // the test CA from now on.
  static void StartOrigin(int http_port, const std::string& format, const std::string& log_file) {
    nginx_ = new zq_test::NginxServer();
    ASSERT_TRUE(StartTlsOrigin(nginx_, *dir_, *ca_, http_port, format, log_file)) << nginx_->error_log();
  }
  static void TearDownTestSuite() {
    unsetenv("SSL_CERT_FILE");
    delete nginx_;
    delete ca_;
    delete dir_;
  }

  static zq_test::ScratchDir* dir_;
  static zq_test::TestCa* ca_;
  static zq_test::NginxServer* nginx_;
};

template <typename Suite>
zq_test::ScratchDir* TlsOriginSuite<Suite>::dir_ = nullptr;
template <typename Suite>
zq_test::TestCa* TlsOriginSuite<Suite>::ca_ = nullptr;
template <typename Suite>
zq_test::NginxServer* TlsOriginSuite<Suite>::nginx_ = nullptr;

}  // namespace zq_proxy_test

#endif  // QUENDIX_SRC_CORE_PROXY_TESTS_PROXY_C_HOST_HELPER_H_
