/*
 * Turns mouse events and activation into a "click" notification and picks the image for the
 * current state. DoEvent tracks hover and press in two flags, which CurrentImage reads when the
 * control paints; the release then decides whether the press was a click. The notification may
 * destroy the button, so no member is touched after it.
 */
#include "platform/ui/button.h"

#include "platform/ui/paint_manager.h"

namespace ui {

Button::Button() {
  mouse_enabled_ = true;
  keyboard_enabled_ = true;
  align_ = 1;
}

void Button::SetAttribute(const std::string& name, const std::string& value) {
  if (name == "normalimage") {
    normal_image_ = value;
  } else if (name == "hotimage") {
    hot_image_ = value;
  } else if (name == "pushedimage") {
    pushed_image_ = value;
  } else if (name == "disabledimage") {
    disabled_image_ = value;
  } else {
    Label::SetAttribute(name, value);
  }
}

void* Button::GetInterface(const std::string& name) {
  return name == "Button" ? this : Label::GetInterface(name);
}

bool Button::Activate() {
  if (!Label::Activate()) return false;
  if (manager_ != nullptr) manager_->SendNotify(this, "click");  // May delete this.
  return true;
}

void Button::SetEnabled(bool enabled) {
  if (!enabled) {
    // DoEvent drops events while disabled, so a leave or release would go unseen and the button
    // would come back hot or pushed.
    hot_ = false;
    pushed_ = false;
  }
  Label::SetEnabled(enabled);
}

void Button::SetVisible(bool visible) {
  if (!visible) {
    hot_ = false;
    pushed_ = false;
  }
  Label::SetVisible(visible);
}

// A click is a press and a release inside the same enabled button.
void Button::DoEvent(const UiEvent& event) {
  if (!enabled_) return;
  switch (event.type) {
    case UiEvent::kMouseEnter:
      hot_ = true;
      Invalidate();
      break;
    case UiEvent::kMouseLeave:
      // pushed_ stays set, so a pointer that leaves and comes back before the release still
      // clicks.
      hot_ = false;
      Invalidate();
      break;
    case UiEvent::kButtonDown:
      pushed_ = true;
      Invalidate();
      break;
    case UiEvent::kButtonUp: {
      bool was_pushed = pushed_;
      pushed_ = false;
      Invalidate();
      if (was_pushed && pos_.Contains(event.x, event.y) && manager_ != nullptr) {
        manager_->SendNotify(this, "click");  // May delete this.
      }
      break;
    }
    default:
      break;
  }
}

const std::string& Button::CurrentImage() const {
  if (!enabled_ && !disabled_image_.empty()) return disabled_image_;
  if (pushed_ && !pushed_image_.empty()) return pushed_image_;
  // A pushed button without a pushed image borrows the hot one, and failing that shows the normal
  // one.
  if ((hot_ || pushed_) && !hot_image_.empty()) return hot_image_;
  return normal_image_;
}

void Button::PaintStatusImage(cairo_t* cr) { DrawImage(cr, CurrentImage()); }

}  // namespace ui
