// One per window: creates element providers on demand, one per control,
// and disconnects them when controls or the window go. UI thread only.
#ifndef COMMON_ACCESSIBILITY_DUI_ACCESSIBILITY_MANAGER_H_
#define COMMON_ACCESSIBILITY_DUI_ACCESSIBILITY_MANAGER_H_

#include <cstddef>
#include <map>
#include <unordered_set>

#include "platform/ui/accessibility_hooks.h"

namespace ui {
class Control;
class PaintManager;
}  // namespace ui

class CDuiAccessibilityProvider;
class CDuiRootProvider;

class CDuiAccessibilityManager : public ui::AccessibilityManagerBase {
 public:
  explicit CDuiAccessibilityManager(ui::PaintManager* pm);
  ~CDuiAccessibilityManager() override;
  CDuiAccessibilityManager(const CDuiAccessibilityManager&) = delete;
  CDuiAccessibilityManager& operator=(const CDuiAccessibilityManager&) = delete;

  // Not add-referenced; null for no control.
  CDuiAccessibilityProvider* GetProvider(ui::Control* control);
  CDuiRootProvider* GetRootProvider();
  void DisconnectAll();

  // ui::AccessibilityManagerBase
  void OnControlDestroyed(ui::Control* control) override;
  void FlushPendingDisconnects() override;
  bool OnGetObject(uintptr_t wparam, intptr_t lparam, intptr_t* result) override;

  size_t provider_count() const { return providers_.size(); }
  size_t pending_count() const { return pending_.size(); }

 private:
  ui::PaintManager* pm_;                // Owns this.
  CDuiRootProvider* root_ = nullptr;    // One reference held.
  // One reference held per entry.
  std::map<ui::Control*, CDuiAccessibilityProvider*> providers_;
  // Elements of destroyed controls waiting for the disconnect message; one
  // reference held per entry.
  std::unordered_set<CDuiAccessibilityProvider*> pending_;
};

// Makes every window of the process serve its controls to accessibility
// clients (and watch the high-contrast setting).
void InstallAccessibilitySupport();

#endif  // COMMON_ACCESSIBILITY_DUI_ACCESSIBILITY_MANAGER_H_
