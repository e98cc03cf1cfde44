/*
 * Keeps recent exception times in a list, opens the window when enough of them remain after
 * pruning, and lets a timer close it and empty the list.
 */
#include "quendix/src/core/proxy/exception_window.h"

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/exception_guard.h"

namespace zq {
namespace {

constexpr char kWindowTag[] = "[PM]";

}  // namespace

ExceptionWindow::ExceptionWindow(event_base* base) {
  timer_.Init(base, [this] { RunGuarded(kWindowTag, [this] { OnRecovered(); }); });
}

ExceptionWindow::~ExceptionWindow() { timer_.Stop(); }

bool ExceptionWindow::Record(uint64_t now_ms, uint64_t max_count, uint64_t timeout_ms,
                             uint64_t recovery_ms) {
  if (max_count == 0) return false;
  ZLOG(lm::kInfo, "[PM] record exception timestamp: %llu", static_cast<unsigned long long>(now_ms));
  stamps_.push_back(now_ms);
  // A stamp exactly timeout_ms old still counts: with a timeout of 1000 at 5000, 4000 stays and
  // 3999 goes.
  while (!stamps_.empty() && stamps_.front() + timeout_ms < now_ms) {
    ZLOG(lm::kInfo, "[PM] delete exception timestamp: %llu exception list size: %d",
         static_cast<unsigned long long>(stamps_.front()), static_cast<int>(stamps_.size()));
    stamps_.pop_front();
  }
  if (stamps_.size() < max_count) return false;
  ZLOG(lm::kInfo, "[PM] exception redirect start. size: %d, limit: %d",
       static_cast<int>(stamps_.size()), static_cast<int>(max_count));
  open_.store(true);
  timer_.Start(recovery_ms, 0);
  // The stamps that opened the window are spent, so opening it again takes max_count new ones.
  stamps_.clear();
  return true;
}

void ExceptionWindow::OnRecovered() {
  ZLOG(lm::kInfo, "[PM] exception redirect end");
  open_.store(false);
  stamps_.clear();
}

}  // namespace zq
