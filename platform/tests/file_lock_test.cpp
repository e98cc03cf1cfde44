/*
 * Checks that a FileLock shuts out other holders inside one process and across processes, that a
 * timed wait ends, and that a symbolic link is refused as a lock file.
 */
#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "platform/tests/temp_dir_helper.h"

namespace {

// Two objects opened on the same file compete even within one process, so no second process is
// needed here.
TEST(FileLock, ExcludesOtherHoldersAndWaitIsBounded) {
  platform_test::TempDir dir;
  platform::FileLock a;
  platform::FileLock b;
  ASSERT_TRUE(a.Open(dir.File("x.lock")));
  ASSERT_TRUE(b.Open(dir.File("x.lock")));
  ASSERT_TRUE(a.TryLock());
  EXPECT_FALSE(b.TryLock());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(b.LockFor(100));
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(100));
  EXPECT_LT(waited, std::chrono::milliseconds(10000));  // bounded: `a` keeps the lock
  a.Unlock();
  EXPECT_TRUE(b.LockFor(100));
}

TEST(FileLock, ReleasedWhenHolderProcessExits) {
  platform_test::TempDir dir;
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  if (pid == 0) {
    platform::FileLock held;
    bool ok = held.Open(dir.File("x.lock")) && held.TryLock();
    char c = ok ? '1' : '0';
    (void)!write(pipefd[1], &c, 1);
    // The child reports through the pipe first and then holds the lock for 300 ms, long enough for
    // the parent's TryLock to fail. _exit runs no destructors, so the kernel frees the lock, well
    // inside the parent's 5000 ms wait.
    usleep(300 * 1000);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(pipefd[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  platform::FileLock mine;
  ASSERT_TRUE(mine.Open(dir.File("x.lock")));
  EXPECT_FALSE(mine.TryLock());
  EXPECT_TRUE(mine.LockFor(5000));
  int status = 0;
  waitpid(pid, &status, 0);
  close(pipefd[0]);
  close(pipefd[1]);
}

TEST(FileLock, RefusesSymlinkAtPath) {
  platform_test::TempDir dir;
  // The target exists, so a missing file cannot be the reason Open fails.
  platform_test::WriteFile(dir.File("target"), "");
  ASSERT_EQ(symlink(dir.File("target").c_str(), dir.File("x.lock").c_str()), 0);
  platform::FileLock lock;
  EXPECT_FALSE(lock.Open(dir.File("x.lock")));
}

}  // namespace
