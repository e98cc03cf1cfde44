/*
 * Runs an nginx process as an edge node for tests and builds the tracker JSON that names such
 * nodes. A Node picks its ports when constructed; Start writes one server block per port, launches
 * nginx and polls until every port accepts. Each block logs in a fixed format that ReadLog takes
 * apart again, so the log_format string and the parser must change together. Start has to run
 * before Stop, Pause or Resume, which use the process object it creates.
 */
#include "quendix/src/core/http/tests/edge_node_fixture_helper.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace zq_edge_test {

using zq_test::FreeLoopbackPort;
using zq_test::NginxServer;

bool Accepts(const std::string& ip, int port) {
  const bool v6 = ip.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int rc = -1;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  close(fd);
  return rc == 0;
}

std::vector<LogLine> ReadLog(const std::string& path) {
  std::vector<LogLine> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> quoted;
    std::string plain;
    // Quoted fields can hold spaces, so they are cut out first and each leaves a placeholder Q:
    // addr "-" "a=1" 7 206 100 "-" "-" is then read as addr Q Q 7 206 100 Q Q, and the stream
    // below drops the first two Qs into q.
    for (size_t i = 0; i < line.size();) {
      if (line[i] == '"') {
        size_t j = line.find('"', i + 1);
        quoted.push_back(line.substr(i + 1, j - i - 1));
        plain += " Q ";
        i = j + 1;
      } else {
        plain += line[i++];
      }
    }
    LogLine l;
    std::istringstream ss(plain);
    std::string q;
    ss >> l.addr >> q >> q >> l.connection >> l.status >> l.bytes;
    if (quoted.size() == 4) {
      l.range = quoted[0];
      l.args = quoted[1];
      l.cookie = quoted[2];
      l.auth = quoted[3];
    }
    out.push_back(l);
  }
  return out;
}

Node::Node(Options o) : o_(std::move(o)), dir_("zqnode") {
  for (int i = 0; i < o_.ports; ++i) ports_.push_back(FreeLoopbackPort());
}

bool Node::Start() {
  const std::string host = Host();
  std::ostringstream c;
  c << "  log_format node '$remote_addr \"$http_range\" \"$args\" $connection $status "
       "$body_bytes_sent \"$http_cookie\" \"$http_authorization\"';\n";
  for (int i = 0; i < o_.ports; ++i) {
    c << "  server {\n    listen " << host << ":" << ports_[i] << ";\n    root " << o_.root
      << ";\n    access_log " << Log(i) << " node;\n    limit_rate " << o_.limit_rate << ";\n"
      << "    location = /reuse/file.bin { return 425 \"\"; }\n";
    // Without this block a port answers 425 just for /reuse/file.bin, whose exact-match location
    // wins in nginx; with it the prefix / refuses the other paths as well.
    if (o_.refusing_ports.count(i)) c << "    location / { return 425 \"\"; }\n";
    c << "  }\n";
  }
  NginxServer::Options options;
  options.root_dir = o_.root;
  options.http_port = -1;
  options.extra_http_config = c.str();
  nginx_ = std::make_unique<NginxServer>();
  if (!nginx_->Start(options)) return false;
  // 500 rounds with a 10 ms pause give nginx about five seconds. The probes are real connections
  // and use up $connection numbers, so tests can compare those numbers but not expect them to
  // start at 1.
  for (int i = 0; i < 500; ++i) {
    bool all = true;
    for (int p : ports_) all = all && Accepts(o_.ip, p);
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void Node::Stop() { nginx_->Stop(); }
// SIGSTOP leaves the process's sockets open, so a client meets silence, not a closed connection,
// until SIGCONT.
void Node::Pause() { kill(nginx_->pid(), SIGSTOP); }
void Node::Resume() { kill(nginx_->pid(), SIGCONT); }

std::string Node::Host() const {
  // IPv6 literals need brackets in URLs and in nginx's listen, while Accepts takes the bare
  // address.
  return o_.ip.find(':') != std::string::npos ? "[" + o_.ip + "]" : o_.ip;
}

std::string Node::Url(const std::string& path, int i) const {
  return "http://" + Host() + ":" + std::to_string(ports_[i]) + path;
}

std::string Node::Log(int i) const { return dir_.File("access" + std::to_string(i) + ".log"); }

nlohmann::json NodeEntry(const std::string& name, const std::string& ru,
                         const std::vector<std::string>& links) {
  nlohmann::json e = {{"hn", name}, {"typ", "ss"}, {"ru", ru}};
  if (!links.empty()) {
    e["rul"] = nlohmann::json::array();
    for (size_t i = 0; i < links.size(); ++i) {
      e["rul"].push_back({{"u", links[i]}, {"n", name + "-" + std::to_string(i)}});
    }
  }
  return e;
}

nlohmann::json Answer(nlohmann::json pl, uint64_t size) {
  // Wrapping comes before num is computed: size() of a bare entry without links would count its 3
  // keys instead of 1 entry.
  if (!pl.is_array()) pl = nlohmann::json::array({pl});
  return {{"json",
           {{"cd", 0}, {"rg", "r"}, {"md", 1}, {"num", pl.size()}, {"fSize", size}, {"pl", pl}}},
          {"gzip", true},
          {"encrypt", true}};
}

}  // namespace zq_edge_test
