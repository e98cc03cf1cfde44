/*
 * Spins a background image by counting timer ticks. DoInit starts the timer when auto start is on,
 * DoEvent advances the frame and asks for a repaint, and PaintBkImage turns the frame into an
 * angle. The manager keeps a pointer to the control with its timer, so the destructor must kill a
 * running one.
 */
#include "platform/ui/rotate_animate.h"

#include <cairo.h>

#include <cmath>
#include <cstdlib>

#include "platform/ui/paint_manager.h"

namespace ui {

RotateAnimate::RotateAnimate() { mouse_enabled_ = false; }

RotateAnimate::~RotateAnimate() {
  if (running_ && manager_ != nullptr) manager_->KillTimer(this, kTimerId);
}

void RotateAnimate::SetAttribute(const std::string& name, const std::string& value) {
  if (name == "interval") {
    interval_ms_ = std::atoi(value.c_str());
  } else if (name == "auto") {
    auto_start_ = ParseBool(value);
  } else if (name == "loop") {
    loop_ = ParseBool(value);
  } else {
    Control::SetAttribute(name, value);
  }
}

void RotateAnimate::DoInit() {
  if (auto_start_) Start();
}

void RotateAnimate::Start() {
  if (manager_ == nullptr || interval_ms_ <= 0) return;
  running_ = manager_->SetTimer(this, kTimerId, interval_ms_);
}

void RotateAnimate::Stop() {
  if (running_ && manager_ != nullptr) manager_->KillTimer(this, kTimerId);
  running_ = false;
}

void RotateAnimate::DoEvent(const UiEvent& event) {
  if (event.type != UiEvent::kTimer || event.timer_id != kTimerId) return;
  ++frame_;
  if (frame_ >= kFrames) {
    frame_ = 0;
    // A single turn ends back at frame 0, and the repaint below still shows it upright.
    if (!loop_) Stop();
  }
  if (IsShown()) Invalidate();
}

void RotateAnimate::PaintBkImage(cairo_t* cr) {
  if (bk_image_.empty() || manager_ == nullptr) return;
  double cx = pos_.left + pos_.width() / 2.0;
  double cy = pos_.top + pos_.height() / 2.0;
  cairo_save(cr);
  // Rotates about the box centre, so DrawImage can take pos_ unchanged; frame 9 gives 90 degrees.
  cairo_translate(cr, cx, cy);
  cairo_rotate(cr, frame_ * 10.0 * M_PI / 180.0);
  cairo_translate(cr, -cx, -cy);
  manager_->DrawImage(cr, pos_, bk_image_);
  cairo_restore(cr);
}

}  // namespace ui
