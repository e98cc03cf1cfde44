// Host key/value settings: queued on host threads, applied on the network
// thread of a real Application.
#include <event2/event.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/src/core/application.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace {

using test::LogCapture;

// Bounds the polling loops below in requested milliseconds. Each loop counts the sleep it asked
// for and not the time that passed, so a wait can last somewhat longer than three seconds.
constexpr int kWaitMs = 3000;

// Runs fn on the network thread and waits for it (bounded).
bool RunOnLoopAndWait(Context* context, std::function<void()> fn) {
  struct Call {
    std::function<void()> fn;
    std::atomic<bool> done{false};
  };
  // On the heap because the callback may run after this function has given up waiting, when a
  // local object would be gone.
  auto* call = new Call{std::move(fn)};
  timeval zero = {0, 0};
  // No descriptor and a zero timeout make a one-shot event that fires on the loop's next pass. The
  // call comes from another thread, so the event base must have libevent's locking enabled.
  int r = event_base_once(
      context->event_base_, -1, EV_TIMEOUT,
      [](evutil_socket_t, short, void* p) {
        auto* c = static_cast<Call*>(p);
        c->fn();
        // Must stay the last use of c: once the waiter sees the flag it deletes the call. The
        // atomic store also makes what fn wrote visible to the waiting thread.
        c->done = true;
      },
      call, &zero);
  // Nothing was scheduled, so the call still belongs to this function alone.
  if (r != 0) {
    delete call;
    return false;
  }
  for (int waited = 0; waited < kWaitMs && !call->done.load(); waited += 1) usleep(1000);
  // Read once more after the loop, so a callback that finished during the last sleep still counts,
  // and the delete and the result rest on the same value.
  bool done = call->done.load();
  if (done) delete call;  // else leaked on purpose: the loop may still run it
  return done;
}

// Holds the network thread inside one callback until Release, so that the
// host threads' values pile up in the queues.
class LoopGate {
 public:
  // Returns once the network thread is inside the callback or the wait runs out, so a test has to
  // check entered() before relying on the hold.
  explicit LoopGate(Context* context) {
    timeval zero = {0, 0};
    event_base_once(
        context->event_base_, -1, EV_TIMEOUT,
        [](evutil_socket_t, short, void* p) {
          auto* gate = static_cast<LoopGate*>(p);
          gate->entered_ = true;
          // The hold ends by itself after about kWaitMs, so the values have to be queued within
          // that time to pile up.
          for (int waited = 0; waited < kWaitMs && !gate->open_.load(); ++waited) usleep(1000);
        },
        this, &zero);
    for (int waited = 0; waited < kWaitMs && !entered_.load(); ++waited) usleep(1000);
  }
  bool entered() const { return entered_.load(); }
  void Release() { open_ = true; }

 private:
  std::atomic<bool> entered_{false};
  std::atomic<bool> open_{false};
};

// Gives the text before the first bar, which the fixture's "%t\|%v" pattern fills with the thread
// id. A line without a bar comes back whole.
std::string ThreadOf(const std::string& line) { return line.substr(0, line.find('|')); }

class HostKeyValueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(app_.Open(), 0);
    context_ = app_.GetContext();
    ASSERT_NE(context_, nullptr);
    ASSERT_TRUE(log_.WaitFor("[APP] sdk thread 0 start."));
    // The wait above has already found this line, so Find cannot return -1 here. Its thread prefix
    // becomes the id that later lines are compared with.
    network_tid_ = ThreadOf(log_.Lines()[log_.Find("[APP] sdk thread 0 start.")]);
  }
  void TearDown() override { EXPECT_EQ(app_.Close(), 0); }

  // Declared before app_, so capture starts before the application is built and ends after it is
  // destroyed.
  LogCapture log_{lm::kDebug, "%t|%v"};
  Application app_;
  Context* context_ = nullptr;
  std::string network_tid_;
};

TEST_F(HostKeyValueTest, ValuesFromSeveralHostThreadsArriveInOrderOnTheNetworkThread) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  LoopGate gate(context_);
  ASSERT_TRUE(gate.entered());
  std::vector<std::thread> hosts;
  for (int t = 0; t < kThreads; ++t) {
    hosts.emplace_back([this, t] {
      // Thread 0 uses 4.mp4 and thread 3 uses 1.mp4, so lines in thread start order would fail the
      // byte order check below.
      std::string url = "http://h.example/" + std::to_string(kThreads - t) + ".mp4";
      for (int i = 0; i < kPerThread; ++i) {
        // The value carries its sender: thread 2 at step 7 sends 2007, which the parser splits
        // into 2007 / 1000 = 2 and 2007 % 1000 = 7. This holds while kPerThread is at most 1000.
        context_->QueueUiValue("", kUiStoredValue17, t * 1000 + i);
        context_->QueueUiString("", kUiStoredString16, std::to_string(t * 1000 + i));
        // Same URL and key: only the last value may reach the network thread.
        context_->QueueUiValue(url.c_str(), kUiPlayerPosition, i);
      }
    });
  }
  for (std::thread& h : hosts) h.join();
  gate.Release();
  ASSERT_TRUE(log_.WaitFor("task keep alive"));

  std::map<int, std::vector<int>> ints;
  std::map<int, std::vector<int>> strings;
  std::vector<std::string> url_lines;
  for (const std::string& line : log_.Lines()) {
    const std::string text = line.substr(line.find('|') + 1);
    const char* kInt = "[Context] ui set key 17, int value ";
    const char* kString = "[Context] ui set key 16, string value ";
    const char* kUrl = "[Context] ui set key 0, value ";
    // Other log lines may come from any thread, so only the three kinds parsed here are held to
    // the network thread's id.
    bool ours = true;
    if (text.rfind(kInt, 0) == 0) {
      int v = atoi(text.c_str() + strlen(kInt));
      ints[v / 1000].push_back(v % 1000);
    } else if (text.rfind(kString, 0) == 0) {
      int v = atoi(text.c_str() + strlen(kString));
      strings[v / 1000].push_back(v % 1000);
    } else if (text.rfind(kUrl, 0) == 0) {
      url_lines.push_back(text);
    } else {
      ours = false;
    }
    if (ours) {
      EXPECT_EQ(ThreadOf(line), network_tid_) << line;
    }
  }
  std::vector<int> in_order;
  for (int i = 0; i < kPerThread; ++i) in_order.push_back(i);
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    // The map's operator[] yields an empty list for a thread whose values never arrived, so the
    // comparison fails instead of reading something absent.
    EXPECT_EQ(ints[t], in_order) << "every global value, in the order its thread sent it";
    EXPECT_EQ(strings[t], in_order);
  }
  // One line per URL with its last value, URLs in byte order.
  ASSERT_EQ(url_lines.size(), static_cast<size_t>(kThreads));
  for (int k = 0; k < kThreads; ++k) {
    EXPECT_EQ(url_lines[k], "[Context] ui set key 0, value 49, url http://h.example/" +
                                std::to_string(k + 1) + ".mp4");
  }
  // Each thread leaves 50 integer lines, 50 string lines and one merged URL line, so 4 * (2 * 50 +
  // 1) = 404 lines in total.
  EXPECT_EQ(log_.Count("[Context] ui set key"), kThreads * (2 * kPerThread + 1));
}

TEST_F(HostKeyValueTest, KeyEffects) {
  // A copy of the fields taken on the network thread, so the test thread does not read them while
  // the loop may be writing.
  struct Seen {
    int32_t value_17;
    bool disable_quic;
    uint64_t preload;
    uint64_t play;
    std::string local_ip;
  };
  auto seen = [this] {
    Seen s{};
    // EXPECT and not ASSERT, since ASSERT's bare return does not compile in a lambda that returns
    // a value.
    EXPECT_TRUE(RunOnLoopAndWait(context_, [&] {
      s = {context_->ui_value_17_, context_->disable_quic_, context_->preload_task_cnt_,
           context_->play_task_cnt_, context_->local_ip_};
    }));
    return s;
  };
  // Takes a total since capture began, not an increase, so callers add to a count they took
  // earlier. Both the enable and the disable line match.
  auto settle = [this](int keep_alive_lines) {
    for (int waited = 0; waited < kWaitMs; waited += 5) {
      if (log_.Count("task keep alive") >= keep_alive_lines) return true;
      usleep(5000);
    }
    return false;
  };
  // The loop may take a batch in more than one wake, so a keep-alive line
  // alone does not say the batch is in: wait for every value's own line.
  // seen() then runs after that wake has ended.
  auto applied = [this](int set_lines) {
    for (int waited = 0; waited < kWaitMs; waited += 5) {
      if (log_.Count("[Context] ui set key") >= set_lines) return true;
      usleep(5000);
    }
    return false;
  };

  // Captured lines accumulate over the test, so each batch waits for four more than the count
  // taken just before it.
  int sets = log_.Count("[Context] ui set key");
  context_->QueueUiValue("", kUiStoredValue17, -1);
  context_->QueueUiValue("", kUiDisableQuic, 1);
  context_->QueueUiValue("", kUiPreloadTaskCount, 2);
  context_->QueueUiString("", kUiLocalIp, "192.0.2.9");
  ASSERT_TRUE(applied(sets + 4));
  Seen s = seen();
  EXPECT_EQ(s.value_17, -1) << "key 17 accepts -1";
  EXPECT_TRUE(s.disable_quic);
  EXPECT_EQ(s.preload, 2u);
  EXPECT_EQ(s.local_ip, "192.0.2.9");
  EXPECT_GE(log_.Count("enable task keep alive"), 1);

  sets = log_.Count("[Context] ui set key");
  // Ignored values still log their set line, so the wait is again for four, while the fields keep
  // the earlier -1 and true. Preload returns to 0 and play stays at 0, which gives the disable
  // line.
  context_->QueueUiValue("", kUiStoredValue17, -2);
  context_->QueueUiValue("", kUiDisableQuic, -1);
  context_->QueueUiValue("", kUiPreloadTaskCount, 0);
  context_->QueueUiValue("", kUiPlayTaskCount, -5);
  ASSERT_TRUE(applied(sets + 4));
  s = seen();
  EXPECT_EQ(s.value_17, -1) << "below -1 ignored";
  EXPECT_TRUE(s.disable_quic) << "negative ignored";
  EXPECT_EQ(s.preload, 0u);
  EXPECT_EQ(s.play, 0u);
  EXPECT_GE(log_.Count("[Context] preload_task_cnt_:0, play_task_cnt_:0, disable task keep alive"),
            1);

  // Beyond the table: dropped on the host thread without waking the loop.
  int before = log_.Count("task keep alive");
  context_->QueueUiValue("", 20, 1);
  // Converts to 4294967295, the largest key, to test the far end of the range as well as 20.
  context_->QueueUiValue("", static_cast<uint32_t>(-1), 1);
  context_->QueueUiString("", 20, "x");
  // There is no event to wait for when nothing should happen, so the loop gets a fixed 100 ms in
  // which to show an unwanted wake.
  usleep(100000);
  EXPECT_EQ(log_.Count("task keep alive"), before);
  EXPECT_EQ(log_.Count("ui set key 20"), 0);

  // A string with a URL stores nothing but wakes the loop.
  int empty_before = log_.Count("[Context] player info empty");
  context_->QueueUiString("http://h.example/a", kUiLocalIp, "192.0.2.77");
  // The dropped keys added no keep-alive line, so the count in before is still current and one
  // more line marks this wake.
  ASSERT_TRUE(settle(before + 1));
  EXPECT_EQ(log_.Count("[Context] player info empty"), empty_before + 1);
  EXPECT_EQ(seen().local_ip, "192.0.2.9");
}

TEST_F(HostKeyValueTest, StallsAreCountedPerTaskIdAndBounded) {
  // Origin and proxy URLs of one task count together.
  context_->QueueUiValue("https://h.example/v/0.mp4?t=1", kUiPlayerStuck, 100);
  ASSERT_TRUE(log_.WaitFor("set stuck task id: h.example/v/0.mp4"));
  context_->QueueUiValue("http://127.0.0.1:20017/h.example/v/0.mp4?zqmod=1", kUiPlayerStuck, 50);
  ASSERT_TRUE(log_.WaitFor("[Context] total stuck count 2, total stuck time 150"));
  for (int i = 1; i <= 10; ++i) {
    std::string url = "http://h.example/v/" + std::to_string(i) + ".mp4";
    context_->QueueUiValue(url.c_str(), kUiPlayerStuck, i);
    // Waiting inside the loop keeps the ids arriving in numeric order. Values queued together for
    // several URLs are applied in byte order, where 10.mp4 comes before 2.mp4, and 10 would not be
    // the newest.
    ASSERT_TRUE(log_.WaitFor("set stuck task id: h.example/v/" + std::to_string(i) + ".mp4"));
  }
  context_->QueueUiValue("http://", kUiPlayerStuck, 5);  // empty task id: not counted
  ASSERT_TRUE(log_.WaitFor("ui set key 1, value 5, url http://"));

  StuckInfo first{};
  StuckInfo last{};
  StuckInfo again{};
  // All three calls run in one callback, so no queued value can be applied between the two takes
  // of the same id.
  ASSERT_TRUE(RunOnLoopAndWait(context_, [&] {
    first = context_->TakeStuckInfo("h.example/v/0.mp4");
    last = context_->TakeStuckInfo("h.example/v/10.mp4");
    again = context_->TakeStuckInfo("h.example/v/10.mp4");
  }));
  EXPECT_EQ(first.count, 0u) << "pushed out by ten newer ids";
  EXPECT_EQ(last.count, 1u);
  EXPECT_EQ(last.total_ms, 10u);
  EXPECT_EQ(again.count, 0u) << "handed out once";
}

}  // namespace
}  // namespace zq
