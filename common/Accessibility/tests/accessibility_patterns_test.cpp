// Control patterns: which control offers which, and every answer they give.
#include <gtest/gtest.h>

#include "platform/ui/automation_ids.h"
#include "common/Accessibility/dui_accessibility_manager.h"
#include "common/Accessibility/dui_accessibility_provider.h"
#include "common/Accessibility/dui_pattern_providers.h"
#include "common/Accessibility/tests/model_controls.h"
#include "platform/ui/tab_layout.h"

using namespace uia;
using namespace uia_ids;

namespace {

// Builds a small window in memory for each test: a fake host window, a paint manager with a
// vertical root container, and a recorder of the notifications that controls send.
class Patterns : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before any use of the manager's accessibility object, since manager() depends on that
    // object being a CDuiAccessibilityManager.
    InstallAccessibilitySupport();
    pm_.set_host_window(&window_);
    pm_.set_design_size(ui::Size{400, 300});
    auto root = std::make_unique<ui::Container>(ui::Container::Direction::kVertical);
    // Taken before the move, which leaves the unique_ptr empty. The tree owns the container from
    // then on.
    root_ = root.get();
    pm_.SetRoot(std::move(root));
    notes_.Attach(&pm_);
  }
  template <typename T>
  T* Add(std::unique_ptr<T> c, const std::string& name, ui::Container* parent = nullptr) {
    // Without an explicit parent the control goes directly under the root. The pointer returned is
    // borrowed and dies with the tree.
    if (parent == nullptr) parent = root_;
    T* raw = model::Add(parent, std::move(c), name, {0, 0, 100, 20});
    // The root was set in SetUp, before this control existed, so the control is attached to the
    // manager by hand.
    raw->AttachManager(&pm_, parent);
    return raw;
  }
  CDuiAccessibilityManager* manager() {
    // Gives null if another kind of accessibility object is installed.
    return dynamic_cast<CDuiAccessibilityManager*>(pm_.GetAccessibility());
  }
  // The pattern of the control's element, or null.
  template <typename I>
  I* Pattern(ui::Control* c, int pattern_id) {
    // A pattern that is not offered is still S_OK, with u left null; that is why the null test
    // comes after the result check and is not a failure here.
    IUnknown* u = nullptr;
    EXPECT_EQ(manager()->GetProvider(c)->GetPatternProvider(pattern_id, &u), S_OK);
    if (u == nullptr) return nullptr;
    void* itf = nullptr;
    EXPECT_EQ(u->QueryInterface(I::kIid, &itf), S_OK);
    // QueryInterface added a reference of its own, so the first one is dropped. The test ends up
    // with exactly one and must call Release once.
    u->Release();
    return static_cast<I*>(itf);
  }

  // Declared before pm_ and therefore destroyed after it, so the manager's window pointer stays
  // valid during teardown.
  model::FakeWindow window_;
  ui::PaintManager pm_;
  ui::Container* root_ = nullptr;
  model::Notes notes_;
};

// Compares the full set of patterns each control offers, so an unexpected extra pattern fails just
// like a missing one.
TEST_F(Patterns, WhichControlGetsWhichPattern) {
  // The same model class serves both kinds: true makes a check box, which toggles, and false a
  // radio option, which is a selection item.
  auto* check = Add(std::make_unique<model::Option>(true), "check");
  auto* option = Add(std::make_unique<model::Option>(false), "option");
  auto* button = Add(std::make_unique<ui::Button>(), "button");
  auto* edit = Add(std::make_unique<model::Edit>(false, false, false), "edit");
  auto* rich = Add(std::make_unique<model::Edit>(true, false, false), "rich");
  auto* slider = Add(std::make_unique<model::Slider>(), "slider");
  auto* progress = Add(std::make_unique<ui::Progress>(), "progress");
  auto* list = Add(std::make_unique<model::List>(), "list");
  auto* item = Add(std::make_unique<model::ListItem>(), "item", list);
  auto* tree = Add(std::make_unique<model::TreeView>(), "tree");
  auto* node = Add(std::make_unique<model::TreeNode>(), "node", tree);
  auto* combo = Add(std::make_unique<model::Combo>(), "combo");
  auto* tab = Add(std::make_unique<ui::TabLayout>(), "tab");
  // One of the two flags is enough to offer the scroll pattern; with both false, as in the next
  // control, nothing is offered.
  auto* scroller = Add(std::make_unique<model::Scroller>(true, false), "scroller");
  auto* still = Add(std::make_unique<model::Scroller>(false, false), "still");
  auto* label = Add(std::make_unique<ui::Label>(), "label");

  // Includes kWindowPattern and kItemContainerPattern, which no case below lists, so the loop also
  // proves that none of these controls offers them.
  const int kAll[] = {kInvokePattern,         kSelectionPattern,     kValuePattern,
                      kRangeValuePattern,     kScrollPattern,        kExpandCollapsePattern,
                      kSelectionItemPattern,  kTogglePattern,        kScrollItemPattern,
                      kWindowPattern,         kItemContainerPattern};
  struct Case {
    ui::Control* control;
    std::set<int> want;
  } cases[] = {
      {check, {kTogglePattern}},
      {option, {kSelectionItemPattern}},
      {button, {kInvokePattern}},
      {edit, {kValuePattern}},
      {rich, {kValuePattern}},
      {slider, {kRangeValuePattern}},
      {progress, {kRangeValuePattern}},
      {list, {kSelectionPattern}},
      {item, {kScrollItemPattern}},
      {tree, {kSelectionPattern}},
      {node, {kExpandCollapsePattern, kScrollItemPattern}},
      {combo, {kExpandCollapsePattern}},
      {tab, {kSelectionPattern}},
      {scroller, {kScrollPattern}},
      {still, {}},
      {label, {}},
  };
  // Asks every control for every id. The call must return S_OK in each case; whether the pattern
  // exists shows in the pointer alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control->name());
    for (int id : kAll) {
      ComPtr<IUnknown> u;
      ASSERT_EQ(manager()->GetProvider(c.control)->GetPatternProvider(id, &u), S_OK);
      EXPECT_EQ(static_cast<bool>(u), c.want.count(id) != 0) << id;
    }
  }
  // Each request makes a new object.
  ComPtr<IUnknown> a, b;
  manager()->GetProvider(button)->GetPatternProvider(kInvokePattern, &a);
  manager()->GetProvider(button)->GetPatternProvider(kInvokePattern, &b);
  // Both objects are still held here, so different addresses really mean two objects and not one
  // freed and reused.
  EXPECT_NE(a.get(), b.get());
  void* itf = nullptr;
  // A pattern object does not lead to the control's other patterns; those have to be requested
  // from the element.
  EXPECT_EQ(a->QueryInterface(Iid::kValueProvider, &itf), E_NOINTERFACE);
  // The id is one the object does support, so the error can come from the null pointer alone.
  EXPECT_EQ(a->QueryInterface(Iid::kInvokeProvider, nullptr), E_POINTER);
}

TEST_F(Patterns, InvokeClicksOnlyAnEnabledButton) {
  auto* button = Add(std::make_unique<ui::Button>(), "next");
  auto* invoke = Pattern<IInvokeProvider>(button, kInvokePattern);
  ASSERT_NE(invoke, nullptr);
  // Disabled after the pattern was obtained: the enabled state has to be checked on each call, not
  // when the object is made.
  button->SetEnabled(false);
  EXPECT_EQ(invoke->Invoke(), UIA_E_ELEMENTNOTAVAILABLE);
  // The refused call must not have sent a click either.
  EXPECT_TRUE(notes_.seen.empty());
  button->SetEnabled(true);
  EXPECT_EQ(invoke->Invoke(), S_OK);
  EXPECT_EQ(notes_.seen, std::vector<std::string>{"click next"});
  invoke->Release();
}

TEST_F(Patterns, ToggleAndSelectionItem) {
  auto* check = Add(std::make_unique<model::Option>(true), "check");
  auto* toggle = Pattern<IToggleProvider>(check, kTogglePattern);
  // Starts as the opposite of the expected answer, so a getter that wrote nothing would be caught.
  ToggleState state = kToggleOn;
  ASSERT_EQ(toggle->get_ToggleState(&state), S_OK);
  EXPECT_EQ(state, kToggleOff);
  EXPECT_EQ(toggle->Toggle(), S_OK);
  ASSERT_EQ(toggle->get_ToggleState(&state), S_OK);
  EXPECT_EQ(state, kToggleOn);
  EXPECT_EQ(toggle->get_ToggleState(nullptr), E_INVALIDARG);
  // Toggling is refused on a disabled control, although the pattern object was obtained while it
  // was enabled.
  check->SetEnabled(false);
  EXPECT_EQ(toggle->Toggle(), UIA_E_ELEMENTNOTAVAILABLE);
  toggle->Release();

  auto* option = Add(std::make_unique<model::Option>(false), "option");
  auto* sel = Pattern<ISelectionItemProvider>(option, kSelectionItemPattern);
  bool selected = true;
  ASSERT_EQ(sel->get_IsSelected(&selected), S_OK);
  EXPECT_FALSE(selected);
  // For a single option, adding to the selection simply selects it.
  EXPECT_EQ(sel->AddToSelection(), S_OK);
  ASSERT_EQ(sel->get_IsSelected(&selected), S_OK);
  EXPECT_TRUE(selected);
  // A radio option cannot be cleared on its own, so removal is refused. The last notification
  // checked next is still the one from selecting it.
  EXPECT_EQ(sel->RemoveFromSelection(), UIA_E_INVALIDOPERATION);
  EXPECT_EQ(notes_.seen.back(), "selectchanged option");
  // A non-null marker that is never dereferenced; it shows that the getter itself writes null when
  // there is no container.
  IRawElementProviderSimple* container = reinterpret_cast<IRawElementProviderSimple*>(1);
  EXPECT_EQ(sel->get_SelectionContainer(&container), S_OK);
  EXPECT_EQ(container, nullptr);
  sel->Release();
}

TEST_F(Patterns, ValueOfEdits) {
  // The second flag makes the edit read-only; the third, used for the next edit, makes it a
  // password field.
  auto* ro = Add(std::make_unique<model::Edit>(false, true, false), "ro");
  ro->SetText("fixed");
  auto* v = Pattern<IValueProvider>(ro, kValuePattern);
  std::string text = "x";
  // Read-only is an invalid operation, whereas a disabled edit, at the end of this test, counts as
  // not available. The text must be unchanged after the refusal.
  EXPECT_EQ(v->SetValue(&text), UIA_E_INVALIDOPERATION);
  EXPECT_EQ(ro->text(), "fixed");
  bool read_only = false;
  ASSERT_EQ(v->get_IsReadOnly(&read_only), S_OK);
  EXPECT_TRUE(read_only);
  v->Release();

  auto* pw = Add(std::make_unique<model::Edit>(false, false, true), "pw");
  // Writing to a password edit is allowed, but reading gives an empty string marked as not null.
  // Both outputs are seeded with wrong values beforehand so that the getter has to set them.
  v = Pattern<IValueProvider>(pw, kValuePattern);
  text = "hunter2";
  ASSERT_EQ(v->SetValue(&text), S_OK);
  EXPECT_EQ(pw->text(), "hunter2");
  std::string got = "junk";
  bool is_null = true;
  ASSERT_EQ(v->get_Value(&got, &is_null), S_OK);
  EXPECT_EQ(got, "");
  EXPECT_FALSE(is_null);
  v->Release();

  auto* plain = Add(std::make_unique<model::Edit>(true, false, false), "plain");
  v = Pattern<IValueProvider>(plain, kValuePattern);
  // Nothing has been typed yet, so the value is reported as null, unlike the password edit's empty
  // string.
  ASSERT_EQ(v->get_Value(&got, &is_null), S_OK);
  EXPECT_TRUE(is_null);
  text = "typed";
  ASSERT_EQ(v->SetValue(&text), S_OK);
  ASSERT_EQ(v->get_Value(&got, &is_null), S_OK);
  EXPECT_EQ(got, "typed");
  // Only the write is tried on the disabled edit; the read after it fails because of its null
  // string pointer.
  plain->SetEnabled(false);
  EXPECT_EQ(v->SetValue(&text), UIA_E_ELEMENTNOTAVAILABLE);
  EXPECT_EQ(v->get_Value(nullptr, &is_null), E_INVALIDARG);
  v->Release();
}

TEST_F(Patterns, RangeValueOfSliderAndProgress) {
  auto* slider = Add(std::make_unique<model::Slider>(), "slider");
  auto* r = Pattern<IRangeValueProvider>(slider, kRangeValuePattern);
  // The double is cut to an integer: 42.9 becomes 42 where rounding would give 43. The later -0.9
  // becomes 0, where rounding down would give -1.
  ASSERT_EQ(r->SetValue(42.9), S_OK);
  EXPECT_EQ(slider->value(), 42);
  EXPECT_EQ(notes_.seen.back(), "valuechanged slider");
  ASSERT_EQ(r->SetValue(-0.9), S_OK);  // toward zero
  EXPECT_EQ(slider->value(), 0);
  double d = 0;
  bool ro = true;
  ASSERT_EQ(r->get_IsReadOnly(&ro), S_OK);
  EXPECT_FALSE(ro);
  ASSERT_EQ(r->get_LargeChange(&d), S_OK);
  EXPECT_EQ(d, 5);
  r->Release();

  auto* progress = Add(std::make_unique<ui::Progress>(), "progress");
  progress->SetValue(30);
  r = Pattern<IRangeValueProvider>(progress, kRangeValuePattern);
  // A progress bar shares the range pattern with the slider but is read-only, so the value set
  // directly on the control stays 30.
  EXPECT_EQ(r->SetValue(50), UIA_E_INVALIDOPERATION);
  ASSERT_EQ(r->get_Value(&d), S_OK);
  EXPECT_EQ(d, 30);
  ASSERT_EQ(r->get_IsReadOnly(&ro), S_OK);
  EXPECT_TRUE(ro);
  ASSERT_EQ(r->get_SmallChange(&d), S_OK);
  EXPECT_EQ(d, 1);
  ASSERT_EQ(r->get_Maximum(&d), S_OK);
  EXPECT_EQ(d, 100);

  // Outliving the control: the four range getters keep their defaults,
  // everything else is not available; the freed control is never touched.
  progress->SetAttribute("max", "250");
  ASSERT_EQ(r->get_Maximum(&d), S_OK);
  EXPECT_EQ(d, 250);
  // Replacing the tree destroys the control (and the slider).
  pm_.SetRoot(nullptr);
  ASSERT_EQ(r->get_Maximum(&d), S_OK);
  // Back to the default 100, not the 250 the control had: the limit is read from the live control
  // and not kept in the pattern.
  EXPECT_EQ(d, 100);
  ASSERT_EQ(r->get_Minimum(&d), S_OK);
  EXPECT_EQ(d, 0);
  ASSERT_EQ(r->get_LargeChange(&d), S_OK);
  EXPECT_EQ(d, 1);
  EXPECT_EQ(r->get_Value(&d), UIA_E_ELEMENTNOTAVAILABLE);
  // The failed call also resets its output; d held 1 from the large change before it.
  EXPECT_EQ(d, 0);
  EXPECT_EQ(r->get_IsReadOnly(&ro), UIA_E_ELEMENTNOTAVAILABLE);
  EXPECT_EQ(r->SetValue(3), UIA_E_ELEMENTNOTAVAILABLE);
  // Runs the manager's disconnect handling while the pattern is still held. The pattern keeps its
  // element object alive, so the next call is valid and gives the same answer.
  pm_.OnAccessibilityDisconnectMessage();
  EXPECT_EQ(r->get_Value(&d), UIA_E_ELEMENTNOTAVAILABLE);
  // Zero shows that the test held the last reference and nothing else kept the pattern.
  EXPECT_EQ(r->Release(), 0u);
}

TEST_F(Patterns, ExpandCollapse) {
  auto* tree = Add(std::make_unique<model::TreeView>(), "tree");
  auto* node = Add(std::make_unique<model::TreeNode>(), "node", tree);
  auto* combo = Add(std::make_unique<model::Combo>(), "combo");
  auto* ec = Pattern<IExpandCollapseProvider>(node, kExpandCollapsePattern);
  ExpandCollapseState s = kExpanded;
  ASSERT_EQ(ec->get_ExpandCollapseState(&s), S_OK);
  // A node without children is a leaf, neither expanded nor collapsed; setting children below
  // makes it expandable.
  EXPECT_EQ(s, kLeafNode);
  node->children = true;
  // No control of the window is named "TreeView".
  EXPECT_EQ(ec->Expand(), UIA_E_INVALIDOPERATION);
  // The same pattern object succeeds after the rename, so the tree is looked up by name at each
  // call.
  tree->set_name("TreeView");
  ASSERT_EQ(ec->Expand(), S_OK);
  ASSERT_EQ(ec->get_ExpandCollapseState(&s), S_OK);
  EXPECT_EQ(s, kExpanded);
  ASSERT_EQ(ec->Collapse(), S_OK);
  ASSERT_EQ(ec->get_ExpandCollapseState(&s), S_OK);
  EXPECT_EQ(s, kCollapsed);
  ec->Release();

  ec = Pattern<IExpandCollapseProvider>(combo, kExpandCollapsePattern);
  // Expanding the combo sends the notification that precedes its drop-down, yet the model combo
  // still reports itself collapsed, and Collapse is refused.
  ASSERT_EQ(ec->Expand(), S_OK);
  EXPECT_EQ(notes_.seen.back(), "predropdown combo");
  EXPECT_EQ(ec->Collapse(), UIA_E_INVALIDOPERATION);
  ASSERT_EQ(ec->get_ExpandCollapseState(&s), S_OK);
  EXPECT_EQ(s, kCollapsed);
  ec->Release();
}

TEST_F(Patterns, ScrollAndScrollItem) {
  auto* scroller = Add(std::make_unique<model::Scroller>(true, true), "scroller");
  // The ranges are how far the view can move, not the content size: a 100 wide view with range 300
  // has 400 of content.
  scroller->range_x = 300;
  scroller->range_y = 200;
  scroller->y = 40;
  // The layout pass gives the scroller its rectangle, which the view size below depends on.
  pm_.UpdateLayout();
  auto* sp = Pattern<IScrollProvider>(scroller, kScrollPattern);
  // Half of the range 300 is 150; kNoScroll must leave y at 40.
  ASSERT_EQ(sp->SetScrollPercent(50, kNoScroll), S_OK);
  EXPECT_EQ(scroller->x, 150);
  EXPECT_EQ(scroller->y, 40);
  struct Bad {
    double h, v;
  } bad[] = {{150, kNoScroll}, {-5, 10}, {kNoScroll, 100.5}, {-2, -2}};
  for (const Bad& b : bad) {
    EXPECT_EQ(sp->SetScrollPercent(b.h, b.v), E_INVALIDARG) << b.h << " " << b.v;
  }
  EXPECT_EQ(scroller->x, 150);
  double d = 0;
  ASSERT_EQ(sp->get_HorizontalScrollPercent(&d), S_OK);
  EXPECT_EQ(d, 50);
  ASSERT_EQ(sp->get_VerticalScrollPercent(&d), S_OK);
  // 40 of the vertical range 200 is 20 percent.
  EXPECT_EQ(d, 20);
  ASSERT_EQ(sp->get_HorizontalViewSize(&d), S_OK);
  // The view size is the visible share of the content in percent: 100 of 100 + 300, which is 25.
  EXPECT_EQ(d, 100 * 100.0 / 400);
  ASSERT_EQ(sp->Scroll(kSmallIncrement, kLargeDecrement), S_OK);
  // The order shows that the vertical axis is handled first. A large decrement becomes a page step
  // and a small increment a line step.
  EXPECT_EQ(scroller->calls, (std::vector<std::string>{"pageup", "lineright"}));
  bool b = false;
  ASSERT_EQ(sp->get_VerticallyScrollable(&b), S_OK);
  EXPECT_TRUE(b);
  sp->Release();

  auto* list = Add(std::make_unique<model::List>(), "list");
  // Takes index 0, so the expected 1 cannot come from a default of zero.
  Add(std::make_unique<model::ListItem>(), "i0", list);
  auto* i1 = Add(std::make_unique<model::ListItem>(), "i1", list);
  auto* si = Pattern<IScrollItemProvider>(i1, kScrollItemPattern);
  ASSERT_EQ(si->ScrollIntoView(), S_OK);
  EXPECT_EQ(list->ensured, std::vector<int>{1});
  si->Release();
}

TEST_F(Patterns, SelectionOfListsAndTabs) {
  auto* list = Add(std::make_unique<model::List>(), "list");
  Add(std::make_unique<model::ListItem>(), "i0", list);
  auto* i1 = Add(std::make_unique<model::ListItem>(), "i1", list);
  auto* i2 = Add(std::make_unique<model::ListItem>(), "i2", list);
  // The first item stays unselected, so the result has to skip it and keep the list's order.
  i1->selected = true;
  i2->selected = true;
  list->multi = true;
  auto* sel = Pattern<ISelectionProvider>(list, kSelectionPattern);
  std::vector<IUnknown*> items;
  ASSERT_EQ(sel->GetSelection(&items), S_OK);
  ASSERT_EQ(items.size(), 2u);
  // Goes back down through the interface the element was returned as to reach the concrete class
  // and compare its control.
  EXPECT_EQ(static_cast<CDuiAccessibilityProvider*>(static_cast<IRawElementProviderSimple*>(items[0]))->control(), i1);
  // GetSelection gave a reference with each entry. The vector keeps the stale pointers until the
  // next call.
  for (IUnknown* u : items) u->Release();
  bool b = false;
  ASSERT_EQ(sel->get_CanSelectMultiple(&b), S_OK);
  EXPECT_TRUE(b);
  ASSERT_EQ(sel->get_IsSelectionRequired(&b), S_OK);
  EXPECT_FALSE(b);
  sel->Release();

  auto* tab = Add(std::make_unique<ui::TabLayout>(), "tab");
  sel = Pattern<ISelectionProvider>(tab, kSelectionPattern);
  ASSERT_EQ(sel->GetSelection(&items), S_OK);
  // The vector still held two released entries from the list, so the call must clear it even when
  // the tab has no pages.
  EXPECT_TRUE(items.empty());
  ASSERT_EQ(sel->get_IsSelectionRequired(&b), S_OK);
  // A tab always wants a selected page, while the list accepts having none.
  EXPECT_TRUE(b);
  sel->Release();
}

// Drives the root element's window pattern against the fake window, which records posted messages
// and show calls and lets the test change its state.
TEST_F(Patterns, WindowPattern) {
  CDuiRootProvider* root = manager()->GetRootProvider();
  IUnknown* u = nullptr;
  ASSERT_EQ(root->GetPatternProvider(kWindowPattern, &u), S_OK);
  ASSERT_NE(u, nullptr);
  // Cast without QueryInterface, so w takes over the one reference held by u and the single
  // Release near the end frees the object.
  auto* w = static_cast<IWindowProvider*>(u);
  ASSERT_EQ(w->Close(), S_OK);
  // Closing is posted as a message rather than carried out inside the call.
  EXPECT_EQ(window_.posted, std::vector<uint32_t>{ui::kWmClose});
  ASSERT_EQ(w->SetVisualState(kWindowMinimized), S_OK);
  // An unknown state is accepted with S_OK but does nothing, so there is still a single show call,
  // from the minimize.
  ASSERT_EQ(w->SetVisualState(static_cast<WindowVisualState>(9)), S_OK);
  EXPECT_EQ(window_.shows.size(), 1u);
  bool b = true;
  ASSERT_EQ(w->get_CanMaximize(&b), S_OK);
  EXPECT_FALSE(b);
  ASSERT_EQ(w->get_CanMinimize(&b), S_OK);
  EXPECT_TRUE(b);
  // The pattern reads the window's state at each call: iconic reports minimized, and a disabled
  // window reports being blocked by a modal one.
  window_.iconic = true;
  WindowVisualState vs = kWindowNormal;
  ASSERT_EQ(w->get_WindowVisualState(&vs), S_OK);
  EXPECT_EQ(vs, kWindowMinimized);
  window_.enabled = false;
  WindowInteractionState is = kInteractionRunning;
  ASSERT_EQ(w->get_WindowInteractionState(&is), S_OK);
  EXPECT_EQ(is, kInteractionBlockedByModalWindow);
  ASSERT_EQ(w->WaitForInputIdle(0, &b), S_OK);
  EXPECT_TRUE(b);
  // Without the window the pattern has nothing to act on.
  window_.alive = false;
  EXPECT_EQ(w->get_CanMinimize(&b), UIA_E_ELEMENTNOTAVAILABLE);
  pm_.set_host_window(nullptr);
  EXPECT_EQ(w->Close(), UIA_E_ELEMENTNOTAVAILABLE);
  EXPECT_EQ(w->Release(), 0u);
  // The root does not offer control patterns; the answer is S_OK with null, as for an ordinary
  // element.
  ComPtr<IUnknown> none;
  ASSERT_EQ(root->GetPatternProvider(kInvokePattern, &none), S_OK);
  EXPECT_FALSE(none);
}

}  // namespace
