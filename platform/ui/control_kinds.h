// Kinds of control the skin format names that the wizard's own skin does not
// use. A control of such a kind answers the kind's name in GetInterface with
// a pointer to one of these interfaces, so the accessibility layer can read
// and drive it.
#ifndef PLATFORM_UI_CONTROL_KINDS_H_
#define PLATFORM_UI_CONTROL_KINDS_H_

namespace ui {

class Control;

// "Option" (and "CheckBox", which answers both): a selectable control.
class OptionKind {
 public:
  virtual ~OptionKind() = default;
  virtual bool IsSelected() const = 0;
  // Selects (or for a check box, checks) with the selection notification.
  virtual void Selected(bool selected) = 0;
};

// "Edit" and "RichEdit": typed text is the control's text.
class EditKind {
 public:
  virtual ~EditKind() = default;
  virtual bool IsReadOnly() const = 0;
  virtual bool IsPasswordMode() const = 0;
};

// "Slider": a progress bar the user moves; value and range are the Progress's.
class SliderKind {
 public:
  virtual ~SliderKind() = default;
  virtual int ChangeStep() const = 0;
};

// "List": items are the container's; "ListItem" and its relatives are items.
class ListKind {
 public:
  virtual ~ListKind() = default;
  virtual bool IsMultiSelect() const = 0;
  virtual void EnsureVisible(int index) = 0;
};
class ListItemKind {
 public:
  virtual ~ListItemKind() = default;
  virtual bool IsSelected() const = 0;
};

class TreeViewKind {
 public:
  virtual ~TreeViewKind() = default;
  virtual void SetItemExpand(bool expand, Control* node) = 0;
};
class TreeNodeKind {
 public:
  virtual ~TreeNodeKind() = default;
  virtual bool HasChildNodes() const = 0;
  virtual bool IsExpanded() const = 0;
};

// A container that scrolls; the toolkit's containers answer "Container"
// without scroll bars.
class ScrollKind {
 public:
  virtual ~ScrollKind() = default;
  virtual bool HasVerticalScrollBar() const = 0;
  virtual bool HasHorizontalScrollBar() const = 0;
  virtual int ScrollRangeX() const = 0;
  virtual int ScrollRangeY() const = 0;
  virtual int ScrollPosX() const = 0;
  virtual int ScrollPosY() const = 0;
  // Sets the position with the scroll notification.
  virtual void SetScrollPos(int x, int y) = 0;
  virtual void LineUp() = 0;
  virtual void LineDown() = 0;
  virtual void PageUp() = 0;
  virtual void PageDown() = 0;
  virtual void LineLeft() = 0;
  virtual void LineRight() = 0;
  virtual void PageLeft() = 0;
  virtual void PageRight() = 0;
};

}  // namespace ui

#endif  // PLATFORM_UI_CONTROL_KINDS_H_
