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

using namespace uia;

namespace {

// Every element and root takes the next number; process-wide.
std::atomic<int32_t> g_next_runtime_number{1};

template <typename T>
T* Referenced(T* p) {
  if (p != nullptr) p->AddRef();
  return p;
}

IRawElementProviderFragment* AsFragment(CDuiAccessibilityProvider* p) {
  return Referenced(static_cast<IRawElementProviderFragment*>(p));
}

ui::Container* ItemList(ui::Control* c) {
  return c == nullptr ? nullptr : static_cast<ui::Container*>(c->GetInterface("IContainer"));
}

}  // namespace

CDuiAccessibilityProvider::CDuiAccessibilityProvider() = default;
CDuiAccessibilityProvider::~CDuiAccessibilityProvider() = default;

void CDuiAccessibilityProvider::Initialize(ui::Control* control, ui::PaintManager* pm) {
  control_ = control;
  pm_ = pm;
  alive_ = true;
  runtime_number_ = g_next_runtime_number.fetch_add(1);
}

void CDuiAccessibilityProvider::MarkDead(bool clear_paint_manager) {
  alive_ = false;
  control_ = nullptr;
  if (clear_paint_manager) pm_ = nullptr;
}

CDuiAccessibilityManager* CDuiAccessibilityProvider::Manager() const {
  if (pm_ == nullptr) return nullptr;
  return dynamic_cast<CDuiAccessibilityManager*>(pm_->GetAccessibility());
}

HRESULT CDuiAccessibilityProvider::Unavailable() const { return UIA_E_ELEMENTNOTAVAILABLE; }

HRESULT CDuiAccessibilityProvider::QueryInterface(Iid iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (iid == Iid::kUnknown || iid == Iid::kRawElementProviderSimple) {
    *out = static_cast<IRawElementProviderSimple*>(this);
  } else if (iid == Iid::kRawElementProviderFragment) {
    *out = static_cast<IRawElementProviderFragment*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

uint32_t CDuiAccessibilityProvider::AddRef() { return ref_.fetch_add(1) + 1; }

uint32_t CDuiAccessibilityProvider::Release() {
  uint32_t left = ref_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

HRESULT CDuiAccessibilityProvider::get_ProviderOptions(int* out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = kProviderOptions;
  return S_OK;
}

HRESULT CDuiAccessibilityProvider::GetPatternProvider(int pattern_id, IUnknown** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (LiveControl() == nullptr) return Unavailable();
  *out = CreatePatternProvider(this, pattern_id);
  return S_OK;
}

HRESULT CDuiAccessibilityProvider::GetPropertyValue(int property_id, Variant* out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = Variant();
  ui::Control* c = LiveControl();
  if (c == nullptr) return Unavailable();
  GetElementPropertyValue(c, property_id, out);
  return S_OK;
}

HRESULT CDuiAccessibilityProvider::get_HostRawElementProvider(IRawElementProviderSimple** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  return S_OK;
}

HRESULT CDuiAccessibilityProvider::Navigate(NavigateDirection direction,
                                            IRawElementProviderFragment** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  ui::Control* c = LiveControl();
  if (c == nullptr) return Unavailable();
  CDuiAccessibilityManager* m = Manager();
  if (m == nullptr) return E_FAIL;
  ui::Control* target = nullptr;
  switch (direction) {
    case kParent:
      if (c->parent() == nullptr) {
        *out = AsFragment(m->GetRootProvider());
        return S_OK;
      }
      target = c->parent();
      break;
    case kNextSibling:
    case kPreviousSibling: {
      // Hidden siblings count like any other.
      ui::Container* list = ItemList(c->parent());
      if (list == nullptr) return S_OK;
      int index = list->IndexOf(c) + (direction == kNextSibling ? 1 : -1);
      target = list->ItemAt(index);
      break;
    }
    case kFirstChild:
    case kLastChild: {
      ui::Container* list = ItemList(c);
      if (list == nullptr || list->count() == 0) return S_OK;
      target = list->ItemAt(direction == kFirstChild ? 0 : list->count() - 1);
      break;
    }
  }
  if (target != nullptr) *out = AsFragment(m->GetProvider(target));
  return S_OK;
}

HRESULT CDuiAccessibilityProvider::GetRuntimeId(std::vector<int32_t>* out) {
  if (out == nullptr) return E_INVALIDARG;
  out->clear();
  if (LiveControl() == nullptr) return Unavailable();
  *out = {kUiaAppendRuntimeId, runtime_number_};
  return S_OK;
}

HRESULT CDuiAccessibilityProvider::get_BoundingRectangle(UiaRect* out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = UiaRect();
  ui::Control* c = LiveControl();
  if (c == nullptr) return Unavailable();
  ui::HostWindow* w = pm_->host_window();
  if (w == nullptr) return S_OK;
  int ox = 0, oy = 0;
  w->GetOrigin(&ox, &oy);
  ui::Rect r = pm_->ToDeviceRect(c->GetPos());
  *out = UiaRect{static_cast<double>(r.left + ox), static_cast<double>(r.top + oy),
                 static_cast<double>(r.width()), static_cast<double>(r.height())};
  return S_OK;
}

HRESULT CDuiAccessibilityProvider::GetEmbeddedFragmentRoots(
    std::vector<IRawElementProviderSimple*>* out) {
  if (out == nullptr) return E_INVALIDARG;
  out->clear();
  if (LiveControl() == nullptr) return Unavailable();
  return S_OK;
}

HRESULT CDuiAccessibilityProvider::SetFocus() {
  ui::Control* c = LiveControl();
  if (c == nullptr) return Unavailable();
  pm_->SetFocus(c);
  return S_OK;
}

HRESULT CDuiAccessibilityProvider::get_FragmentRoot(IRawElementProviderFragmentRoot** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (LiveControl() == nullptr) return Unavailable();
  CDuiAccessibilityManager* m = Manager();
  if (m == nullptr) return E_FAIL;
  *out = Referenced(static_cast<IRawElementProviderFragmentRoot*>(m->GetRootProvider()));
  return S_OK;
}

// Root ------------------------------------------------------------------

HRESULT CDuiRootProvider::QueryInterface(Iid iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (iid == Iid::kRawElementProviderFragmentRoot) {
    *out = static_cast<IRawElementProviderFragmentRoot*>(this);
  } else if (iid == Iid::kItemContainerProvider) {
    *out = static_cast<IItemContainerProvider*>(this);
  } else {
    return CDuiAccessibilityProvider::QueryInterface(iid, out);
  }
  AddRef();
  return S_OK;
}

HRESULT CDuiRootProvider::GetPatternProvider(int pattern_id, IUnknown** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (!usable()) return Unavailable();
  if (pattern_id == uia_ids::kWindowPattern) {
    *out = CreateWindowPatternProvider(this);
  } else if (pattern_id == uia_ids::kItemContainerPattern) {
    *out = Referenced(static_cast<IItemContainerProvider*>(this));
  }
  return S_OK;
}

HRESULT CDuiRootProvider::GetPropertyValue(int property_id, Variant* out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = Variant();
  if (!usable()) return Unavailable();
  if (property_id == uia_ids::kControlTypeProperty) {
    *out = Variant::I4(uia_ids::kWindow);
  } else if (property_id == uia_ids::kIsControlElementProperty ||
             property_id == uia_ids::kIsContentElementProperty) {
    *out = Variant::Bool(true);
  }
  return S_OK;
}

HRESULT CDuiRootProvider::get_HostRawElementProvider(IRawElementProviderSimple** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (!usable()) return Unavailable();
  ui::HostWindow* w = pm_->host_window();
  if (w == nullptr) return S_OK;
  return UiaHostProviderFromHwnd(w, out);
}

HRESULT CDuiRootProvider::Navigate(NavigateDirection direction, IRawElementProviderFragment** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (!usable()) return Unavailable();
  if (direction != kFirstChild && direction != kLastChild) return S_OK;
  CDuiAccessibilityManager* m = Manager();
  if (m == nullptr) return E_FAIL;
  ui::Control* root = pm_->root();
  if (root == nullptr) return S_OK;
  ui::Container* list = ItemList(root);
  ui::Control* target = root;
  if (list != nullptr && list->count() > 0) {
    target = list->ItemAt(direction == kFirstChild ? 0 : list->count() - 1);
  }
  *out = AsFragment(m->GetProvider(target));
  return S_OK;
}

HRESULT CDuiRootProvider::GetRuntimeId(std::vector<int32_t>* out) {
  if (out == nullptr) return E_INVALIDARG;
  out->clear();
  if (!usable()) return Unavailable();
  return S_OK;
}

HRESULT CDuiRootProvider::get_BoundingRectangle(UiaRect* out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = UiaRect();
  if (!usable()) return Unavailable();
  ui::HostWindow* w = pm_->host_window();
  if (w == nullptr) return S_OK;
  ui::Rect r = w->GetWindowRect();
  *out = UiaRect{static_cast<double>(r.left), static_cast<double>(r.top),
                 static_cast<double>(r.width()), static_cast<double>(r.height())};
  return S_OK;
}

HRESULT CDuiRootProvider::SetFocus() {
  if (!usable()) return Unavailable();
  if (ui::HostWindow* w = pm_->host_window()) w->TakeFocus();
  return S_OK;
}

HRESULT CDuiRootProvider::get_FragmentRoot(IRawElementProviderFragmentRoot** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (!usable()) return Unavailable();
  *out = Referenced(static_cast<IRawElementProviderFragmentRoot*>(this));
  return S_OK;
}

HRESULT CDuiRootProvider::ElementProviderFromPoint(double x, double y,
                                                   IRawElementProviderFragment** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (!usable()) return Unavailable();
  ui::HostWindow* w = pm_->host_window();
  if (w == nullptr) return E_FAIL;
  CDuiAccessibilityManager* m = Manager();
  if (m == nullptr) return E_FAIL;
  int ox = 0, oy = 0;
  w->GetOrigin(&ox, &oy);
  // Truncated to whole screen pixels, as the system's point conversion does.
  double cx = static_cast<double>(static_cast<int>(std::trunc(x)) - ox);
  double cy = static_cast<double>(static_cast<int>(std::trunc(y)) - oy);
  ui::Control* hit = pm_->ControlAtDevicePoint(cx, cy);
  if (hit != nullptr) *out = AsFragment(m->GetProvider(hit));
  return S_OK;
}

HRESULT CDuiRootProvider::GetFocus(IRawElementProviderFragment** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (!usable()) return Unavailable();
  ui::Control* focus = pm_->GetFocus();
  if (focus == nullptr) return S_OK;
  CDuiAccessibilityManager* m = Manager();
  if (m == nullptr) return E_FAIL;
  *out = AsFragment(m->GetProvider(focus));
  return S_OK;
}

HRESULT CDuiRootProvider::FindItemByProperty(IRawElementProviderSimple* start_after,
                                             int property_id, const Variant& value,
                                             IRawElementProviderSimple** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (!usable()) return Unavailable();
  ui::Control* found = nullptr;
  if (property_id == uia_ids::kAnyProperty) {
    if (start_after != nullptr) return S_OK;
    ui::Control* root = pm_->root();
    ui::Container* list = ItemList(root);
    found = list != nullptr && list->count() > 0 ? list->ItemAt(0) : root;
  } else if (property_id == uia_ids::kAutomationIdProperty) {
    if (value.vt != VT_BSTR || value.bstr_null) return E_INVALIDARG;
    if (start_after != nullptr) return S_OK;
    found = pm_->FindControl(value.bstr);
  } else {
    return E_INVALIDARG;
  }
  if (found == nullptr) return S_OK;
  CDuiAccessibilityManager* m = Manager();
  if (m == nullptr) return E_FAIL;
  *out = Referenced(static_cast<IRawElementProviderSimple*>(m->GetProvider(found)));
  return S_OK;
}
