#include "platform/close_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT};
constexpr unsigned char kStopByte = 0;  // no signal has number 0

// The pipe's write end for the handler; -1 when no CloseSignals is set up.
std::atomic<int> g_write_fd{-1};
struct sigaction g_previous[2];

// Only async-signal-safe calls.
void OnSignal(int signo) {
  const int saved = errno;
  const int fd = g_write_fd.load();
  const unsigned char byte = static_cast<unsigned char>(signo);
  // A full pipe already holds a request: losing this one changes nothing.
  if (fd >= 0) (void)!write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

CloseSignals::CloseSignals() {
  if (g_write_fd.load() >= 0) return;  // another one is set up
  if (pipe2(pipe_, O_CLOEXEC) != 0) return;
  fcntl(pipe_[1], F_SETFL, O_NONBLOCK);  // the handler never blocks
  watcher_ = std::thread([this] { Watch(); });
  g_write_fd.store(pipe_[1]);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // calls under way in other threads go on
  ok_ = true;
  for (size_t i = 0; i < 2; ++i) ok_ = sigaction(kSignals[i], &sa, &g_previous[i]) == 0 && ok_;
}

CloseSignals::~CloseSignals() {
  if (pipe_[1] < 0) return;
  if (g_write_fd.load() == pipe_[1]) {
    for (size_t i = 0; i < 2; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
    g_write_fd.store(-1);
  }
  // A pipe full of signals empties as the watcher reads.
  const unsigned char stop = kStopByte;
  while (write(pipe_[1], &stop, 1) < 0 && (errno == EINTR || errno == EAGAIN)) {
    std::this_thread::yield();
  }
  if (watcher_.joinable()) watcher_.join();
  close(pipe_[0]);
  close(pipe_[1]);
}

void CloseSignals::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
  if (handler_ && pending_ != 0) {
    const int signo = pending_;
    pending_ = 0;
    handler_(signo);
  }
}

void CloseSignals::Watch() {
  for (;;) {
    unsigned char byte = kStopByte;
    const ssize_t n = read(pipe_[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1 || byte == kStopByte) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (handler_) {
      handler_(byte);
    } else {
      pending_ = byte;
    }
    ++taken_;
  }
}

}  // namespace platform
