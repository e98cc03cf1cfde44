#include "quendix/src/core/base/local_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/base/file_utils.h"
#include "quendix/netlib/base/tests/slow_build.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace {

class LocalFolderLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zqfolder-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { RemoveDirectoryRecursive(dir_.c_str()); }

  std::string LockPath() const { return dir_ + "/" + LocalFolderLock::kFileName; }

  // Another process's hold: flock conflicts between open file descriptions,
  // also within one process.
  int HoldAsOtherProcess() const {
    int fd = open(LockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    return fd;
  }

  std::string dir_;
};

TEST_F(LocalFolderLockTest, OneProcessOwnsTheFolderAndReleasesItWithTheLastHolder) {
  std::shared_ptr<LocalFolderLock> first = LocalFolderLock::Acquire(dir_);
  ASSERT_TRUE(first);
  EXPECT_EQ(LocalFolderLock::Acquire(dir_), first) << "shared within the process";
  struct stat st;
  ASSERT_EQ(lstat(LockPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Another process cannot take it while this one holds it.
  int other = open(LockPath().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
  first.reset();
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0) << "released with the last holder";
  EXPECT_FALSE(LocalFolderLock::Acquire(dir_)) << "held elsewhere";
  close(other);
  EXPECT_TRUE(LocalFolderLock::Acquire(dir_));
}

TEST_F(LocalFolderLockTest, ClaimsAreKeptAndARefusalWarnsOnce) {
  const std::string mine = dir_ + "/mine";  // missing until a writer claims it
  const std::string theirs = dir_;
  int other = HoldAsOtherProcess();
  test::LogCapture log(lm::kWarn);
  {
    LocalFolders folders;
    EXPECT_TRUE(folders.Claim(mine, false));
    EXPECT_FALSE(IsDirectory(mine)) << "a reader makes no folder";
    EXPECT_TRUE(folders.Claim(mine, true));
    EXPECT_TRUE(IsDirectory(mine));
    int probe = open((mine + "/" + LocalFolderLock::kFileName).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0) << "locked once made";
    close(probe);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(folders.Claim(theirs, i == 1));
    close(other);
    EXPECT_FALSE(folders.Claim(theirs, false)) << "the answer stays for the Context's life";
    EXPECT_EQ(log.Count("is in use by another process"), 1);
    EXPECT_GE(log.Find("folder '" + theirs + "' is in use by another process"), 0);
  }
  LocalFolders next;  // a reopen
  EXPECT_TRUE(next.Claim(theirs, false));
}

// What sits at the lock file's name is never followed or waited on.
TEST_F(LocalFolderLockTest, ThingsAtTheLockNameAreMovedAside) {
  const std::string outside = dir_ + "/outside";
  ASSERT_TRUE(WriteFile(outside, "keep", false));
  ASSERT_EQ(symlink(outside.c_str(), LockPath().c_str()), 0);
  std::shared_ptr<LocalFolderLock> lock = LocalFolderLock::Acquire(dir_);
  ASSERT_TRUE(lock);
  struct stat st;
  ASSERT_EQ(lstat((LockPath() + ".aside.1").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(lstat(LockPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  std::string kept;
  ASSERT_TRUE(ReadFile(outside, kept, 0));
  EXPECT_EQ(kept, "keep");
  lock.reset();
  ASSERT_EQ(unlink(LockPath().c_str()), 0);
  ASSERT_EQ(mkfifo(LockPath().c_str(), 0600), 0);
  EXPECT_TRUE(LocalFolderLock::Acquire(dir_));
  ASSERT_EQ(lstat((LockPath() + ".aside.2").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}


// Threads of one process taking and dropping the folder, directly and as
// Contexts opened and closed, never find their own process holding it.
TEST_F(LocalFolderLockTest, ThreadsTakingAndDroppingItNeverMeetTheirOwnProcess) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 25000 / zq_test::kSlowBuildScale;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (t % 2 == 0) {
          if (!LocalFolderLock::Acquire(dir_)) ++refused;
        } else {
          LocalFolders folders;
          if (!folders.Claim(dir_, i % 2 == 0)) ++refused;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(refused.load(), 0) << "of " << kThreads * kRounds;
  int other = HoldAsOtherProcess();
  EXPECT_GE(other, 0) << "released after the last holder";
  close(other);
}

// However a folder is spelt, and whether it exists yet, it has one lock.
TEST_F(LocalFolderLockTest, EverySpellingOfAFolderIsOneFolder) {
  const std::string link = dir_ + "-link";
  ASSERT_EQ(symlink(dir_.c_str(), link.c_str()), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir("/tmp"), 0);
  std::shared_ptr<LocalFolderLock> lock = LocalFolderLock::Acquire(dir_);
  ASSERT_TRUE(lock);
  const std::string spellings[] = {dir_ + "/./", dir_ + "//", dir_ + "/sub/..", link,
                                   link + "/", dir_.substr(std::string("/tmp/").size())};
  for (const std::string& s : spellings) {
    SCOPED_TRACE(s);
    EXPECT_EQ(LocalFolderLock::Acquire(s), lock);
  }
  EXPECT_EQ(CanonicalFolder(link + "/./"), CanonicalFolder(dir_));
  // Not there yet: a reader's look and a writer's claim by other names meet.
  const std::string missing = dir_ + "/new";
  {
    LocalFolders folders;
    EXPECT_TRUE(folders.Claim(missing + "/./", false));
    EXPECT_FALSE(IsDirectory(missing));
    std::shared_ptr<LocalFolderLock> made = folders.Claim(link + "/new//", true);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->dir(), CanonicalFolder(missing));
    EXPECT_EQ(folders.Claim(missing, false), made);
    EXPECT_EQ(folders.Claim(dir_.substr(std::string("/tmp/").size()) + "/new", false), made);
    EXPECT_EQ(LocalFolderLock::Acquire(missing + "/"), made);
  }
  ASSERT_EQ(chdir(cwd), 0);
  lock.reset();
  unlink(link.c_str());
}

// A child of this test program holds `dir` as another process would:
// Acquire's answer goes to the parent, and the child keeps what it got
// until the parent closes its stdin.
TEST(LocalFolderLockChild, HoldsTheFolder) {
  const char* dir = getenv("ZQ_LOCK_CHILD_DIR");
  if (dir == nullptr) GTEST_SKIP() << "run by the tests with a second process";
  std::shared_ptr<LocalFolderLock> lock = LocalFolderLock::Acquire(dir);
  const char answer = lock ? '1' : '0';
  ASSERT_EQ(write(3, &answer, 1), 1);
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
}

class SecondProcess {
 public:
  // Starts the child on `dir` and waits for its answer.
  explicit SecondProcess(const std::string& dir) {
    int answer[2];
    int hold[2];
    EXPECT_EQ(pipe2(answer, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(hold, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      setenv("ZQ_LOCK_CHILD_DIR", dir.c_str(), 1);
      dup2(hold[0], 0);
      dup2(answer[1], 3);
      fcntl(3, F_SETFD, 0);  // kept across exec even when it was 3 already
      int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 1);
      execl("/proc/self/exe", "child", "--gtest_filter=LocalFolderLockChild.HoldsTheFolder", nullptr);
      _exit(127);
    }
    close(answer[1]);
    close(hold[0]);
    release_ = hold[1];
    char byte = 0;
    EXPECT_EQ(read(answer[0], &byte, 1), 1);
    locked_ = byte == '1';
    close(answer[0]);
  }
  ~SecondProcess() {
    close(release_);
    int status = -1;
    waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

TEST_F(LocalFolderLockTest, ASecondProcessStaysOutWhileThisOneHoldsTheFolder) {
  {
    std::shared_ptr<LocalFolderLock> lock = LocalFolderLock::Acquire(dir_);
    ASSERT_TRUE(lock);
    SecondProcess second(dir_ + "/./");
    EXPECT_FALSE(second.locked());
  }
  SecondProcess second(dir_);
  EXPECT_TRUE(second.locked()) << "free once this process let go";
  test::LogCapture log(lm::kWarn);
  LocalFolders folders;
  EXPECT_FALSE(folders.Claim(dir_, true));
  EXPECT_EQ(log.Count("is in use by another process"), 1);
}

// A folder removed while this process uses it is locked again before the
// next write, so a second process coming later stays out; one that came
// first keeps it, and this process writes nothing more there.
TEST_F(LocalFolderLockTest, AFolderMadeAgainIsLockedAgainBeforeAWrite) {
  const std::string sub = dir_ + "/store";
  LocalFolders folders;
  std::shared_ptr<LocalFolderLock> lock = folders.Claim(sub, true);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->Reclaim()) << "nothing changed";
  RemoveDirectoryRecursive(sub.c_str());
  ASSERT_FALSE(IsDirectory(sub));
  {
    test::LogCapture log(lm::kInfo);
    EXPECT_TRUE(lock->Reclaim());
    EXPECT_GE(log.Find("was removed; locked again"), 0);
  }
  EXPECT_TRUE(IsDirectory(sub));
  {
    SecondProcess second(sub);
    EXPECT_FALSE(second.locked());
  }
  // Removed again; this time another process locks the new folder first.
  RemoveDirectoryRecursive(sub.c_str());
  ASSERT_FALSE(IsDirectory(sub));
  SecondProcess second(sub);
  ASSERT_TRUE(second.locked());
  test::LogCapture log(lm::kWarn);
  EXPECT_FALSE(lock->Reclaim());
  EXPECT_TRUE(lock->lost());
  EXPECT_FALSE(lock->Reclaim()) << "stays lost";
  EXPECT_FALSE(folders.Claim(sub, true));
  EXPECT_FALSE(folders.Claim(sub, false));
  EXPECT_EQ(log.Count("is in use by another process"), 1);
  EXPECT_EQ(log.Count("another process holds the new one"), 1);
  EXPECT_FALSE(LocalFolderLock::Acquire(sub)) << "a lost lock is not handed out again";
}


// The lock belongs to the open lock file: a child forked without exec keeps
// the folder locked after the parent let go, until it ends.
TEST_F(LocalFolderLockTest, AForkedChildWithoutExecKeepsTheLock) {
  std::shared_ptr<LocalFolderLock> lock = LocalFolderLock::Acquire(dir_);
  ASSERT_TRUE(lock);
  int gate[2];
  ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
  pid_t child = fork();
  if (child == 0) {
    close(gate[1]);
    char byte;
    while (read(gate[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  close(gate[0]);
  lock.reset();
  {
    SecondProcess second(dir_);
    EXPECT_FALSE(second.locked()) << "the forked child holds it";
  }
  close(gate[1]);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  SecondProcess second(dir_);
  EXPECT_TRUE(second.locked());
}

// A child forked without exec while other threads take, drop and re-check
// the lock finds the registry free: it never hangs in the library.
TEST_F(LocalFolderLockTest, ChildrenForkedWhileThreadsUseTheLockNeverHang) {
  std::shared_ptr<LocalFolderLock> lock = LocalFolderLock::Acquire(dir_);
  ASSERT_TRUE(lock);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (!stop.load()) {
        if (t % 2 == 0) {
          LocalFolderLock::Acquire(dir_);
        } else {
          lock->Reclaim();
        }
      }
    });
  }
  constexpr int kChildren = 200;
  int hung = -1;  // the first child that hung; the rest would only take as long each
  for (int i = 0; i < kChildren && hung < 0; ++i) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::shared_ptr<LocalFolderLock> again = LocalFolderLock::Acquire(dir_);
      _exit(again && again->Reclaim() ? 0 : 1);
    }
    int status = -1;
    pid_t done = 0;
    // A child stuck on a lock it copied never ends: ten seconds tell it.
    for (int waited = 0; waited < 10000 && done == 0; ++waited) {
      done = waitpid(child, &status, WNOHANG);
      if (done == 0) usleep(1000);
    }
    if (done == 0) {
      hung = i;
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << i << ": " << status;
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(hung, -1) << "child " << hung << " of " << kChildren << " hung";
}

}  // namespace
}  // namespace zq
