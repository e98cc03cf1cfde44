// Loopback servers for the installer's network tests.
//
// Each test process runs in its own mount and network namespaces (it runs as
// root): loopback is up, /etc/hosts maps the service names to 127.0.0.1 and
// the system CA bundle also holds a test CA made at start. The CDN-switch
// service names map to 127.0.0.2 (configuration) and 127.0.0.3 (report), so
// each can listen on 443 beside the download-info service; Quendix's own
// configuration host maps to 127.0.0.4. The code under test
// thus sees the real trust store and host names; it has no test switches.
#ifndef COMMON_NET_TESTS_NET_TEST_HELPER_H_
#define COMMON_NET_TESTS_NET_TEST_HELPER_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "quendix/netlib/base/tests/slow_build.h"

namespace net_test {

// The library's tests and these stretch their time bounds alike.
using zq_test::kSlowBuildScale;

// The process-wide test world; set up before the first test.
class World {
 public:
  static World& Get();
  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_; }
  std::string ca_file() const { return dir_ + "/ca.pem"; }
  std::string cert_file() const { return dir_ + "/server.pem"; }
  std::string key_file() const { return dir_ + "/server.key"; }
  std::string log_file() const { return dir_ + "/trovane.log"; }
  // Points config.ini at a file of `content` (created afresh).
  void WriteConfigIni(const std::string& content);
  void SetUp();

 private:
  bool ok_ = false;
  std::string dir_;
};

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
int Run(const std::string& command);
std::string RunOutput(const std::string& command);
int FreePort();
// What the logger wrote so far.
std::string LogText();

// nginx serving `root` over TLS on 127.0.0.1; /slow/ is rate limited.
class Nginx {
 public:
  Nginx(const std::string& root, int port = 0);
  ~Nginx();
  bool Start();
  void Stop();
  int port() const { return port_; }
  std::string Url(const std::string& path) const;
  std::string access_log() const { return ReadFile(dir_.File("access.log")); }

 private:
  std::string root_;
  int port_;
  TempDir dir_;
  pid_t pid_ = -1;
};

// A python3 script that prints "PORT <n>" once it listens on `address`.
class PyServer {
 public:
  PyServer(const std::string& script, const std::vector<std::string>& args,
           const std::string& address = "127.0.0.1");
  ~PyServer();
  bool Start();
  void Stop();
  int port() const { return port_; }

 private:
  std::string script_;
  std::vector<std::string> args_;
  std::string address_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Source folder of the test scripts.
std::string ScriptDir();

}  // namespace net_test

#endif  // COMMON_NET_TESTS_NET_TEST_HELPER_H_
