// Drives a window the way a user would, by control name: clicks go through
// the same hit testing as the mouse. Reads state and saves the window as PNG.
// Call on the UI thread (or from another thread through OnUiThread).
#ifndef PLATFORM_UI_TEST_DRIVER_H_
#define PLATFORM_UI_TEST_DRIVER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ui {

class Control;
class WindowImplBase;

class TestDriver {
 public:
  explicit TestDriver(WindowImplBase* window);
  ~TestDriver();

  // Replaces the window's clock with one that moves only by Advance; it
  // starts where the window's clock is, so running timers keep their due times.
  void UseFakeClock();
  // Moves the fake clock without handling anything.
  void JumpClock(int64_t ms);
  // Moves the fake clock, then handles what became due.
  void Advance(int64_t ms);
  // Handles queued messages and due timers.
  void Pump();

  // Moves the mouse onto the control, presses and releases it. False when
  // the control is missing, hidden, disabled or covered by another one.
  bool Click(const std::string& name);
  // Moves the mouse over the control (hot state).
  bool Hover(const std::string& name);

  Control* Find(const std::string& name) const;
  bool Exists(const std::string& name) const { return Find(name) != nullptr; }
  std::string Text(const std::string& name) const;
  bool Shown(const std::string& name) const;
  bool Enabled(const std::string& name) const;
  // The progress bar's value, -1 when there is no such bar.
  int ProgressValue(const std::string& name) const;
  // The selected item of a tab layout, -1 when there is none.
  int SelectedIndex(const std::string& tab_name) const;
  // Whether a label's text fits its box without being cut.
  bool TextFits(const std::string& name) const;
  // Centre of a control in screen pixels (window origin added).
  bool ScreenPoint(const std::string& name, int* x, int* y) const;
  bool SavePng(const std::string& path) const;

  // Runs fn on the window's UI thread and waits for it (bounded by timeout).
  // False when fn had not started by then: it never runs afterwards. Once
  // started, fn is waited for to its end, since it may use the caller's stack.
  static bool OnUiThread(WindowImplBase* window, std::function<void()> fn, int timeout_ms = 5000);

 private:
  WindowImplBase* window_;  // Not owned.
  std::shared_ptr<int64_t> fake_now_ms_;
};

}  // namespace ui

#endif  // PLATFORM_UI_TEST_DRIVER_H_
