#include "installer/tests/xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <thread>

namespace xvfb_test {
namespace {

constexpr int kFirstDisplay = 100;
constexpr int kDisplays = 800;

std::string LockFile(int n) { return "/tmp/.X" + std::to_string(n) + "-lock"; }

// The pid written in a display's lock file, 0 without one.
long LockOwner(int n) {
  std::ifstream f(LockFile(n));
  long pid = 0;
  return f >> pid ? pid : 0;
}

// True when the server of a display, as a client here reaches it (the
// abstract socket named by its socket file's path first, then the file),
// answers an X connection setup with success within wait_ms. The socket file
// alone says neither that its server listens yet nor that it is ours.
bool DisplayAnswers(const std::string& path, int wait_ms) {
  for (bool abstract : {true, false}) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t skip = abstract ? 1 : 0;  // an abstract name starts with a NUL
    std::memcpy(addr.sun_path + skip, path.data(), path.size());
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + skip + path.size());
    // Little-endian, protocol 11.0, no authorization.
    const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    unsigned char status = 0;
    pollfd p{fd, POLLIN, 0};
    const bool answered = connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
                          write(fd, setup, sizeof(setup)) == static_cast<ssize_t>(sizeof(setup)) &&
                          poll(&p, 1, wait_ms) == 1 && read(fd, &status, 1) == 1;
    close(fd);
    if (answered) return status == 1;
  }
  return false;
}

pid_t Spawn(int n, const std::string& log) {
  const std::string display = ":" + std::to_string(n);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    // -noreset: a client that leaves last (the readiness check, a probe)
    // would otherwise restart the server under the next one to connect.
    execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

}  // namespace

pid_t StartXvfb(const std::string& log, std::string* display, int wait_ms) {
  display->clear();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  const int start = static_cast<int>(getpid() % kDisplays);
  for (int i = 0; i < kDisplays && std::chrono::steady_clock::now() < end; ++i) {
    const int n = kFirstDisplay + (start + i) % kDisplays;
    if (access(LockFile(n).c_str(), F_OK) == 0) continue;
    const pid_t pid = Spawn(n, log);
    if (pid < 0) return -1;
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    bool exited = false;
    while (!exited && std::chrono::steady_clock::now() < end) {
      // An exit here is another server holding the number.
      exited = waitpid(pid, nullptr, WNOHANG) == pid;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (!exited && LockOwner(n) == pid && access(socket.c_str(), F_OK) == 0 &&
          DisplayAnswers(socket, std::max<int>(0, static_cast<int>(left.count())))) {
        *display = ":" + std::to_string(n);
        return pid;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  return -1;
}

}  // namespace xvfb_test
