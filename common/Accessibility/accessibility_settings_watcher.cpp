/*
 * Keeps one process-wide high-contrast flag in step with the desktop. The constructor runs the
 * reader once, so the flag holds a real value before the first notification; after that,
 * OnSettingsChange calls the reader again and stores its answer. Callers load the atomic flag
 * without touching the environment or GSettings. The reader has no lock, so replace it on the
 * thread that delivers settings changes.
 */
#include "common/Accessibility/accessibility_settings_watcher.h"

#include <gio/gio.h>

#include <cstring>

#include "common/logger.h"
#include "platform/ui/accessibility_hooks.h"

namespace {

constexpr char kA11ySchema[] = "org.gnome.desktop.a11y.interface";
constexpr char kHighContrastKey[] = "high-contrast";

bool ThemeSaysHighContrast(const char* theme) {
  return theme != nullptr && (std::strstr(theme, "HighContrast") != nullptr ||
                              std::strstr(theme, "highcontrast") != nullptr);
}

}  // namespace

AccessibilitySettingsWatcher& AccessibilitySettingsWatcher::Instance() {
  static AccessibilitySettingsWatcher* watcher = new AccessibilitySettingsWatcher();
  return *watcher;
}

AccessibilitySettingsWatcher::AccessibilitySettingsWatcher() : reader_(&ReadDesktopHighContrast) {
  high_contrast_ = reader_();
}

bool AccessibilitySettingsWatcher::ReadDesktopHighContrast() {
  // The environment wins: GTK_THEME=HighContrast:dark returns true without asking GSettings.
  if (ThemeSaysHighContrast(g_getenv("GTK_THEME"))) return true;
  // Looked up first: opening a schema that is not installed aborts.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kA11ySchema, TRUE);
  if (schema == nullptr) return false;
  bool on = false;
  // GLib aborts on reading a key the schema lacks.
  if (g_settings_schema_has_key(schema, kHighContrastKey)) {
    GSettings* settings = g_settings_new(kA11ySchema);
    on = g_settings_get_boolean(settings, kHighContrastKey) == TRUE;
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return on;
}

void AccessibilitySettingsWatcher::set_reader(std::function<bool()> reader) {
  // high_contrast_ keeps its old value until the next OnSettingsChange.
  reader_ = std::move(reader);
}

void AccessibilitySettingsWatcher::OnSettingsChange(uintptr_t wparam) {
  if (wparam != 0 && wparam != ui::kSpiSetHighContrast) return;
  bool on = reader_ ? reader_() : false;
  high_contrast_ = on;
  TLOG(CLogger::kInfo, L"[Accessibility] High contrast changed: %d", on ? 1 : 0);
}
