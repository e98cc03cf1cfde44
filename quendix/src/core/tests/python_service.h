#ifndef QUENDIX_SRC_CORE_TESTS_PYTHON_SERVICE_H_
#define QUENDIX_SRC_CORE_TESTS_PYTHON_SERVICE_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zq {
namespace test {

// The whole file; "" when it cannot be read.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The end of a python service's script that serves its handler class H over
// TLS on a free loopback port with the pair named by `cert` and `key`, then
// prints the port for PythonService. The script imports http.server and ssl.
constexpr char kServeOverTlsPy[] = R"PY(
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
s.socket = ctx.wrap_socket(s.socket, server_side=True)
print("PORT %d" % s.server_address[1], flush=True)
s.serve_forever()
)PY";

// A python service started for one test, its stdout in `out`; it prints
// "PORT <n>" once listening and is stopped on destruction.
class PythonService {
 public:
  PythonService(const std::string& out, std::vector<std::string> args) {
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    for (int i = 0; i < 3000 && port_ == 0; ++i) {  // python starts slowly on a busy machine
      const std::string text = ReadAll(out);
      const size_t at = text.find("PORT ");
      if (at != std::string::npos) port_ = atoi(text.c_str() + at + 5);
      if (port_ == 0) usleep(10000);
    }
  }
  ~PythonService() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  PythonService(const PythonService&) = delete;
  PythonService& operator=(const PythonService&) = delete;

  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace test
}  // namespace zq

#endif  // QUENDIX_SRC_CORE_TESTS_PYTHON_SERVICE_H_
