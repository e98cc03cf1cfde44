// The wizard window as an automation client drives it, headless: the window
// answers the object request with its root, the "next" button's Invoke moves
// the wizard on as a click does, the progress bar's range value follows the
// workers' messages, and the window pattern's Close runs the wizard's own
// close handling.
#include <gtest/gtest.h>

#include "common/Accessibility/dui_accessibility_manager.h"
#include "common/Accessibility/dui_accessibility_provider.h"
#include "installer/main_wnd.h"
#include "installer/tests/main_wnd_test_helper.h"
#include "platform/resource.h"
#include "platform/ui/accessibility_hooks.h"
#include "platform/ui/automation.h"
#include "platform/ui/automation_ids.h"
#include "platform/ui/tab_layout.h"
#include "platform/ui/test_driver.h"

namespace {

using namespace uia;

class MainWndAccessibility : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ResourceView skin{};
    ASSERT_TRUE(platform::FindResource(CTrovaneerWnd::kSkinResource, &skin));
    ASSERT_TRUE(wnd_.CreateWizardFromZip(skin.data, skin.size, ui::Backend::kHeadless));
    driver_.UseFakeClock();
    driver_.Pump();
    wnd_.SendMessage(ui::kWmGetObject, 0, kUiaRootObjectId);
    root_ = RootProviderFor(&wnd_);
    ASSERT_NE(root_, nullptr);
  }
  CDuiAccessibilityManager* manager() {
    return dynamic_cast<CDuiAccessibilityManager*>(wnd_.paint_manager().GetAccessibility());
  }
  template <typename I>
  I* Pattern(const char* name, int pattern_id) {
    IUnknown* u = nullptr;
    CDuiAccessibilityProvider* p = manager()->GetProvider(wnd_.paint_manager().FindControl(name));
    EXPECT_EQ(p->GetPatternProvider(pattern_id, &u), S_OK);
    if (u == nullptr) return nullptr;
    void* itf = nullptr;
    u->QueryInterface(I::kIid, &itf);
    u->Release();
    return static_cast<I*>(itf);
  }
  int Page() { return dynamic_cast<ui::TabLayout*>(wnd_.paint_manager().FindControl("trovane"))->current_sel(); }

  RecordingStages stages_;
  CTrovaneerWnd wnd_{0, L"", &stages_};
  ui::TestDriver driver_{&wnd_};
  IRawElementProviderSimple* root_ = nullptr;
};

TEST_F(MainWndAccessibility, InvokeMovesTheWizardOnAndProgressIsReadable) {
  auto* next = Pattern<IInvokeProvider>("ok0", uia_ids::kInvokePattern);
  ASSERT_NE(next, nullptr);
  ASSERT_EQ(next->Invoke(), S_OK);
  driver_.Pump();
  EXPECT_TRUE(stages_.Called("start_check"));
  EXPECT_EQ(Page(), 1);
  next->Release();

  auto* bar = Pattern<IRangeValueProvider>("progressBar3", uia_ids::kRangeValuePattern);
  ASSERT_NE(bar, nullptr);
  wnd_.PostStageMessage(kWmCheckResult, 0);
  driver_.Pump();
  wnd_.PostStageMessage(kWmDownloadPercent, 37);
  driver_.Pump();
  double v = 0;
  ASSERT_EQ(bar->get_Value(&v), S_OK);
  EXPECT_EQ(v, 37);
  // A progress bar is read-only to clients.
  EXPECT_EQ(bar->SetValue(80), UIA_E_INVALIDOPERATION);
  bar->Release();
}

TEST_F(MainWndAccessibility, WindowCloseRunsTheWizardsCloseHandling) {
  IUnknown* u = nullptr;
  ASSERT_EQ(root_->GetPatternProvider(uia_ids::kWindowPattern, &u), S_OK);
  ASSERT_NE(u, nullptr);
  auto* w = static_cast<IWindowProvider*>(u);
  bool can_minimize = false;
  ASSERT_EQ(w->get_CanMinimize(&can_minimize), S_OK);
  EXPECT_TRUE(can_minimize);
  ASSERT_EQ(w->Close(), S_OK);
  EXPECT_FALSE(stages_.Called("stop_workers"));  // posted, not yet handled
  driver_.Pump();
  EXPECT_TRUE(stages_.Called("stop_workers"));
  EXPECT_FALSE(wnd_.is_window());
  // The window is gone: the core let its root go, the pattern finds nothing.
  EXPECT_EQ(RootProviderFor(&wnd_), nullptr);
  EXPECT_EQ(w->Close(), UIA_E_ELEMENTNOTAVAILABLE);
  w->Release();
}

}  // namespace
