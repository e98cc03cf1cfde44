/*
 * Checks private folder creation, tree removal that leaves link targets alone, and the order and
 * results of scheduled removals. The schedule is shared by the whole process, so the tests that
 * use it run it themselves and confirm that it ends up empty.
 */
#include "platform/temp_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/tests/temp_dir_helper.h"

namespace {

// The same prefix is used twice to show that the random suffix keeps the folders apart.
TEST(TempFiles, PrivateDirUnderTmpdirWithPrefix) {
  platform_test::TempDir dir;
  setenv("TMPDIR", dir.path().c_str(), 1);
  std::string a;
  std::string b;
  ASSERT_TRUE(platform::MakePrivateTempDir("cdx", &a));
  ASSERT_TRUE(platform::MakePrivateTempDir("cdx", &b));
  unsetenv("TMPDIR");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind(dir.path() + "/cdx", 0), 0u);
  EXPECT_EQ(a.back(), '/');
  struct stat st;
  ASSERT_EQ(lstat(a.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits and leaves the permissions, which must be the owner's alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(TempFiles, RemoveTreeDoesNotFollowLinks) {
  platform_test::TempDir dir;
  // Outside the tree: must survive.
  ASSERT_EQ(mkdir(dir.File("outside").c_str(), 0700), 0);
  platform_test::WriteFile(dir.File("outside/keep"), "k");
  ASSERT_EQ(mkdir(dir.File("tree").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.File("tree/sub").c_str(), 0700), 0);
  platform_test::WriteFile(dir.File("tree/sub/f"), "f");
  // One link sits directly in the tree and one a level deeper, so both the first pass and the
  // recursion meet a link to a folder.
  ASSERT_EQ(symlink(dir.File("outside").c_str(), dir.File("tree/link").c_str()), 0);
  ASSERT_EQ(symlink(dir.File("outside").c_str(), dir.File("tree/sub/link2").c_str()), 0);

  EXPECT_TRUE(platform::RemoveTreeNoFollow(dir.File("tree")));
  struct stat st;
  EXPECT_NE(lstat(dir.File("tree").c_str(), &st), 0);
  EXPECT_EQ(platform_test::ReadFile(dir.File("outside/keep")), "k");

  // The root itself a link: the link goes, its target stays.
  ASSERT_EQ(symlink(dir.File("outside").c_str(), dir.File("rootlink").c_str()), 0);
  // Here the lstat check at the root handles the link, before any directory is opened.
  EXPECT_TRUE(platform::RemoveTreeNoFollow(dir.File("rootlink")));
  EXPECT_EQ(platform_test::ReadFile(dir.File("outside/keep")), "k");
}

TEST(TempFiles, ScheduledRemovalsRunOnceAndReport) {
  platform_test::TempDir dir;
  platform_test::WriteFile(dir.File("a.so"), "x");
  platform::ScheduleRemovalAtExit(dir.File("a.so"));
  // This file is never created; unlink fails with ENOENT, which is reported as success.
  platform::ScheduleRemovalAtExit(dir.File("gone.so"));
  auto done = platform::RunScheduledRemovals();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].path, dir.File("a.so"));
  EXPECT_TRUE(done[0].removed);
  EXPECT_TRUE(done[1].removed);  // already absent counts as removed
  EXPECT_NE(access(dir.File("a.so").c_str(), F_OK), 0);
  EXPECT_TRUE(platform::RunScheduledRemovals().empty());
}

// A folder scheduled for removal goes after the files, the last scheduled
// first, with whatever else was put in it; a link inside is removed, not
// followed.
TEST(TempFiles, ScheduledFoldersGoAfterTheFiles) {
  platform_test::TempDir dir;
  ASSERT_EQ(mkdir(dir.File("outside").c_str(), 0700), 0);
  platform_test::WriteFile(dir.File("outside/keep"), "k");
  ASSERT_EQ(mkdir(dir.File("cdx").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.File("cdx/sub").c_str(), 0700), 0);
  platform_test::WriteFile(dir.File("cdx/a.so"), "x");
  platform_test::WriteFile(dir.File("cdx/sub/left.dat"), "y");
  ASSERT_EQ(symlink(dir.File("outside").c_str(), dir.File("cdx/link").c_str()), 0);
  // The parent is scheduled before its subfolder and the file last of all, so the expected order
  // a.so, sub, cdx differs from the order of the calls.
  platform::ScheduleTreeRemovalAtExit(dir.File("cdx/"));
  platform::ScheduleTreeRemovalAtExit(dir.File("cdx/sub"));
  platform::ScheduleRemovalAtExit(dir.File("cdx/a.so"));
  auto done = platform::RunScheduledRemovals();
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0].path, dir.File("cdx/a.so"));
  EXPECT_EQ(done[1].path, dir.File("cdx/sub"));
  // The path is reported as it was scheduled, with its slash; RemoveTreeNoFollow strips a copy.
  EXPECT_EQ(done[2].path, dir.File("cdx/"));
  // left.dat and the link were never scheduled themselves; they go with the folders that hold
  // them.
  for (const auto& d : done) EXPECT_TRUE(d.removed) << d.path;
  EXPECT_NE(access(dir.File("cdx").c_str(), F_OK), 0);
  EXPECT_EQ(platform_test::ReadFile(dir.File("outside/keep")), "k");
  EXPECT_TRUE(platform::RunScheduledRemovals().empty());
}

}  // namespace
