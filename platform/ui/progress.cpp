/*
 * Keeps a bar's range and value and paints the filled share of its box. SetAttribute stores skin
 * numbers as they come, in any order, while SetValue checks against the current range and asks for
 * a repaint only when the value changes. PaintStatusImage works out the fill afresh from those
 * fields on each paint.
 */
#include "platform/ui/progress.h"

#include <cairo.h>

#include <cstdlib>

#include "platform/ui/paint_manager.h"

namespace ui {

Progress::Progress() = default;

void* Progress::GetInterface(const std::string& name) {
  return name == "Progress" ? this : Label::GetInterface(name);
}

void Progress::SetAttribute(const std::string& name, const std::string& value) {
  if (name == "foreimage") {
    fore_image_ = value;
  } else if (name == "min") {
    min_ = std::atoi(value.c_str());
  } else if (name == "max") {
    max_ = std::atoi(value.c_str());
  } else if (name == "value") {
    value_ = std::atoi(value.c_str());
  } else if (name == "hor") {
    horizontal_ = ParseBool(value);
  } else {
    Label::SetAttribute(name, value);
  }
}

void Progress::SetValue(int value) {
  if (value < min_ || value > max_ || value == value_) return;
  value_ = value;
  Invalidate();
}

// The fore image is drawn into the filled part, so its nine-part ends stay
// round at every value.
void Progress::PaintStatusImage(cairo_t* cr) {
  if (fore_image_.empty() || max_ <= min_ || manager_ == nullptr || value_ <= min_) return;
  double fraction = static_cast<double>(value_ - min_) / (max_ - min_);
  Rect part = pos_;
  if (horizontal_) {
    // Adding 0.5 rounds to the nearest unit: 25 of 0..100 in a box 150 wide gives 37.5, so the
    // part is 38 wide.
    part.right = pos_.left + static_cast<int>(pos_.width() * fraction + 0.5);
    if (part.width() < pos_.height()) part.right = pos_.left + pos_.height();
  } else {
    part.top = pos_.bottom - static_cast<int>(pos_.height() * fraction + 0.5);
    if (part.height() < pos_.width()) part.top = pos_.bottom - pos_.width();
  }
  manager_->DrawImage(cr, part, fore_image_);
}

}  // namespace ui
