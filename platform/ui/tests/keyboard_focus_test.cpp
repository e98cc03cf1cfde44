// The keyboard model: Tab and Shift+Tab walk the controls that can take
// focus in reading order, Return and Space press the focused one, Escape
// asks to close.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/tab_layout.h"
#include "platform/ui/test_driver.h"
#include "platform/ui/tests/ui_test_helper.h"

namespace {

// Two pages: labels, a disabled and a hidden button take no focus; the
// other page's buttons are out of reach while it is not selected.
const char kSkin[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<Window size=\"300,200\">"
    "<TabLayout name=\"tabs\" selectedid=\"0\">"
    "<VerticalLayout>"
    "<HorizontalLayout height=\"30\"><Label name=\"title\" text=\"Title\"/>"
    "<Button name=\"min0\" width=\"20\"/><Button name=\"close0\" width=\"20\"/></HorizontalLayout>"
    "<Label name=\"body\" text=\"Body\" height=\"40\"/>"
    "<Button name=\"off0\" height=\"30\" enabled=\"false\"/>"
    "<Button name=\"gone0\" height=\"30\" visible=\"false\"/>"
    "<Button name=\"ok0\" height=\"30\" text=\"Install\"/>"
    "</VerticalLayout>"
    "<VerticalLayout><Button name=\"ok1\" height=\"30\"/><Button name=\"close1\" height=\"30\"/></VerticalLayout>"
    "</TabLayout>"
    "</Window>";

class KeyboardFocus : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(wnd_.CreateFrom({{"skin.xml", kSkin}})); }
  std::string Focused() {
    ui::Control* c = wnd_.paint_manager().GetFocus();
    return c != nullptr ? c->name() : "";
  }
  std::vector<std::string> Walk(int presses, bool shift) {
    std::vector<std::string> seen;
    for (int i = 0; i < presses; ++i) {
      EXPECT_TRUE(wnd_.OnKeyDown(ui::kKeyTab, shift));
      seen.push_back(Focused());
    }
    return seen;
  }
  uitest::TestWindow wnd_;
  ui::TestDriver driver_{&wnd_};
};

TEST_F(KeyboardFocus, TabWalksFocusableControlsInReadingOrderBothWays) {
  EXPECT_EQ(Focused(), "");
  EXPECT_EQ(Walk(4, false), (std::vector<std::string>{"min0", "close0", "ok0", "min0"}));
  EXPECT_EQ(Walk(3, true), (std::vector<std::string>{"ok0", "close0", "min0"}));
  // From no focus, Shift+Tab starts at the end.
  wnd_.paint_manager().SetFocus(nullptr);
  EXPECT_EQ(Walk(1, true), std::vector<std::string>{"ok0"});
  // Only buttons can take focus; labels and layouts never.
  for (const char* name : {"title", "body", "tabs", "off0", "gone0"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(driver_.Find(name)->CanTakeFocus());
  }
  // A button enabled later joins the walk where it stands.
  driver_.Find("off0")->SetEnabled(true);
  wnd_.paint_manager().SetFocus(driver_.Find("close0"));
  EXPECT_EQ(Walk(2, false), (std::vector<std::string>{"off0", "ok0"}));
}

TEST_F(KeyboardFocus, ReturnAndSpacePressTheFocusedButtonEscapeCloses) {
  struct Case {
    int key;
    std::vector<std::string> clicks;
  };
  const Case cases[] = {{ui::kKeyReturn, {"click:ok0"}}, {ui::kKeySpace, {"click:ok0"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    wnd_.clicks.clear();
    wnd_.paint_manager().SetFocus(nullptr);
    // Nothing focused: the key does nothing.
    EXPECT_FALSE(wnd_.OnKeyDown(c.key, false));
    wnd_.paint_manager().SetFocus(driver_.Find("ok0"));
    EXPECT_TRUE(wnd_.OnKeyDown(c.key, false));
    EXPECT_EQ(wnd_.clicks, c.clicks);
  }
  // A focused button that was disabled since is not pressed.
  wnd_.clicks.clear();
  driver_.Find("ok0")->SetEnabled(false);
  EXPECT_FALSE(wnd_.OnKeyDown(ui::kKeyReturn, false));
  EXPECT_TRUE(wnd_.clicks.empty());
  // Escape asks to close, as a close button's Close does.
  EXPECT_TRUE(wnd_.OnKeyDown(ui::kKeyEscape, false));
  driver_.Pump();
  EXPECT_FALSE(wnd_.is_window());
  EXPECT_FALSE(wnd_.OnKeyDown(ui::kKeyTab, false));
}

TEST_F(KeyboardFocus, ANewPageStartsTheWalkOverAndLeavesTheOldFocusUnpressed) {
  EXPECT_EQ(Walk(3, false).back(), "ok0");
  auto* tabs = dynamic_cast<ui::TabLayout*>(driver_.Find("tabs"));
  ASSERT_NE(tabs, nullptr);
  tabs->SelectItem(1);
  // The focused button went with its page: Return presses nothing.
  EXPECT_FALSE(wnd_.OnKeyDown(ui::kKeyReturn, false));
  EXPECT_TRUE(wnd_.clicks.empty());
  EXPECT_EQ(Walk(3, false), (std::vector<std::string>{"ok1", "close1", "ok1"}));
  EXPECT_TRUE(wnd_.OnKeyDown(ui::kKeySpace, false));
  EXPECT_EQ(wnd_.clicks, std::vector<std::string>{"click:ok1"});
}

}  // namespace
