/*
 * Holds the whole selection in one index: the selectedid attribute or SelectItem sets it, and
 * ChildShown compares an item's index with it, so a page change moves no controls.
 */
#include "platform/ui/tab_layout.h"

#include <cstdlib>

#include "platform/ui/paint_manager.h"

namespace ui {

TabLayout::TabLayout() : Container(Direction::kNone) {}

void* TabLayout::GetInterface(const std::string& name) {
  return name == "TabLayout" ? this : Container::GetInterface(name);
}

void TabLayout::SetAttribute(const std::string& name, const std::string& value) {
  if (name == "selectedid") {
    // atoi gives 0 for text that is no number, which selects the first item.
    current_sel_ = std::atoi(value.c_str());
  } else {
    Container::SetAttribute(name, value);
  }
}

bool TabLayout::SelectItem(int index) {
  if (index < 0 || index >= count()) return false;
  if (index == current_sel_) return true;
  current_sel_ = index;
  if (manager_ != nullptr) manager_->NeedUpdate();
  return true;
}

bool TabLayout::ChildShown(int index) const {
  return index == current_sel_ && ItemAt(index)->visible();
}

}  // namespace ui
