// What elements report: control types in first-match order, their display
// names, the name rule, off-screen, landmarks, and the root's answers.
#include <gtest/gtest.h>

#include <vector>

#include "platform/ui/automation_ids.h"
#include "common/Accessibility/dui_accessibility_manager.h"
#include "common/Accessibility/dui_accessibility_properties.h"
#include "common/Accessibility/dui_accessibility_provider.h"
#include "common/Accessibility/tests/model_controls.h"
#include "platform/ui/tab_layout.h"

using namespace uia;
using namespace uia_ids;

namespace {

// A control can answer to several class names at once, and the one tested first decides its type.
// The names sit in a sorted set, so their order in a case has no effect; precedence comes from
// GetControlTypeId alone.
TEST(AccessibilityProperties, ControlTypeTableInFirstMatchOrder) {
  struct Case {
    std::set<std::string> kinds;
    int want;
  } cases[] = {
      {{"Option", "Button", "Label"}, kRadioButton},
      {{"CheckBox", "Option", "Button", "Label"}, kCheckBox},
      {{"Button", "Label"}, kButton},
      {{"Edit", "Label"}, kEdit},
      {{"RichEdit", "Container"}, kEdit},
      {{"Slider", "Progress", "Label"}, kSlider},
      {{"Progress", "Label"}, kProgressBar},
      {{"Combo", "Container"}, kComboBox},
      {{"ComboBox"}, kComboBox},
      {{"TreeView", "List", "Container"}, kTree},
      {{"List", "Container"}, kList},
      {{"TreeNode", "ListContainerElement"}, kTreeItem},
      {{"ListContainerElement", "Container"}, kListItem},
      {{"ListLabelElement", "ListElement"}, kListItem},
      {{"TabLayout", "Container"}, kTab},
      {{"AnimationTabLayout"}, kTab},
      {{"ScrollBar"}, kScrollBar},
      {{"ListHeader", "Container"}, kHeader},
      {{"ListHeaderItem", "Container"}, kHeaderItem},
      {{"DateTime", "Label"}, kPane},
      {{"IPAddress", "Label"}, kPane},
      {{"ListFooter"}, kPane},
      {{"Text", "Label"}, kText},
      {{"Label"}, kText},
      {{"GifAnim"}, kImage},
      {{"FrameAnimation"}, kImage},
      {{"VerticalLayout", "Container"}, kPane},
      {{"IContainer"}, kPane},
      {{"RoundImage"}, kImage},
      {{"Something"}, kCustom},
  };
  for (const Case& c : cases) {
    model::Kinds k(c.kinds);
    // Labels a failure with the alphabetically first name of the set, which need not be the name
    // that decided the type.
    SCOPED_TRACE(*c.kinds.begin());
    EXPECT_EQ(GetControlTypeId(&k), c.want);
  }
  // A null control gets the same fallback as an unknown class.
  EXPECT_EQ(GetControlTypeId(nullptr), kCustom);
  // The toolkit's own controls.
  ui::Button button;
  ui::Label label;
  ui::Progress progress;
  ui::TabLayout tab;
  ui::Container vertical(ui::Container::Direction::kVertical);
  ui::Control plain;
  // The cases above use a stand-alone model; these check that real toolkit classes report names
  // the table recognizes.
  EXPECT_EQ(GetControlTypeId(&button), kButton);
  EXPECT_EQ(GetControlTypeId(&label), kText);
  EXPECT_EQ(GetControlTypeId(&progress), kProgressBar);
  EXPECT_EQ(GetControlTypeId(&tab), kTab);
  EXPECT_EQ(GetControlTypeId(&vertical), kPane);
  EXPECT_EQ(GetControlTypeId(&plain), kCustom);
}

TEST(AccessibilityProperties, LocalizedTypeNames) {
  // The ids are written as numbers, so the test does not depend on the constants. 50034 and 50037
  // share one name, and ids without an entry, such as 0, get the same word as 50025.
  struct Case {
    int id;
    const char* want;
  } cases[] = {{50000, "按钮"},     {50002, "复选框"}, {50012, "进度条"}, {50020, "文本"},
               {50032, "窗口"},     {50033, "窗格"},   {50034, "标题栏"}, {50037, "标题栏"},
               {50040, "应用栏"},   {50025, "自定义"}, {50036, "自定义"}, {50038, "自定义"},
               {0, "自定义"}};
  for (const Case& c : cases) EXPECT_EQ(GetControlTypeName(c.id), c.want) << c.id;
}

// Sets up a window and root container like the pattern tests, but reads elements through their
// properties.
class ElementProperties : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallAccessibilitySupport();
    pm_.set_host_window(&window_);
    pm_.set_design_size(ui::Size{400, 300});
    auto root = std::make_unique<ui::Container>(ui::Container::Direction::kVertical);
    // Kept as a raw pointer because SetRoot takes ownership; Add uses it as the parent of each
    // control.
    root_ = root.get();
    pm_.SetRoot(std::move(root));
  }
  template <typename T>
  T* Add(std::unique_ptr<T> c, const std::string& name, ui::Rect rc = {0, 0, 50, 20}) {
    T* raw = model::Add(root_, std::move(c), name, rc);
    raw->AttachManager(&pm_, root_);
    // A layout pass after each addition gives the new control its place before a property is read.
    pm_.UpdateLayout();
    return raw;
  }
  Variant Get(ui::Control* c, int property) {
    auto* m = dynamic_cast<CDuiAccessibilityManager*>(pm_.GetAccessibility());
    // Seeded with an integer so that an unanswered property has to be cleared to VT_EMPTY by the
    // call itself. The result is S_OK in that case too.
    Variant v = Variant::I4(12345);
    EXPECT_EQ(m->GetProvider(c)->GetPropertyValue(property, &v), S_OK);
    return v;
  }

  model::FakeWindow window_;
  ui::PaintManager pm_;
  ui::Container* root_ = nullptr;
};

TEST_F(ElementProperties, NameRuleAndStrings) {
  auto* edit = Add(std::make_unique<model::Edit>(false, false, true), "editUser");
  edit->SetText("hunter2");
  // For a password edit the name comes from the control's name, never from the typed text, which
  // would otherwise be read out.
  EXPECT_EQ(Get(edit, kNameProperty).bstr, "editUser");
  EXPECT_TRUE(Get(edit, kIsPasswordProperty).boolVal);
  // The typed secret is in no property at all.
  for (int id = 30000; id <= 30200; ++id) {
    Variant v = Get(edit, id);
    EXPECT_EQ(v.bstr.find("hunter2"), std::string::npos) << id;
  }
  auto* label = Add(std::make_unique<ui::Label>(), "lblName");
  // The same label is filled step by step to show the precedence: text wins over title, and title
  // over the control's name.
  EXPECT_EQ(Get(label, kNameProperty).bstr, "lblName");
  label->SetAttribute("title", "Title");
  EXPECT_EQ(Get(label, kNameProperty).bstr, "Title");
  label->SetText("Text");
  EXPECT_EQ(Get(label, kNameProperty).bstr, "Text");
  auto* anonymous = Add(std::make_unique<ui::Label>(), "");
  // Having no name, text or title gives an empty variant, not an empty string; the automation id
  // and help text behave alike.
  EXPECT_EQ(Get(anonymous, kNameProperty).vt, VT_EMPTY);
  EXPECT_EQ(Get(anonymous, kAutomationIdProperty).vt, VT_EMPTY);
  EXPECT_EQ(Get(anonymous, kHelpTextProperty).vt, VT_EMPTY);
  label->SetAttribute("tooltip", "Hint");
  EXPECT_EQ(Get(label, kHelpTextProperty).bstr, "Hint");
  // The automation id stays the control's name even though the displayed name is now its text.
  EXPECT_EQ(Get(label, kAutomationIdProperty).bstr, "lblName");
  EXPECT_EQ(Get(label, kClassNameProperty).bstr, "LabelUI");
  EXPECT_EQ(Get(label, kLocalizedControlTypeProperty).bstr, "文本");
  EXPECT_EQ(Get(label, kControlTypeProperty).lVal, kText);
  EXPECT_EQ(Get(label, kFrameworkIdProperty).bstr, "DuiLib");
  EXPECT_EQ(Get(label, 30001).vt, VT_EMPTY);  // not served
}

TEST_F(ElementProperties, StatesAndElementKinds) {
  auto* button = Add(std::make_unique<ui::Button>(), "b");
  EXPECT_TRUE(Get(button, kIsEnabledProperty).boolVal);
  EXPECT_TRUE(Get(button, kIsKeyboardFocusableProperty).boolVal);
  // The skin attribute can switch focus off for a kind that normally takes it.
  button->SetAttribute("keyboard", "false");
  EXPECT_FALSE(Get(button, kIsKeyboardFocusableProperty).boolVal);
  button->SetAttribute("keyboard", "true");
  button->SetEnabled(false);
  EXPECT_FALSE(Get(button, kIsEnabledProperty).boolVal);
  // Being disabled overrides the attribute, which was set back to true just above.
  EXPECT_FALSE(Get(button, kIsKeyboardFocusableProperty).boolVal);
  EXPECT_TRUE(Get(button, kIsControlElementProperty).boolVal);
  EXPECT_TRUE(Get(button, kIsContentElementProperty).boolVal);
  auto* layout = Add(std::make_unique<ui::Container>(ui::Container::Direction::kVertical), "v");
  // A layout container only arranges others, so it is left out of the control view.
  EXPECT_FALSE(Get(layout, kIsControlElementProperty).boolVal);
  auto* plain = Add(std::make_unique<ui::Control>(), "plain");
  // Only kinds that take focus say they can; the skin's word still counts.
  auto* text = Add(std::make_unique<ui::Label>(), "text");
  for (ui::Control* c : std::vector<ui::Control*>{layout, plain, text}) {
    SCOPED_TRACE(c->name());
    EXPECT_FALSE(Get(c, kIsKeyboardFocusableProperty).boolVal);
  }
  text->SetAttribute("keyboard", "true");
  // The attribute also works the other way and makes a label focusable, though labels are not by
  // default.
  EXPECT_TRUE(Get(text, kIsKeyboardFocusableProperty).boolVal);
  EXPECT_FALSE(Get(plain, kIsContentElementProperty).boolVal);
  EXPECT_EQ(Get(plain, kClassNameProperty).bstr, "ControlUI");
  EXPECT_EQ(Get(button, kOrientationProperty).lVal, 0);
  EXPECT_FALSE(Get(button, kIsDialogProperty).boolVal);
  // Checks just that an integer is returned, not which value.
  EXPECT_EQ(Get(button, kLiveSettingProperty).vt, VT_I4);
}

// Each word set on a control must produce both a landmark id and a display name.
TEST_F(ElementProperties, LandmarksAnswerLandmarkIds) {
  struct Case {
    const char* word;
    int want_type;
    const char* want_name;
  } cases[] = {
      {"main", kMainLandmark, "主区域"},         {"navigation", kNavigationLandmark, "导航"},
      {"search", kSearchLandmark, "搜索"},       {"form", kFormLandmark, "表单"},
      {"toolbar", kCustomLandmark, "工具栏"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    auto* l = Add(std::make_unique<ui::Label>(), c.word);
    l->SetAttribute("landmark", c.word);
    EXPECT_EQ(Get(l, kLandmarkTypeProperty).lVal, c.want_type);
    EXPECT_EQ(Get(l, kLocalizedLandmarkTypeProperty).bstr, c.want_name);
    l->SetAttribute("landmark", "bogus");  // unchanged
    // An unknown word is ignored and the earlier landmark stays; only "none" removes it, and then
    // both properties become empty.
    EXPECT_EQ(Get(l, kLandmarkTypeProperty).lVal, c.want_type);
    l->SetAttribute("landmark", "none");
    EXPECT_EQ(Get(l, kLandmarkTypeProperty).vt, VT_EMPTY);
    EXPECT_EQ(Get(l, kLocalizedLandmarkTypeProperty).vt, VT_EMPTY);
  }
}

TEST(AccessibilityOffscreen, AgainstEachAncestor) {
  ui::PaintManager pm;
  pm.set_design_size(ui::Size{400, 400});
  auto root = std::make_unique<ui::Container>();
  ui::Container* r = root.get();
  // Parent and grandparent do not overlap each other over the child, but
  // the child touches each of them: not offscreen.
  auto* grand = model::Add(r, std::make_unique<ui::Container>(), "grand", {0, 0, 100, 100});
  auto* parent = model::Add(grand, std::make_unique<ui::Container>(), "parent", {100, 100, 200, 200});
  auto* child = model::Add(parent, std::make_unique<ui::Label>(), "child", {-5, -5, 10, 10});
  auto* straddle = model::Add(parent, std::make_unique<ui::Label>(), "straddle", {-5, -5, 20, 20});
  // Lands at 250..260, beyond the parent's edge at 200.
  auto* outside = model::Add(parent, std::make_unique<ui::Label>(), "outside", {150, 150, 160, 160});
  // Left and right are equal, so it has no width and counts as off-screen even though it lies
  // inside the parent.
  auto* empty = model::Add(parent, std::make_unique<ui::Label>(), "empty", {5, 5, 5, 30});
  auto* straddle_gap = model::Add(parent, std::make_unique<ui::Label>(), "gap", {-5, 0, 10, 10});
  // The tree now belongs to pm, but the raw pointers taken above stay valid as long as pm keeps
  // it.
  pm.SetRoot(std::move(root));
  pm.UpdateLayout();
  // child: 95..110 meets the grandparent's 0..100 and the parent's 100..200.
  EXPECT_FALSE(IsOffscreen(child));
  EXPECT_FALSE(IsOffscreen(straddle));
  // The two areas meet at y = 100 without overlapping, so touching an edge is not enough.
  EXPECT_TRUE(IsOffscreen(straddle_gap));  // 95..110 x 100..110 misses the grandparent
  EXPECT_TRUE(IsOffscreen(outside));  // outside its parent
  EXPECT_TRUE(IsOffscreen(empty));
  EXPECT_TRUE(IsOffscreen(nullptr));
  child->SetVisible(false);
  EXPECT_TRUE(IsOffscreen(child));
  // Hiding an ancestor is enough to put a control that is itself visible off-screen. The root
  // above it is unaffected.
  grand->SetVisible(false);
  EXPECT_TRUE(IsOffscreen(straddle));
  EXPECT_FALSE(IsOffscreen(r));
}

// Both pages have the same rectangle, so geometry cannot tell them apart and the answer must come
// from the tab's selection.
TEST(AccessibilityOffscreen, UnselectedTabPagesAreOffscreen) {
  ui::PaintManager pm;
  pm.set_design_size(ui::Size{100, 100});
  auto tab = std::make_unique<ui::TabLayout>();
  ui::TabLayout* t = tab.get();
  auto* first = model::Add(t, std::make_unique<ui::Container>(), "first", {0, 0, 100, 100});
  auto* second = model::Add(t, std::make_unique<ui::Container>(), "second", {0, 0, 100, 100});
  auto* button = model::Add(first, std::make_unique<ui::Button>(), "b", {0, 0, 50, 20});
  pm.SetRoot(std::move(tab));
  pm.UpdateLayout();
  // The first page is shown without any explicit selection.
  EXPECT_FALSE(IsOffscreen(button));
  ASSERT_TRUE(t->SelectItem(1));
  pm.UpdateLayout();
  // The first page keeps its last rectangle but is no longer shown.
  EXPECT_TRUE(IsOffscreen(first));
  // The button's own state never changed; it is off-screen because the page holding it is.
  EXPECT_TRUE(IsOffscreen(button));
  EXPECT_FALSE(IsOffscreen(second));
}

// The root answers for the window itself: its type and its place in both element views. Other
// requests, such as the name, succeed with an empty variant.
TEST_F(ElementProperties, RootAnswersWindowTypeOnly) {
  auto* m = dynamic_cast<CDuiAccessibilityManager*>(pm_.GetAccessibility());
  CDuiRootProvider* root = m->GetRootProvider();
  Variant v;
  ASSERT_EQ(root->GetPropertyValue(kControlTypeProperty, &v), S_OK);
  EXPECT_EQ(v.lVal, kWindow);
  ASSERT_EQ(root->GetPropertyValue(kIsControlElementProperty, &v), S_OK);
  EXPECT_TRUE(v.boolVal);
  ASSERT_EQ(root->GetPropertyValue(kIsContentElementProperty, &v), S_OK);
  EXPECT_TRUE(v.boolVal);
  ASSERT_EQ(root->GetPropertyValue(kNameProperty, &v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);
}

}  // namespace
