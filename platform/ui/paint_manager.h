// Owns the control tree of one window: layout, DPI scale, fonts, images,
// painting, mouse routing and control timers.
#ifndef PLATFORM_UI_PAINT_MANAGER_H_
#define PLATFORM_UI_PAINT_MANAGER_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "platform/ui/image_cache.h"
#include "platform/ui/ui_types.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace ui {

class AccessibilityManagerBase;
class Control;
class HostWindow;
class SkinArchive;

struct NotifyMsg {
  std::string type;          // "click"
  Control* sender = nullptr;  // Not owned.
};

class PaintManager {
 public:
  // Used when the skin's face is not installed; the skin's texts are Chinese.
  static constexpr const char* kFallbackFace = "WenQuanYi Micro Hei";

  PaintManager();
  ~PaintManager();

  void SetRoot(std::unique_ptr<Control> root);
  Control* root() const { return root_.get(); }
  Control* FindControl(const std::string& name) const;

  void set_archive(const SkinArchive* archive) { images_.set_archive(archive); }
  // Design size of the window (the skin's "size"), in 96-DPI units.
  void set_design_size(Size size) { design_size_ = size; }
  Size design_size() const { return design_size_; }
  void set_caption(const Rect& caption) { caption_ = caption; }
  void AddFont(int id, const FontSpec& font);
  // The installed face that draws a skin face.
  std::string ResolveFace(const std::string& face) const;

  // Rescales the window: sizes, fonts and images follow the DPI.
  void SetDpi(int dpi);
  int dpi() const { return dpi_; }
  int scale_percent() const { return scale_percent_; }
  double scale() const { return scale_percent_ / 100.0; }
  // Window size in device pixels.
  Size PixelSize() const;
  void set_relayout_on_dpi_change(bool on) { relayout_on_dpi_ = on; }
  bool relayout_on_dpi_change() const { return relayout_on_dpi_; }

  // Layout is redone lazily before the next paint or hit test.
  void NeedUpdate();
  void Invalidate();
  void UpdateLayout();
  // Paints into a context whose unit is the device pixel.
  void Paint(cairo_t* cr);
  // A new image surface of the whole window at the current scale.
  cairo_surface_t* Render();
  bool SavePng(const std::string& path);

  bool DrawImage(cairo_t* cr, const Rect& rc, const std::string& image);
  // Draws one vertically centred line; true when it fits without ellipsis.
  bool DrawText(cairo_t* cr, const Rect& rc, const std::string& text, int font, Color color,
                int align);
  // Whether a label's text fits its box at the current scale.
  bool TextFits(const Control* control);
  const ImageCache::Entry* GetImage(const std::string& file) { return images_.Get(file); }

  // Mouse input in device pixels. ButtonDown returns true when the press
  // starts a window drag (inside the caption, not on a button).
  void OnMouseMove(double x, double y);
  bool OnButtonDown(double x, double y);
  void OnButtonUp(double x, double y);
  void OnMouseLeave();
  // Design point to device point and back.
  std::pair<double, double> ToDevice(int x, int y) const;

  void set_notify(std::function<void(const NotifyMsg&)> cb) { notify_ = std::move(cb); }
  // May delete the sender (the handler can rebuild or close).
  void SendNotify(Control* sender, const std::string& type);

  // Control timers ride on window timers with ids from kFirstControlTimer.
  static constexpr uintptr_t kFirstControlTimer = 0x10000;
  void set_timer_host(std::function<bool(uintptr_t, int)> set, std::function<bool(uintptr_t)> kill);
  bool SetTimer(Control* control, uintptr_t id, int interval_ms);
  bool KillTimer(Control* control, uintptr_t id);
  // Delivers a window timer to its control; false when the id is not a control's.
  bool HandleTimer(uintptr_t window_timer_id);
  void set_invalidate(std::function<void()> cb) { invalidate_ = std::move(cb); }

  // The system window showing this tree; none for a bare tree in tests.
  void set_host_window(HostWindow* window) { host_window_ = window; }
  HostWindow* host_window() const { return host_window_; }
  // Toolkit focus: the control keys and automation clients act on.
  void SetFocus(Control* control);
  Control* GetFocus() const { return focus_; }
  // Tab and Shift+Tab: the next (or previous) control that can take focus,
  // in tree order, which is the skin's reading order; wraps around. A focus
  // that can no longer take keys (its page went) starts over at the ends.
  // False when no control can take focus.
  bool MoveFocus(bool forward);
  // A key pressed in the window: Tab moves the focus, Return and Space
  // press the focused control. False when the key did nothing here.
  // May delete the focused control (its click can rebuild or close).
  bool OnKeyDown(int key, bool shift);
  // Called after every focus change (the accessibility bridge tells the bus).
  void set_focus_listener(std::function<void(Control*)> cb) { focus_listener_ = std::move(cb); }
  // Topmost visible, hit-test enabled control at a device pixel of the client area.
  Control* ControlAtDevicePoint(double x, double y) { return HitTestDevice(x, y); }
  // Control rectangle (design units) in device pixels of the client area.
  Rect ToDeviceRect(const Rect& rc) const;

  // The window's accessibility manager, created on first use when the
  // process installed the layer; null otherwise.
  AccessibilityManagerBase* GetAccessibility();
  AccessibilityManagerBase* accessibility_if_created() const { return accessibility_.get(); }
  // Posts the disconnect message once until the window handles it.
  void PostAccessibilityDisconnect();
  // The window got the disconnect message.
  void OnAccessibilityDisconnectMessage();
  // A control of this tree is being destroyed.
  void OnControlDestroyed(Control* control);
  void set_resize(std::function<void(Size)> cb) { resize_ = std::move(cb); }

 private:
  void SetHot(Control* control);
  void PaintFocusRing(cairo_t* cr);
  Control* HitTestDevice(double x, double y);

  std::unique_ptr<Control> root_;
  Size design_size_{0, 0};
  Rect caption_;
  std::map<int, FontSpec> fonts_;
  mutable std::map<std::string, std::string> face_cache_;
  ImageCache images_;
  int dpi_ = 96;
  int scale_percent_ = 100;
  bool relayout_on_dpi_ = false;
  bool need_update_ = true;
  Control* hot_ = nullptr;      // Not owned; in the tree.
  Control* pressed_ = nullptr;  // Not owned; in the tree.
  std::function<void(const NotifyMsg&)> notify_;
  std::function<bool(uintptr_t, int)> set_timer_;
  std::function<bool(uintptr_t)> kill_timer_;
  std::map<uintptr_t, std::pair<Control*, uintptr_t>> control_timers_;
  uintptr_t next_timer_id_ = kFirstControlTimer;
  std::function<void()> invalidate_;
  std::function<void(Size)> resize_;
  std::function<void(Control*)> focus_listener_;
  HostWindow* host_window_ = nullptr;  // Not owned; outlives this.
  Control* focus_ = nullptr;           // Not owned; in the tree.
  bool disconnect_posted_ = false;
  // Created on first use, deleted with this (after the tree).
  std::unique_ptr<AccessibilityManagerBase> accessibility_;
  bool tearing_down_ = false;
};

}  // namespace ui

#endif  // PLATFORM_UI_PAINT_MANAGER_H_
