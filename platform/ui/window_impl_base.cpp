/*
 * Runs a skinned window's life on one UI thread. Create loads the skin, ties the paint manager to
 * the timers and the host, and ends with InitWindow. Other threads only add to the message queue
 * and the locked task list; PumpMessages takes messages, then due timers, and passes them to
 * HandleMessage, which tries the accessibility hooks, the derived window's virtuals and last the
 * defaults. Destroying the window and quitting the loop are separate states: the first drops
 * messages and timers, the second ends the pumping.
 */
#include "platform/ui/window_impl_base.h"

#include <chrono>

#include "platform/ui/accessibility_hooks.h"
#include "platform/ui/automation.h"
#include "platform/ui/control.h"
#include "platform/ui/gtk_host.h"
#include "platform/ui/skin_builder.h"

namespace ui {
namespace {

int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

WindowImplBase::WindowImplBase() : clock_(SteadyNowMs) { pm_.set_host_window(this); }

WindowImplBase::~WindowImplBase() {
  // Repeats what HandleMessage does on kWmDestroy, for a window deleted without DestroyWindow; the
  // destructor sends no kWmDestroy and does not call OnFinalMessage.
  uia::UiaReturnRawElementProvider(this, 0, 0, nullptr);
  // The waker runs on posting threads, so it is dropped, and the queue closed, before the host
  // goes away.
  queue_.set_waker(nullptr);
  queue_.Close();
  host_.reset();
}

bool WindowImplBase::Create(const uint8_t* skin_zip, size_t size, const std::string& title,
                            Backend backend) {
  // created_ is never reset, so a destroyed window cannot be created a second time.
  if (created_) return false;
  title_ = title;
  if (skin_zip == nullptr || !archive_.Open(skin_zip, size)) return false;
  std::string folder = GetSkinFolder();
  // Folder "skin" and file "main.xml" give "skin/main.xml"; an empty folder leaves the bare file
  // name.
  if (!folder.empty() && folder.back() != '/') folder += '/';
  std::vector<uint8_t> xml;
  if (!archive_.ReadFile(folder + GetSkinFile(), &xml)) return false;
  SkinWindowInfo info;
  std::string error;
  std::unique_ptr<Control> root = SkinBuilder::Build(
      std::string(xml.begin(), xml.end()),
      [this](const std::string& cls) { return std::unique_ptr<Control>(CreateControl(cls)); }, &info,
      &error);
  if (root == nullptr) return false;

  // kAuto falls back to headless without GTK, while an explicit kGtk makes Create fail.
  if (backend == Backend::kGtk || (backend == Backend::kAuto && GtkHost::Available())) {
    if (!GtkHost::Available()) return false;
    host_ = std::make_unique<GtkHost>(this);
  }
  pm_.set_archive(&archive_);
  pm_.set_design_size(info.size);
  pm_.set_caption(info.caption);
  for (const auto& f : info.fonts) pm_.AddFont(f.first, f.second);
  pm_.set_timer_host([this](uintptr_t id, int ms) { return SetTimer(id, ms); },
                     [this](uintptr_t id) { return KillTimer(id); });
  pm_.set_notify([this](const NotifyMsg& m) { Notify(m); });
  if (host_ != nullptr) {
    pm_.set_invalidate([this] { host_->Invalidate(); });
    pm_.set_resize([this](Size px) { host_->Resize(px); });
    host_->Resize(pm_.PixelSize());
  }
  // SetTimer refuses until is_window() holds, so the flag is raised before SetRoot and InitWindow,
  // where timers may be asked for.
  created_ = true;
  pm_.SetRoot(std::move(root));
  InitWindow();
  return true;
}

void WindowImplBase::ShowWindow(bool show) {
  if (!is_window()) return;
  visible_ = show;
  if (host_ != nullptr) host_->Show(show);
}

void WindowImplBase::CenterWindow() {
  if (is_window() && host_ != nullptr) host_->Center();
}

bool WindowImplBase::SetIconFromSkin(const std::string& name) {
  if (!is_window() || host_ == nullptr) return false;
  std::vector<uint8_t> image;
  if (!archive_.ReadFile(name, &image)) return false;
  return host_->SetIcon(image.data(), image.size());
}

void WindowImplBase::Minimize() {
  if (!is_window()) return;
  iconic_ = true;
  if (host_ != nullptr) host_->Minimize();
}

Rect WindowImplBase::GetWindowRect() const {
  int x = 0, y = 0;
  GetOrigin(&x, &y);
  Size px = pm_.PixelSize();
  return Rect{x, y, x + px.cx, y + px.cy};
}

void WindowImplBase::Show(ShowCommand command) {
  if (!is_window()) return;
  switch (command) {
    case ShowCommand::kMinimize:
      Minimize();
      break;
    case ShowCommand::kRestore:
    case ShowCommand::kMaximize:  // fixed size: shown as it is
      iconic_ = false;
      if (host_ != nullptr) host_->Show(true);
      break;
  }
}

void WindowImplBase::TakeFocus() {
  if (is_window() && host_ != nullptr) host_->Show(true);
}

void WindowImplBase::Close(uint32_t result) { PostMessage(kWmClose, result, 0); }

bool WindowImplBase::OnKeyDown(int key, bool shift) {
  if (!is_window()) return false;
  if (key == kKeyEscape) {
    Close(1);
    return true;
  }
  return pm_.OnKeyDown(key, shift);
}

void WindowImplBase::DestroyWindow() {
  if (!is_window()) return;
  // Sent while is_window() is still true: once destroyed_ is set, SendMessage returns 0 without
  // dispatching.
  SendMessage(kWmDestroy);
  destroyed_ = true;
  visible_ = false;
  timers_.Clear();
  queue_.Close();
  if (host_ != nullptr) host_->Destroy();
  // Destruction does not set quit_, so PumpMessages keeps returning true until PostQuitMessage is
  // called. A derived window can do that here, as it sets the flag directly and needs no open
  // queue.
  OnFinalMessage();
}

bool WindowImplBase::PostMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  return queue_.Post(Message{msg, wparam, lparam});
}

bool WindowImplBase::PostTask(std::function<void()> task) {
  {
    // The task is stored before its message is posted, so the UI thread cannot handle the message
    // and miss the task.
    std::lock_guard<std::mutex> lock(tasks_mu_);
    tasks_.push_back(std::move(task));
  }
  return PostMessage(kWmRunTask);
}

void WindowImplBase::RunTasks() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lock(tasks_mu_);
    // Swapping the list out lets the tasks run without the lock, so a task may itself call
    // PostTask. One message runs the whole list, and a later kWmRunTask may find it empty.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t();
}

intptr_t WindowImplBase::SendMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  if (!is_window()) return 0;
  return HandleMessage(msg, wparam, lparam);
}

void WindowImplBase::PostQuitMessage(int exit_code) {
  quit_ = true;
  exit_code_ = exit_code;
  queue_.Wake();
}

bool WindowImplBase::SetTimer(uintptr_t id, int interval_ms) {
  if (!is_window()) return false;
  timers_.Set(id, interval_ms, clock_());
  queue_.Wake();
  return true;
}

bool WindowImplBase::KillTimer(uintptr_t id) { return timers_.Kill(id); }

intptr_t WindowImplBase::OnClose(uint32_t, uintptr_t, intptr_t, bool& handled) {
  // Unhandled, the close goes on to HandleCustomMessage and then to the default, which destroys
  // the window.
  handled = false;
  return 0;
}

intptr_t WindowImplBase::OnDestroy(uint32_t, uintptr_t, intptr_t, bool& handled) {
  handled = false;
  return 0;
}

intptr_t WindowImplBase::HandleCustomMessage(uint32_t, uintptr_t, intptr_t, bool& handled) {
  handled = false;
  return 0;
}

intptr_t WindowImplBase::HandleMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  // Tasks are answered before the hooks and virtuals, so derived windows do not see this message.
  if (msg == kWmRunTask) {
    RunTasks();
    return 0;
  }
  // The accessibility layer's messages come first, as the kit's paint
  // manager sees them before the window does.
  switch (msg) {
    case kWmGetObject:
      if (lparam == uia::kUiaRootObjectId) {
        intptr_t answer = 0;
        AccessibilityManagerBase* a = pm_.GetAccessibility();
        if (a != nullptr && a->OnGetObject(wparam, lparam, &answer)) return answer;
      }
      break;
    case kWmAccessibilityDisconnect:
      pm_.OnAccessibilityDisconnectMessage();
      return 0;
    case kWmWinIniChange:
      if (SettingsChangeHook hook = GetSettingsChangeHook()) hook(wparam);
      break;
    case kWmDestroy:
      uia::UiaReturnRawElementProvider(this, 0, 0, nullptr);
      break;
    default:
      break;
  }
  bool handled = false;
  intptr_t result = 0;
  switch (msg) {
    case kWmClose: result = OnClose(msg, wparam, lparam, handled); break;
    case kWmDestroy: result = OnDestroy(msg, wparam, lparam, handled); break;
    default: break;
  }
  if (handled) return result;
  result = HandleCustomMessage(msg, wparam, lparam, handled);
  if (handled) return result;
  switch (msg) {
    case kWmTimer:
      // Reached only if HandleCustomMessage left the timer unhandled; a derived window that claims
      // it keeps it from the controls.
      pm_.HandleTimer(wparam);
      break;
    case kWmClose:
      DestroyWindow();  // the default for an unhandled close
      break;
    default:
      break;
  }
  return 0;
}

// Posted messages go first, then due timers: timers are the lowest priority,
// as window timers are.
bool WindowImplBase::PumpMessages() {
  // The guard bounds one call, so handlers that keep posting cannot hold an outer loop forever.
  // What is left waits for the next call, as the result is still true.
  for (int guard = 0; guard < 100000 && !quit_; ++guard) {
    Message m;
    if (queue_.TryTake(&m)) {
      if (m.msg == kWmQuit) {
        PostQuitMessage(static_cast<int>(m.wparam));
        break;
      }
      // Tasks run even after the window is destroyed; other messages taken then are dropped.
      if (is_window() || m.msg == kWmRunTask) HandleMessage(m.msg, m.wparam, m.lparam);
      continue;
    }
    uintptr_t id = 0;
    // One timer is taken per round, so a message posted by its handler goes before the next due
    // timer. TakeDue re-arms the timer, so it is not found again at the same clock reading.
    if (is_window() && timers_.TakeDue(clock_(), &id)) {
      HandleMessage(kWmTimer, id, 0);
      continue;
    }
    break;
  }
  return !quit_;
}

int64_t WindowImplBase::NextWakeInMs() const {
  if (quit_ || queue_.size() > 0) return 0;
  if (!is_window()) return -1;
  int64_t next = timers_.NextDeadline();
  if (next < 0) return -1;
  int64_t wait = next - clock_();
  // With a deadline of 130, a clock at 100 gives 30. At 150 the difference is -20, which becomes 0
  // because a negative result would mean that nothing is pending.
  return wait < 0 ? 0 : wait;
}

int WindowImplBase::RunMessageLoop() {
  if (host_ != nullptr) {
    host_->RunLoop();
  } else {
    while (PumpMessages()) {
      int64_t next = timers_.NextDeadline();
      // A timer 250 ms away gives a wait of 250; no timer, or one 5000 ms away, gives 1000, after
      // which the loop pumps and works out the wait again.
      int64_t wait_ms = next < 0 ? 1000 : next - clock_();
      if (wait_ms > 1000) wait_ms = 1000;
      queue_.WaitFor(wait_ms);
    }
  }
  return exit_code_;
}

void WindowImplBase::GetOrigin(int* x, int* y) const {
  *x = 0;
  *y = 0;
  if (host_ != nullptr) host_->GetOrigin(x, y);
}

// Headless, 96 DPI makes one design unit one pixel.
int WindowImplBase::MonitorDpi() const { return host_ != nullptr ? host_->ScreenDpi() : 96; }

}  // namespace ui
