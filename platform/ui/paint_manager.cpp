/*
 * Runs one tree of controls: it lays the tree out in design units, paints it through cairo at the
 * current DPI scale, and turns device-pixel mouse input, keys and timers into control events.
 * Layout is lazy: NeedUpdate only sets a flag, and painting, hit testing and text measuring bring
 * the layout up to date first. The focused, hot and pressed controls are raw pointers into the
 * tree, so each control must report its end through OnControlDestroyed. Window services such as
 * timers, redraw and resize come in as callbacks and may be absent.
 */
#include "platform/ui/paint_manager.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "platform/ui/accessibility_hooks.h"
#include "platform/ui/button.h"
#include "platform/ui/host_window.h"
#include "platform/ui/container.h"
#include "platform/ui/control.h"

namespace ui {
namespace {

// Controls that can take focus under `c`, in tree order.
void CollectFocusable(Control* c, std::vector<Control*>* out) {
  if (c == nullptr) return;
  if (c->CanTakeFocus()) out->push_back(c);
  if (auto* box = dynamic_cast<Container*>(c)) {
    for (int i = 0; i < box->count(); ++i) {
      // A child the container does not show is skipped with its whole subtree, so Tab cannot land
      // on a hidden control.
      if (box->ShowsChild(box->ItemAt(i))) CollectFocusable(box->ItemAt(i), out);
    }
  }
}

// Defaults describe a plain image: an all-zero corner means no nine-part drawing, and fade 255 is
// fully opaque.
struct ImageAttr {
  std::string file;
  Rect corner;
  Rect dest;
  bool has_dest = false;
  int fade = 255;
};

// "img/a.svg" or "file='img/a.svg' corner='10,8,10,12' dest='0,0,16,16'".
ImageAttr ParseImageAttr(const std::string& value) {
  ImageAttr a;
  if (value.find('=') == std::string::npos) {
    a.file = value;
    return a;
  }
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && value[i] == ' ') ++i;
    size_t eq = value.find('=', i);
    // Malformed text ends the parsing, and what was read before it is kept. Unknown keys are
    // skipped.
    if (eq == std::string::npos || eq + 1 >= value.size() || value[eq + 1] != '\'') break;
    std::string key = value.substr(i, eq - i);
    size_t end = value.find('\'', eq + 2);
    if (end == std::string::npos) break;
    // For "file='a.png'" eq is 4 and end is 11, so the value is the 5 characters from 6, and the
    // scan goes on at 12.
    std::string v = value.substr(eq + 2, end - eq - 2);
    if (key == "file") {
      a.file = v;
    } else if (key == "corner") {
      a.corner = ParseRect(v);
    } else if (key == "dest") {
      a.dest = ParseRect(v);
      a.has_dest = true;
    } else if (key == "fade") {
      a.fade = std::atoi(v.c_str());
    }
    i = end + 1;
  }
  return a;
}

// Paints the source rectangle of the image into the target rectangle; both
// sides in the current user space of cr.
void PaintPart(cairo_t* cr, cairo_surface_t* s, double sx, double sy, double sw, double sh, double dx,
               double dy, double dw, double dh, double alpha) {
  // Empty parts are normal, such as the top row when the top corner is 0. Skipping them also keeps
  // the scale below from dividing by zero.
  if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
  cairo_save(cr);
  cairo_rectangle(cr, dx, dy, dw, dh);
  cairo_clip(cr);
  cairo_translate(cr, dx, dy);
  cairo_scale(cr, dw / sw, dh / sh);
  // A sub-surface per part, padded at its own edges: stretching one part
  // never blends in pixels of its neighbours.
  cairo_surface_t* part = cairo_surface_create_for_rectangle(s, sx, sy, sw, sh);
  cairo_set_source_surface(cr, part, 0, 0);
  // The source pattern holds its own reference to the part. Extend and filter belong to that
  // pattern, so they are set after it is installed.
  cairo_surface_destroy(part);
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  if (alpha >= 1.0) {
    cairo_paint(cr);
  } else {
    cairo_paint_with_alpha(cr, alpha);
  }
  cairo_restore(cr);
}

}  // namespace

PaintManager::PaintManager() = default;

PaintManager::~PaintManager() {
  // Controls kill their timers while the tree goes; the host may be gone.
  set_timer_ = nullptr;
  kill_timer_ = nullptr;
  // The window may be half destroyed: nothing is posted to it, and the
  // elements of the destroyed controls are disconnected with the manager.
  tearing_down_ = true;
  host_window_ = nullptr;
  root_.reset();
  // Released after the tree, because dying controls still report to it through OnControlDestroyed.
  accessibility_.reset();
}

// Created on first use. Without a factory the result is null and the next call tries again; during
// teardown no new manager is made.
AccessibilityManagerBase* PaintManager::GetAccessibility() {
  if (accessibility_ == nullptr && !tearing_down_) {
    AccessibilityFactory factory = GetAccessibilityFactory();
    if (factory != nullptr) accessibility_ = factory(this);
  }
  return accessibility_.get();
}

void PaintManager::PostAccessibilityDisconnect() {
  if (disconnect_posted_ || host_window_ == nullptr) return;
  // One queued message serves any number of requests. The flag is set only when the post succeeds,
  // so a failed one can be retried.
  if (host_window_->PostMessage(kWmAccessibilityDisconnect, 0, 0)) disconnect_posted_ = true;
}

void PaintManager::OnAccessibilityDisconnectMessage() {
  // Cleared before the flush, so a disconnect requested while flushing posts a new message.
  disconnect_posted_ = false;
  if (accessibility_ != nullptr) accessibility_->FlushPendingDisconnects();
}

void PaintManager::OnControlDestroyed(Control* control) {
  // The pointers are cleared directly and not through SetFocus or SetHot, so neither the focus
  // listener nor the dying control is called.
  if (focus_ == control) focus_ = nullptr;
  if (hot_ == control) hot_ = nullptr;
  if (pressed_ == control) pressed_ = nullptr;
  if (AccessibilityManagerBase* a = GetAccessibility()) a->OnControlDestroyed(control);
}

void PaintManager::SetFocus(Control* control) {
  // A control of another manager is refused; null clears the focus.
  if (control != nullptr && control->manager() != this) return;
  if (focus_ == control) return;
  focus_ = control;
  Invalidate();  // the focus ring moves
  if (focus_listener_) focus_listener_(control);
}

bool PaintManager::MoveFocus(bool forward) {
  std::vector<Control*> order;
  CollectFocusable(root_.get(), &order);
  if (order.empty()) return false;
  auto it = std::find(order.begin(), order.end(), focus_);
  Control* next = nullptr;
  // Wraps at both ends: with A, B, C, forward from C gives A and backward from A gives C. When the
  // focused control is no longer in the list, the walk starts at the first or last one.
  if (it == order.end()) {
    next = forward ? order.front() : order.back();
  } else if (forward) {
    next = ++it == order.end() ? order.front() : *it;
  } else {
    next = it == order.begin() ? order.back() : *--it;
  }
  SetFocus(next);
  return true;
}

bool PaintManager::OnKeyDown(int key, bool shift) {
  switch (key) {
    case kKeyTab:
      return MoveFocus(!shift);
    case kKeyReturn:
    case kKeySpace:
      // Asked again here, since the control may have stopped taking focus after it received it.
      if (focus_ == nullptr || !focus_->CanTakeFocus()) return false;
      return focus_->Activate();  // May delete focus_.
    default:
      return false;
  }
}

Rect PaintManager::ToDeviceRect(const Rect& rc) const {
  // Edges are rounded, not widths, so neighbours stay joined: at scale 1.5 the spans 0 to 3 and 3
  // to 5 become 0 to 5 and 5 to 8.
  return Rect{static_cast<int>(std::lround(rc.left * scale())),
              static_cast<int>(std::lround(rc.top * scale())),
              static_cast<int>(std::lround(rc.right * scale())),
              static_cast<int>(std::lround(rc.bottom * scale()))};
}

void PaintManager::SetRoot(std::unique_ptr<Control> root) {
  root_ = std::move(root);
  hot_ = nullptr;
  pressed_ = nullptr;
  focus_ = nullptr;
  if (root_ == nullptr) return;
  // The tree gets its manager before any init step runs; layout is only marked as due at the end.
  root_->AttachManager(this, nullptr);
  if (auto* c = dynamic_cast<Container*>(root_.get())) c->InitTree();
  root_->DoInit();
  NeedUpdate();
}

Control* PaintManager::FindControl(const std::string& name) const {
  return root_ == nullptr || name.empty() ? nullptr : root_->FindControl(name);
}

void PaintManager::AddFont(int id, const FontSpec& font) { fonts_[id] = font; }

// Matches installed families without regard to ASCII case and falls back to kFallbackFace. Both
// outcomes are cached, so a font installed later is not noticed for a face already asked for.
std::string PaintManager::ResolveFace(const std::string& face) const {
  auto it = face_cache_.find(face);
  if (it != face_cache_.end()) return it->second;
  std::string resolved = kFallbackFace;
  PangoFontMap* map = pango_cairo_font_map_get_default();
  PangoFontFamily** families = nullptr;
  int n = 0;
  pango_font_map_list_families(map, &families, &n);
  for (int i = 0; i < n; ++i) {
    if (g_ascii_strcasecmp(pango_font_family_get_name(families[i]), face.c_str()) == 0) {
      resolved = face;
      break;
    }
  }
  // Only the array is ours to free; the families belong to the font map.
  g_free(families);
  face_cache_[face] = resolved;
  return resolved;
}

void PaintManager::SetDpi(int dpi) {
  if (dpi <= 0) dpi = 96;
  dpi_ = dpi;
  // Rounded as MulDiv rounds: half away from zero.
  int percent = (dpi * 100 + 48) / 96;
  // An unchanged scale stops here, which spares the image cache. As an example, 120 dpi gives
  // 12048 / 96 = 125 percent.
  if (percent == scale_percent_) return;
  scale_percent_ = percent;
  images_.set_scale_percent(percent);
  NeedUpdate();
  // Without this option the layout waits for the next paint or hit test, as NeedUpdate has marked
  // it.
  if (relayout_on_dpi_) UpdateLayout();
  if (resize_) resize_(PixelSize());
  Invalidate();
}

Size PaintManager::PixelSize() const {
  return Size{static_cast<int>(std::lround(design_size_.cx * scale())),
              static_cast<int>(std::lround(design_size_.cy * scale()))};
}

void PaintManager::NeedUpdate() {
  need_update_ = true;
  Invalidate();
}

void PaintManager::Invalidate() {
  if (invalidate_) invalidate_();
}

void PaintManager::UpdateLayout() {
  // Cleared before SetPos, so an update requested during the layout is kept for the next pass.
  need_update_ = false;
  if (root_ != nullptr) root_->SetPos(Rect{0, 0, design_size_.cx, design_size_.cy});
}

void PaintManager::Paint(cairo_t* cr) {
  if (need_update_) UpdateLayout();
  if (root_ == nullptr) return;
  cairo_save(cr);
  // From here on the controls draw in design units. The focus ring comes last so that no control
  // covers it.
  cairo_scale(cr, scale(), scale());
  root_->Paint(cr);
  PaintFocusRing(cr);
  cairo_restore(cr);
}

// Keyboard users must see where the focus is: a dotted frame around it.
void PaintManager::PaintFocusRing(cairo_t* cr) {
  if (focus_ == nullptr || !focus_->CanTakeFocus()) return;
  const Rect& rc = focus_->GetPos();
  cairo_save(cr);
  const double dash[] = {1.0, 1.0};
  cairo_set_dash(cr, dash, 2, 0);
  cairo_set_line_width(cr, 1.0);
  cairo_set_source_rgba(cr, 0.2, 0.2, 0.2, 0.9);
  // The 1.5 offset leaves a gap of one unit and centres the line on a half unit: for a left edge
  // at 10 the path runs at 8.5 and the line covers 8 to 9.
  cairo_rectangle(cr, rc.left - 1.5, rc.top - 1.5, rc.right - rc.left + 3, rc.bottom - rc.top + 3);
  cairo_stroke(cr);
  cairo_restore(cr);
}

// The caller owns the returned surface and must destroy it. The flush completes pending drawing
// before the pixels are read directly.
cairo_surface_t* PaintManager::Render() {
  Size px = PixelSize();
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, px.cx, px.cy);
  cairo_t* cr = cairo_create(s);
  Paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  return s;
}

bool PaintManager::SavePng(const std::string& path) {
  cairo_surface_t* s = Render();
  bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

bool PaintManager::DrawImage(cairo_t* cr, const Rect& rc, const std::string& image) {
  ImageAttr attr = ParseImageAttr(image);
  if (attr.file.empty()) return false;
  const ImageCache::Entry* entry = images_.Get(attr.file);
  if (entry == nullptr) return false;
  const ImageInfo& img = *entry->image;
  Rect dst = rc;
  if (attr.has_dest) {
    // dest is relative to the top left of rc, and its right and bottom are also measured from
    // there, not from the far edges.
    dst = Rect{rc.left + attr.dest.left, rc.top + attr.dest.top, rc.left + attr.dest.right,
               rc.top + attr.dest.bottom};
  }
  double alpha = attr.fade / 255.0;
  double ps = entry->pixel_scale;
  const Rect& c = attr.corner;
  cairo_save(cr);
  double dx = dst.left, dy = dst.top, dw = dst.width(), dh = dst.height();
  // Snap to whole device pixels when nothing rotates, so bitmaps made for
  // this scale land pixel for pixel.
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  double unit = 1.0;
  // Edges are rounded one by one: at scale 1.25 a span from 3 to 13 maps to 3.75 and 16.25, so it
  // is drawn from 4 to 16. With rotation or uneven scaling the user space is left alone and unit
  // stays 1.
  if (m.xy == 0 && m.yx == 0 && m.xx == m.yy && m.xx > 0) {
    double x0 = dx, y0 = dy, x1 = dx + dw, y1 = dy + dh;
    cairo_user_to_device(cr, &x0, &y0);
    cairo_user_to_device(cr, &x1, &y1);
    unit = m.xx;
    cairo_identity_matrix(cr);
    dx = std::round(x0);
    dy = std::round(y0);
    dw = std::round(x1) - dx;
    dh = std::round(y1) - dy;
  }
  cairo_surface_t* s = img.bitmap;
  double w = img.width, h = img.height;
  if (c.left == 0 && c.top == 0 && c.right == 0 && c.bottom == 0) {
    PaintPart(cr, s, 0, 0, w, h, dx, dy, dw, dh, alpha);
  } else {
    // Nine parts: corners keep their size, edges and centre stretch.
    double sl = c.left * ps, st = c.top * ps, sr = c.right * ps, sb = c.bottom * ps;
    // Source corners are in bitmap pixels, target corners in the units now in force. At 150
    // percent a corner of 10 takes 15 pixels of a 150 variant and fills 15, pixel for pixel; the
    // plain image has 10 pixels to stretch over the same 15.
    double tl = std::round(c.left * unit), tt = std::round(c.top * unit);
    double tr = std::round(c.right * unit), tb = std::round(c.bottom * unit);
    // Corners that together exceed the image or the target leave a middle of zero or less, which
    // PaintPart skips.
    double sxs[3] = {0, sl, w - sr}, sws[3] = {sl, w - sl - sr, sr};
    double sys[3] = {0, st, h - sb}, shs[3] = {st, h - st - sb, sb};
    double dxs[3] = {dx, dx + tl, dx + dw - tr}, dws[3] = {tl, dw - tl - tr, tr};
    double dys[3] = {dy, dy + tt, dy + dh - tb}, dhs[3] = {tt, dh - tt - tb, tb};
    for (int row = 0; row < 3; ++row) {
      for (int col = 0; col < 3; ++col) {
        PaintPart(cr, s, sxs[col], sys[row], sws[col], shs[row], dxs[col], dys[row], dws[col],
                  dhs[row], alpha);
      }
    }
  }
  cairo_restore(cr);
  return true;
}

namespace {

// Builds the single-line layout for DrawText; the caller releases it with g_object_unref. With
// metric hinting off, text widths follow the scale closely, so line ends shift little between DPI
// settings.
PangoLayout* MakeLayout(cairo_t* cr, const PaintManager& pm, const FontSpec& font,
                        const std::string& text, int width) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  cairo_font_options_t* fo = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_GRAY);
  pango_cairo_context_set_font_options(pango_layout_get_context(layout), fo);
  cairo_font_options_destroy(fo);
  // A layout keeps results computed with the old font options until it is told that its context
  // changed.
  pango_layout_context_changed(layout);
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, pm.ResolveFace(font.face).c_str());
  // An absolute size is in user units and not in points, so the font resolution does not scale it
  // a second time.
  pango_font_description_set_absolute_size(desc, font.size_px * PANGO_SCALE);
  pango_font_description_set_weight(desc, font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
  pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
  pango_layout_set_width(layout, width * PANGO_SCALE);
  // Ellipsizing depends on the width set just above; single paragraph mode keeps line breaks in
  // the text from starting new lines.
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  return layout;
}

}  // namespace

bool PaintManager::DrawText(cairo_t* cr, const Rect& rc, const std::string& text, int font,
                            Color color, int align) {
  FontSpec face;
  auto it = fonts_.find(font);
  // An unknown font id falls back to font 0, and without that to a default FontSpec.
  if (it == fonts_.end()) it = fonts_.find(0);
  if (it != fonts_.end()) face = it->second;
  if (rc.width() <= 0) return false;
  PangoLayout* layout = MakeLayout(cr, *this, face, text, rc.width());
  pango_layout_set_alignment(layout, align == 1   ? PANGO_ALIGN_CENTER
                                     : align == 2 ? PANGO_ALIGN_RIGHT
                                                  : PANGO_ALIGN_LEFT);
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  double text_h = logical.height / static_cast<double>(PANGO_SCALE);
  // The half unit forgives fractional line heights: text 16.4 high still fits a 16 high rectangle.
  bool fits = !pango_layout_is_ellipsized(layout) && text_h <= rc.height() + 0.5;
  cairo_save(cr);
  // The colour is packed as alpha, red, green, blue from the top byte down: 0xFF336699 is opaque
  // with 0.2, 0.4 and 0.6.
  cairo_set_source_rgba(cr, ((color >> 16) & 0xFF) / 255.0, ((color >> 8) & 0xFF) / 255.0,
                        (color & 0xFF) / 255.0, (color >> 24) / 255.0);
  // Centred vertically: text 16 high in a 20 high rectangle starts 2 below its top. Taller text
  // sticks out equally above and below, as nothing clips it.
  cairo_move_to(cr, rc.left, rc.top + (rc.height() - text_h) / 2.0);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
  return fits;
}

// Runs the real DrawText on a one-pixel surface at the current scale, so the answer comes from the
// same measuring as painting. The colour does not matter to the result.
bool PaintManager::TextFits(const Control* control) {
  if (need_update_) UpdateLayout();
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(s);
  cairo_scale(cr, scale(), scale());
  bool fits = DrawText(cr, control->GetPos(), control->text(), control->font(), 0, 0);
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  return fits;
}

std::pair<double, double> PaintManager::ToDevice(int x, int y) const {
  return {x * scale(), y * scale()};
}

Control* PaintManager::HitTestDevice(double x, double y) {
  if (need_update_) UpdateLayout();
  if (root_ == nullptr) return nullptr;
  // Floor, not a cast, so that -0.5 becomes -1 and stays outside instead of turning into 0.
  int ux = static_cast<int>(std::floor(x / scale()));
  int uy = static_cast<int>(std::floor(y / scale()));
  return root_->HitTest(ux, uy);
}

void PaintManager::SetHot(Control* control) {
  if (control == hot_) return;
  Control* old = hot_;
  hot_ = control;
  if (old != nullptr) old->DoEvent(UiEvent{UiEvent::kMouseLeave});
  // hot_ is read again because the leave handler may have destroyed the new control, which sets
  // hot_ to null.
  if (hot_ != nullptr) hot_->DoEvent(UiEvent{UiEvent::kMouseEnter});
}

void PaintManager::OnMouseMove(double x, double y) { SetHot(HitTestDevice(x, y)); }

// Returns true when the press should start a window move, which is when it falls in the caption
// and not on a button.
bool PaintManager::OnButtonDown(double x, double y) {
  Control* hit = HitTestDevice(x, y);
  SetHot(hit);
  int ux = static_cast<int>(std::floor(x / scale()));
  int uy = static_cast<int>(std::floor(y / scale()));
  if (dynamic_cast<Button*>(hit) == nullptr) {
    // The caption's right value is an inset from the right edge: with a design width of 600 and
    // right 40, x must be below 560. Zero means no limit on that side.
    pressed_ = nullptr;
    // The caption's bottom is a height from the top, as the skin writes it.
    return ux >= caption_.left && uy >= caption_.top &&
           (caption_.right == 0 || ux < design_size_.cx - caption_.right) && uy < caption_.bottom;
  }
  pressed_ = hit;
  hit->DoEvent(UiEvent{UiEvent::kButtonDown, ux, uy});
  return false;
}

void PaintManager::OnButtonUp(double x, double y) {
  Control* target = pressed_;
  // Cleared before the event, since the handler may destroy the control or the window.
  pressed_ = nullptr;
  if (target == nullptr) return;
  int ux = static_cast<int>(std::floor(x / scale()));
  int uy = static_cast<int>(std::floor(y / scale()));
  // A release over another control, or over a hidden one, is no click.
  UiEvent up{UiEvent::kButtonUp, ux, uy};
  // The pressed control gets its button-up either way; far-off coordinates tell it that the
  // release was outside.
  if (HitTestDevice(x, y) != target || !target->IsShown()) up.x = up.y = -1000000;
  target->DoEvent(up);  // May notify; the handler may close the window.
}

void PaintManager::OnMouseLeave() { SetHot(nullptr); }

void PaintManager::SendNotify(Control* sender, const std::string& type) {
  if (notify_) notify_(NotifyMsg{type, sender});
}

void PaintManager::set_timer_host(std::function<bool(uintptr_t, int)> set,
                                  std::function<bool(uintptr_t)> kill) {
  set_timer_ = std::move(set);
  kill_timer_ = std::move(kill);
}

// Controls choose their own timer ids, so two of them may both use 1. Each pair of control and id
// maps to one window-wide id, and setting the same pair again keeps that id and passes on the new
// interval.
bool PaintManager::SetTimer(Control* control, uintptr_t id, int interval_ms) {
  if (!set_timer_) return false;
  for (auto& kv : control_timers_) {
    if (kv.second.first == control && kv.second.second == id) return set_timer_(kv.first, interval_ms);
  }
  uintptr_t window_id = next_timer_id_++;
  control_timers_[window_id] = {control, id};
  return set_timer_(window_id, interval_ms);
}

bool PaintManager::KillTimer(Control* control, uintptr_t id) {
  for (auto it = control_timers_.begin(); it != control_timers_.end(); ++it) {
    if (it->second.first == control && it->second.second == id) {
      uintptr_t window_id = it->first;
      // With the entry gone, a timer message still under way for this id finds no match in
      // HandleTimer and is ignored there.
      control_timers_.erase(it);
      return kill_timer_ ? kill_timer_(window_id) : false;
    }
  }
  return false;
}

bool PaintManager::HandleTimer(uintptr_t window_timer_id) {
  auto it = control_timers_.find(window_timer_id);
  if (it == control_timers_.end()) return false;
  UiEvent ev{UiEvent::kTimer};
  ev.timer_id = it->second.second;
  // The iterator is not used after this call, because the handler may kill its own timer and so
  // erase the entry.
  it->second.first->DoEvent(ev);
  return true;
}

}  // namespace ui
