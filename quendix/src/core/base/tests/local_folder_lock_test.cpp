#include "quendix/src/core/base/local_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "quendix/netlib/base/file_utils.h"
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

}  // namespace
}  // namespace zq
