/*
 * Lets tests talk to real servers over loopback by driving the shell, the openssl command and
 * nginx. A caller makes a ScratchDir, has TestCa put keys and certificates there, and passes their
 * paths to NginxServer::Start. Every start attempt gets its own scratch directory and
 * configuration, forks nginx and polls its ports with PortAccepts. Stop, which the destructor also
 * calls, ends the process before dropping that directory, because nginx keeps its logs and temp
 * files in it.
 */
#include "quendix/netlib/http/tests/test_servers_helper.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace zq_test {

bool PortAccepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

namespace {

std::string SanLine(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) {
  std::string san;
  for (const auto& n : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + n;
  for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  return san;
}

std::string CommonName(const std::vector<std::string>& dns_names) {
  return dns_names.empty() ? "localhost" : dns_names.front();
}

// -nodes leaves the private key unencrypted, so neither openssl nor nginx asks for a passphrase.
const char kKeyOpts[] = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

}  // namespace

std::string ShellOutput(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  // The pipe is read to its end first, since closing it early could kill a command still writing.
  // A command ended by a signal has no exit code and gives -1.
  const int rc = pclose(p);
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

ScratchDir::ScratchDir(const std::string& prefix) {
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
  // mkdtemp replaces the X's in place, so templ then holds the real name. On failure path_ stays
  // empty, and the destructor removes nothing.
  if (mkdtemp(&templ[0]) != nullptr) path_ = templ;
}

ScratchDir::~ScratchDir() {
  if (!path_.empty()) ShellOutput("rm -rf '" + path_ + "'");
}

bool ScratchDir::Write(const std::string& name, const std::string& content) const {
  std::ofstream f(File(name), std::ios::binary | std::ios::trunc);
  f << content;
  return static_cast<bool>(f);
}

TestCa::TestCa(std::string dir) : dir_(std::move(dir)) {
  int status = -1;
  ShellOutput("cd '" + dir_ + "' && openssl req -x509 " + kKeyOpts +
                  " -keyout ca.key -out ca.pem -days 2 -subj '/CN=ZQ Test Root CA'"
                  " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
                  " >/dev/null 2>&1",
              &status);
  ok_ = status == 0;
}

bool TestCa::IssueServerCert(const std::string& name, std::vector<std::string> dns_names,
                             std::vector<std::string> ips) {
  if (!ok_) return false;
  const std::string san = SanLine(dns_names, ips);
  int status = -1;
  // The steps are joined by &&, so status is 0 only if all succeed: key and signing request,
  // extension file, CA signature. The alternative names need the extension file because x509 -req
  // does not copy extensions from the request by default.
  ShellOutput("cd '" + dir_ + "' && openssl req " + kKeyOpts + " -keyout '" + name + ".key' -out '" +
                  name + ".csr' -subj '/CN=" + CommonName(dns_names) + "' >/dev/null 2>&1 && "
                  "printf 'subjectAltName=" + san + "\\nextendedKeyUsage=serverAuth\\n' > '" + name +
                  ".ext' && openssl x509 -req -in '" + name + ".csr' -CA ca.pem -CAkey ca.key "
                  "-CAcreateserial -days 2 -extfile '" + name + ".ext' -out '" + name +
                  ".pem' >/dev/null 2>&1",
              &status);
  return status == 0;
}

// Needs no CA files, so ok_ is not checked. It writes the same <name>.pem and <name>.key as
// IssueServerCert, so reusing a name replaces the earlier pair.
bool TestCa::MakeSelfSigned(const std::string& name, std::vector<std::string> dns_names,
                            std::vector<std::string> ips) {
  int status = -1;
  ShellOutput("cd '" + dir_ + "' && openssl req -x509 " + kKeyOpts + " -keyout '" + name +
                  ".key' -out '" + name + ".pem' -days 2 -subj '/CN=" + CommonName(dns_names) +
                  "' -addext 'subjectAltName=" + SanLine(dns_names, ips) + "' >/dev/null 2>&1",
              &status);
  return status == 0;
}

NginxServer::~NginxServer() { Stop(); }

std::string NginxServer::error_log() const {
  if (dir_ == nullptr) return "";
  std::ifstream f(dir_->File("error.log"));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool NginxServer::Start(const Options& o) {
  // A free port may be taken by another process before nginx binds it; when
  // the ports were ours to pick, pick again.
  const bool picked = o.http_port == 0 || o.https_port == 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (StartOnce(o)) return true;
    // With fixed ports the same clash would come back, and other errors do not depend on the port.
    // The log must be read before the next StartOnce deletes it.
    if (!picked || error_log().find("Address already in use") == std::string::npos) return false;
  }
  return false;
}

bool NginxServer::StartOnce(const Options& o) {
  // Ends an earlier nginx and removes its directory, so error.log holds this attempt's messages
  // alone.
  Stop();
  dir_ = std::make_unique<ScratchDir>("zqnginx");
  http_port_ = o.http_port == 0 ? FreeLoopbackPort() : o.http_port;
  https_port_ = o.https_port == 0 ? FreeLoopbackPort() : o.https_port;

  std::ostringstream c;
  // Without a daemon or master process the forked child is the server itself, so pid_ can be
  // signalled and waited for directly.
  c << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
    << "pid " << dir_->File("nginx.pid") << ";\n"
    << "error_log " << dir_->File("error.log") << " info;\n"
    << "events { worker_connections 256; }\n"
    << "http {\n"
    << "  default_type application/octet-stream;\n"
    << "  client_body_temp_path " << dir_->File("body") << ";\n"
    << "  proxy_temp_path " << dir_->File("proxy") << ";\n"
    << "  fastcgi_temp_path " << dir_->File("fastcgi") << ";\n"
    << "  uwsgi_temp_path " << dir_->File("uwsgi") << ";\n"
    << "  scgi_temp_path " << dir_->File("scgi") << ";\n"
    << "  keepalive_timeout " << o.keepalive_timeout_s << "s;\n"
    << "  log_format zq '$connection $connection_requests $request';\n";
  if (o.access_log.empty()) {
    c << "  access_log off;\n";
  } else {
    c << "  access_log " << o.access_log << " zq;\n";
  }
  c << o.extra_http_config << "\n";
  if (http_port_ > 0) {
    c << "  server {\n    listen 127.0.0.1:" << http_port_ << ";\n    root " << o.root_dir
      << ";\n  }\n";
  }
  if (https_port_ > 0) {
    bool first = true;
    // The sites share one port, and nginx chooses by the name the client sends. At least one is
    // needed when TLS is on: otherwise nothing listens there and the wait below runs to its
    // deadline.
    for (const TlsSite& site : o.tls_sites) {
      c << "  server {\n    listen 127.0.0.1:" << https_port_ << " ssl" << (first ? " default_server" : "")
        << ";\n";
      if (!site.server_name.empty()) c << "    server_name " << site.server_name << ";\n";
      c << "    ssl_certificate " << site.cert_file << ";\n    ssl_certificate_key " << site.key_file
        << ";\n    root " << o.root_dir << ";\n  }\n";
      first = false;
    }
  }
  c << "}\n";
  dir_->Write("nginx.conf", c.str());

  pid_ = fork();
  if (pid_ == 0) {
    const std::string conf = dir_->File("nginx.conf");
    const std::string prefix = dir_->path() + "/";
    execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-c", conf.c_str(), "-e",
          dir_->File("error.log").c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers and stdio buffers inherited from
    // the test process.
    _exit(127);
  }
  if (pid_ < 0) return false;
  // Generous: a loaded machine may take seconds to start it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Checked before the ports, because another process that owns the port would answer the probe
    // even though nginx had died. The child is reaped here, so pid_ is cleared to keep Stop from
    // signalling a reused number.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if ((http_port_ <= 0 || PortAccepts(http_port_)) && (https_port_ <= 0 || PortAccepts(https_port_))) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void NginxServer::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Allows 250 waits of 20 ms, about 5 s, for a normal exit.
    for (int i = 0; i < 250 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // If the loop already reaped the child, this returns -1 rather than 0, so SIGKILL goes only to
    // a process still running.
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  dir_.reset();
}

}  // namespace zq_test
