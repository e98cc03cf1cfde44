/*
 * Owns child controls, arranges them in a column, a row or on top of each other, and passes
 * lookup, hit testing and painting down the tree. SetPos works out a rectangle for each shown
 * child and calls the child's SetPos, so nested layouts follow recursively. Layout, hit testing
 * and painting all consult ChildShown, which a derived layout can override to hide items from the
 * three at once.
 */
#include "platform/ui/container.h"

#include <cairo.h>

#include <cstdlib>

#include "platform/ui/paint_manager.h"

namespace ui {

Container::Container(Direction direction) : direction_(direction) { mouse_enabled_ = false; }
Container::~Container() = default;

const char* Container::GetClass() const {
  switch (direction_) {
    case Direction::kVertical: return "VerticalLayout";
    case Direction::kHorizontal: return "HorizontalLayout";
    default: return "Container";
  }
}

void* Container::GetInterface(const std::string& name) {
  if (name == "Container" || name == "IContainer") return this;
  if (direction_ != Direction::kNone && name == GetClass()) return this;
  return Control::GetInterface(name);
}

void Container::SetAttribute(const std::string& name, const std::string& value) {
  if (name == "inset") {
    inset_ = ParseRect(value);
  } else if (name == "childpadding") {
    child_padding_ = std::atoi(value.c_str());
  } else {
    Control::SetAttribute(name, value);
  }
}

void Container::Add(std::unique_ptr<Control> child) {
  // manager_ may still be null while the tree is being built; InitTree repeats this step with the
  // manager set by then.
  child->AttachManager(manager_, this);
  items_.push_back(std::move(child));
}

Control* Container::ItemAt(int index) const {
  if (index < 0 || index >= count()) return nullptr;
  return items_[static_cast<size_t>(index)].get();
}

int Container::IndexOf(const Control* child) const {
  for (int i = 0; i < count(); ++i) {
    if (items_[static_cast<size_t>(i)].get() == child) return i;
  }
  return -1;
}

// The index must be in range, since ItemAt gives null outside it.
bool Container::ChildShown(int index) const { return ItemAt(index)->visible(); }

bool Container::ShowsChild(const Control* child) const {
  int index = IndexOf(child);
  return index >= 0 && ChildShown(index);
}

void Container::InitTree() {
  for (auto& item : items_) {
    // Attaching comes before the recursion because the nested call hands down the child's own
    // manager_. DoInit must not add to or remove from this container, as that would invalidate the
    // loop over items_.
    item->AttachManager(manager_, this);
    if (auto* c = dynamic_cast<Container*>(item.get())) c->InitTree();
    item->DoInit();
  }
}

// Fixed sizes first, then what is left is shared by the children without a
// size along the layout direction; floats sit at their own offsets.
void Container::SetPos(const Rect& rc) {
  Control::SetPos(rc);
  Rect area{rc.left + inset_.left, rc.top + inset_.top, rc.right - inset_.right,
            rc.bottom - inset_.bottom};
  const bool vertical = direction_ == Direction::kVertical;
  const bool horizontal = direction_ == Direction::kHorizontal;
  int fixed_total = 0;
  int auto_count = 0;
  int flow_count = 0;
  for (int i = 0; i < count(); ++i) {
    Control* c = ItemAt(i);
    if (!ChildShown(i) || c->is_float()) continue;
    ++flow_count;
    const Rect& pad = c->padding();
    if (vertical) {
      if (c->fixed_height() > 0) {
        fixed_total += c->fixed_height();
      } else {
        ++auto_count;
      }
      fixed_total += pad.top + pad.bottom;
    } else if (horizontal) {
      if (c->fixed_width() > 0) {
        fixed_total += c->fixed_width();
      } else {
        ++auto_count;
      }
      fixed_total += pad.left + pad.right;
    }
  }
  if (flow_count > 1) fixed_total += child_padding_ * (flow_count - 1);
  const int span = vertical ? area.height() : area.width();
  // With a height of 300, gaps of 10 and three unpadded children, one fixed at 40, fixed_total is
  // 40 + 20 = 60 and the other two get (300 - 60) / 2 = 120 each. Division rounds down, so a few
  // units can stay unused at the end.
  int share = auto_count > 0 ? (span - fixed_total) / auto_count : 0;
  // When the fixed sizes exceed the span, the sharing children get zero size and the rest run past
  // the edge.
  if (share < 0) share = 0;

  int cursor = vertical ? area.top : area.left;
  for (int i = 0; i < count(); ++i) {
    Control* c = ItemAt(i);
    if (!ChildShown(i)) continue;
    if (c->is_float()) {
      const Rect& f = c->float_pos();
      // Measured from rc, not area, so the inset does not move a float.
      c->SetPos(Rect{rc.left + f.left, rc.top + f.top, rc.left + f.right, rc.top + f.bottom});
      continue;
    }
    const Rect& pad = c->padding();
    Rect r;
    if (vertical) {
      int h = c->fixed_height() > 0 ? c->fixed_height() : share;
      int w = c->fixed_width() > 0 ? c->fixed_width() : area.width() - pad.left - pad.right;
      r = Rect{area.left + pad.left, cursor + pad.top, area.left + pad.left + w, cursor + pad.top + h};
      // In the example above, with the fixed child first, the children start 0, 50 and 180 below
      // the top of the area.
      cursor = r.bottom + pad.bottom + child_padding_;
    } else if (horizontal) {
      int w = c->fixed_width() > 0 ? c->fixed_width() : share;
      int h = c->fixed_height() > 0 ? c->fixed_height() : area.height() - pad.top - pad.bottom;
      r = Rect{cursor + pad.left, area.top + pad.top, cursor + pad.left + w, area.top + pad.top + h};
      cursor = r.right + pad.right + child_padding_;
    } else {
      // Without a direction the children overlap: each starts at the area's top left and fills it
      // unless it has a fixed size.
      int w = c->fixed_width() > 0 ? c->fixed_width() : area.width() - pad.left - pad.right;
      int h = c->fixed_height() > 0 ? c->fixed_height() : area.height() - pad.top - pad.bottom;
      r = Rect{area.left + pad.left, area.top + pad.top, area.left + pad.left + w, area.top + pad.top + h};
    }
    c->SetPos(r);
  }
}

Control* Container::FindControl(const std::string& name) {
  if (name_ == name) return this;
  for (auto& item : items_) {
    if (Control* found = item->FindControl(name)) return found;
  }
  return nullptr;
}

// Later children are drawn on top, so they are tested first.
Control* Container::HitTest(int x, int y) {
  if (!visible_ || !pos_.Contains(x, y)) return nullptr;
  for (int i = count() - 1; i >= 0; --i) {
    if (!ChildShown(i)) continue;
    if (Control* hit = ItemAt(i)->HitTest(x, y)) return hit;
  }
  // TakesMouse is false here, so a point between children yields null and the parent goes on to
  // the siblings beneath.
  return Control::HitTest(x, y);
}

void Container::Paint(cairo_t* cr) {
  Control::Paint(cr);
  cairo_save(cr);
  cairo_rectangle(cr, pos_.left, pos_.top, pos_.width(), pos_.height());
  // Confines children to the same rectangle that HitTest checks; the save and restore keep the
  // clip from reaching later siblings.
  cairo_clip(cr);
  for (int i = 0; i < count(); ++i) {
    if (ChildShown(i)) ItemAt(i)->Paint(cr);
  }
  cairo_restore(cr);
}

}  // namespace ui
