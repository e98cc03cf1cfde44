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

#include <gtest/gtest.h>

namespace zq_edge_test {

using zq_test::FreeLoopbackPort;
using zq_test::NginxServer;
using zq_test::ShellOutput;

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
    if (o_.refusing_ports.count(i)) c << "    location / { return 425 \"\"; }\n";
    c << "  }\n";
  }
  NginxServer::Options options;
  options.root_dir = o_.root;
  options.http_port = -1;
  options.extra_http_config = c.str();
  nginx_ = std::make_unique<NginxServer>();
  if (!nginx_->Start(options)) return false;
  for (int i = 0; i < 500; ++i) {
    bool all = true;
    for (int p : ports_) all = all && Accepts(o_.ip, p);
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void Node::Stop() { nginx_->Stop(); }
void Node::Pause() { kill(nginx_->pid(), SIGSTOP); }
void Node::Resume() { kill(nginx_->pid(), SIGCONT); }

std::string Node::Host() const {
  return o_.ip.find(':') != std::string::npos ? "[" + o_.ip + "]" : o_.ip;
}

std::string Node::Url(const std::string& path, int i) const {
  return "http://" + Host() + ":" + std::to_string(ports_[i]) + path;
}

std::string Node::Log(int i) const { return dir_.File("access" + std::to_string(i) + ".log"); }

FakeTracker::FakeTracker() {
  const std::string cmd = std::string("python3 -u ") + VELUNAI_SOURCE_DIR +
                          "/quendix/src/core/tracker/tests/fake_tracker.py";
  pipe_ = popen((cmd + " & echo PID $!; wait").c_str(), "r");
  char line[128];
  while (pipe_ != nullptr && fgets(line, sizeof(line), pipe_) != nullptr) {
    std::string s(line);
    if (s.rfind("PID ", 0) == 0) pid_ = std::stoi(s.substr(4));
    if (s.rfind("PORT ", 0) == 0) {
      port_ = std::stoi(s.substr(5));
      break;
    }
  }
}

FakeTracker::~FakeTracker() {
  if (pid_ > 0) kill(pid_, SIGTERM);
  if (pipe_ != nullptr) pclose(pipe_);
}

std::string FakeTracker::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FakeTracker::Queue(nlohmann::json replies) {
  if (replies.is_object()) replies = nlohmann::json::array({replies});
  const std::string file = ::testing::TempDir() + "edge_tracker_" + std::to_string(getpid());
  FILE* f = fopen(file.c_str(), "w");
  if (f == nullptr) return;
  fputs(replies.dump().c_str(), f);
  fclose(f);
  ShellOutput("curl -s -X POST --data-binary @" + file + " " + Url("/control/replies"));
}

nlohmann::json FakeTracker::Requests() {
  return nlohmann::json::parse(ShellOutput("curl -s " + Url("/control/requests")));
}

void FakeTracker::Reset() { ShellOutput("curl -s -X POST --data x " + Url("/control/reset")); }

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
  if (!pl.is_array()) pl = nlohmann::json::array({pl});
  return {{"json",
           {{"cd", 0}, {"rg", "r"}, {"md", 1}, {"num", pl.size()}, {"fSize", size}, {"pl", pl}}},
          {"gzip", true},
          {"encrypt", true}};
}

}  // namespace zq_edge_test
