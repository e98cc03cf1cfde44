// The high-contrast watcher: the window's settings-change message re-reads
// the desktop's setting and logs it; other settings are ignored.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/Accessibility/accessibility_settings_watcher.h"
#include "common/Accessibility/dui_accessibility_manager.h"
#include "common/logger.h"
#include "platform/ui/accessibility_hooks.h"

namespace {

// A file that cannot be opened gives an empty string, so a log that was not written shows up below
// as a count of 0, not as an error here.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character past the last hit, so overlapping matches count too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(AccessibilitySettings, HighContrastChangeIsReadAndLogged) {
  // mkdtemp writes the real name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char dir[] = "/tmp/a11y_settings_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string log = std::string(dir) + "/a11y.log";
  CLogger::GetInstance()->Init(L"", std::wstring(log.begin(), log.end()), CLogger::kDefaultMaxSize, 0, true);
  InstallAccessibilitySupport();
  AccessibilitySettingsWatcher& w = AccessibilitySettingsWatcher::Instance();
  bool desktop = true;
  // The lambda keeps a reference to the local variable. The reader has to be replaced before the
  // test returns, which the later set_reader call does.
  w.set_reader([&] { return desktop; });

  ui::SettingsChangeHook hook = ui::GetSettingsChangeHook();
  ASSERT_NE(hook, nullptr);
  hook(ui::kSpiSetHighContrast);
  EXPECT_TRUE(w.high_contrast());
  hook(0x2F);  // another setting: not read
  // The desktop now differs from the stored value, so a stored value that stays true proves the
  // next message did not call the reader.
  desktop = false;
  hook(0x2F);
  EXPECT_TRUE(w.high_contrast());
  hook(0);  // "any setting": read and logged even when unchanged later
  EXPECT_FALSE(w.high_contrast());
  hook(0);
  std::string text = ReadAll(log);
  // The first message logs 1 once, the two zero messages log 0 twice, and the two 0x2F messages
  // log nothing.
  EXPECT_EQ(Count(text, "[Accessibility] High contrast changed: 1"), 1u) << text;
  EXPECT_EQ(Count(text, "[Accessibility] High contrast changed: 0"), 2u) << text;

  // The desktop stand-in: a high-contrast GTK theme.
  setenv("GTK_THEME", "HighContrast", 1);
  EXPECT_TRUE(AccessibilitySettingsWatcher::ReadDesktopHighContrast());
  setenv("GTK_THEME", "Adwaita", 1);
  // The environment belongs to the whole process, so the variable is removed for the tests that
  // run after this one.
  unsetenv("GTK_THEME");
  w.set_reader(&AccessibilitySettingsWatcher::ReadDesktopHighContrast);
  // The log goes first, because rmdir removes only an empty directory.
  unlink(log.c_str());
  rmdir(dir);
}

}  // namespace
