// Control patterns: one small object per request, acting on the live control
// through the element that made it. A pattern keeps its element alive as an
// object but not usable: once the element is disconnected every method
// answers as for a dead element and never reaches the freed control.
#ifndef COMMON_ACCESSIBILITY_DUI_PATTERN_PROVIDERS_H_
#define COMMON_ACCESSIBILITY_DUI_PATTERN_PROVIDERS_H_

#include <atomic>

#include "common/Accessibility/dui_accessibility_provider.h"
#include "platform/ui/automation.h"

// Implements the reference counting and interface lookup shared by the patterns below, so each
// derived class adds just the methods of its interface I. Objects must live on the heap, because
// the last Release deletes them.
template <typename I>
class CDuiPatternProviderBase : public I {
 public:
  // The owner is dereferenced here, so it must not be null. The reference taken keeps owner_ a
  // valid pointer even when its control has been destroyed.
  explicit CDuiPatternProviderBase(CDuiAccessibilityProvider* owner) : owner_(owner) {
    owner_->AddRef();
  }
  // A copy would hold the owner without a reference of its own, and the second destructor would
  // release one too many.
  CDuiPatternProviderBase(const CDuiPatternProviderBase&) = delete;
  CDuiPatternProviderBase& operator=(const CDuiPatternProviderBase&) = delete;

  // Knows two ids: kUnknown and the one of I. The out pointer is cleared before the id is
  // compared, so a refused request leaves null and not the caller's old value. On success the
  // caller owes a Release.
  uia::HRESULT QueryInterface(uia::Iid iid, void** out) override {
    if (out == nullptr) return uia::E_POINTER;
    *out = nullptr;
    if (iid != uia::Iid::kUnknown && iid != I::kIid) return uia::E_NOINTERFACE;
    *out = static_cast<I*>(this);
    AddRef();
    return uia::S_OK;
  }
  uint32_t AddRef() override { return ref_.fetch_add(1) + 1; }
  uint32_t Release() override {
    // Uses the value fetch_sub returns instead of reading ref_ again: with two threads releasing,
    // just one of them computes zero, and after the delete ref_ no longer exists.
    uint32_t left = ref_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  // Virtual so that the delete in Release destroys the derived object; protected so that holders
  // must go through Release.
  virtual ~CDuiPatternProviderBase() { owner_->Release(); }
  // The owner's control while the owner is alive, else null.
  ui::Control* LiveControl() const { return owner_->LiveControl(); }

  // Counts the creator's reference from the start; an extra AddRef after construction would leak
  // the object.
  std::atomic<uint32_t> ref_{1};
  CDuiAccessibilityProvider* owner_;  // One reference held.
};

// A new pattern object for the element's control (reference 1), or null
// when the control does not offer it.
uia::IUnknown* CreatePatternProvider(CDuiAccessibilityProvider* owner, int pattern_id);
// Counterpart for the root element, whose pattern acts on the host window instead of a control.
uia::IUnknown* CreateWindowPatternProvider(CDuiRootProvider* owner);

class CDuiInvokeProvider : public CDuiPatternProviderBase<uia::IInvokeProvider> {
 public:
  using CDuiPatternProviderBase::CDuiPatternProviderBase;
  uia::HRESULT Invoke() override;
};

class CDuiToggleProvider : public CDuiPatternProviderBase<uia::IToggleProvider> {
 public:
  using CDuiPatternProviderBase::CDuiPatternProviderBase;
  uia::HRESULT Toggle() override;
  // A null out pointer is answered with E_INVALIDARG.
  uia::HRESULT get_ToggleState(uia::ToggleState* out) override;
};

class CDuiSelectionItemProvider : public CDuiPatternProviderBase<uia::ISelectionItemProvider> {
 public:
  using CDuiPatternProviderBase::CDuiPatternProviderBase;
  uia::HRESULT Select() override;
  uia::HRESULT AddToSelection() override;
  uia::HRESULT RemoveFromSelection() override;
  uia::HRESULT get_IsSelected(bool* out) override;
  // An option outside any container gives S_OK with a null container, so callers must check the
  // pointer as well as the result.
  uia::HRESULT get_SelectionContainer(uia::IRawElementProviderSimple** out) override;
};

class CDuiValueProvider : public CDuiPatternProviderBase<uia::IValueProvider> {
 public:
  using CDuiPatternProviderBase::CDuiPatternProviderBase;
  uia::HRESULT SetValue(const std::string* value) override;
  // An edit without text sets is_null, while a password edit gives an empty string with is_null
  // false, so its text is not disclosed.
  uia::HRESULT get_Value(std::string* out, bool* is_null) override;
  uia::HRESULT get_IsReadOnly(bool* out) override;
};

// After the control is gone, the limits and step sizes still answer S_OK with defaults (maximum
// 100, minimum 0, large change 1); the value, read-only and set calls report the element as not
// available.
class CDuiRangeValueProvider : public CDuiPatternProviderBase<uia::IRangeValueProvider> {
 public:
  using CDuiPatternProviderBase::CDuiPatternProviderBase;
  // The fraction is dropped toward zero for a slider: 42.9 sets 42 and -0.9 sets 0.
  uia::HRESULT SetValue(double value) override;
  uia::HRESULT get_Value(double* out) override;
  uia::HRESULT get_IsReadOnly(bool* out) override;
  uia::HRESULT get_Maximum(double* out) override;
  uia::HRESULT get_Minimum(double* out) override;
  uia::HRESULT get_LargeChange(double* out) override;
  uia::HRESULT get_SmallChange(double* out) override;
};

class CDuiExpandCollapseProvider : public CDuiPatternProviderBase<uia::IExpandCollapseProvider> {
 public:
  using CDuiPatternProviderBase::CDuiPatternProviderBase;
  uia::HRESULT Expand() override;
  uia::HRESULT Collapse() override;
  uia::HRESULT get_ExpandCollapseState(uia::ExpandCollapseState* out) override;
};

class CDuiScrollProvider : public CDuiPatternProviderBase<uia::IScrollProvider> {
 public:
  using CDuiPatternProviderBase::CDuiPatternProviderBase;
  uia::HRESULT Scroll(uia::ScrollAmount horizontal, uia::ScrollAmount vertical) override;
  // Passing kNoScroll for an axis leaves that axis where it is. One out-of-range axis rejects the
  // whole call.
  uia::HRESULT SetScrollPercent(double horizontal, double vertical) override;
  uia::HRESULT get_HorizontalScrollPercent(double* out) override;
  uia::HRESULT get_VerticalScrollPercent(double* out) override;
  uia::HRESULT get_HorizontalViewSize(double* out) override;
  uia::HRESULT get_VerticalViewSize(double* out) override;
  uia::HRESULT get_HorizontallyScrollable(bool* out) override;
  uia::HRESULT get_VerticallyScrollable(bool* out) override;
};

class CDuiScrollItemProvider : public CDuiPatternProviderBase<uia::IScrollItemProvider> {
 public:
  using CDuiPatternProviderBase::CDuiPatternProviderBase;
  uia::HRESULT ScrollIntoView() override;
};

class CDuiSelectionProvider : public CDuiPatternProviderBase<uia::ISelectionProvider> {
 public:
  using CDuiPatternProviderBase::CDuiPatternProviderBase;
  // Each returned element carries a reference that the caller must release.
  uia::HRESULT GetSelection(std::vector<uia::IUnknown*>* out) override;
  uia::HRESULT get_CanSelectMultiple(bool* out) override;
  uia::HRESULT get_IsSelectionRequired(bool* out) override;
};

class CDuiWindowProvider : public CDuiPatternProviderBase<uia::IWindowProvider> {
 public:
  using CDuiPatternProviderBase::CDuiPatternProviderBase;
  uia::HRESULT SetVisualState(uia::WindowVisualState state) override;
  uia::HRESULT Close() override;
  uia::HRESULT WaitForInputIdle(int milliseconds, bool* out) override;
  uia::HRESULT get_CanMaximize(bool* out) override;
  uia::HRESULT get_CanMinimize(bool* out) override;
  uia::HRESULT get_IsModal(bool* out) override;
  uia::HRESULT get_WindowVisualState(uia::WindowVisualState* out) override;
  uia::HRESULT get_WindowInteractionState(uia::WindowInteractionState* out) override;
  uia::HRESULT get_IsTopmost(bool* out) override;

 private:
  // Methods have to cope with having no usable window: a missing host window and one that is no
  // longer alive both lead to UIA_E_ELEMENTNOTAVAILABLE.
  ui::HostWindow* Window() const;
};

#endif  // COMMON_ACCESSIBILITY_DUI_PATTERN_PROVIDERS_H_
