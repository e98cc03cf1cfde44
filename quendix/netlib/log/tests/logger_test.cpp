/*
 * Checks the path of a log call from the ZLOG and NLOG macros or Logger::Log through the logger's
 * level, name and sink list to the sinks. Most tests put a CaptureSinker in the list and compare
 * the lines it kept. Tests of the default logger share process-wide state, so their fixture saves
 * and restores it; the others build a Logger of their own. The last two run several threads at
 * once, to show that lines stay whole.
 */
#include "quendix/netlib/log/logger.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lm {
namespace {

// Keeps a copy of each line, name and year it is given, so they can be checked after the log call
// has returned. The lock covers the three lists together, so entries at the same index belong to
// the same call.
class CaptureSinker : public Sinker {
 public:
  explicit CaptureSinker(std::string pattern) : Sinker(std::move(pattern)) {}
  void Write(int level, const char* name, const LogTime* time, LogLine* line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(line->text, line->length);
    names_.emplace_back(name);
    // Read for every line, even when the pattern has no time field, so time must point to a
    // LogTime in each call.
    years_.push_back(time->year);
  }
  // Returns a copy made under the lock, so a test may look while other threads still write.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::vector<std::string> names() {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }
  std::vector<int> years() {
    std::lock_guard<std::mutex> lock(mutex_);
    return years_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::string> names_;
  std::vector<int> years_;
};

// Swaps the default logger's state for a test and puts it back.
class DefaultLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before anything is changed, since TearDown hands exactly these values back to the
    // default logger.
    saved_sinkers_ = GetSinkers();
    saved_name_ = GetName();
    saved_level_ = GetLevel();
    capture_ = std::make_shared<CaptureSinker>("%L %n: %v|%s");
    SetSinkers({capture_});
  }
  void TearDown() override {
    SetSinkers(saved_sinkers_);
    SetName(saved_name_);
    SetLevel(saved_level_);
  }

  std::shared_ptr<CaptureSinker> capture_;

 private:
  SinkerList saved_sinkers_;
  std::string saved_name_;
  int saved_level_ = 0;
};

TEST_F(DefaultLoggerTest, InitialState) {
  EXPECT_EQ(0, kNone);
  EXPECT_EQ(1, kError);
  EXPECT_EQ(2, kWarn);
  EXPECT_EQ(3, kInfo);
  EXPECT_EQ(4, kDebug);
  // A new logger is examined here because the fixture has already replaced the default logger's
  // sinks.
  Logger fresh;
  EXPECT_EQ("lumo", fresh.GetName());
  auto sinks = fresh.GetSinkers();
  ASSERT_EQ(1u, sinks->size());
  EXPECT_NE(nullptr, dynamic_cast<WindbgSinker*>((*sinks)[0].get()));
  EXPECT_EQ(kDefaultPattern, (*sinks)[0]->pattern());
}

// Levels are forced into the range kNone to kDebug, so 9 and 5 become 4 and -3 becomes 0.
TEST_F(DefaultLoggerTest, SetLevelClamps) {
  struct Case {
    int set;
    int want;
  } cases[] = {{9, 4}, {-3, 0}, {0, 0}, {2, 2}, {4, 4}, {5, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    SetLevel(c.set);
    EXPECT_EQ(c.want, GetLevel());
  }
}

TEST_F(DefaultLoggerTest, MacroTestsLevelFirst) {
  int evaluated = 0;
  // Counts how often a macro evaluates its arguments. A call that the level rejects must not run
  // them, so code may pass costly expressions to a log line that is switched off.
  auto count = [&] { return ++evaluated; };
  SetLevel(0);
  ZLOG(kError, "never %d", count());
  EXPECT_TRUE(capture_->lines().empty());
  EXPECT_EQ(0, evaluated);

  SetLevel(kWarn);
  ZLOG(kInfo, "info %d", count());
  ZLOG(kWarn, "warn %d", count());
  ZLOG(kError, "plain");
  // The number 1 in the warning shows that the rejected info line before it did not call count().
  // The source field holds the bare file name, without directories.
  EXPECT_EQ((std::vector<std::string>{"W lumo: warn 1|logger_test.cpp", "E lumo: plain|logger_test.cpp"}),
            capture_->lines());
}

struct NetObject {
  bool quiet_ = false;
  std::string logger_name_ = "netlog";
  // NLOG is not handed quiet_ or logger_name_; it finds them by name in the scope of the calling
  // member function, so a class that uses it needs both.
  void Say(const char* what) { NLOG(kError, "[NO] %s", what); }
};

TEST_F(DefaultLoggerTest, NetLogUsesObjectNameAndQuietFlag) {
  SetLevel(kDebug);
  NetObject object;
  object.Say("loud");
  object.quiet_ = true;
  object.Say("quiet");
  object.quiet_ = false;
  // An empty object name makes the line fall back to the logger's own name.
  object.logger_name_.clear();
  object.Say("unnamed");
  EXPECT_EQ((std::vector<std::string>{"E netlog: [NO] loud|logger_test.cpp",
                                      "E lumo: [NO] unnamed|logger_test.cpp"}),
            capture_->lines());
}

TEST_F(DefaultLoggerTest, NameChanges) {
  SetName("rurud");
  EXPECT_EQ("rurud", GetName());
  // An empty name is ignored, which keeps the logger from ever losing the name it falls back to.
  SetName("");
  EXPECT_EQ("rurud", GetName());
  EXPECT_EQ(0, Logger::Log(DefaultLogger(), kInfo, "", "f.cpp", 1, "m"));
  EXPECT_EQ(0, Logger::Log(DefaultLogger(), kInfo, "own", "f.cpp", 1, "m"));
  EXPECT_EQ((std::vector<std::string>{"I rurud: m|f.cpp", "I own: m|f.cpp"}), capture_->lines());
  // The sink receives the name already resolved, so an empty argument arrives as rurud.
  EXPECT_EQ((std::vector<std::string>{"rurud", "own"}), capture_->names());
}

TEST_F(DefaultLoggerTest, SinksInOrderSkippingDisabledAndTimeOnlyWhenNeeded) {
  auto timed = std::make_shared<CaptureSinker>("%Y %v");
  auto off = std::make_shared<CaptureSinker>("%v");
  off->enabled_ = false;
  // Has the same pattern as capture_ but stands after a sink with a different one, so its text
  // must not be left over from the line before.
  auto same = std::make_shared<CaptureSinker>("%L %n: %v|%s");
  AddSinker(timed);
  AddSinker(off);
  AddSinker(same);
  EXPECT_EQ(4u, GetSinkers().size());
  EXPECT_EQ(0, Logger::Log(DefaultLogger(), kWarn, "", "f.cpp", 2, "x%d", 1));
  EXPECT_EQ(std::vector<std::string>{"W lumo: x1|f.cpp"}, capture_->lines());
  EXPECT_EQ(std::vector<std::string>{"W lumo: x1|f.cpp"}, same->lines());
  EXPECT_TRUE(off->lines().empty());
  ASSERT_EQ(1u, timed->lines().size());
  EXPECT_GE(timed->years()[0], 2024);
  // capture_ comes before timed in the list and needs no time, so at its turn the time has not
  // been read and the year is still 0.
  EXPECT_EQ(0, capture_->years()[0]);
}

TEST_F(DefaultLoggerTest, NoSinksAndBadFormat) {
  SetSinkers({});
  // Having no sinks is not an error, so the call returns 0.
  EXPECT_EQ(0, Logger::Log(DefaultLogger(), kError, "", "f.cpp", 1, "nothing"));
  SetSinkers({capture_});
  setlocale(LC_ALL, "C");
  const wchar_t bad[] = {static_cast<wchar_t>(0xD800), 0};
  EXPECT_EQ(-1, Logger::Log(DefaultLogger(), kError, "", "f.cpp", 1, "%ls", bad));
  // A message that cannot be formatted is reported to the caller and no partial line reaches the
  // sink.
  EXPECT_TRUE(capture_->lines().empty());
}

TEST(HistorySinker, KeepsNewestLinesOnlyWhileEnabled) {
  Logger logger({std::make_shared<HistorySinker>(3, "%v")});
  auto history = std::static_pointer_cast<HistorySinker>((*logger.GetSinkers())[0]);
  // The history starts switched off, and a line logged meanwhile takes no number: the first one
  // kept after enabling is number 0.
  EXPECT_FALSE(history->enabled_);
  Logger::Log(&logger, kInfo, "", "f", 1, "dropped");
  history->enabled_ = true;
  for (int i = 0; i < 5; ++i) Logger::Log(&logger, kInfo, "", "f", 1, "line %d", i);
  HistorySinker::Lines got;
  history->Dump([&](const HistorySinker::Lines& lines) { got = lines; });
  // Five lines numbered 0 to 4 pass through a history of three, so 0 and 1 have been pushed out.
  // The numbers keep counting and are not positions in the list.
  EXPECT_EQ((HistorySinker::Lines{{2, "line 2"}, {3, "line 3"}, {4, "line 4"}}), got);

  history->SetCapacity(1);
  Logger::Log(&logger, kInfo, "", "f", 1, "line 5");
  history->Dump([&](const HistorySinker::Lines& lines) { got = lines; });
  EXPECT_EQ((HistorySinker::Lines{{5, "line 5"}}), got);

  history->SetCapacity(0);
  Logger::Log(&logger, kInfo, "", "f", 1, "line 6");
  history->Dump([&](const HistorySinker::Lines& lines) { got = lines; });
  EXPECT_TRUE(got.empty());
}

// Debugger output goes to stderr; lines of many threads must not tear.
TEST(WindbgSinker, ThreadsWriteWholeLinesToStderr) {
  char path[] = "/tmp/logev_stderr_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Output buffered earlier has to leave before the descriptor is switched, or it would end up in
  // the temporary file and be counted as log lines.
  fflush(stderr);
  // The only way back to the real stderr, which is restored before the results are checked.
  int saved = dup(STDERR_FILENO);
  ASSERT_EQ(STDERR_FILENO, dup2(fd, STDERR_FILENO));
  Logger logger;  // one WindbgSinker with the default pattern
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own letter and length, thread 2 writing 300 times c for example, so a
      // mixed or shortened line gives itself away.
      std::string pad(200 + t * 50, 'a' + t);
      for (int i = 0; i < kLines; ++i) {
        Logger::Log(&logger, kWarn, "wd", "w.cpp", 3, "%d %s", i, pad.c_str());
      }
    });
  }
  for (auto& th : threads) th.join();
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    size_t msg = line.find("\tW wd: ");
    ASSERT_NE(std::string::npos, msg) << line;
    // The tag found above is 7 characters long, so msg + 8 lies just past the first digit of the
    // line number, and the next space ends that number.
    size_t pad_start = line.find(' ', msg + 8) + 1;
    size_t pad_end = line.find('\t', pad_start);
    ASSERT_NE(std::string::npos, pad_end) << line;
    std::string pad = line.substr(pad_start, pad_end - pad_start);
    ASSERT_FALSE(pad.empty());
    // The first letter tells which thread wrote the line and so how long its padding must be.
    EXPECT_EQ(std::string(200 + (pad[0] - 'a') * 50, pad[0]), pad);
    EXPECT_EQ("w.cpp:3", line.substr(pad_end + 1));
  }
  unlink(path);
  EXPECT_EQ(kThreads * kLines, count);
}

// Sinks are added and replaced and the logger renamed while other threads
// log; every logged line must reach a sink whole.
TEST(Logger, SinkListAndNameChangeWhileLogging) {
  auto base = std::make_shared<CaptureSinker>("%n|%v");
  Logger logger({base});
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      // The loop runs until stop is set, so the flag must be set before the threads are joined.
      for (int i = 0; !stop; ++i) Logger::Log(&logger, kInfo, "", "f", 1, "w%d-%d", t, i);
    });
  }
  std::vector<std::shared_ptr<CaptureSinker>> added;
  for (int i = 0; i < 200; ++i) {
    auto s = std::make_shared<CaptureSinker>("%v");
    logger.AddSinker(s);
    added.push_back(s);
    logger.SetName(i % 2 ? "odd-name" : "even");
    // base is in every list, before and after each replacement, so it has to receive lines
    // throughout. Dropping the others every 50 rounds also keeps the list from passing 51 sinks.
    if (i % 50 == 49) logger.SetSinkers({base});
  }
  // On a loaded machine the writers may not have run yet: let them reach
  // the sinker before stopping them.
  for (int i = 0; i < 1000 && base->lines().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  for (auto& w : writers) w.join();
  std::vector<std::string> lines = base->lines();
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    // Searching backwards from position 0 can match only at the start of the line. A name caught
    // halfway through a change would match none of the three prefixes.
    bool name_ok = line.rfind("lumo|w", 0) == 0 || line.rfind("odd-name|w", 0) == 0 ||
                   line.rfind("even|w", 0) == 0;
    ASSERT_TRUE(name_ok) << line;
  }
}

}  // namespace
}  // namespace lm
