// A control that turns its background image 10 degrees per tick, 36 steps a turn.
#ifndef PLATFORM_UI_ROTATE_ANIMATE_H_
#define PLATFORM_UI_ROTATE_ANIMATE_H_

#include "platform/ui/control.h"

namespace ui {

class RotateAnimate : public Control {
 public:
  // Goes with the 10 degrees per frame in PaintBkImage: 36 times 10 closes the circle, so change
  // both together.
  static constexpr int kFrames = 36;
  // Unique only within the control; the manager stores it paired with the control pointer.
  static constexpr uintptr_t kTimerId = 1;

  RotateAnimate();
  ~RotateAnimate() override;
  const char* GetClass() const override { return "RotateAnimate"; }
  void SetAttribute(const std::string& name, const std::string& value) override;
  void DoInit() override;
  void DoEvent(const UiEvent& event) override;

  void Start();
  void Stop();
  bool running() const { return running_; }
  int frame() const { return frame_; }
  int interval_ms() const { return interval_ms_; }
  // Read by Start alone; zero or less makes Start do nothing.
  void set_interval_ms(int ms) { interval_ms_ = ms; }
  void set_auto_start(bool on) { auto_start_ = on; }
  void set_loop(bool on) { loop_ = on; }

 protected:
  void PaintBkImage(cairo_t* cr) override;

 private:
  int interval_ms_ = 50;
  bool auto_start_ = true;
  bool loop_ = true;
  bool running_ = false;
  // Stays in 0..kFrames-1. Stop leaves it alone, so Start resumes at the same angle.
  int frame_ = 0;
};

}  // namespace ui

#endif  // PLATFORM_UI_ROTATE_ANIMATE_H_
