// Where the toolkit calls its accessibility layer. The layer lives above the
// toolkit (it installs a factory); the toolkit only keeps one per window.
#ifndef PLATFORM_UI_ACCESSIBILITY_HOOKS_H_
#define PLATFORM_UI_ACCESSIBILITY_HOOKS_H_

#include <cstdint>
#include <memory>

namespace ui {

class Control;
class PaintManager;

// Window message numbers the accessibility layer handles.
constexpr uint32_t kWmGetObject = 0x003D;
constexpr uint32_t kWmWinIniChange = 0x001A;
// Posted once for any number of destroyed controls: disconnect their elements.
constexpr uint32_t kWmAccessibilityDisconnect = 0x8002;
// wParam of a settings change that concerns high contrast.
constexpr uintptr_t kSpiSetHighContrast = 0x43;

class AccessibilityManagerBase {
 public:
  virtual ~AccessibilityManagerBase() = default;
  virtual void OnControlDestroyed(Control* control) = 0;
  virtual void FlushPendingDisconnects() = 0;
  // The window's object request; true when answered (result set).
  virtual bool OnGetObject(uintptr_t wparam, intptr_t lparam, intptr_t* result) = 0;
};

using AccessibilityFactory = std::unique_ptr<AccessibilityManagerBase> (*)(PaintManager* pm);
// Process-wide; without one the toolkit serves no accessibility.
void SetAccessibilityFactory(AccessibilityFactory factory);
AccessibilityFactory GetAccessibilityFactory();
// Called for a settings change message (wParam as the window got it).
using SettingsChangeHook = void (*)(uintptr_t wparam);
void SetSettingsChangeHook(SettingsChangeHook hook);
SettingsChangeHook GetSettingsChangeHook();

}  // namespace ui

#endif  // PLATFORM_UI_ACCESSIBILITY_HOOKS_H_
