// The wizard as a real GTK window on an Xvfb display: real mouse clicks
// through XTest, worker threads posting results, and a screenshot of the
// screen taken with ImageMagick's import.
#include <cairo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "installer/main_wnd.h"
#include "installer/tests/main_wnd_test_helper.h"
#include "installer/tests/xvfb_server.h"
#include "platform/resource.h"
#include "platform/ui/test_driver.h"

// Xlib's macros (None, Bool, Status) clash with gtest: included last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

bool HaveProgram(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

// Stages whose workers post like the real ones, from their own threads.
class ThreadedStages : public RecordingStages {
 public:
  ~ThreadedStages() override { Join(); }
  StartResult StartWorker(Stage stage, CTrovaneerWnd* wnd) override {
    RecordingStages::StartWorker(stage, wnd);
    Join();
    worker_ = std::thread([stage, wnd] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (stage == Stage::kCheck) {
        wnd->PostStageMessage(kWmCheckResult, 0);
      } else if (stage == Stage::kDownload) {
        for (int p = 0; p <= 42; p += 7) wnd->PostStageMessage(kWmDownloadPercent, p);
      }
    });
    return StartResult::kStarted;
  }
  void StopWorkersOnClose(CTrovaneerWnd* wnd) override {
    RecordingStages::StopWorkersOnClose(wnd);
    Join();
  }

 private:
  void Join() {
    if (worker_.joinable()) worker_.join();
  }
  std::thread worker_;
};

class XvfbDisplay {
 public:
  bool Start() {
    pid_ = xvfb_test::StartXvfb("/dev/null", &display_);
    return pid_ > 0;
  }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  ~XvfbDisplay() { Stop(); }
  const std::string& name() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Polls a condition read on the UI thread, for at most timeout_ms.
bool WaitOnUi(CTrovaneerWnd* wnd, std::function<bool()> cond, int timeout_ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    bool ok = false;
    if (!ui::TestDriver::OnUiThread(wnd, [&] { ok = cond(); })) return false;
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

uint32_t PixelAt(cairo_surface_t* s, int x, int y) {
  const uint8_t* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
  return reinterpret_cast<const uint32_t*>(row)[x] & 0xFFFFFF;
}

// Two servers started at once by one process begin at the same display
// number; each must come back owning a display of its own, which clients
// reach.
TEST(XvfbServerE2e, TwoStartedAtOnceEachOwnADisplay) {
  if (!HaveProgram("Xvfb")) GTEST_SKIP() << "Xvfb missing";
  std::string display[2];
  pid_t pid[2] = {-1, -1};
  std::thread other([&] { pid[1] = xvfb_test::StartXvfb("/dev/null", &display[1]); });
  pid[0] = xvfb_test::StartXvfb("/dev/null", &display[0]);
  other.join();
  for (int i : {0, 1}) {
    ASSERT_GT(pid[i], 0) << i;
    std::ifstream lock("/tmp/.X" + display[i].substr(1) + "-lock");
    long owner = 0;
    lock >> owner;
    EXPECT_EQ(owner, pid[i]) << display[i];
    Display* x = XOpenDisplay(display[i].c_str());
    EXPECT_NE(x, nullptr) << display[i];
    if (x != nullptr) XCloseDisplay(x);
  }
  EXPECT_NE(display[0], display[1]);
  for (pid_t p : pid) {
    kill(p, SIGTERM);
    waitpid(p, nullptr, 0);
  }
}

TEST(MainWndE2e, ClicksThroughPagesOnARealWindow) {
  if (!HaveProgram("Xvfb") || !HaveProgram("import")) GTEST_SKIP() << "Xvfb or ImageMagick missing";
  XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.Start());
  setenv("DISPLAY", xvfb.name().c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  Display* x = XOpenDisplay(xvfb.name().c_str());
  ASSERT_NE(x, nullptr);

  ThreadedStages stages;
  CTrovaneerWnd wnd(0, L"", &stages);
  ASSERT_TRUE(wnd.CreateWizard(ui::Backend::kGtk));
  ASSERT_FALSE(wnd.is_headless());
  wnd.ApplyDpi(0);
  wnd.CenterWindow();
  wnd.ShowWindow(true);

  std::string shot = std::string(VELUNAI_BINARY_DIR) + "/screenshots";
  mkdir(shot.c_str(), 0755);
  shot += "/e2e_page3.png";
  std::atomic<bool> done{false};
  std::string failure;
  std::thread user([&] {
    ui::TestDriver driver(&wnd);
    auto click = [&](const char* name) {
      int sx = 0, sy = 0;
      bool found = false;
      ui::TestDriver::OnUiThread(&wnd, [&] { found = driver.ScreenPoint(name, &sx, &sy); });
      if (!found) return false;
      XTestFakeMotionEvent(x, -1, sx, sy, 0);
      XTestFakeButtonEvent(x, 1, True, 0);
      XTestFakeButtonEvent(x, 1, False, 0);
      XFlush(x);
      return true;
    };
    auto page_is = [&](int page) { return WaitOnUi(&wnd, [&] { return driver.SelectedIndex("trovane") == page; }); };
    // The window must be mapped before the pointer can reach it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (!page_is(kPageStart)) failure = "not on the start page";
    else if (!click("ok0")) failure = "no ok0";
    else if (!page_is(kPageCheckEnv)) failure = "click did not reach the check page";
    else if (!page_is(kPageDownloading)) failure = "check result and timer did not lead to page 3";
    else if (!WaitOnUi(&wnd, [&] { return driver.Text("installPercent3") == "42%"; })) failure = "no 42%";
    else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let GTK draw
      std::string cmd = "import -display " + xvfb.name() + " -window root " + shot;
      if (system(cmd.c_str()) != 0) failure = "import failed";
      wnd.PostStageMessage(kWmDownloadResult, -3);
      if (failure.empty() && !page_is(kPageErrorDownloadFail)) failure = "no download failure page";
      else if (failure.empty() && !click("btnClose9")) failure = "no btnClose9";
    }
    done = true;
    if (!failure.empty()) ui::TestDriver::OnUiThread(&wnd, [&] { wnd.Close(1); });
  });
  int code = wnd.RunMessageLoop();
  user.join();
  XCloseDisplay(x);
  EXPECT_TRUE(failure.empty()) << failure;
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(wnd.is_window());
  EXPECT_TRUE(stages.Called("close_click result_page"));

  // The screen shows the window centred on 1280 x 800: its card is white,
  // and the progress bar is filled in blue up to 42 %.
  cairo_surface_t* png = cairo_image_surface_create_from_png(shot.c_str());
  ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
  ASSERT_EQ(cairo_image_surface_get_width(png), 1280);
  int ox = (1280 - 580) / 2, oy = (800 - 420) / 2;
  EXPECT_EQ(PixelAt(png, ox + 290, oy + 380), 0xFFFFFFu);       // card body
  uint32_t filled = PixelAt(png, ox + 10 + 30 + 100, oy + 8 + 294 + 3);
  EXPECT_GT(filled & 0xFF, 0xC0u) << std::hex << filled;       // blue
  EXPECT_LT((filled >> 16) & 0xFF, 0xA0u) << std::hex << filled;
  uint32_t empty = PixelAt(png, ox + 10 + 30 + 400, oy + 8 + 294 + 3);
  EXPECT_GT((empty >> 16) & 0xFF, 0xD0u) << std::hex << empty;  // light grey track
  cairo_surface_destroy(png);
}

}  // namespace

// GTK, GDK and fontconfig keep process-wide state until exit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\nleak:libX11.so\nleak:libdbus-1.so\n";
}
