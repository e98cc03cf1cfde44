/*
 * Answers UI Automation calls for the window (CDuiRootProvider) and for the controls in it.
 * Elements are reached from the root by navigation, hit testing, focus or search: the code finds a
 * ui::Control through the paint manager or a container, asks the manager for that control's
 * provider and returns it with a reference added. Clients can keep a provider after its control is
 * gone, so calls that need the control test for it first and report it as unavailable. Out
 * parameters are cleared before that test, so a failed call leaves no stale value behind.
 */
#include "common/Accessibility/dui_accessibility_provider.h"

#include <cmath>

#include "platform/ui/automation_ids.h"
#include "common/Accessibility/dui_accessibility_manager.h"
#include "common/Accessibility/dui_accessibility_properties.h"
#include "common/Accessibility/dui_pattern_providers.h"
#include "platform/ui/container.h"
#include "platform/ui/control.h"
#include "platform/ui/host_window.h"
#include "platform/ui/paint_manager.h"

namespace {

// Every element and root takes the next number; process-wide.
std::atomic<int32_t> g_next_runtime_number{1};

// COM hands the caller a reference with every returned pointer. Null passes through, so a lookup
// that found nothing needs no test of its own.
template <typename T>
T* Referenced(T* p) {
  if (p != nullptr) p->AddRef();
  return p;
}

uia::IRawElementProviderFragment* AsFragment(CDuiAccessibilityProvider* p) {
  return Referenced(static_cast<uia::IRawElementProviderFragment*>(p));
}

// A null control is accepted, so the parent of a top control can be passed in unchecked. The cast
// relies on the name IContainer yielding a ui::Container.
ui::Container* ItemList(ui::Control* c) {
  return c == nullptr ? nullptr : static_cast<ui::Container*>(c->GetInterface("IContainer"));
}

}  // namespace

CDuiAccessibilityProvider::CDuiAccessibilityProvider() = default;
CDuiAccessibilityProvider::~CDuiAccessibilityProvider() = default;

// The number is drawn anew for each provider, so a control created at the address of a destroyed
// one does not inherit its runtime id.
void CDuiAccessibilityProvider::Initialize(ui::Control* control, ui::PaintManager* pm) {
  control_ = control;
  pm_ = pm;
  alive_ = true;
  runtime_number_ = g_next_runtime_number.fetch_add(1);
}

// The object outlives this call for as long as clients hold references; it merely stops answering
// for the control. The manager clears the paint manager for the root and leaves it in place for
// elements.
void CDuiAccessibilityProvider::MarkDead(bool clear_paint_manager) {
  alive_ = false;
  control_ = nullptr;
  if (clear_paint_manager) pm_ = nullptr;
}

CDuiAccessibilityManager* CDuiAccessibilityProvider::Manager() const {
  if (pm_ == nullptr) return nullptr;
  return dynamic_cast<CDuiAccessibilityManager*>(pm_->GetAccessibility());
}

uia::HRESULT CDuiAccessibilityProvider::Unavailable() const {
  return uia::UIA_E_ELEMENTNOTAVAILABLE;
}

uia::HRESULT CDuiAccessibilityProvider::QueryInterface(uia::Iid iid, void** out) {
  if (out == nullptr) return uia::E_POINTER;
  *out = nullptr;
  // The base has to be chosen before the pointer becomes void*, since with several bases each may
  // sit at its own address. kUnknown goes through the simple interface each time, which gives the
  // object one identity.
  if (iid == uia::Iid::kUnknown || iid == uia::Iid::kRawElementProviderSimple) {
    *out = static_cast<IRawElementProviderSimple*>(this);
  } else if (iid == uia::Iid::kRawElementProviderFragment) {
    *out = static_cast<uia::IRawElementProviderFragment*>(this);
  } else {
    return uia::E_NOINTERFACE;
  }
  AddRef();
  return uia::S_OK;
}

uint32_t CDuiAccessibilityProvider::AddRef() { return ref_.fetch_add(1) + 1; }

uint32_t CDuiAccessibilityProvider::Release() {
  // fetch_sub returns the count before the change, so 1 gives 0 here. The result is kept in a
  // local because the members are gone after the delete.
  uint32_t left = ref_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

uia::HRESULT CDuiAccessibilityProvider::get_ProviderOptions(int* out) {
  if (out == nullptr) return uia::E_INVALIDARG;
  *out = uia::kProviderOptions;
  return uia::S_OK;
}

uia::HRESULT CDuiAccessibilityProvider::GetPatternProvider(int pattern_id, IUnknown** out) {
  if (out == nullptr) return uia::E_INVALIDARG;
  *out = nullptr;
  if (LiveControl() == nullptr) return Unavailable();
  *out = CreatePatternProvider(this, pattern_id);
  return uia::S_OK;
}

uia::HRESULT CDuiAccessibilityProvider::GetPropertyValue(int property_id, uia::Variant* out) {
  if (out == nullptr) return uia::E_INVALIDARG;
  *out = uia::Variant();
  ui::Control* c = LiveControl();
  if (c == nullptr) return Unavailable();
  GetElementPropertyValue(c, property_id, out);
  return uia::S_OK;
}

uia::HRESULT CDuiAccessibilityProvider::get_HostRawElementProvider(
    IRawElementProviderSimple** out) {
  if (out == nullptr) return uia::E_INVALIDARG;
  *out = nullptr;
  return uia::S_OK;
}

uia::HRESULT CDuiAccessibilityProvider::Navigate(uia::NavigateDirection direction,
                                                 uia::IRawElementProviderFragment** out) {
  if (out == nullptr) return uia::E_INVALIDARG;
  *out = nullptr;
  ui::Control* c = LiveControl();
  if (c == nullptr) return Unavailable();
  CDuiAccessibilityManager* m = Manager();
  if (m == nullptr) return uia::E_FAIL;
  ui::Control* target = nullptr;
  switch (direction) {
    case uia::kParent:
      if (c->parent() == nullptr) {
        *out = AsFragment(m->GetRootProvider());
        return uia::S_OK;
      }
      target = c->parent();
      break;
    case uia::kNextSibling:
    case uia::kPreviousSibling: {
      // Hidden siblings count like any other.
      ui::Container* list = ItemList(c->parent());
      // A top control has no parent list, so it has no siblings; this is a normal result, not an
      // error.
      if (list == nullptr) return uia::S_OK;
      // Stepping back from item 0 asks for -1, and stepping on from the last asks for count(), so
      // this depends on ItemAt returning null out of range.
      int index = list->IndexOf(c) + (direction == uia::kNextSibling ? 1 : -1);
      target = list->ItemAt(index);
      break;
    }
    case uia::kFirstChild:
    case uia::kLastChild: {
      ui::Container* list = ItemList(c);
      // An empty container must stop here, or kLastChild would ask for item -1.
      if (list == nullptr || list->count() == 0) return uia::S_OK;
      target = list->ItemAt(direction == uia::kFirstChild ? 0 : list->count() - 1);
      break;
    }
  }
  if (target != nullptr) *out = AsFragment(m->GetProvider(target));
  return uia::S_OK;
}

// The leading kUiaAppendRuntimeId makes UI Automation add the window's own id, so the number has
// to be unique only within the process.
uia::HRESULT CDuiAccessibilityProvider::GetRuntimeId(std::vector<int32_t>* out) {
  if (out == nullptr) return uia::E_INVALIDARG;
  out->clear();
  if (LiveControl() == nullptr) return Unavailable();
  *out = {uia::kUiaAppendRuntimeId, runtime_number_};
  return uia::S_OK;
}

uia::HRESULT CDuiAccessibilityProvider::get_BoundingRectangle(uia::UiaRect* out) {
  if (out == nullptr) return uia::E_INVALIDARG;
  *out = uia::UiaRect();
  ui::Control* c = LiveControl();
  if (c == nullptr) return Unavailable();
  ui::HostWindow* w = pm_->host_window();
  if (w == nullptr) return uia::S_OK;
  int ox = 0, oy = 0;
  w->GetOrigin(&ox, &oy);
  // Device coordinates relative to the window are moved to the screen by the origin; the size is
  // unaffected. With origin (100, 50), a device rectangle from (10, 20) to (90, 40) becomes left
  // 110, top 70, width 80, height 20.
  ui::Rect r = pm_->ToDeviceRect(c->GetPos());
  *out = uia::UiaRect{static_cast<double>(r.left + ox), static_cast<double>(r.top + oy),
                      static_cast<double>(r.width()), static_cast<double>(r.height())};
  return uia::S_OK;
}

uia::HRESULT CDuiAccessibilityProvider::GetEmbeddedFragmentRoots(
    std::vector<IRawElementProviderSimple*>* out) {
  if (out == nullptr) return uia::E_INVALIDARG;
  out->clear();
  if (LiveControl() == nullptr) return Unavailable();
  return uia::S_OK;
}

uia::HRESULT CDuiAccessibilityProvider::SetFocus() {
  ui::Control* c = LiveControl();
  if (c == nullptr) return Unavailable();
  pm_->SetFocus(c);
  return uia::S_OK;
}

uia::HRESULT CDuiAccessibilityProvider::get_FragmentRoot(
    uia::IRawElementProviderFragmentRoot** out) {
  if (out == nullptr) return uia::E_INVALIDARG;
  *out = nullptr;
  if (LiveControl() == nullptr) return Unavailable();
  CDuiAccessibilityManager* m = Manager();
  if (m == nullptr) return uia::E_FAIL;
  *out = Referenced(static_cast<uia::IRawElementProviderFragmentRoot*>(m->GetRootProvider()));
  return uia::S_OK;
}

// Root ------------------------------------------------------------------

uia::HRESULT CDuiRootProvider::QueryInterface(uia::Iid iid, void** out) {
  if (out == nullptr) return uia::E_POINTER;
  *out = nullptr;
  if (iid == uia::Iid::kRawElementProviderFragmentRoot) {
    *out = static_cast<uia::IRawElementProviderFragmentRoot*>(this);
  } else if (iid == uia::Iid::kItemContainerProvider) {
    *out = static_cast<IItemContainerProvider*>(this);
  } else {
    // The base adds its own reference, so this branch returns before the AddRef below; falling
    // through would count twice and leak the root.
    return CDuiAccessibilityProvider::QueryInterface(iid, out);
  }
  AddRef();
  return uia::S_OK;
}

uia::HRESULT CDuiRootProvider::GetPatternProvider(int pattern_id, IUnknown** out) {
  if (out == nullptr) return uia::E_INVALIDARG;
  *out = nullptr;
  // The root is initialized with a null control, so the element test for a live control cannot
  // serve here; usable() takes its place.
  if (!usable()) return Unavailable();
  if (pattern_id == uia_ids::kWindowPattern) {
    *out = CreateWindowPatternProvider(this);
  } else if (pattern_id == uia_ids::kItemContainerPattern) {
    *out = Referenced(static_cast<IItemContainerProvider*>(this));
  }
  return uia::S_OK;
}

uia::HRESULT CDuiRootProvider::GetPropertyValue(int property_id, uia::Variant* out) {
  if (out == nullptr) return uia::E_INVALIDARG;
  *out = uia::Variant();
  if (!usable()) return Unavailable();
  // Ids not listed stay empty, which lets UI Automation use the host window provider's value.
  if (property_id == uia_ids::kControlTypeProperty) {
    *out = uia::Variant::I4(uia_ids::kWindow);
  } else if (property_id == uia_ids::kIsControlElementProperty ||
             property_id == uia_ids::kIsContentElementProperty) {
    *out = uia::Variant::Bool(true);
  }
  return uia::S_OK;
}

uia::HRESULT CDuiRootProvider::get_HostRawElementProvider(IRawElementProviderSimple** out) {
  if (out == nullptr) return uia::E_INVALIDARG;
  *out = nullptr;
  if (!usable()) return Unavailable();
  ui::HostWindow* w = pm_->host_window();
  if (w == nullptr) return uia::S_OK;
  return UiaHostProviderFromHwnd(w, out);
}

uia::HRESULT CDuiRootProvider::Navigate(uia::NavigateDirection direction,
                                        uia::IRawElementProviderFragment** out) {
  if (out == nullptr) return uia::E_INVALIDARG;
  *out = nullptr;
  if (!usable()) return Unavailable();
  // Parent and siblings are left null: UI Automation finds a window's neighbours through its host
  // provider.
  if (direction != uia::kFirstChild && direction != uia::kLastChild) return uia::S_OK;
  CDuiAccessibilityManager* m = Manager();
  if (m == nullptr) return uia::E_FAIL;
  ui::Control* root = pm_->root();
  if (root == nullptr) return uia::S_OK;
  ui::Container* list = ItemList(root);
  ui::Control* target = root;
  // The top control is passed over when it has items: with A, B and C inside, kFirstChild gives A
  // and kLastChild gives C. It is returned itself only when it has none.
  if (list != nullptr && list->count() > 0) {
    target = list->ItemAt(direction == uia::kFirstChild ? 0 : list->count() - 1);
  }
  *out = AsFragment(m->GetProvider(target));
  return uia::S_OK;
}

uia::HRESULT CDuiRootProvider::GetRuntimeId(std::vector<int32_t>* out) {
  if (out == nullptr) return uia::E_INVALIDARG;
  out->clear();
  if (!usable()) return Unavailable();
  // Succeeds with an empty id, since UI Automation builds the id of a window-hosted root from the
  // window.
  return uia::S_OK;
}

uia::HRESULT CDuiRootProvider::get_BoundingRectangle(uia::UiaRect* out) {
  if (out == nullptr) return uia::E_INVALIDARG;
  *out = uia::UiaRect();
  if (!usable()) return Unavailable();
  ui::HostWindow* w = pm_->host_window();
  if (w == nullptr) return uia::S_OK;
  ui::Rect r = w->GetWindowRect();
  *out = uia::UiaRect{static_cast<double>(r.left), static_cast<double>(r.top),
                      static_cast<double>(r.width()), static_cast<double>(r.height())};
  return uia::S_OK;
}

uia::HRESULT CDuiRootProvider::SetFocus() {
  if (!usable()) return Unavailable();
  if (ui::HostWindow* w = pm_->host_window()) w->TakeFocus();
  return uia::S_OK;
}

uia::HRESULT CDuiRootProvider::get_FragmentRoot(uia::IRawElementProviderFragmentRoot** out) {
  if (out == nullptr) return uia::E_INVALIDARG;
  *out = nullptr;
  if (!usable()) return Unavailable();
  *out = Referenced(static_cast<uia::IRawElementProviderFragmentRoot*>(this));
  return uia::S_OK;
}

uia::HRESULT CDuiRootProvider::ElementProviderFromPoint(double x, double y,
                                                        uia::IRawElementProviderFragment** out) {
  if (out == nullptr) return uia::E_INVALIDARG;
  *out = nullptr;
  if (!usable()) return Unavailable();
  ui::HostWindow* w = pm_->host_window();
  if (w == nullptr) return uia::E_FAIL;
  CDuiAccessibilityManager* m = Manager();
  if (m == nullptr) return uia::E_FAIL;
  int ox = 0, oy = 0;
  // Undoes the shift made in the elements' get_BoundingRectangle: x 110.7 with an origin of 100
  // becomes 110, then 10 inside the window.
  w->GetOrigin(&ox, &oy);
  // Truncated to whole screen pixels, as the system's point conversion does.
  double cx = static_cast<double>(static_cast<int>(std::trunc(x)) - ox);
  double cy = static_cast<double>(static_cast<int>(std::trunc(y)) - oy);
  ui::Control* hit = pm_->ControlAtDevicePoint(cx, cy);
  if (hit != nullptr) *out = AsFragment(m->GetProvider(hit));
  return uia::S_OK;
}

uia::HRESULT CDuiRootProvider::GetFocus(uia::IRawElementProviderFragment** out) {
  if (out == nullptr) return uia::E_INVALIDARG;
  *out = nullptr;
  if (!usable()) return Unavailable();
  ui::Control* focus = pm_->GetFocus();
  if (focus == nullptr) return uia::S_OK;
  CDuiAccessibilityManager* m = Manager();
  if (m == nullptr) return uia::E_FAIL;
  *out = AsFragment(m->GetProvider(focus));
  return uia::S_OK;
}

uia::HRESULT CDuiRootProvider::FindItemByProperty(IRawElementProviderSimple* start_after,
                                                  int property_id, const uia::Variant& value,
                                                  IRawElementProviderSimple** out) {
  if (out == nullptr) return uia::E_INVALIDARG;
  *out = nullptr;
  if (!usable()) return Unavailable();
  ui::Control* found = nullptr;
  if (property_id == uia_ids::kAnyProperty) {
    // A query yields at most one match, so asking for the next one after it ends the search.
    if (start_after != nullptr) return uia::S_OK;
    ui::Control* root = pm_->root();
    ui::Container* list = ItemList(root);
    // The first item stands for any item; an empty or plain top control stands for itself. A null
    // root falls out at the null test below.
    found = list != nullptr && list->count() > 0 ? list->ItemAt(0) : root;
  } else if (property_id == uia_ids::kAutomationIdProperty) {
    // The type is tested before start_after, so a wrong value fails even when the search is being
    // continued.
    if (value.vt != uia::VT_BSTR || value.bstr_null) return uia::E_INVALIDARG;
    if (start_after != nullptr) return uia::S_OK;
    found = pm_->FindControl(value.bstr);
  } else {
    return uia::E_INVALIDARG;
  }
  if (found == nullptr) return uia::S_OK;
  CDuiAccessibilityManager* m = Manager();
  if (m == nullptr) return uia::E_FAIL;
  *out = Referenced(static_cast<IRawElementProviderSimple*>(m->GetProvider(found)));
  return uia::S_OK;
}
