// SIGTERM and SIGINT as a request to close, handled on an ordinary thread:
// the signal handler only writes the signal's number to a pipe, and a watcher
// thread hands it to the handler set, where anything may be done.
#ifndef PLATFORM_CLOSE_SIGNALS_H_
#define PLATFORM_CLOSE_SIGNALS_H_

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace platform {

class CloseSignals {
 public:
  using Handler = std::function<void(int signo)>;

  // Catches SIGTERM and SIGINT from here on. One at a time per process.
  CloseSignals();
  // Puts the earlier dispositions back, then stops the watcher.
  ~CloseSignals();
  CloseSignals(const CloseSignals&) = delete;
  CloseSignals& operator=(const CloseSignals&) = delete;

  // False when the pipe, the thread or the handlers could not be set up
  // (the signals then keep their earlier dispositions).
  bool ok() const { return ok_; }

  // Calls `handler` on the watcher thread for each signal caught. A signal
  // caught while no handler is set is kept (the latest one) and handed to the
  // next handler set, on the calling thread. Null stops the calls; it returns
  // once a call under way has ended, so what the handler uses may then go.
  void SetHandler(Handler handler);

  // Signals the watcher has taken from the pipe and dealt with (handed to
  // the handler, or kept for the next one).
  unsigned taken() const { return taken_.load(); }

 private:
  void Watch();

  int pipe_[2] = {-1, -1};
  bool ok_ = false;
  std::mutex mu_;
  Handler handler_;  // under mu_
  int pending_ = 0;  // under mu_: caught with no handler set
  std::atomic<unsigned> taken_{0};
  std::thread watcher_;
};

}  // namespace platform

#endif  // PLATFORM_CLOSE_SIGNALS_H_
