// A control that draws one line of text in a skin font.
#ifndef PLATFORM_UI_LABEL_H_
#define PLATFORM_UI_LABEL_H_

#include "platform/ui/control.h"

namespace ui {

class Label : public Control {
 public:
  Label();
  const char* GetClass() const override { return "Label"; }
  void* GetInterface(const std::string& name) override;
  void SetAttribute(const std::string& name, const std::string& value) override;

 protected:
  void PaintText(cairo_t* cr) override;
};

}  // namespace ui

#endif  // PLATFORM_UI_LABEL_H_
