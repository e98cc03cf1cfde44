/*
 * Draws the control's text inside its position less the text padding, leaving font lookup,
 * alignment and ellipsis to the paint manager.
 */
#include "platform/ui/label.h"

#include "platform/ui/paint_manager.h"

namespace ui {

void* Label::GetInterface(const std::string& name) {
  return name == "Label" ? this : Control::GetInterface(name);
}

Label::Label() { mouse_enabled_ = false; }

void Label::SetAttribute(const std::string& name, const std::string& value) {
  Control::SetAttribute(name, value);
}

void Label::PaintText(cairo_t* cr) {
  // The manager holds the fonts, so a detached label draws nothing.
  if (text_.empty() || manager_ == nullptr) return;
  Rect rc{pos_.left + text_padding_.left, pos_.top + text_padding_.top,
          pos_.right - text_padding_.right, pos_.bottom - text_padding_.bottom};
  manager_->DrawText(cr, rc, text_, font_, enabled_ ? text_color_ : disabled_text_color_, align_);
}

}  // namespace ui
