#ifndef QUENDIX_SRC_CORE_BASE_EXCEPTION_GUARD_H_
#define QUENDIX_SRC_CORE_BASE_EXCEPTION_GUARD_H_

#include <exception>

#include "quendix/netlib/log/logger.h"

namespace zq {

// Runs fn and stops any exception here: callbacks run from libevent's C code
// and exports return to a C host, neither of which can carry one. Returns
// false when fn threw.
template <typename Fn>
bool RunGuarded(const char* tag, Fn&& fn) {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    ZLOG(lm::kError, "%s exception: %s", tag, e.what());
  } catch (...) {
    ZLOG(lm::kError, "%s exception: %s", tag, "unknown");
  }
  return false;
}

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_BASE_EXCEPTION_GUARD_H_
