// CancelSignal: a one-way "stop now" for the stage workers. Set once by the
// UI thread when the window closes while a worker runs; blocking waits
// on worker threads poll its descriptor beside their own so they wake at once.
#ifndef INSTALLER_CANCEL_SIGNAL_H_
#define INSTALLER_CANCEL_SIGNAL_H_

#include <atomic>

class CancelSignal {
 public:
  CancelSignal();
  ~CancelSignal();
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  // Any thread; idempotent.
  void Cancel();
  bool cancelled() const { return cancelled_.load(); }
  // Readable once cancelled; -1 when no descriptor could be made (waiters
  // then fall back to short polls of cancelled()).
  int fd() const { return fd_; }

 private:
  std::atomic<bool> cancelled_{false};
  int fd_ = -1;
};

#endif  // INSTALLER_CANCEL_SIGNAL_H_
