#include "platform/close_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// What a handler saw: the signals and the threads it ran on.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> signals;
  std::vector<std::thread::id> threads;

  platform::CloseSignals::Handler Handler() {
    return [this](int signo) {
      std::lock_guard<std::mutex> lock(mu);
      signals.push_back(signo);
      threads.push_back(std::this_thread::get_id());
      cv.notify_all();
    };
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return signals.size() >= n; });
  }
};

sighandler_t Disposition(int signo) {
  struct sigaction sa {};
  sigaction(signo, nullptr, &sa);
  return sa.sa_handler;
}

// Each signal reaches the handler on the watcher thread, not in the signal
// handler of whichever thread it interrupted; the process lives on.
TEST(CloseSignals, EachSignalReachesTheHandlerOnTheWatcher) {
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    Seen seen;
    platform::CloseSignals signals;
    ASSERT_TRUE(signals.ok());
    signals.SetHandler(seen.Handler());
    ASSERT_EQ(kill(getpid(), signo), 0);
    ASSERT_TRUE(seen.WaitFor(1));
    EXPECT_EQ(seen.signals[0], signo);
    EXPECT_NE(seen.threads[0], std::this_thread::get_id());
    ASSERT_EQ(kill(getpid(), signo), 0);
    ASSERT_TRUE(seen.WaitFor(2));
    signals.SetHandler(nullptr);
  }
}

// Waits until the watcher has dealt with `n` signals in all.
bool WaitTaken(const platform::CloseSignals& signals, unsigned n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (signals.taken() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A signal caught before anyone listens (the window not made yet) is handed
// to the first handler set, on the thread that sets it; after
// SetHandler(nullptr) none is called, and the signal waits again.
TEST(CloseSignals, EarlySignalWaitsForTheHandler) {
  Seen seen;
  platform::CloseSignals signals;
  ASSERT_TRUE(signals.ok());
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  // The watcher has taken it with no handler set: it is kept.
  ASSERT_TRUE(WaitTaken(signals, 1));
  signals.SetHandler(seen.Handler());
  ASSERT_TRUE(seen.WaitFor(1));
  EXPECT_EQ(seen.signals[0], SIGTERM);
  EXPECT_EQ(seen.threads[0], std::this_thread::get_id());

  signals.SetHandler(nullptr);
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  ASSERT_TRUE(WaitTaken(signals, 2));
  {
    std::lock_guard<std::mutex> lock(seen.mu);
    EXPECT_EQ(seen.signals.size(), 1u);
  }
  signals.SetHandler(seen.Handler());
  ASSERT_TRUE(seen.WaitFor(2));
  EXPECT_EQ(seen.signals[1], SIGINT);
  EXPECT_EQ(seen.threads[1], std::this_thread::get_id());
  signals.SetHandler(nullptr);
}

// The earlier dispositions come back; a second watch while one is set up
// takes nothing over.
TEST(CloseSignals, RestoresTheEarlierDispositions) {
  const sighandler_t term = Disposition(SIGTERM);
  const sighandler_t intr = Disposition(SIGINT);
  {
    platform::CloseSignals signals;
    ASSERT_TRUE(signals.ok());
    EXPECT_NE(Disposition(SIGTERM), term);
    platform::CloseSignals second;
    EXPECT_FALSE(second.ok());
  }
  EXPECT_EQ(Disposition(SIGTERM), term);
  EXPECT_EQ(Disposition(SIGINT), intr);
}

}  // namespace
