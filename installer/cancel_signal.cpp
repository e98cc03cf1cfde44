/*
 * Pairs an atomic flag with an eventfd: the first Cancel sets the flag before writing, so a woken
 * waiter already sees it set.
 */
#include "installer/cancel_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

CancelSignal::CancelSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancelSignal::~CancelSignal() {
  if (fd_ >= 0) close(fd_);
}

void CancelSignal::Cancel() {
  if (cancelled_.exchange(true)) return;
  if (fd_ >= 0) {
    uint64_t one = 1;
    ssize_t ignored = write(fd_, &one, sizeof(one));
    (void)ignored;
  }
}
