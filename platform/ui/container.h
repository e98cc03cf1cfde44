// A control that owns children and lays them out vertically or horizontally.
#ifndef PLATFORM_UI_CONTAINER_H_
#define PLATFORM_UI_CONTAINER_H_

#include <memory>
#include <vector>

#include "platform/ui/control.h"

namespace ui {

class ScrollKind;

class Container : public Control {
 public:
  enum class Direction { kNone, kVertical, kHorizontal };
  explicit Container(Direction direction = Direction::kNone);
  ~Container() override;

  const char* GetClass() const override;
  // "Container" and "IContainer" (the item list), and the layout's own name.
  void* GetInterface(const std::string& name) override;
  // Scroll bars, for a container that scrolls; the toolkit's do not.
  virtual ScrollKind* GetScroll() { return nullptr; }
  void SetAttribute(const std::string& name, const std::string& value) override;
  void SetPos(const Rect& rc) override;
  Control* FindControl(const std::string& name) override;
  Control* HitTest(int x, int y) override;
  void Paint(cairo_t* cr) override;
  bool TakesMouse() const override { return false; }

  void Add(std::unique_ptr<Control> child);
  int count() const { return static_cast<int>(items_.size()); }
  Control* ItemAt(int index) const;
  int IndexOf(const Control* child) const;
  // Whether a child is laid out and drawn (a tab layout shows one item).
  bool ShowsChild(const Control* child) const;
  // Calls DoInit on the subtree, children first.
  void InitTree();

 protected:
  // Whether the child takes part in layout, hit testing and painting.
  virtual bool ChildShown(int index) const;

  Direction direction_;
  std::vector<std::unique_ptr<Control>> items_;
  Rect inset_;
  int child_padding_ = 0;
};

}  // namespace ui

#endif  // PLATFORM_UI_CONTAINER_H_
