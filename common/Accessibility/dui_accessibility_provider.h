// Automation elements of the toolkit: one per control a client reaches, and
// one root per window. Used on the window's UI thread only; reference counts
// are atomic because clients may release from elsewhere.
#ifndef COMMON_ACCESSIBILITY_DUI_ACCESSIBILITY_PROVIDER_H_
#define COMMON_ACCESSIBILITY_DUI_ACCESSIBILITY_PROVIDER_H_

#include <atomic>
#include <cstdint>

#include "platform/ui/automation.h"

namespace ui {
class Control;
class PaintManager;
}  // namespace ui

class CDuiAccessibilityManager;

class CDuiAccessibilityProvider : public uia::IRawElementProviderSimple,
                                  public uia::IRawElementProviderFragment {
 public:
  // Starts with no reference; the creator adds the first.
  CDuiAccessibilityProvider();
  CDuiAccessibilityProvider(const CDuiAccessibilityProvider&) = delete;
  CDuiAccessibilityProvider& operator=(const CDuiAccessibilityProvider&) = delete;

  void Initialize(ui::Control* control, ui::PaintManager* pm);
  // Disconnected: every later call answers "element not available".
  void MarkDead(bool clear_paint_manager);
  bool alive() const { return alive_; }
  ui::Control* control() const { return control_; }
  ui::PaintManager* paint_manager() const { return pm_; }
  int32_t runtime_number() const { return runtime_number_; }
  // The window's manager, created on first use; null when the layer is off.
  CDuiAccessibilityManager* Manager() const;
  // Live control of a live element, else null.
  ui::Control* LiveControl() const { return alive_ && pm_ != nullptr ? control_ : nullptr; }
  virtual bool is_root() const { return false; }

  // IUnknown
  uia::HRESULT QueryInterface(uia::Iid iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  // IRawElementProviderSimple
  uia::HRESULT get_ProviderOptions(int* out) override;
  uia::HRESULT GetPatternProvider(int pattern_id, uia::IUnknown** out) override;
  uia::HRESULT GetPropertyValue(int property_id, uia::Variant* out) override;
  uia::HRESULT get_HostRawElementProvider(uia::IRawElementProviderSimple** out) override;
  // IRawElementProviderFragment
  uia::HRESULT Navigate(uia::NavigateDirection direction,
                        uia::IRawElementProviderFragment** out) override;
  uia::HRESULT GetRuntimeId(std::vector<int32_t>* out) override;
  uia::HRESULT get_BoundingRectangle(uia::UiaRect* out) override;
  uia::HRESULT GetEmbeddedFragmentRoots(std::vector<uia::IRawElementProviderSimple*>* out) override;
  uia::HRESULT SetFocus() override;
  uia::HRESULT get_FragmentRoot(uia::IRawElementProviderFragmentRoot** out) override;

 protected:
  virtual ~CDuiAccessibilityProvider();
  // Answer of a call on a dead element, or on one without control or window.
  uia::HRESULT Unavailable() const;

  std::atomic<uint32_t> ref_{0};
  ui::Control* control_ = nullptr;  // Not owned; cleared when the element dies.
  ui::PaintManager* pm_ = nullptr;  // Not owned.
  bool alive_ = false;
  int32_t runtime_number_ = 0;
};

// The window itself; its control is always empty.
class CDuiRootProvider : public CDuiAccessibilityProvider,
                         public uia::IRawElementProviderFragmentRoot,
                         public uia::IItemContainerProvider {
 public:
  CDuiRootProvider() = default;
  bool is_root() const override { return true; }

  // IUnknown
  uia::HRESULT QueryInterface(uia::Iid iid, void** out) override;
  uint32_t AddRef() override { return CDuiAccessibilityProvider::AddRef(); }
  uint32_t Release() override { return CDuiAccessibilityProvider::Release(); }
  // IRawElementProviderSimple
  uia::HRESULT GetPatternProvider(int pattern_id, uia::IUnknown** out) override;
  uia::HRESULT GetPropertyValue(int property_id, uia::Variant* out) override;
  uia::HRESULT get_HostRawElementProvider(uia::IRawElementProviderSimple** out) override;
  // IRawElementProviderFragment
  uia::HRESULT Navigate(uia::NavigateDirection direction,
                        uia::IRawElementProviderFragment** out) override;
  uia::HRESULT GetRuntimeId(std::vector<int32_t>* out) override;
  uia::HRESULT get_BoundingRectangle(uia::UiaRect* out) override;
  uia::HRESULT SetFocus() override;
  uia::HRESULT get_FragmentRoot(uia::IRawElementProviderFragmentRoot** out) override;
  // IRawElementProviderFragmentRoot
  uia::HRESULT ElementProviderFromPoint(double x, double y,
                                        uia::IRawElementProviderFragment** out) override;
  uia::HRESULT GetFocus(uia::IRawElementProviderFragment** out) override;
  // IItemContainerProvider
  uia::HRESULT FindItemByProperty(uia::IRawElementProviderSimple* start_after, int property_id,
                                  const uia::Variant& value,
                                  uia::IRawElementProviderSimple** out) override;

  bool usable() const { return alive_ && pm_ != nullptr; }

 protected:
  ~CDuiRootProvider() override = default;
};

#endif  // COMMON_ACCESSIBILITY_DUI_ACCESSIBILITY_PROVIDER_H_
