#ifndef QUENDIX_SRC_CORE_HTTP_TESTS_EDGE_NODE_FIXTURE_HELPER_H_
#define QUENDIX_SRC_CORE_HTTP_TESTS_EDGE_NODE_FIXTURE_HELPER_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quendix/netlib/http/tests/test_servers_helper.h"

namespace zq_edge_test {

// True once ip:port accepts a TCP connection.
bool Accepts(const std::string& ip, int port);

// One line of a node's access log.
struct LogLine {
  std::string addr, range, args;
  int connection = 0, status = 0;
  uint64_t bytes = 0;
  std::string cookie, auth;
};

// Fields: addr "range" "args" connection status bytes "cookie" "auth".
std::vector<LogLine> ReadLog(const std::string& path);

// One edge node: nginx on its own loopback address, one or more ports
// (virtual hosts), logging what the tests check.
class Node {
 public:
  struct Options {
    std::string ip = "127.0.0.2";
    std::string root;
    std::string limit_rate = "0";  // per connection, nginx syntax
    int ports = 1;
    std::set<int> refusing_ports;  // ports whose every file answers 425 with no body
  };
  explicit Node(Options o);
  bool Start();
  void Stop();
  void Pause();
  void Resume();
  std::string Host() const;
  std::string Url(const std::string& path = "/file.bin", int i = 0) const;
  std::string Log(int i = 0) const;
  std::vector<LogLine> Lines(int i = 0) const { return ReadLog(Log(i)); }
  const std::string& ip() const { return o_.ip; }

 private:
  Options o_;
  zq_test::ScratchDir dir_;
  std::vector<int> ports_;
  std::unique_ptr<zq_test::NginxServer> nginx_;
};

// A seeds tracker node entry: host name, range URL and optional links.
nlohmann::json NodeEntry(const std::string& name, const std::string& ru,
                         const std::vector<std::string>& links = {});

// A seeds tracker reply (gzip + AES) naming the node entries of `pl` (one
// entry or an array) for a file of `size` bytes.
nlohmann::json Answer(nlohmann::json pl, uint64_t size);

}  // namespace zq_edge_test

#endif  // QUENDIX_SRC_CORE_HTTP_TESTS_EDGE_NODE_FIXTURE_HELPER_H_
