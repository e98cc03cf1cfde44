// Model controls of the kinds the wizard's skin does not use, a fake system
// window, and a small tree builder: the accessibility tests' fixtures.
#ifndef COMMON_ACCESSIBILITY_TESTS_MODEL_CONTROLS_H_
#define COMMON_ACCESSIBILITY_TESTS_MODEL_CONTROLS_H_

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/ui/button.h"
#include "platform/ui/container.h"
#include "platform/ui/control_kinds.h"
#include "platform/ui/host_window.h"
#include "platform/ui/label.h"
#include "platform/ui/paint_manager.h"
#include "platform/ui/progress.h"

namespace model {

// Answers exactly the given kind names (and "Control").
class Kinds : public ui::Control {
 public:
  // The given set alone decides which kinds the control claims to be, so a test can make
  // combinations that have no class of their own.
  explicit Kinds(std::set<std::string> kinds) : kinds_(std::move(kinds)) {}
  const char* GetClass() const override { return "Kinds"; }
  void* GetInterface(const std::string& name) override {
    // The address is that of the control itself. It implements no kind interface, so a caller may
    // test the result for null but must not cast it to one.
    return kinds_.count(name) != 0 ? this : ui::Control::GetInterface(name);
  }

 private:
  std::set<std::string> kinds_;
};

// One class serves as both option button and check box; the flag chooses the class name and
// whether the check box kind is answered.
class Option : public ui::Button, public ui::OptionKind {
 public:
  explicit Option(bool check_box) : check_box_(check_box) {}
  const char* GetClass() const override { return check_box_ ? "CheckBox" : "Option"; }
  void* GetInterface(const std::string& name) override {
    if (name == "Option" || (check_box_ && name == "CheckBox"))
      return static_cast<ui::OptionKind*>(this);
    return ui::Button::GetInterface(name);
  }
  bool IsSelected() const override { return selected_; }
  void Selected(bool selected) override {
    // Stored before the notification, so a listener that asks IsSelected sees the new state.
    // Setting the same value again still notifies.
    selected_ = selected;
    // The control may not belong to a paint manager yet, and then there is nobody to notify.
    if (manager_ != nullptr) manager_->SendNotify(this, "selectchanged");
  }

 private:
  bool check_box_;
  bool selected_ = false;
};

class Edit : public ui::Label, public ui::EditKind {
 public:
  // The three flags are independent, so a test can build any mix, such as a rich edit that is
  // read-only.
  Edit(bool rich, bool read_only, bool password)
      : rich_(rich), read_only_(read_only), password_(password) {}
  const char* GetClass() const override { return rich_ ? "RichEdit" : "Edit"; }
  void* GetInterface(const std::string& name) override {
    // Answers one of the two names, not both: a rich edit does not claim to be an "Edit". Both
    // names lead to the same interface.
    if (name == (rich_ ? "RichEdit" : "Edit")) return static_cast<ui::EditKind*>(this);
    return ui::Label::GetInterface(name);
  }
  bool IsReadOnly() const override { return read_only_; }
  bool IsPasswordMode() const override { return password_; }

 private:
  bool rich_, read_only_, password_;
};

// Unknown names fall through to the progress control, so a slider also answers for whatever kinds
// its base does. Code that tests kinds in turn has to ask for the slider first.
class Slider : public ui::Progress, public ui::SliderKind {
 public:
  const char* GetClass() const override { return "Slider"; }
  void* GetInterface(const std::string& name) override {
    if (name == "Slider") return static_cast<ui::SliderKind*>(this);
    return ui::Progress::GetInterface(name);
  }
  int ChangeStep() const override { return 5; }
};

class ListItem : public ui::Label, public ui::ListItemKind {
 public:
  const char* GetClass() const override { return "ListElement"; }
  void* GetInterface(const std::string& name) override {
    // Two names lead to the same interface.
    if (name == "ListItem" || name == "ListElement") return static_cast<ui::ListItemKind*>(this);
    return ui::Label::GetInterface(name);
  }
  bool IsSelected() const override { return selected; }
  // Public so that a test can set the state directly; no notification is sent.
  bool selected = false;
};

class List : public ui::Container, public ui::ListKind {
 public:
  List() : ui::Container(Direction::kVertical) {}
  const char* GetClass() const override { return "List"; }
  void* GetInterface(const std::string& name) override {
    if (name == "List") return static_cast<ui::ListKind*>(this);
    return ui::Container::GetInterface(name);
  }
  bool IsMultiSelect() const override { return multi; }
  // Only records the index, so a test can see which item was asked for. Nothing scrolls.
  void EnsureVisible(int index) override { ensured.push_back(index); }
  bool multi = false;
  std::vector<int> ensured;
};

// A tree node is also a list item: selection comes from the base, while the node kind adds
// children and expansion.
class TreeNode : public ListItem, public ui::TreeNodeKind {
 public:
  const char* GetClass() const override { return "TreeNode"; }
  void* GetInterface(const std::string& name) override {
    if (name == "TreeNode") return static_cast<ui::TreeNodeKind*>(this);
    // This name gives the list item interface, not the node interface, so a caller must cast it to
    // ListItemKind.
    if (name == "ListContainerElement") return static_cast<ui::ListItemKind*>(this);
    return ListItem::GetInterface(name);
  }
  bool HasChildNodes() const override { return children; }
  bool IsExpanded() const override { return expanded; }
  // Set by the test and not derived from real child controls.
  bool children = false;
  bool expanded = false;
};

class TreeView : public List, public ui::TreeViewKind {
 public:
  const char* GetClass() const override { return "TreeView"; }
  void* GetInterface(const std::string& name) override {
    if (name == "TreeView") return static_cast<ui::TreeViewKind*>(this);
    return List::GetInterface(name);
  }
  void SetItemExpand(bool expand, ui::Control* node) override {
    // A null or a control of another class is ignored. The node's children flag is not checked, so
    // a leaf can be marked expanded too.
    if (auto* n = dynamic_cast<TreeNode*>(node)) n->expanded = expand;
  }
};

class Combo : public ui::Container {
 public:
  const char* GetClass() const override { return "Combo"; }
  void* GetInterface(const std::string& name) override {
    // Combo has no kind interface of its own, so the result serves as a yes or no, or as a pointer
    // to Combo itself.
    return name == "Combo" ? this : ui::Container::GetInterface(name);
  }
  bool Activate() override {
    // If the base refuses to activate, no drop-down is announced and the refusal is passed on.
    if (!ui::Container::Activate()) return false;
    if (manager_ != nullptr) manager_->SendNotify(this, "predropdown");
    return true;
  }
};

// The control is its own scroll interface and offers it even with both bars off, so callers have
// to check the bars and ranges themselves.
class Scroller : public ui::Container, public ui::ScrollKind {
 public:
  Scroller(bool vbar, bool hbar) : ui::Container(Direction::kVertical), vbar_(vbar), hbar_(hbar) {}
  ui::ScrollKind* GetScroll() override { return this; }
  bool HasVerticalScrollBar() const override { return vbar_; }
  bool HasHorizontalScrollBar() const override { return hbar_; }
  int ScrollRangeX() const override { return range_x; }
  int ScrollRangeY() const override { return range_y; }
  int ScrollPosX() const override { return x; }
  int ScrollPosY() const override { return y; }
  // Stores the position as given, without limiting it to the ranges, so a test sees exactly what
  // the caller computed.
  void SetScrollPos(int nx, int ny) override {
    x = nx;
    y = ny;
  }
  // The line and page calls only add their name to the list and leave the position alone. Tests
  // check which call was made, and in what order.
  void LineUp() override { calls.push_back("lineup"); }
  void LineDown() override { calls.push_back("linedown"); }
  void PageUp() override { calls.push_back("pageup"); }
  void PageDown() override { calls.push_back("pagedown"); }
  void LineLeft() override { calls.push_back("lineleft"); }
  void LineRight() override { calls.push_back("lineright"); }
  void PageLeft() override { calls.push_back("pageleft"); }
  void PageRight() override { calls.push_back("pageright"); }
  int range_x = 0, range_y = 0, x = 0, y = 0;
  std::vector<std::string> calls;

 private:
  bool vbar_, hbar_;
};

// The system window as the layer sees it; records what it is asked.
class FakeWindow : public ui::HostWindow {
 public:
  bool IsWindow() const override { return alive; }
  // Messages are recorded without their parameters and not delivered, so a test has to call the
  // handler itself. Posting succeeds even when the window is marked as not alive.
  bool PostMessage(uint32_t msg, uintptr_t, intptr_t) override {
    posted.push_back(msg);
    return true;
  }
  void GetOrigin(int* x, int* y) const override {
    *x = origin_x;
    *y = origin_y;
  }
  ui::Rect GetWindowRect() const override { return rect; }
  // Records the command but leaves iconic and zoomed alone; a test that needs the new state sets
  // those flags itself.
  void Show(ui::ShowCommand c) override { shows.push_back(c); }
  bool IsIconic() const override { return iconic; }
  bool IsZoomed() const override { return zoomed; }
  bool IsEnabled() const override { return enabled; }
  uint32_t Style() const override { return style; }
  uint32_t ExStyle() const override { return ex_style; }
  bool HasDisabledOwner() const override { return modal; }
  void TakeFocus() override { ++focus_taken; }

  std::vector<uint32_t> posted;
  std::vector<ui::ShowCommand> shows;
  int origin_x = 0, origin_y = 0;
  ui::Rect rect;
  bool iconic = false, zoomed = false, enabled = true, modal = false;
  // By default the window has a minimize box and no other style bit.
  uint32_t style = ui::kWsMinimizeBox;
  uint32_t ex_style = 0;
  int focus_taken = 0;
  bool alive = true;
};

// Names the control, floats it at the rectangle and adds it.
template <typename T>
T* Add(ui::Container* parent, std::unique_ptr<T> c, const std::string& name, ui::Rect rc) {
  // Taken before the move below, which leaves the unique pointer empty. The parent then owns the
  // control, and the returned pointer is valid only as long as the parent keeps it.
  T* raw = c.get();
  raw->SetAttribute("name", name);
  raw->SetAttribute("float", "true");
  // The rectangle is passed as left, top, right, bottom in one string: {10,10,110,50} becomes
  // "10,10,110,50". The last two numbers are edges, not a width and height.
  raw->SetAttribute("pos", std::to_string(rc.left) + "," + std::to_string(rc.top) + "," +
                               std::to_string(rc.right) + "," + std::to_string(rc.bottom));
  parent->Add(std::move(c));
  return raw;
}

// Records the toolkit's notifications.
struct Notes {
  std::vector<std::string> seen;
  void Attach(ui::PaintManager* pm) {
    // The callback captures this object's address, so the object must stay in place for as long as
    // the paint manager may still send notifications.
    pm->set_notify([this](const ui::NotifyMsg& m) {
      // An entry is the type and the sender's name with a space between, such as "selectchanged
      // ok", or the type alone when there is no sender.
      seen.push_back(m.type + (m.sender != nullptr ? " " + m.sender->name() : std::string()));
    });
  }
};

}  // namespace model

#endif  // COMMON_ACCESSIBILITY_TESTS_MODEL_CONTROLS_H_
