/*
 * Builds the closed environment the network tests run in and supplies throwaway servers,
 * directories and file helpers. A global gtest environment calls World::SetUp before the tests; it
 * creates a test certificate authority, enters private mount and network namespaces and mounts its
 * own CA bundle and hosts file over the system's. Nginx and PyServer fork children that inherit
 * those namespaces, so both sides share one loopback. Start succeeds only once the port accepts a
 * connection, and Stop kills and reaps the child. Fixtures must check ok() first.
 */
#include "common/net/tests/net_test_helper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/logger.h"
#include "platform/config_ini.h"
#include "platform/registry_store.h"
#include "platform/utf.h"

namespace net_test {
namespace {

constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";
// Generous: other builds may load the machine.
constexpr int kStartWaitMs = 60000;  // python and nginx start slowly on a loaded 2-core machine

// Tries a new socket every 20 ms until one connects. The probe closes without sending anything, so
// a server sees an empty connection before its first request.
bool WaitForPort(int port, int timeout_ms, const std::string& address = "127.0.0.1") {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void StopChild(pid_t* pid) {
  // kill() treats 0 and negative numbers as process groups or everyone, so they must not get
  // through. The reset to -1 lets the destructor follow an explicit Stop.
  if (*pid <= 0) return;
  kill(*pid, SIGKILL);
  waitpid(*pid, nullptr, 0);
  *pid = -1;
}

class WorldEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { World::Get().SetUp(); }
};

// Registers during static initialization, before the tests run; gtest takes ownership of the
// object.
[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new WorldEnvironment);

}  // namespace

World& World::Get() {
  // Not deleted, so the exit handler can still ask it for the directory.
  static World* world = new World();
  return *world;
}

void World::SetUp() {
  // A repeated call, as under --gtest_repeat, finds the namespaces and mounts already in place.
  if (!dir_.empty()) return;
  char tmpl[] = "/tmp/trovnet_world_XXXXXX";
  dir_ = mkdtemp(tmpl);
  std::atexit([] { Run("rm -rf '" + World::Get().dir() + "'"); });
  const std::string d = dir_;
  WriteFile(d + "/ext.cnf",
            "subjectAltName=DNS:localhost,DNS:dl.velunai.example,DNS:dl-test.velunai.example,"
            "DNS:cdnswitch.velunai.example,DNS:cdnreport.velunai.example,DNS:conf.velunai.example,IP:127.0.0.1\n"
            "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  // The steps are joined with &&, so the first failure decides the exit code. The test CA is
  // appended to a copy of the system bundle, which keeps the usual roots available.
  std::string cmd =
      "cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj /CN=trovnet-test-ca -addext basicConstraints=critical,CA:TRUE "
      "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null && "
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile ext.cnf 2>/dev/null && cat " + kSystemBundle + " ca.pem > bundle.pem";
  if (Run(cmd) != 0) {
    ADD_FAILURE() << "test PKI failed";
    return;
  }
  WriteFile(d + "/hosts",
            "127.0.0.1 localhost dl.velunai.example dl-test.velunai.example\n"
            "127.0.0.2 cdnswitch.velunai.example\n127.0.0.3 cdnreport.velunai.example\n"
            "127.0.0.4 conf.velunai.example\n::1 localhost\n");
  // The order matters: unshare comes first, then the mounts are made private so that nothing
  // spreads to the host. A new network namespace starts with loopback down, hence the ip command.
  // Threads and children started later inherit all this.
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount((d + "/bundle.pem").c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) != 0 ||
      mount((d + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
      Run("ip link set lo up") != 0) {
    ADD_FAILURE() << "namespaces failed (tests need root)";
    return;
  }
  CLogger::GetInstance()->Init(L"", platform::WideFromUtf8(log_file()), 1ull << 30, 0, false);
  platform::SetConfigIniPath(d + "/config.ini");
  // Every transfer asks the proxy discovery, which finds nothing unless a
  // test sets proxy variables.
  WriteConfigIni("[config]\nuse_http_proxy=1\n");
  for (const char* v : {"http_proxy", "https_proxy", "no_proxy", "all_proxy", "HTTP_PROXY",
                        "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY"}) {
    unsetenv(v);
  }
  platform::RegistryStore::Get().SetRoots(d + "/reg_machine", d + "/reg_user");
  // Set last, so every early return above leaves ok() false.
  ok_ = true;
}

void World::WriteConfigIni(const std::string& content) { WriteFile(dir_ + "/config.ini", content); }

TempDir::TempDir() {
  char tmpl[] = "/tmp/trovnet_XXXXXX";
  path_ = mkdtemp(tmpl);
}

TempDir::~TempDir() { Run("rm -rf '" + path_ + "'"); }

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // Truncates in place and keeps the same inode, so writing to a bind-mounted file works.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

int Run(const std::string& command) {
  int rc = std::system(command.c_str());
  // Gives the shell's exit code, or -1 if it was killed or could not be started.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string RunOutput(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Binding to port 0 makes the kernel pick an unused port; the socket is closed again so that the
// server can bind it.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::string LogText() { return ReadFile(World::Get().log_file()); }

std::string ScriptDir() { return std::string(VELUNAI_SOURCE_DIR) + "/common/net/tests"; }

Nginx::Nginx(const std::string& root, int port) : root_(root), port_(port ? port : FreePort()) {}

Nginx::~Nginx() { Stop(); }

bool Nginx::Start() {
  const World& w = World::Get();
  const std::string d = dir_.path();
  // Without a daemon or master process nginx stays in the forked pid, so killing that pid ends it.
  // Logs and temporary paths lie in the object's own directory.
  std::string conf =
      "daemon off; master_process off; worker_processes 1;\n"
      "error_log " + d + "/error.log; pid " + d + "/nginx.pid;\n"
      "events { worker_connections 256; }\n"
      "http {\n"
      "  log_format timed '$msec \"$request\" $status';\n"
      "  access_log " + d + "/access.log timed;\n"
      "  client_body_temp_path " + d + "/cb; proxy_temp_path " + d + "/px;\n"
      "  fastcgi_temp_path " + d + "/fc; uwsgi_temp_path " + d + "/uw; scgi_temp_path " + d + "/sc;\n"
      "  sendfile on; default_type application/octet-stream;\n"
      "  server {\n"
      "    listen 127.0.0.1:" + std::to_string(port_) + " ssl;\n"
      "    server_name localhost;\n"
      "    ssl_certificate " + w.cert_file() + "; ssl_certificate_key " + w.key_file() + ";\n"
      "    root " + root_ + ";\n"
      "    location /slow/ { alias " + root_ + "/; limit_rate 2m; }\n"
      "    location /gone/ { return 404; }\n"
      "    location /broken/ { return 500; }\n"
      "    location /nocontent/ { return 204; }\n"
      "    location /redirect/ { return 302 /; }\n"
      "  }\n"
      "}\n";
  WriteFile(d + "/nginx.conf", conf);
  pid_ = fork();
  if (pid_ == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    execlp("nginx", "nginx", "-c", (d + "/nginx.conf").c_str(), "-p", d.c_str(), nullptr);
    // _exit skips the exit handlers; a plain exit would delete the World directory while the tests
    // still use it.
    _exit(127);
  }
  // A child that failed to start shows up only as a timeout here.
  return WaitForPort(port_, kStartWaitMs);
}

void Nginx::Stop() { StopChild(&pid_); }

std::string Nginx::Url(const std::string& path) const {
  return "https://localhost:" + std::to_string(port_) + path;
}

PyServer::PyServer(const std::string& script, const std::vector<std::string>& args, const std::string& address)
    : script_(script), args_(args), address_(address) {}

PyServer::~PyServer() { Stop(); }

bool PyServer::Start() {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_ = fork();
  if (pid_ == 0) {
    // The script reports its port on stdout, which becomes the pipe; -u turns off buffering so the
    // line arrives at once.
    dup2(fds[1], 1);
    close(fds[0]);
    std::vector<std::string> argv = {"python3", "-u", script_};
    argv.insert(argv.end(), args_.begin(), args_.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(&a[0]);
    cargv.push_back(nullptr);
    execvp("python3", cargv.data());
    _exit(127);
  }
  // With the parent's write end closed, read returns 0 when the child dies, and the loop ends
  // early.
  close(fds[1]);
  std::string line;
  pollfd p{fds[0], POLLIN, 0};
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
    // Short polls keep the deadline in force even if the script prints nothing.
    if (poll(&p, 1, 100) > 0) {
      char c;
      if (read(fds[0], &c, 1) != 1) break;
      line += c;
    }
  }
  close(fds[0]);
  if (std::sscanf(line.c_str(), "PORT %d", &port_) != 1) return false;
  return WaitForPort(port_, kStartWaitMs, address_);
}

void PyServer::Stop() { StopChild(&pid_); }

}  // namespace net_test
