// Whether the desktop asks for high contrast, re-read when the window is
// told that settings changed. Process-wide.
#ifndef COMMON_ACCESSIBILITY_ACCESSIBILITY_SETTINGS_WATCHER_H_
#define COMMON_ACCESSIBILITY_ACCESSIBILITY_SETTINGS_WATCHER_H_

#include <atomic>
#include <cstdint>
#include <functional>

class AccessibilitySettingsWatcher {
 public:
  // Created on first use (thread-safe), lives to process exit.
  static AccessibilitySettingsWatcher& Instance();

  // The desktop's setting: the GNOME accessibility key "high-contrast", or a
  // GTK theme whose name says HighContrast. False when neither can be read.
  static bool ReadDesktopHighContrast();

  bool high_contrast() const { return high_contrast_.load(); }
  // A settings change: 0 (any setting) or high contrast re-reads and logs;
  // other values are ignored.
  void OnSettingsChange(uintptr_t wparam);
  // Tests replace the desktop reader.
  void set_reader(std::function<bool()> reader);

 private:
  AccessibilitySettingsWatcher();

  std::function<bool()> reader_;
  std::atomic<bool> high_contrast_{false};
};

#endif  // COMMON_ACCESSIBILITY_ACCESSIBILITY_SETTINGS_WATCHER_H_
