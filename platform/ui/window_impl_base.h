// A skinned window: loads its layout from a skin zip, routes posted messages,
// timers and clicks on the UI thread, and draws through its paint manager.
// It is a real undecorated GTK window when a display exists, else headless.
#ifndef PLATFORM_UI_WINDOW_IMPL_BASE_H_
#define PLATFORM_UI_WINDOW_IMPL_BASE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/host_window.h"
#include "platform/ui/message_queue.h"
#include "platform/ui/paint_manager.h"
#include "platform/ui/skin_archive.h"
#include "platform/ui/timer_queue.h"
#include "platform/ui/ui_types.h"

namespace ui {

class GtkHost;

enum class Backend { kAuto, kHeadless, kGtk };

class WindowImplBase : public HostWindow {
 public:
  // The zip-in-resource skin type.
  static constexpr int kResourceZip = 4;
  // Runs a task queued by PostTask; kept out of the application's range.
  static constexpr uint32_t kWmRunTask = 0xBFFF;

  WindowImplBase();
  virtual ~WindowImplBase();
  WindowImplBase(const WindowImplBase&) = delete;
  WindowImplBase& operator=(const WindowImplBase&) = delete;

  // Builds the window hidden from the zip (bytes are copied): reads
  // GetSkinFile(), builds the tree, then calls InitWindow. UI thread only.
  bool Create(const uint8_t* skin_zip, size_t size, const std::string& title,
              Backend backend = Backend::kAuto);
  bool is_window() const { return created_ && !destroyed_; }
  bool is_headless() const { return host_ == nullptr; }

  void ShowWindow(bool show = true);
  bool is_visible() const { return visible_; }
  void CenterWindow();
  // Sets the window's icon from image `name` of the skin (a PNG); false
  // headless or when the image is missing or unreadable.
  bool SetIconFromSkin(const std::string& name);
  void Minimize();
  // Posts WM_CLOSE with the result as wParam, as the kit's Close does.
  void Close(uint32_t result = 1);
  // A key pressed in the window (a Key). Escape asks to close as a close
  // button does; the rest go to the paint manager (focus and presses).
  // False when the key did nothing. May destroy controls (a pressed button's
  // click runs).
  bool OnKeyDown(int key, bool shift);
  // Sends WM_DESTROY, stops timers, refuses further posts, hides the window.
  void DestroyWindow();

  // Any thread. False once the window is destroyed (or the queue is full).
  bool PostMessage(uint32_t msg, uintptr_t wparam = 0, intptr_t lparam = 0) override;
  // Any thread: runs the task on the UI thread in message order.
  bool PostTask(std::function<void()> task);
  // UI thread: handles the message now.
  intptr_t SendMessage(uint32_t msg, uintptr_t wparam = 0, intptr_t lparam = 0);
  // Ends RunMessageLoop after the current message (UI thread).
  void PostQuitMessage(int exit_code);
  bool quit_requested() const { return quit_; }

  // UI thread. A running id restarts with the new period.
  bool SetTimer(uintptr_t id, int interval_ms);
  bool KillTimer(uintptr_t id);
  bool HasTimer(uintptr_t id) const { return timers_.Has(id); }

  // Runs until WM_QUIT; returns its exit code. UI thread.
  int RunMessageLoop();
  // Handles every queued message and due timer without waiting; returns
  // false once the loop should end.
  bool PumpMessages();

  // For an outer loop: 0 when there is work now, else milliseconds until
  // the next timer, -1 when nothing is pending.
  int64_t NextWakeInMs() const;
  // Called on every post, from the posting thread, under the queue's lock.
  void SetWaker(std::function<void()> waker) { queue_.set_waker(std::move(waker)); }

  PaintManager& paint_manager() { return pm_; }
  const SkinArchive& archive() const { return archive_; }
  // Milliseconds of a monotonic clock; tests install a fake one.
  void set_clock(std::function<int64_t()> clock) { clock_ = std::move(clock); }
  int64_t NowMs() const { return clock_(); }
  // Window origin on the screen in device pixels (GTK), 0,0 headless.
  void GetOrigin(int* x, int* y) const override;

  // HostWindow
  bool IsWindow() const override { return is_window(); }
  Rect GetWindowRect() const override;
  void Show(ShowCommand command) override;
  bool IsIconic() const override { return iconic_; }
  bool IsZoomed() const override { return false; }  // fixed-size windows
  bool IsEnabled() const override { return is_window(); }
  uint32_t Style() const override { return style_; }
  uint32_t ExStyle() const override { return 0; }
  bool HasDisabledOwner() const override { return false; }  // no owner windows
  void TakeFocus() override;
  void set_style(uint32_t style) { style_ = style; }
  // DPI of the monitor the window is on, or the screen's when unknown.
  int MonitorDpi() const;
  const std::string& title() const { return title_; }

  // Kit's handling of one message; derived windows hook in through the
  // virtuals below.
  intptr_t HandleMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam);

 protected:
  virtual std::string GetWindowClassName() const = 0;
  virtual void OnFinalMessage() {}
  virtual void InitWindow() {}
  virtual std::string GetSkinFolder() const { return ""; }
  virtual std::string GetSkinFile() const = 0;
  virtual int GetResourceType() const { return kResourceZip; }
  virtual int GetResourceID() const { return 0; }
  virtual intptr_t OnClose(uint32_t msg, uintptr_t wparam, intptr_t lparam, bool& handled);
  virtual intptr_t OnDestroy(uint32_t msg, uintptr_t wparam, intptr_t lparam, bool& handled);
  virtual intptr_t HandleCustomMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam, bool& handled);
  virtual void Notify(const NotifyMsg& msg) {}
  // Controls of classes the toolkit does not know; null leaves them unknown.
  virtual Control* CreateControl(const std::string& class_name) { return nullptr; }

 private:
  friend class GtkHost;
  void RunTasks();

  PaintManager pm_;
  SkinArchive archive_;
  MessageQueue queue_;
  TimerQueue timers_;
  std::unique_ptr<GtkHost> host_;
  std::function<int64_t()> clock_;
  std::mutex tasks_mu_;
  std::vector<std::function<void()>> tasks_;
  std::string title_;
  bool created_ = false;
  bool destroyed_ = false;
  bool visible_ = false;
  bool iconic_ = false;
  uint32_t style_ = kWsMinimizeBox;
  bool quit_ = false;
  int exit_code_ = 0;
};

}  // namespace ui

#endif  // PLATFORM_UI_WINDOW_IMPL_BASE_H_
