/*
 * Maps controls to the automation providers that clients hold, and owns one reference to each
 * provider it stores. A provider starts in providers_, moves to pending_ when its control is
 * destroyed, and is released after UIA has been told to disconnect it, either by the posted flush
 * or by DisconnectAll. The root provider is kept apart, since it stands for the window and has no
 * control. InstallAccessibilitySupport hooks all this into the toolkit through two function
 * pointers.
 */
#include "common/Accessibility/dui_accessibility_manager.h"

#include <memory>

#include "common/Accessibility/accessibility_settings_watcher.h"
#include "common/Accessibility/dui_accessibility_provider.h"
#include "platform/ui/automation.h"
#include "platform/ui/paint_manager.h"

CDuiAccessibilityManager::CDuiAccessibilityManager(ui::PaintManager* pm) : pm_(pm) {}

CDuiAccessibilityManager::~CDuiAccessibilityManager() { DisconnectAll(); }

CDuiAccessibilityProvider* CDuiAccessibilityManager::GetProvider(ui::Control* control) {
  if (control == nullptr || pm_ == nullptr) return nullptr;
  auto it = providers_.find(control);
  if (it != providers_.end()) {
    // A dead entry loses the map's reference and is replaced below, so callers get a live
    // provider.
    if (it->second->alive()) return it->second;
    it->second->Release();
    providers_.erase(it);
  }
  auto* p = new CDuiAccessibilityProvider();
  p->AddRef();
  p->Initialize(control, pm_);
  providers_[control] = p;
  return p;
}

CDuiRootProvider* CDuiAccessibilityManager::GetRootProvider() {
  if (pm_ == nullptr) return nullptr;
  if (root_ != nullptr) {
    if (root_->alive()) return root_;
    root_->Release();
    root_ = nullptr;
  }
  root_ = new CDuiRootProvider();
  root_->AddRef();
  root_->Initialize(nullptr, pm_);
  return root_;
}

void CDuiAccessibilityManager::OnControlDestroyed(ui::Control* control) {
  auto it = providers_.find(control);
  if (it == providers_.end()) return;
  CDuiAccessibilityProvider* p = it->second;
  p->MarkDead(false);
  providers_.erase(it);
  // The map's reference moves to the pending set.
  if (!pending_.insert(p).second) p->Release();
  pm_->PostAccessibilityDisconnect();
}

void CDuiAccessibilityManager::FlushPendingDisconnects() {
  std::unordered_set<CDuiAccessibilityProvider*> taken;
  // Swapped out first, so a control destroyed during a disconnect call goes into a fresh set and
  // leaves this loop's iterator valid.
  taken.swap(pending_);
  for (CDuiAccessibilityProvider* p : taken) {
    uia::UiaDisconnectProvider(p);
    p->Release();
  }
}

void CDuiAccessibilityManager::DisconnectAll() {
  // Providers of destroyed controls are no longer in providers_, so the loop below would miss
  // them.
  FlushPendingDisconnects();
  std::map<ui::Control*, CDuiAccessibilityProvider*> providers;
  providers.swap(providers_);
  for (auto& kv : providers) {
    uia::UiaDisconnectProvider(kv.second);
    kv.second->MarkDead(false);
    kv.second->Release();
  }
  if (root_ != nullptr) {
    CDuiRootProvider* root = root_;
    root_ = nullptr;
    uia::UiaDisconnectProvider(root);
    // Clients may still hold the root; without its paint manager it can no longer reach the
    // window.
    root->MarkDead(true);
    root->Release();
  }
}

bool CDuiAccessibilityManager::OnGetObject(uintptr_t wparam, intptr_t lparam, intptr_t* result) {
  if (lparam != uia::kUiaRootObjectId) return false;
  CDuiRootProvider* root = GetRootProvider();
  if (root == nullptr) return false;
  *result = uia::UiaReturnRawElementProvider(pm_->host_window(), wparam, lparam, root);
  return true;
}

namespace {

std::unique_ptr<ui::AccessibilityManagerBase> MakeManager(ui::PaintManager* pm) {
  return std::make_unique<CDuiAccessibilityManager>(pm);
}

void OnSettingsChange(uintptr_t wparam) {
  AccessibilitySettingsWatcher::Instance().OnSettingsChange(wparam);
}

}  // namespace

void InstallAccessibilitySupport() {
  ui::SetAccessibilityFactory(&MakeManager);
  ui::SetSettingsChangeHook(&OnSettingsChange);
}
