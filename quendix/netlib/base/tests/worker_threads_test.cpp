#include "quendix/netlib/base/worker_threads.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace zq {
namespace {

TEST(WorkerThreads, JoinAllWaitsForEveryJobAndSurvivesThrowingOnes) {
  WorkerThreads::JoinAll(1000);
  std::atomic<int> finished{0};
  for (int i = 0; i < 8; ++i) {
    WorkerThreads::Start("ZQTest-" + std::to_string(i), [&finished, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + i));
      ++finished;
      if (i % 2 == 0) throw std::runtime_error("job failed");
    });
  }
  EXPECT_EQ(WorkerThreads::JoinAll(10000), 0u);
  EXPECT_EQ(finished.load(), 8);
  EXPECT_EQ(WorkerThreads::Running(), 0u);
}

TEST(WorkerThreads, StuckJobIsLetGoAfterTheBound) {
  WorkerThreads::JoinAll(1000);
  // Shared with the job, which outlives this test's frame.
  struct Gate {
    std::mutex mutex;
    std::condition_variable cond;
    bool release = false;
    std::atomic<bool> ended{false};
  };
  auto gate = std::make_shared<Gate>();
  WorkerThreads::Start("ZQTest-stuck", [gate] {
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->cond.wait(lock, [&] { return gate->release; });
    gate->ended = true;
  });
  EXPECT_EQ(WorkerThreads::Running(), 1u);
  EXPECT_EQ(WorkerThreads::JoinAll(50), 1u);
  // Let go: no longer counted, and it still ends on its own.
  EXPECT_EQ(WorkerThreads::Running(), 0u);
  {
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->release = true;
  }
  gate->cond.notify_all();
  for (int i = 0; i < 500 && !gate->ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gate->ended.load());
}

// Posted jobs run on reused threads: one after another on one thread; at
// once no more than the bound, the others in turn; each job once.
TEST(WorkerThreads, PostedJobsShareABoundedPoolOfReusedThreads) {
  ASSERT_EQ(WorkerThreads::JoinAll(5000), 0u);
  struct Seen {
    std::mutex mutex;
    std::condition_variable cond;
    std::set<pid_t> threads;  // kernel ids: not handed out again soon
    int ran = 0;
    int inside = 0;
    int most_inside = 0;
    bool release = false;
  };
  auto seen = std::make_shared<Seen>();
  auto wait_for = [&](const std::function<bool()>& pred) {
    std::unique_lock<std::mutex> lock(seen->mutex);
    return seen->cond.wait_for(lock, std::chrono::seconds(10), pred);
  };
  for (int i = 0; i < 5; ++i) {
    WorkerThreads::Post("ZQTest-pool", [seen] {
      std::lock_guard<std::mutex> lock(seen->mutex);
      seen->threads.insert(gettid());
      ++seen->ran;
      seen->cond.notify_all();
    });
    ASSERT_TRUE(wait_for([&] { return seen->ran == i + 1; }));
    // Idle again before the next one comes.
    for (int n = 0; n < 1000 && WorkerThreads::Running() != 0; ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_EQ(seen->threads.size(), 1u);

  const size_t kJobs = 3 * WorkerThreads::kMaxPoolThreads;
  for (size_t i = 0; i < kJobs; ++i) {
    WorkerThreads::Post("ZQTest-pool", [seen] {
      std::unique_lock<std::mutex> lock(seen->mutex);
      seen->threads.insert(gettid());
      seen->most_inside = std::max(seen->most_inside, ++seen->inside);
      seen->cond.notify_all();
      seen->cond.wait(lock, [&] { return seen->release; });
      --seen->inside;
      ++seen->ran;
      seen->cond.notify_all();
    });
  }
  ASSERT_TRUE(wait_for([&] { return seen->inside == static_cast<int>(WorkerThreads::kMaxPoolThreads); }));
  EXPECT_EQ(WorkerThreads::Running(), kJobs) << "waiting jobs count as running";
  {
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->release = true;
  }
  seen->cond.notify_all();
  ASSERT_TRUE(wait_for([&] { return seen->ran == 5 + static_cast<int>(kJobs); }));
  EXPECT_EQ(seen->most_inside, static_cast<int>(WorkerThreads::kMaxPoolThreads));
  EXPECT_EQ(seen->threads.size(), WorkerThreads::kMaxPoolThreads);
  EXPECT_EQ(WorkerThreads::JoinAll(5000), 0u);
  EXPECT_EQ(WorkerThreads::Running(), 0u);

  // Closed pools start again.
  WorkerThreads::Post("ZQTest-pool", [seen] {
    std::lock_guard<std::mutex> lock(seen->mutex);
    ++seen->ran;
    seen->cond.notify_all();
  });
  EXPECT_TRUE(wait_for([&] { return seen->ran == 6 + static_cast<int>(kJobs); }));
  EXPECT_EQ(WorkerThreads::JoinAll(5000), 0u);
}

// A close that gives up lets the busy pool threads go, which end after their
// job, and drops the jobs that never started.
TEST(WorkerThreads, StuckPoolIsLetGoAndItsWaitingJobsDropped) {
  ASSERT_EQ(WorkerThreads::JoinAll(5000), 0u);
  struct Gate {
    std::mutex mutex;
    std::condition_variable cond;
    bool release = false;
    int entered = 0;
    int ended = 0;
  };
  auto gate = std::make_shared<Gate>();
  const size_t kPool = WorkerThreads::kMaxPoolThreads;
  for (size_t i = 0; i < kPool + 2; ++i) {
    WorkerThreads::Post("ZQTest-stuck", [gate] {
      std::unique_lock<std::mutex> lock(gate->mutex);
      ++gate->entered;
      gate->cond.notify_all();
      gate->cond.wait(lock, [&] { return gate->release; });
      ++gate->ended;
      gate->cond.notify_all();
    });
  }
  EXPECT_EQ(WorkerThreads::Running(), kPool + 2);
  {
    std::unique_lock<std::mutex> lock(gate->mutex);
    ASSERT_TRUE(gate->cond.wait_for(lock, std::chrono::seconds(10),
                                    [&] { return gate->entered == static_cast<int>(kPool); }));
  }
  EXPECT_EQ(WorkerThreads::JoinAll(50), kPool);
  EXPECT_EQ(WorkerThreads::Running(), 0u);
  // The held jobs and the gate hold their copies; the dropped ones let go.
  EXPECT_EQ(gate.use_count(), static_cast<long>(kPool) + 1);
  {
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->release = true;
  }
  gate->cond.notify_all();
  std::unique_lock<std::mutex> lock(gate->mutex);
  EXPECT_TRUE(gate->cond.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return gate->ended == static_cast<int>(kPool); }));
}

// A child forked without exec has none of its parent's pool threads: its
// jobs get threads of its own.
TEST(WorkerThreads, ForkedChildRunsPostedJobsOnItsOwnThreads) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer refuses new threads after a multi-threaded fork";
#endif
  std::atomic<int> ran{0};
  WorkerThreads::Post("ZQTest-fork", [&ran] { ++ran; });
  for (int n = 0; n < 5000 && (ran == 0 || WorkerThreads::Running() != 0); ++n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(ran.load(), 1) << "the pool has an idle thread";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    WorkerThreads::Post("ZQTest-fork", [&ran] { ++ran; });
    for (int n = 0; n < 5000 && ran != 2; ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    _exit(ran == 2 ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's job never ran";
  EXPECT_EQ(WorkerThreads::JoinAll(5000), 0u);
}

// What a last write of the failed-report file does after a pause: OpenSSL,
// then the file. Exit code 1 when OpenSSL failed under it.
void SealAndWrite(const std::string& marker) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  unsigned char key[32];
  unsigned char iv[16];
  if (RAND_bytes(key, sizeof(key)) != 1 || RAND_bytes(iv, sizeof(iv)) != 1) std::_Exit(1);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned char out[64];
  int len = 0;
  bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv) == 1 &&
            EVP_EncryptUpdate(ctx, out, &len, key, sizeof(key)) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) std::_Exit(1);
  std::ofstream(marker) << "written";
}

// A host that exits while a job runs, the job still counted or let go by a
// close's bounded wait: exit waits for it before OpenSSL's cleanup and the
// static destructors, so it ends whole and the process exits cleanly.
TEST(WorkerThreadsDeathTest, ExitWaitsForRunningAndLetGoJobs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test's child runs this program again: it takes the parent's name.
  if (getenv("ZQ_EXIT_MARKER") == nullptr) {
    setenv("ZQ_EXIT_MARKER", ("/tmp/zq-exit-wait-" + std::to_string(getpid())).c_str(), 1);
  }
  const std::string marker = getenv("ZQ_EXIT_MARKER");
  enum Mode { kRunning, kLetGo, kPosted };
  for (Mode mode : {kRunning, kLetGo, kPosted}) {
    for (int run = 0; run < 10; ++run) {
      SCOPED_TRACE(std::string(mode == kRunning ? "running" : mode == kLetGo ? "let go" : "posted") +
                   " run " + std::to_string(run));
      std::remove(marker.c_str());
      EXPECT_EXIT(
          {
            if (mode == kPosted) {
              WorkerThreads::Post("ZQTest-exit", [marker] { SealAndWrite(marker); });
            } else {
              WorkerThreads::Start("ZQTest-exit", [marker] { SealAndWrite(marker); });
            }
            if (mode == kLetGo) WorkerThreads::JoinAll(0);
            std::exit(0);
          },
          ::testing::ExitedWithCode(0), "");
      std::ifstream in(marker);
      std::string text;
      in >> text;
      EXPECT_EQ(text, "written") << "exit went on without the job";
    }
  }
  std::remove(marker.c_str());
}

// A job that outlives exit's bounded wait: 0 none, 1 waiting for the end of
// exit, 2 told to go on, 3 done.
std::atomic<int> g_late_job{0};

// Registered before main, so it is the last exit handler: past every
// clean-up exit runs, the job that outlived the wait uses OpenSSL now, and
// exit waits for it.
void LetTheLateJobRun() {
  if (g_late_job != 1) return;
  g_late_job = 2;
  for (int i = 0; i < 2000 && g_late_job != 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
__attribute__((constructor(101))) void RegisterLateJobHandler() { std::atexit(&LetTheLateJobRun); }

// Exit's wait is bounded, so a job (a write slowed by a busy disk) can still
// run as exit goes on: OpenSSL's state stays for it up to the process's end.
TEST(WorkerThreadsDeathTest, AJobOutlivingTheExitWaitStillHasOpenSsl) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (getenv("ZQ_LATE_MARKER") == nullptr) {
    setenv("ZQ_LATE_MARKER", ("/tmp/zq-exit-late-" + std::to_string(getpid())).c_str(), 1);
  }
  const std::string marker = getenv("ZQ_LATE_MARKER");
  std::remove(marker.c_str());
  EXPECT_EXIT(
      {
        WorkerThreads::Start("ZQTest-late", [marker] {
          SealAndWrite(marker + ".first");  // OpenSSL in use before exit, as in a host
          g_late_job = 1;
          while (g_late_job != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          SealAndWrite(marker);
          g_late_job = 3;
        });
        while (g_late_job != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream in(marker);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "written") << "OpenSSL failed under the late job";
  std::remove(marker.c_str());
  std::remove((marker + ".first").c_str());
}

}  // namespace
}  // namespace zq
