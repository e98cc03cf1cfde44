/*
 * Implements what the controls share: reading skin attributes into fields, hit testing for a leaf,
 * state changes and the painting order. SetAttribute writes the fields directly, while SetText,
 * SetVisible and SetEnabled compare with the old value first and then ask the manager for a
 * repaint or an update. Calls to the manager are guarded, since manager_ stays null until
 * AttachManager supplies one.
 */
#include "platform/ui/control.h"

#include <cairo.h>

#include <cstdlib>
#include <cstring>

#include "platform/ui/container.h"
#include "platform/ui/paint_manager.h"

namespace ui {

Color ParseColor(const std::string& value) {
  std::string v = value;
  if (!v.empty() && v[0] == '#') {
    v = v.substr(1);
  } else if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    v = v.substr(2);
  } else {
    return 0;
  }
  if (v.size() != 6 && v.size() != 8) return 0;
  char* end = nullptr;
  unsigned long c = std::strtoul(v.c_str(), &end, 16);
  if (end == nullptr || *end != '\0') return 0;
  // Six digits carry no alpha, so the colour is made opaque: "#FF8000" becomes 0xFFFF8000, while
  // "#00FF8000" keeps its zero alpha.
  if (v.size() == 6) c |= 0xFF000000UL;
  return static_cast<Color>(c);
}

Rect ParseRect(const std::string& value) {
  int n[4] = {0, 0, 0, 0};
  const char* p = value.c_str();
  for (int i = 0; i < 4 && *p != '\0'; ++i) {
    char* end = nullptr;
    n[i] = static_cast<int>(std::strtol(p, &end, 10));
    // A missing number ends the parse and leaves the rest 0: "5,6" and "5,6,x" both give 5, 6, 0,
    // 0.
    if (end == p) break;
    p = end;
    while (*p == ',' || *p == ' ') ++p;
  }
  return Rect{n[0], n[1], n[2], n[3]};
}

bool ParseBool(const std::string& value) { return value == "true" || value == "1"; }

Control::Control() = default;

// Derived parts are already destroyed when this body runs, so virtual calls made on the control
// from OnControlDestroyed reach Control's own versions.
Control::~Control() {
  // The window's accessibility elements must stop reaching this control.
  if (manager_ != nullptr) manager_->OnControlDestroyed(this);
}

void* Control::GetInterface(const std::string& name) {
  return name == "Control" ? this : nullptr;
}

bool Control::Activate() { return visible_ && enabled_; }

bool Control::focused() const { return manager_ != nullptr && manager_->GetFocus() == this; }

namespace {

// The skin's landmark words; any other word leaves the code unchanged.
bool LandmarkCode(const std::string& word, int* code) {
  static const struct {
    const char* word;
    int code;
  } kWords[] = {{"main", 50020}, {"navigation", 50025}, {"search", 50027},
                {"form", 50026}, {"toolbar", 50000},    {"none", 0}};
  for (const auto& w : kWords) {
    if (word == w.word) {
      *code = w.code;
      return true;
    }
  }
  return false;
}

}  // namespace

void Control::SetAttribute(const std::string& name, const std::string& value) {
  if (name == "name") {
    name_ = value;
  } else if (name == "text") {
    text_ = value;
  } else if (name == "width") {
    // atoi gives 0 for text that does not start with a number, which layouts read as no fixed
    // size.
    fixed_width_ = std::atoi(value.c_str());
  } else if (name == "height") {
    fixed_height_ = std::atoi(value.c_str());
  } else if (name == "pos") {
    float_pos_ = ParseRect(value);
    // The rectangle supplies a size not set yet: "10,20,110,50" gives 100 by 30. A width or height
    // read earlier is kept, and one read later replaces it.
    if (fixed_width_ == 0) fixed_width_ = float_pos_.width();
    if (fixed_height_ == 0) fixed_height_ = float_pos_.height();
  } else if (name == "float") {
    float_ = ParseBool(value);
  } else if (name == "padding") {
    padding_ = ParseRect(value);
  } else if (name == "bkimage") {
    bk_image_ = value;
  } else if (name == "bkcolor") {
    bk_color_ = ParseColor(value);
  } else if (name == "visible") {
    visible_ = ParseBool(value);
  } else if (name == "enabled") {
    enabled_ = ParseBool(value);
  } else if (name == "keyboard") {
    keyboard_enabled_ = ParseBool(value);
  } else if (name == "tooltip") {
    tooltip_ = value;
  } else if (name == "title") {
    title_ = value;
  } else if (name == "landmark") {
    LandmarkCode(value, &landmark_);
  } else if (name == "mouse") {
    mouse_enabled_ = ParseBool(value);
  } else if (name == "font") {
    font_ = std::atoi(value.c_str());
  } else if (name == "textcolor") {
    text_color_ = ParseColor(value);
  } else if (name == "disabledtextcolor") {
    disabled_text_color_ = ParseColor(value);
  } else if (name == "textpadding") {
    text_padding_ = ParseRect(value);
  } else if (name == "align") {
    align_ = value == "center" ? 1 : value == "right" ? 2 : 0;
  }
}

void Control::SetPos(const Rect& rc) { pos_ = rc; }

Control* Control::FindControl(const std::string& name) {
  return name_ == name ? this : nullptr;
}

Control* Control::HitTest(int x, int y) {
  if (!visible_ || !pos_.Contains(x, y) || !TakesMouse()) return nullptr;
  return this;
}

void Control::AttachManager(PaintManager* manager, Container* parent) {
  manager_ = manager;
  parent_ = parent;
}

void Control::SetText(const std::string& text) {
  if (text_ == text) return;
  text_ = text;
  Invalidate();
}

void Control::SetVisible(bool visible) {
  if (visible_ == visible) return;
  visible_ = visible;
  // Hiding or showing changes how a layout shares its space, so this asks for an update, not just
  // a repaint.
  if (manager_ != nullptr) manager_->NeedUpdate();
}

bool Control::IsShown() const {
  for (const Control* c = this; c != nullptr; c = c->parent_) {
    // The parent is asked because it can hide a child that is itself visible, as a tab layout
    // does; the top control has no parent and answers with its own flag.
    if (c->parent_ != nullptr ? !c->parent_->ShowsChild(c) : !c->visible_) return false;
  }
  return true;
}

void Control::SetEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  Invalidate();
}

void Control::Invalidate() {
  if (manager_ != nullptr) manager_->Invalidate();
}

void Control::Paint(cairo_t* cr) {
  // Later steps draw over earlier ones, so text ends up on top of the images and the colour.
  PaintBkColor(cr);
  PaintBkImage(cr);
  PaintStatusImage(cr);
  PaintText(cr);
}

void Control::PaintBkColor(cairo_t* cr) {
  // The top byte is alpha: the default 0, or a colour ParseColor rejected, leaves the background
  // undrawn.
  if ((bk_color_ >> 24) == 0) return;
  cairo_set_source_rgba(cr, ((bk_color_ >> 16) & 0xFF) / 255.0, ((bk_color_ >> 8) & 0xFF) / 255.0,
                        (bk_color_ & 0xFF) / 255.0, (bk_color_ >> 24) / 255.0);
  cairo_rectangle(cr, pos_.left, pos_.top, pos_.width(), pos_.height());
  cairo_fill(cr);
}

void Control::PaintBkImage(cairo_t* cr) {
  if (!bk_image_.empty()) DrawImage(cr, bk_image_);
}

bool Control::DrawImage(cairo_t* cr, const std::string& image) {
  if (manager_ == nullptr || image.empty()) return false;
  return manager_->DrawImage(cr, pos_, image);
}

}  // namespace ui
