#ifndef QUENDIX_SRC_CORE_PROXY_TESTS_PROXY_C_HOST_HELPER_H_
#define QUENDIX_SRC_CORE_PROXY_TESTS_PROXY_C_HOST_HELPER_H_

#include <sys/types.h>

#include <map>
#include <string>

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

// What curl saw of one download.
struct Download {
  int code = 0;
  std::map<std::string, std::string> headers;  // lower-case names
};

// curl with `options` on url, the body to `out`; the status and head.
Download CurlDownload(const std::string& options, const std::string& url, const std::string& out,
                      int max_time_s = 10);

// Starts nginx serving dir/www over TLS with the CA's "origin" certificate,
// and over plain HTTP unless http_port is -1; every request is also logged
// in `format` (a log_format name and its fields) to dir/log_file. Host
// processes started afterwards trust the CA. False when nginx did not start.
bool StartTlsOrigin(zq_test::NginxServer* nginx, const zq_test::ScratchDir& dir, const zq_test::TestCa& ca,
                    int http_port, const std::string& format, const std::string& log_file);

}  // namespace zq_proxy_test

#endif  // QUENDIX_SRC_CORE_PROXY_TESTS_PROXY_C_HOST_HELPER_H_
