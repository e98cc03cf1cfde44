#ifndef QUENDIX_NETLIB_HTTP_TESTS_TEST_SERVERS_HELPER_H_
#define QUENDIX_NETLIB_HTTP_TESTS_TEST_SERVERS_HELPER_H_

// Real servers for loopback tests: a test CA with server certificates made by
// the openssl command, and nginx started on free 127.0.0.1 ports with a
// temporary configuration. Self-contained so any test program can link it.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace zq_test {

// Runs `command` with /bin/sh; returns its standard output. *status gets the
// exit status (-1 when it could not run).
std::string ShellOutput(const std::string& command, int* status = nullptr);

// A port on 127.0.0.1 that was free a moment ago (bound to port 0, then closed).
int FreeLoopbackPort();

// True when a TCP connect to 127.0.0.1:port succeeds now.
bool PortAccepts(int port);

// A private temporary directory, removed with its content by the destructor.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "zqtest");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes (replaces) a file below the directory; false on failure.
  bool Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// A test certificate authority in `dir`: ca.pem / ca.key, and server
// certificates <name>.pem / <name>.key. Trust it with SSL_CERT_FILE=ca_file()
// (OpenSSL's default verify paths) or an explicit CA file.
class TestCa {
 public:
  explicit TestCa(std::string dir);
  bool ok() const { return ok_; }
  std::string ca_file() const { return dir_ + "/ca.pem"; }
  std::string cert_file(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
  std::string key_file(const std::string& name) const { return dir_ + "/" + name + ".key"; }

  // A server certificate signed by the CA whose subject alternative names are
  // `dns_names` and `ips`, by default 127.0.0.1 and localhost. The first name
  // (or "localhost") is the common name.
  bool IssueServerCert(const std::string& name, std::vector<std::string> dns_names = {"localhost"},
                       std::vector<std::string> ips = {"127.0.0.1"});
  // A self-signed certificate (not issued by the CA) for the same names.
  bool MakeSelfSigned(const std::string& name, std::vector<std::string> dns_names = {"localhost"},
                      std::vector<std::string> ips = {"127.0.0.1"});

 private:
  std::string dir_;
  bool ok_ = false;
};

// nginx in the foreground (daemon off, no master process) on 127.0.0.1.
class NginxServer {
 public:
  struct TlsSite {
    std::string server_name;  // "" for the default server of the TLS port
    std::string cert_file;
    std::string key_file;
  };
  struct Options {
    std::string root_dir;        // served as the document root
    int http_port = 0;           // 0: a free port; -1: no plain listener
    int https_port = -1;         // 0: a free port; -1: no TLS listener
    std::vector<TlsSite> tls_sites;  // the first one is the default server
    std::string access_log;      // "" : none. Logged per request: "$connection $connection_requests $request"
    int keepalive_timeout_s = 65;
    std::string extra_http_config;  // added inside the http block
  };

  NginxServer() = default;
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // Writes the configuration into a scratch directory, starts nginx and waits
  // (up to 60 s) until its ports accept. False when nginx did not come up;
  // error_log() then tells why.
  bool Start(const Options& options);
  void Stop();

  int http_port() const { return http_port_; }
  int https_port() const { return https_port_; }
  pid_t pid() const { return pid_; }  // -1 when not running
  std::string error_log() const;

 private:
  bool StartOnce(const Options& options);

  std::unique_ptr<ScratchDir> dir_;  // config, logs and temp paths of the running nginx
  pid_t pid_ = -1;
  int http_port_ = -1;
  int https_port_ = -1;
};

}  // namespace zq_test

#endif  // QUENDIX_NETLIB_HTTP_TESTS_TEST_SERVERS_HELPER_H_
