#include "quendix/netlib/base/worker_threads.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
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
  for (bool let_go : {false, true}) {
    for (int run = 0; run < 10; ++run) {
      SCOPED_TRACE(std::string(let_go ? "let go" : "running") + " run " + std::to_string(run));
      std::remove(marker.c_str());
      EXPECT_EXIT(
          {
            WorkerThreads::Start("ZQTest-exit", [marker] { SealAndWrite(marker); });
            if (let_go) WorkerThreads::JoinAll(0);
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

}  // namespace
}  // namespace zq
