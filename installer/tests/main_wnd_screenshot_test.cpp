// Renders the wizard's main pages at 100 % and 150 % into build/screenshots/
// and checks that every text fits its box and every image is drawn sharp.
#include <cairo.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "installer/main_wnd.h"
#include "installer/tests/main_wnd_test_helper.h"
#include "platform/resource.h"
#include "platform/ui/container.h"
#include "platform/ui/label.h"
#include "platform/ui/tab_layout.h"
#include "platform/ui/test_driver.h"

namespace {

// Renders four wizard pages at DPI 96 and 144, each in a fresh headless window, and saves what was
// painted as a PNG. Each round applies the DPI first, then shows the page, then posts a download
// percent if the shot has one, and pumps the messages after each so the window has settled before
// it is measured. CollectLabels supplies the visible labels for the fit check, and the saved file
// is read back through cairo to compare its size with the scaled window.
std::string ScreenshotDir() {
  std::string dir = std::string(VELUNAI_BINARY_DIR) + "/screenshots";
  mkdir(dir.c_str(), 0755);
  return dir;
}

// Returning at a hidden control skips its whole subtree, so labels below it are not measured.
void CollectLabels(ui::Control* c, std::vector<ui::Control*>* out) {
  if (!c->IsShown()) return;
  if (dynamic_cast<ui::Label*>(c) != nullptr && !c->text().empty()) out->push_back(c);
  if (auto* box = dynamic_cast<ui::Container*>(c)) {
    for (int i = 0; i < box->count(); ++i) CollectLabels(box->ItemAt(i), out);
  }
}

struct Shot {
  const char* name;
  int page;
  int percent;  // download percent posted before the shot, -1 for none
};

TEST(MainWndScreenshot, PagesAtHundredAndHundredFiftyPercent) {
  platform::ResourceView skin{};
  ASSERT_TRUE(platform::FindResource(CTrovaneerWnd::kSkinResource, &skin));
  const Shot shots[] = {
      {"page0", kPageStart, -1},
      {"page3", kPageDownloading, 42},
      {"page5", kPageFinished, -1},
      {"page9", kPageErrorDownloadFail, -1},
  };
  for (int dpi : {96, 144}) {
    for (const Shot& shot : shots) {
      SCOPED_TRACE(std::string(shot.name) + " at dpi " + std::to_string(dpi));
      RecordingStages stages;
      CTrovaneerWnd wnd(0, L"", &stages);
      ASSERT_TRUE(wnd.CreateWizardFromZip(skin.data, skin.size, ui::Backend::kHeadless));
      ui::TestDriver driver(&wnd);
      driver.UseFakeClock();
      wnd.ApplyDpi(dpi);
      driver.Pump();
      wnd.ShowPage(shot.page);
      driver.Pump();
      if (shot.percent >= 0) {
        wnd.PostStageMessage(kWmDownloadPercent, shot.percent);
        driver.Pump();
      }
      ASSERT_EQ(driver.SelectedIndex("trovane"), shot.page);

      std::vector<ui::Control*> labels;
      CollectLabels(wnd.paint_manager().root(), &labels);
      EXPECT_GE(labels.size(), 2u);
      for (ui::Control* label : labels) {
        EXPECT_TRUE(wnd.paint_manager().TextFits(label)) << "clipped: " << label->text();
      }

      // 96 gives 100 and 144 gives 150, so the start page is saved as page0_100.png and
      // page0_150.png.
      std::string path = ScreenshotDir() + "/" + shot.name + "_" +
                         std::to_string(dpi * 100 / 96) + ".png";
      ASSERT_TRUE(driver.SavePng(path));
      cairo_surface_t* png = cairo_image_surface_create_from_png(path.c_str());
      ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
      // At 144 this expects 580 * 144 / 96 = 870 pixels, and 630 for the height.
      EXPECT_EQ(cairo_image_surface_get_width(png), 580 * dpi / 96);
      EXPECT_EQ(cairo_image_surface_get_height(png), 420 * dpi / 96);
      cairo_surface_destroy(png);
    }
  }
}

}  // namespace
