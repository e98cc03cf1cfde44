/*
 * Holds two process-wide function pointers in atomics, so one thread may set a hook while another
 * reads it; both start null, and a later set replaces the earlier one.
 */
#include "platform/ui/accessibility_hooks.h"

#include <atomic>

namespace ui {
namespace {

std::atomic<AccessibilityFactory> g_factory{nullptr};
std::atomic<SettingsChangeHook> g_settings_hook{nullptr};

}  // namespace

void SetAccessibilityFactory(AccessibilityFactory factory) { g_factory.store(factory); }
AccessibilityFactory GetAccessibilityFactory() { return g_factory.load(); }
void SetSettingsChangeHook(SettingsChangeHook hook) { g_settings_hook.store(hook); }
SettingsChangeHook GetSettingsChangeHook() { return g_settings_hook.load(); }

}  // namespace ui
