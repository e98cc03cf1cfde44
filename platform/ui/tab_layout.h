// A container that shows exactly one of its items: the wizard's pages.
#ifndef PLATFORM_UI_TAB_LAYOUT_H_
#define PLATFORM_UI_TAB_LAYOUT_H_

#include "platform/ui/container.h"

namespace ui {

class TabLayout : public Container {
 public:
  TabLayout();
  const char* GetClass() const override { return "TabLayout"; }
  void* GetInterface(const std::string& name) override;
  void SetAttribute(const std::string& name, const std::string& value) override;

  // False for an index outside the items; the selection then stays.
  bool SelectItem(int index);
  int current_sel() const { return current_sel_; }

 protected:
  bool ChildShown(int index) const override;

 private:
  int current_sel_ = 0;
};

}  // namespace ui

#endif  // PLATFORM_UI_TAB_LAYOUT_H_
