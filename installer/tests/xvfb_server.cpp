#include "installer/tests/xvfb_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

pid_t Spawn(int n, const std::string& log) {
  const std::string display = ":" + std::to_string(n);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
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
      if (!exited && LockOwner(n) == pid && access(socket.c_str(), F_OK) == 0) {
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
