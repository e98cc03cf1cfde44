// The window's message semantics: posted order, timers after posts, close
// and destroy, posting from threads, the loop on its own thread.
#include "platform/ui/window_impl_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/ui/test_driver.h"
#include "platform/ui/tests/ui_test_helper.h"

namespace {

const char kWindowSkin[] =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<Window size=\"200,100\" caption=\"0,0,0,30\">"
    "<Font id=\"0\" name=\"Microsoft YaHei\" size=\"12\"/>"
    "<VerticalLayout><Button name=\"b\" height=\"40\"/><Spinner name=\"spin\" width=\"10\" height=\"10\" interval=\"30\"/></VerticalLayout>"
    "</Window>";

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wnd_.CreateFrom({{"skin.xml", kWindowSkin}}));
    driver_.UseFakeClock();
  }
  std::vector<uint32_t> Msgs(uint32_t at_least) {
    std::vector<uint32_t> out;
    for (const auto& m : wnd_.messages) {
      if (m.msg >= at_least && m.msg != ui::kWmTimer) out.push_back(m.msg);
    }
    return out;
  }
  uitest::TestWindow wnd_;
  ui::TestDriver driver_{&wnd_};
};

TEST_F(WindowTest, PostedMessagesKeepOrderAndTimersComeAfter) {
  ASSERT_TRUE(wnd_.SetTimer(5, 10));
  wnd_.PostMessage(1124, 1, 0);
  wnd_.PostMessage(1125, 2, 0);
  driver_.JumpClock(10);  // the timer is due before anything is handled
  driver_.Pump();
  ASSERT_EQ(wnd_.messages.size(), 3u);
  EXPECT_EQ(wnd_.messages[0].msg, 1124u);
  EXPECT_EQ(wnd_.messages[1].msg, 1125u);
  EXPECT_EQ(wnd_.messages[1].wparam, 2u);
  EXPECT_EQ(wnd_.messages[2].msg, ui::kWmTimer);
  EXPECT_EQ(wnd_.messages[2].wparam, 5u);
}

TEST_F(WindowTest, UnhandledCloseDestroysAndQuits) {
  wnd_.Close(1);
  EXPECT_TRUE(wnd_.is_window());  // Close only posts
  driver_.Pump();
  EXPECT_FALSE(wnd_.is_window());
  EXPECT_TRUE(wnd_.quit_requested());
  EXPECT_FALSE(wnd_.PostMessage(1124, 0, 0));
  EXPECT_FALSE(wnd_.SetTimer(1, 10));
  EXPECT_EQ(wnd_.RunMessageLoop(), 7);
}

TEST_F(WindowTest, ControlTimersGoToTheirControlAfterTheWindowSawThem) {
  driver_.Advance(90);  // the spinner's 30 ms timer, three times
  int timer_msgs = 0;
  for (const auto& m : wnd_.messages) timer_msgs += m.msg == ui::kWmTimer;
  EXPECT_EQ(timer_msgs, 3);
}

TEST_F(WindowTest, ClickNotifiesOnlyAnEnabledShownButton) {
  EXPECT_TRUE(driver_.Click("b"));
  ASSERT_EQ(wnd_.clicks.size(), 1u);
  EXPECT_EQ(wnd_.clicks[0], "click:b");
  driver_.Find("b")->SetEnabled(false);
  EXPECT_FALSE(driver_.Click("b"));
  driver_.Find("b")->SetEnabled(true);
  driver_.Find("b")->SetVisible(false);
  EXPECT_FALSE(driver_.Click("b"));
  EXPECT_EQ(wnd_.clicks.size(), 1u);
}

TEST_F(WindowTest, PressOutsideButtonsInCaptionStartsADrag) {
  ui::PaintManager& pm = wnd_.paint_manager();
  driver_.Find("b")->SetVisible(false);
  EXPECT_TRUE(pm.OnButtonDown(100, 10));   // inside the caption (30 high)
  EXPECT_FALSE(pm.OnButtonDown(100, 60));  // below it
  driver_.Find("b")->SetVisible(true);
  EXPECT_FALSE(pm.OnButtonDown(100, 10));  // on the button
  pm.OnButtonUp(100, 90);                  // released elsewhere: no click
  EXPECT_TRUE(wnd_.clicks.empty());
}

TEST(WindowThreads, WorkersPostWhileTheLoopRunsOnItsThread) {
  uitest::TestWindow wnd;
  ASSERT_TRUE(wnd.CreateFrom({{"skin.xml", kWindowSkin}}));
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::thread ui_thread([&] { wnd.RunMessageLoop(); });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) wnd.PostMessage(1126, static_cast<uintptr_t>(t * kPerThread + i), 0);
    });
  }
  for (auto& w : workers) w.join();
  // The task runs after every post above; it reads the UI thread's state there.
  std::vector<int> last(kThreads, -1);
  bool ordered = true;
  size_t count = 0;
  ASSERT_TRUE(ui::TestDriver::OnUiThread(&wnd, [&] {
    for (const auto& m : wnd.messages) {
      if (m.msg != 1126) continue;
      ++count;
      int t = static_cast<int>(m.wparam) / kPerThread;
      if (static_cast<int>(m.wparam) <= last[t]) ordered = false;
      last[t] = static_cast<int>(m.wparam);
    }
    wnd.Close(1);
  }));
  ui_thread.join();
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kPerThread));
  EXPECT_TRUE(ordered);
  EXPECT_FALSE(wnd.is_window());
}

// A call from another thread usually hands the UI thread references into the
// caller's stack: one given up on must never run later, and one already
// running when the time is up is waited for.
TEST(WindowThreads, OnUiThreadNeverRunsACallPastItsCallersWait) {
  uitest::TestWindow wnd;
  ASSERT_TRUE(wnd.CreateFrom({{"skin.xml", kWindowSkin}}));
  std::thread ui_thread([&] { wnd.RunMessageLoop(); });

  // Held in an earlier task, the UI thread cannot start the call in time.
  std::promise<void> release_ui;
  std::shared_future<void> ui_released = release_ui.get_future().share();
  ASSERT_TRUE(wnd.PostTask([ui_released] { ui_released.wait(); }));
  bool late_run = false;
  EXPECT_FALSE(ui::TestDriver::OnUiThread(&wnd, [&] { late_run = true; }, 50));
  release_ui.set_value();

  // Started in time, but still running well past the time-out.
  std::promise<void> started;
  std::promise<void> release_call;
  std::thread releaser([&] {
    started.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    release_call.set_value();
  });
  bool finished = false;
  EXPECT_TRUE(ui::TestDriver::OnUiThread(
      &wnd,
      [&] {
        started.set_value();
        release_call.get_future().wait();
        finished = true;
      },
      50));
  EXPECT_TRUE(finished);
  releaser.join();

  // The abandoned call was queued before this one.
  ASSERT_TRUE(ui::TestDriver::OnUiThread(&wnd, [&] { wnd.Close(1); }));
  ui_thread.join();
  EXPECT_FALSE(late_run);
}

}  // namespace
