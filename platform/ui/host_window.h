// What the toolkit's accessibility layer asks of the system window that
// shows a paint manager's controls (the "window handle" of its providers).
#ifndef PLATFORM_UI_HOST_WINDOW_H_
#define PLATFORM_UI_HOST_WINDOW_H_

#include <cstdint>

#include "platform/ui/ui_types.h"

namespace ui {

// Window style bits the automation layer reads, with their Windows values.
constexpr uint32_t kWsMaximizeBox = 0x00010000;
constexpr uint32_t kWsMinimizeBox = 0x00020000;
constexpr uint32_t kWsExTopmost = 0x00000008;

enum class ShowCommand { kRestore, kMaximize, kMinimize };

class HostWindow {
 public:
  virtual ~HostWindow() = default;
  // False once the system window is destroyed.
  virtual bool IsWindow() const = 0;
  // Any thread; false when the window no longer takes messages.
  virtual bool PostMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam) = 0;
  // Client origin on the screen in device pixels.
  virtual void GetOrigin(int* x, int* y) const = 0;
  // The window's screen rectangle in device pixels.
  virtual Rect GetWindowRect() const = 0;
  virtual void Show(ShowCommand command) = 0;
  virtual bool IsIconic() const = 0;
  virtual bool IsZoomed() const = 0;
  virtual bool IsEnabled() const = 0;
  virtual uint32_t Style() const = 0;
  virtual uint32_t ExStyle() const = 0;
  // True when the window has an owner window and that owner is disabled.
  virtual bool HasDisabledOwner() const = 0;
  // Gives the system focus to the window.
  virtual void TakeFocus() = 0;
};

}  // namespace ui

#endif  // PLATFORM_UI_HOST_WINDOW_H_
