/*
 * Finds controls by name through the window's PaintManager, then reads their state or feeds mouse
 * events at their centre. With the fake clock in place, Advance moves time from one deadline to
 * the next and pumps the window at each stop; before UseFakeClock is called, Advance and JumpClock
 * do nothing. OnUiThread stands apart from the rest: it posts a function to the window and blocks
 * the calling thread on a small shared state.
 */
#include "platform/ui/test_driver.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/ui/control.h"
#include "platform/ui/paint_manager.h"
#include "platform/ui/progress.h"
#include "platform/ui/tab_layout.h"
#include "platform/ui/window_impl_base.h"

namespace ui {

TestDriver::TestDriver(WindowImplBase* window) : window_(window) {}
TestDriver::~TestDriver() = default;

void TestDriver::UseFakeClock() {
  fake_now_ms_ = std::make_shared<int64_t>(window_->NowMs());
  // The clock function holds its own reference to the time, so it stays valid if the window
  // outlives this driver.
  std::shared_ptr<int64_t> now = fake_now_ms_;
  window_->set_clock([now] { return *now; });
}

void TestDriver::Advance(int64_t ms) {
  if (fake_now_ms_ == nullptr) return;
  // Step through deadlines so each periodic tick is seen in order.
  int64_t end = *fake_now_ms_ + ms;
  while (*fake_now_ms_ < end) {
    // After a quit request the loop ends without more pumping, but the clock still lands on the
    // full span.
    if (window_->quit_requested()) {
      *fake_now_ms_ = end;
      break;
    }
    int64_t wait = window_->NextWakeInMs();
    // Something is due already: handle it without moving time, then ask again.
    if (wait == 0) {
      Pump();
      continue;
    }
    // A negative wait means no deadline, so go straight to the end; a deadline past the end is cut
    // short too. With a 30 ms timer just set, Advance(100) steps 30, 30, 30 and 10.
    int64_t step = wait < 0 || *fake_now_ms_ + wait > end ? end - *fake_now_ms_ : wait;
    *fake_now_ms_ += step;
    Pump();
  }
}

void TestDriver::JumpClock(int64_t ms) {
  if (fake_now_ms_ != nullptr) *fake_now_ms_ += ms;
}

void TestDriver::Pump() { window_->PumpMessages(); }

Control* TestDriver::Find(const std::string& name) const {
  return window_->paint_manager().FindControl(name);
}

bool TestDriver::Click(const std::string& name) {
  Control* c = Find(name);
  if (c == nullptr || !c->IsShown() || !c->enabled()) return false;
  PaintManager& pm = window_->paint_manager();
  // Positions are only current after a layout pass, so it comes before GetPos.
  pm.UpdateLayout();
  const Rect& r = c->GetPos();
  auto pt = pm.ToDevice(r.left, r.top);
  // Only the corner goes through ToDevice; the size is scaled here. A control 20 wide at scale 1.5
  // has its centre 15 device pixels from its left edge.
  double x = pt.first + r.width() * pm.scale() / 2.0;
  double y = pt.second + r.height() * pm.scale() / 2.0;
  pm.OnMouseMove(x, y);
  if (pm.OnButtonDown(x, y)) return false;  // hit the caption, not the control
  // The control must be what the mouse landed on, not something over it.
  if (pm.root()->HitTest(r.left + r.width() / 2, r.top + r.height() / 2) != c) return false;
  pm.OnButtonUp(x, y);
  return true;
}

bool TestDriver::Hover(const std::string& name) {
  Control* c = Find(name);
  if (c == nullptr || !c->IsShown()) return false;
  PaintManager& pm = window_->paint_manager();
  pm.UpdateLayout();
  const Rect& r = c->GetPos();
  auto pt = pm.ToDevice(r.left, r.top);
  pm.OnMouseMove(pt.first + r.width() * pm.scale() / 2.0, pt.second + r.height() * pm.scale() / 2.0);
  return true;
}

std::string TestDriver::Text(const std::string& name) const {
  Control* c = Find(name);
  return c != nullptr ? c->text() : std::string();
}

bool TestDriver::Shown(const std::string& name) const {
  Control* c = Find(name);
  return c != nullptr && c->IsShown();
}

bool TestDriver::Enabled(const std::string& name) const {
  Control* c = Find(name);
  return c != nullptr && c->enabled();
}

int TestDriver::ProgressValue(const std::string& name) const {
  // The cast gives null both for a missing control and for one of another class, so both return
  // -1.
  auto* p = dynamic_cast<Progress*>(Find(name));
  return p != nullptr ? p->value() : -1;
}

int TestDriver::SelectedIndex(const std::string& tab_name) const {
  auto* t = dynamic_cast<TabLayout*>(Find(tab_name));
  return t != nullptr ? t->current_sel() : -1;
}

bool TestDriver::TextFits(const std::string& name) const {
  Control* c = Find(name);
  return c != nullptr && window_->paint_manager().TextFits(c);
}

bool TestDriver::ScreenPoint(const std::string& name, int* x, int* y) const {
  Control* c = Find(name);
  if (c == nullptr) return false;
  PaintManager& pm = window_->paint_manager();
  pm.UpdateLayout();
  const Rect& r = c->GetPos();
  auto pt = pm.ToDevice(r.left, r.top);
  int ox = 0, oy = 0;
  window_->GetOrigin(&ox, &oy);
  *x = ox + static_cast<int>(pt.first + r.width() * pm.scale() / 2.0);
  *y = oy + static_cast<int>(pt.second + r.height() * pm.scale() / 2.0);
  return true;
}

bool TestDriver::SavePng(const std::string& path) const {
  return window_->paint_manager().SavePng(path);
}

bool TestDriver::OnUiThread(WindowImplBase* window, std::function<void()> fn, int timeout_ms) {
  // fn usually reaches into the caller's stack: once the caller has given up
  // it must never start, and once started the caller waits for its end.
  enum class Run { kQueued, kRunning, kDone, kAbandoned };
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    Run run = Run::kQueued;
  };
  // Shared with the task, which may still be in the queue after this call has timed out and
  // returned.
  auto state = std::make_shared<State>();
  bool posted = window->PostTask([state, fn = std::move(fn)] {
    {
      // The check and the change to kRunning share one lock, so a timeout sees the task either not
      // started or running, never between.
      std::lock_guard<std::mutex> lock(state->mu);
      if (state->run == Run::kAbandoned) return;
      state->run = Run::kRunning;
    }
    fn();
    std::lock_guard<std::mutex> lock(state->mu);
    state->run = Run::kDone;
    state->cv.notify_all();
  });
  if (!posted) return false;
  std::unique_lock<std::mutex> lock(state->mu);
  if (state->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return state->run == Run::kDone; })) {
    return true;
  }
  // The lock is held again after the timed wait, so the task cannot start between this check and
  // the change to kAbandoned.
  if (state->run == Run::kQueued) {
    state->run = Run::kAbandoned;
    return false;
  }
  state->cv.wait(lock, [&] { return state->run == Run::kDone; });
  return true;
}

}  // namespace ui
