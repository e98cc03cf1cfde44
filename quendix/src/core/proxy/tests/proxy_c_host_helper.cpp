/*
 * Runs a host program as a child process, fetches URLs with the curl command and starts a TLS
 * nginx origin, so that proxy tests can work from outside the library. The host is driven over two
 * pipes in strict turns: a command line goes in, then an answer line is read back. A test usually
 * starts the origin first, because a host takes its environment, SSL_CERT_FILE included, at fork.
 * It then asks the host to rewrite an origin URL and passes the result to curl, whose output files
 * are parsed into a Download.
 */
#include "quendix/src/core/proxy/tests/proxy_c_host_helper.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace zq_proxy_test {

ProxyCHost::ProxyCHost() : ProxyCHost("quendix_proxy_c_host", "", "") {}

// When a pipe can't be made, pid_ and both descriptors keep their -1 defaults, which the
// destructor skips.
ProxyCHost::ProxyCHost(const std::string& program, const std::string& stderr_path,
                       const std::string& ca_file) {
  int in[2], out[2];
  if (pipe(in) != 0) return;
  if (pipe(out) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  const std::string bin = std::string(VELUNAI_BINARY_DIR) + "/bin";
  const std::string host = bin + "/" + program;
  const std::string lib = bin + "/libquendix.so";
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (!stderr_path.empty()) {
      FILE* log = fopen(stderr_path.c_str(), "w");
      if (log != nullptr) dup2(fileno(log), 2);
    }
    // Without this close the child would itself hold a write end of its stdin and never see end of
    // file when the parent closes to_.
    close(in[1]);
    close(out[0]);
    if (!ca_file.empty()) setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    execl(host.c_str(), host.c_str(), lib.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl failed; _exit leaves without flushing the stdio buffers copied from
    // the test process.
    _exit(127);
  }
  close(in[0]);
  // With the parent's copy of the write end gone, read() returns 0 once the host has exited, so
  // Call stops early instead of waiting out its deadline.
  close(out[1]);
  to_ = in[1];
  from_ = out[0];
}

ProxyCHost::~ProxyCHost() {
  if (to_ >= 0) close(to_);
  if (pid_ > 0) {
    int status = 0;
    for (int i = 0; i < 500 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10000);
    // 0 means still running. If the loop above already reaped the child, this returns -1 and no
    // signal goes to a pid that is no longer ours.
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  if (from_ >= 0) close(from_);
}

std::string ProxyCHost::Call(const std::string& command) {
  const std::string line = command + "\n";
  if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Looks in the buffer before polling, since one read may bring more than a line; bytes after
    // the newline stay for the next call.
    const size_t eol = buffer_.find('\n');
    if (eol != std::string::npos) {
      std::string answer = buffer_.substr(0, eol);
      buffer_.erase(0, eol + 1);
      return answer;
    }
    pollfd p{from_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(from_, buf, sizeof(buf));
    if (n <= 0) break;
    buffer_.append(buf, static_cast<size_t>(n));
  }
  return "";
}

std::string ProxyCHost::Rewrite(int mode, const std::string& url) {
  const std::string answer = Call("rewrite " + std::to_string(mode) + " " + url);
  const std::string prefix = "rewrite 0 ";
  EXPECT_EQ(answer.compare(0, prefix.size(), prefix), 0) << answer;
  return answer.size() > prefix.size() ? answer.substr(prefix.size()) : "";
}

Download CurlDownload(const std::string& options, const std::string& url, const std::string& out,
                      int max_time_s) {
  const std::string head_path = out + ".head";
  const std::string err_path = out + ".err";
  int status = -1;
  const std::string w = zq_test::ShellOutput(
      "curl -sS --max-time " + std::to_string(max_time_s * kCurlTimeScale) + " -D '" + head_path + "' -o '" +
          out + "' -w '%{http_code} %{size_download} %{time_total}' " + options + " '" + url + "' 2>'" +
          err_path + "'",
      &status);
  Download d;
  d.curl_exit = status;
  std::istringstream fields(w);
  fields >> d.code >> d.received >> d.seconds;
  std::ifstream err(err_path);
  std::getline(err, d.error);
  unlink(err_path.c_str());
  std::ifstream in(head_path);
  // The status line has no colon and is skipped; a repeated header keeps its last value.
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // tolower is undefined for negative char values, hence the unsigned cast.
    for (char& ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    const size_t v = line.find_first_not_of(' ', colon + 1);
    d.headers[name] = v == std::string::npos ? "" : line.substr(v);
  }
  unlink(head_path.c_str());
  return d;
}

std::ostream& operator<<(std::ostream& os, const Download& d) {
  char seconds[32];
  snprintf(seconds, sizeof(seconds), "%.2f", d.seconds);
  os << "curl exit " << d.curl_exit << ", status " << d.code << ", " << d.received << " bytes received in "
     << seconds << " s";
  if (!d.error.empty()) os << " (" << d.error << ")";
  return os;
}

bool StartTlsOrigin(zq_test::NginxServer* nginx, const zq_test::ScratchDir& dir, const zq_test::TestCa& ca,
                    int http_port, const std::string& format, const std::string& log_file) {
  zq_test::NginxServer::Options options;
  options.root_dir = dir.File("www");
  options.http_port = http_port;
  options.https_port = 0;
  options.access_log = dir.File("access.log");
  // "zqrange '$uri $status'" gives "zqrange", the name by which access_log refers to the format.
  const std::string name = format.substr(0, format.find(' '));
  options.extra_http_config = "  log_format " + format + ";\n" + "  access_log " + dir.File(log_file) + " " + name + ";\n";
  options.tls_sites = {{"", ca.cert_file("origin"), ca.key_file("origin")}};
  if (!nginx->Start(options)) return false;
  setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
  return true;
}

}  // namespace zq_proxy_test
