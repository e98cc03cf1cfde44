// The automation object model the toolkit's accessibility layer serves:
// result codes, a variant value, reference-counted interfaces, and the
// "core" that receives providers (the window's bridge to the desktop bus).
#ifndef PLATFORM_UI_AUTOMATION_H_
#define PLATFORM_UI_AUTOMATION_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ui {
class HostWindow;
}

namespace uia {

using HRESULT = int32_t;

constexpr HRESULT Code(uint32_t v) { return static_cast<HRESULT>(v); }
// Result codes keep their Windows values: clients compare them.
constexpr HRESULT S_OK = 0;
constexpr HRESULT E_FAIL = Code(0x80004005);
constexpr HRESULT E_INVALIDARG = Code(0x80070057);
constexpr HRESULT E_OUTOFMEMORY = Code(0x8007000E);
constexpr HRESULT E_NOINTERFACE = Code(0x80004002);
constexpr HRESULT E_POINTER = Code(0x80004003);
// The element's control is gone (destroyed or disconnected).
constexpr HRESULT UIA_E_ELEMENTNOTAVAILABLE = Code(0x80040201);
// The control cannot do this (read-only, wrong kind).
constexpr HRESULT UIA_E_INVALIDOPERATION = Code(0x80131509);

inline bool Succeeded(HRESULT hr) { return hr >= 0; }

enum VarType : uint16_t {
  VT_EMPTY = 0,
  VT_I4 = 3,
  VT_R8 = 5,
  VT_BSTR = 8,
  VT_BOOL = 11,
  VT_UNKNOWN = 13,
};

struct IUnknown;

// A tagged value; strings are UTF-8 (a null string is str_null).
struct Variant {
  VarType vt = VT_EMPTY;
  int32_t lVal = 0;
  double dblVal = 0;
  bool boolVal = false;
  std::string bstr;
  bool bstr_null = false;

  static Variant I4(int32_t v) {
    Variant r;
    r.vt = VT_I4;
    r.lVal = v;
    return r;
  }
  static Variant Bool(bool v) {
    Variant r;
    r.vt = VT_BOOL;
    r.boolVal = v;
    return r;
  }
  static Variant Str(std::string v) {
    Variant r;
    r.vt = VT_BSTR;
    r.bstr = std::move(v);
    return r;
  }
  static Variant NullStr() {
    Variant r;
    r.vt = VT_BSTR;
    r.bstr_null = true;
    return r;
  }
};

// Interface ids for QueryInterface.
enum class Iid {
  kUnknown,
  kRawElementProviderSimple,
  kRawElementProviderFragment,
  kRawElementProviderFragmentRoot,
  kItemContainerProvider,
  kInvokeProvider,
  kToggleProvider,
  kSelectionItemProvider,
  kValueProvider,
  kRangeValueProvider,
  kExpandCollapseProvider,
  kScrollProvider,
  kScrollItemProvider,
  kSelectionProvider,
  kWindowProvider,
};

struct IUnknown {
  virtual HRESULT QueryInterface(Iid iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

// Releases on scope exit; for callers of the interfaces.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() { Reset(); }
  T** operator&() {
    Reset();
    return &p_;
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void Reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

enum NavigateDirection { kParent = 0, kNextSibling = 1, kPreviousSibling = 2, kFirstChild = 3, kLastChild = 4 };

struct UiaRect {
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
};

// Provider options: server side, COM threading, refuse non-client support.
constexpr int kProviderOptions = 0x62;
// First member of every runtime id of a fragment element.
constexpr int kUiaAppendRuntimeId = 3;
// lParam of the window's object request that asks for the automation root.
constexpr intptr_t kUiaRootObjectId = -25;

struct IRawElementProviderFragmentRoot;

struct IRawElementProviderSimple : IUnknown {
  static constexpr Iid kIid = Iid::kRawElementProviderSimple;
  virtual HRESULT get_ProviderOptions(int* out) = 0;
  virtual HRESULT GetPatternProvider(int pattern_id, IUnknown** out) = 0;
  virtual HRESULT GetPropertyValue(int property_id, Variant* out) = 0;
  virtual HRESULT get_HostRawElementProvider(IRawElementProviderSimple** out) = 0;
};

struct IRawElementProviderFragment : IUnknown {
  static constexpr Iid kIid = Iid::kRawElementProviderFragment;
  virtual HRESULT Navigate(NavigateDirection direction, IRawElementProviderFragment** out) = 0;
  // An empty array is "none".
  virtual HRESULT GetRuntimeId(std::vector<int32_t>* out) = 0;
  virtual HRESULT get_BoundingRectangle(UiaRect* out) = 0;
  virtual HRESULT GetEmbeddedFragmentRoots(std::vector<IRawElementProviderSimple*>* out) = 0;
  virtual HRESULT SetFocus() = 0;
  virtual HRESULT get_FragmentRoot(IRawElementProviderFragmentRoot** out) = 0;
};

struct IRawElementProviderFragmentRoot : IUnknown {
  static constexpr Iid kIid = Iid::kRawElementProviderFragmentRoot;
  virtual HRESULT ElementProviderFromPoint(double x, double y, IRawElementProviderFragment** out) = 0;
  virtual HRESULT GetFocus(IRawElementProviderFragment** out) = 0;
};

struct IItemContainerProvider : IUnknown {
  static constexpr Iid kIid = Iid::kItemContainerProvider;
  virtual HRESULT FindItemByProperty(IRawElementProviderSimple* start_after, int property_id,
                                     const Variant& value, IRawElementProviderSimple** out) = 0;
};

// Pattern interfaces.
struct IInvokeProvider : IUnknown {
  static constexpr Iid kIid = Iid::kInvokeProvider;
  virtual HRESULT Invoke() = 0;
};
enum ToggleState { kToggleOff = 0, kToggleOn = 1, kToggleIndeterminate = 2 };
struct IToggleProvider : IUnknown {
  static constexpr Iid kIid = Iid::kToggleProvider;
  virtual HRESULT Toggle() = 0;
  virtual HRESULT get_ToggleState(ToggleState* out) = 0;
};
struct ISelectionItemProvider : IUnknown {
  static constexpr Iid kIid = Iid::kSelectionItemProvider;
  virtual HRESULT Select() = 0;
  virtual HRESULT AddToSelection() = 0;
  virtual HRESULT RemoveFromSelection() = 0;
  virtual HRESULT get_IsSelected(bool* out) = 0;
  virtual HRESULT get_SelectionContainer(IRawElementProviderSimple** out) = 0;
};
struct IValueProvider : IUnknown {
  static constexpr Iid kIid = Iid::kValueProvider;
  virtual HRESULT SetValue(const std::string* value) = 0;
  // A null string is "none".
  virtual HRESULT get_Value(std::string* out, bool* is_null) = 0;
  virtual HRESULT get_IsReadOnly(bool* out) = 0;
};
struct IRangeValueProvider : IUnknown {
  static constexpr Iid kIid = Iid::kRangeValueProvider;
  virtual HRESULT SetValue(double value) = 0;
  virtual HRESULT get_Value(double* out) = 0;
  virtual HRESULT get_IsReadOnly(bool* out) = 0;
  virtual HRESULT get_Maximum(double* out) = 0;
  virtual HRESULT get_Minimum(double* out) = 0;
  virtual HRESULT get_LargeChange(double* out) = 0;
  virtual HRESULT get_SmallChange(double* out) = 0;
};
enum ExpandCollapseState { kCollapsed = 0, kExpanded = 1, kPartiallyExpanded = 2, kLeafNode = 3 };
struct IExpandCollapseProvider : IUnknown {
  static constexpr Iid kIid = Iid::kExpandCollapseProvider;
  virtual HRESULT Expand() = 0;
  virtual HRESULT Collapse() = 0;
  virtual HRESULT get_ExpandCollapseState(ExpandCollapseState* out) = 0;
};
enum ScrollAmount {
  kLargeDecrement = 0,
  kSmallDecrement = 1,
  kNoAmount = 2,
  kLargeIncrement = 3,
  kSmallIncrement = 4,
};
constexpr double kNoScroll = -1;
struct IScrollProvider : IUnknown {
  static constexpr Iid kIid = Iid::kScrollProvider;
  virtual HRESULT Scroll(ScrollAmount horizontal, ScrollAmount vertical) = 0;
  virtual HRESULT SetScrollPercent(double horizontal, double vertical) = 0;
  virtual HRESULT get_HorizontalScrollPercent(double* out) = 0;
  virtual HRESULT get_VerticalScrollPercent(double* out) = 0;
  virtual HRESULT get_HorizontalViewSize(double* out) = 0;
  virtual HRESULT get_VerticalViewSize(double* out) = 0;
  virtual HRESULT get_HorizontallyScrollable(bool* out) = 0;
  virtual HRESULT get_VerticallyScrollable(bool* out) = 0;
};
struct IScrollItemProvider : IUnknown {
  static constexpr Iid kIid = Iid::kScrollItemProvider;
  virtual HRESULT ScrollIntoView() = 0;
};
struct ISelectionProvider : IUnknown {
  static constexpr Iid kIid = Iid::kSelectionProvider;
  // Each element is add-referenced for the caller.
  virtual HRESULT GetSelection(std::vector<IUnknown*>* out) = 0;
  virtual HRESULT get_CanSelectMultiple(bool* out) = 0;
  virtual HRESULT get_IsSelectionRequired(bool* out) = 0;
};
enum WindowVisualState { kWindowNormal = 0, kWindowMaximized = 1, kWindowMinimized = 2 };
enum WindowInteractionState {
  kInteractionRunning = 0,
  kInteractionClosing = 1,
  kInteractionReadyForUserInteraction = 2,
  kInteractionBlockedByModalWindow = 3,
  kInteractionNotResponding = 4,
};
struct IWindowProvider : IUnknown {
  static constexpr Iid kIid = Iid::kWindowProvider;
  virtual HRESULT SetVisualState(WindowVisualState state) = 0;
  virtual HRESULT Close() = 0;
  virtual HRESULT WaitForInputIdle(int milliseconds, bool* out) = 0;
  virtual HRESULT get_CanMaximize(bool* out) = 0;
  virtual HRESULT get_CanMinimize(bool* out) = 0;
  virtual HRESULT get_IsModal(bool* out) = 0;
  virtual HRESULT get_WindowVisualState(WindowVisualState* out) = 0;
  virtual HRESULT get_WindowInteractionState(WindowInteractionState* out) = 0;
  virtual HRESULT get_IsTopmost(bool* out) = 0;
};

// The automation core's entry points, as the providers call them. The
// default core records the calls; the window's bus bridge installs itself
// as a listener to drop elements whose providers are disconnected.
struct CoreListener {
  std::function<void(IRawElementProviderSimple*)> on_disconnect;
};

// Hands the window's root to the core; provider none forgets the window's root.
intptr_t UiaReturnRawElementProvider(ui::HostWindow* window, uintptr_t wparam, intptr_t lparam,
                                     IRawElementProviderSimple* provider);
HRESULT UiaDisconnectProvider(IRawElementProviderSimple* provider);
// The window's own (host) provider: our windows have none beyond the root.
HRESULT UiaHostProviderFromHwnd(ui::HostWindow* window, IRawElementProviderSimple** out);

// What the core was asked to do, for tests and the bridge. UI thread only.
struct CoreRecord {
  int returned = 0;          // UiaReturnRawElementProvider calls with a provider
  int returned_none = 0;     // ... with none (window destroyed)
  int disconnected = 0;      // UiaDisconnectProvider calls
  // Identity only: the providers may be freed since.
  std::vector<const void*> disconnected_providers;
};
CoreRecord& core_record();
// The root the window last returned (not add-referenced), or null.
IRawElementProviderSimple* RootProviderFor(const ui::HostWindow* window);
void ResetCoreRecord();
// Replaces the listener; returns the id to remove it with.
int AddCoreListener(CoreListener listener);
void RemoveCoreListener(int id);

}  // namespace uia

#endif  // PLATFORM_UI_AUTOMATION_H_
