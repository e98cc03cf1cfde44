// A horizontal bar: the background image, and the fore image cut to the value.
#ifndef PLATFORM_UI_PROGRESS_H_
#define PLATFORM_UI_PROGRESS_H_

#include "platform/ui/label.h"

namespace ui {

class Progress : public Label {
 public:
  Progress();
  const char* GetClass() const override { return "Progress"; }
  void* GetInterface(const std::string& name) override;
  void SetAttribute(const std::string& name, const std::string& value) override;

  // Values outside min..max are ignored: the bar keeps its value.
  void SetValue(int value);
  int value() const { return value_; }
  int min_value() const { return min_; }
  int max_value() const { return max_; }

 protected:
  void PaintStatusImage(cairo_t* cr) override;

 private:
  std::string fore_image_;
  int min_ = 0;
  int max_ = 100;
  int value_ = 0;
  bool horizontal_ = true;
};

}  // namespace ui

#endif  // PLATFORM_UI_PROGRESS_H_
