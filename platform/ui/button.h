// A label that takes clicks and draws normal, hot, pushed and disabled images.
#ifndef PLATFORM_UI_BUTTON_H_
#define PLATFORM_UI_BUTTON_H_

#include "platform/ui/label.h"

namespace ui {

class Button : public Label {
 public:
  Button();
  const char* GetClass() const override { return "Button"; }
  void* GetInterface(const std::string& name) override;
  void SetAttribute(const std::string& name, const std::string& value) override;
  void DoEvent(const UiEvent& event) override;
  // May delete this.
  bool Activate() override;
  void SetEnabled(bool enabled) override;
  void SetVisible(bool visible) override;

  bool hot() const { return hot_; }
  bool pushed() const { return pushed_; }
  // The image that the current state draws.
  const std::string& CurrentImage() const;

 protected:
  void PaintStatusImage(cairo_t* cr) override;

 private:
  std::string normal_image_;
  std::string hot_image_;
  std::string pushed_image_;
  std::string disabled_image_;
  bool hot_ = false;
  bool pushed_ = false;
};

}  // namespace ui

#endif  // PLATFORM_UI_BUTTON_H_
