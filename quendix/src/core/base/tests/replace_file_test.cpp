#include "quendix/src/core/base/replace_file.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/base/file_utils.h"

namespace zq {
namespace {

class ReplaceFileWholeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zqreplace-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/data.bin";
  }
  void TearDown() override { RemoveDirectoryRecursive(dir_.c_str()); }

  std::string Content(const std::string& path) const {
    std::string out;
    EXPECT_TRUE(ReadFile(path, out, 1 << 20)) << path;
    return out;
  }

  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    while (struct dirent* e = d ? readdir(d) : nullptr) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    if (d) closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(ReplaceFileWholeTest, WritesThenReplacesWithAPrivateFileAndNoTemporary) {
  ASSERT_TRUE(ReplaceFileWhole(dir_, path_, "first"));
  EXPECT_EQ(Content(path_), "first");
  ASSERT_TRUE(ReplaceFileWhole(dir_, path_, std::string(200000, 'x')));
  EXPECT_EQ(Content(path_), std::string(200000, 'x'));
  ASSERT_TRUE(ReplaceFileWhole(dir_, path_, ""));
  EXPECT_EQ(Content(path_), "");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"data.bin"});
}

TEST_F(ReplaceFileWholeTest, FailedWriteLeavesTheOldFileAndNoTemporary) {
  ASSERT_TRUE(ReplaceFileWhole(dir_, path_, "old"));
  // A size limit makes the write fail part-way, root or not.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  FileError error;
  const bool ok = ReplaceFileWhole(dir_, path_, std::string(4096, 'n'), &error);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(ok);
  // As a full disk would: the line names the file, not a name template.
  EXPECT_EQ(error.err, EFBIG);
  EXPECT_EQ(error.Describe(), std::string(strerror(EFBIG)) + " '" + path_ + "'");
  EXPECT_EQ(Content(path_), "old");
  EXPECT_EQ(Entries(), std::vector<std::string>{"data.bin"});
}

TEST_F(ReplaceFileWholeTest, FailuresOutsideTheDataLeaveTheTargetAlone) {
  struct Case {
    const char* name;
    std::string dir;
    std::string path;
  };
  ASSERT_EQ(mkdir((dir_ + "/taken").c_str(), 0700), 0);
  ASSERT_TRUE(ReplaceFileWhole(dir_ + "/taken", dir_ + "/taken/keep", "kept"));
  const Case cases[] = {
      {"missing directory", dir_ + "/none", dir_ + "/none/data.bin"},
      {"a directory holds the name", dir_, dir_ + "/taken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ReplaceFileWhole(c.dir, c.path, "new"));
  }
  // The failure names its cause and the file or folder it hit.
  struct Cause {
    const char* name;
    std::string dir;
    std::string path;
    int err;
    std::string where;
  };
  const Cause causes[] = {
      {"missing directory", dir_ + "/none", dir_ + "/none/data.bin", ENOENT, dir_ + "/none"},
      {"a directory holds the name", dir_, dir_ + "/taken", EISDIR, dir_ + "/taken"},
  };
  for (const Cause& c : causes) {
    SCOPED_TRACE(c.name);
    FileError error;
    EXPECT_FALSE(ReplaceFileWhole(c.dir, c.path, "new", &error));
    EXPECT_EQ(error.err, c.err) << strerror(error.err);
    EXPECT_EQ(error.path, c.where);
    EXPECT_EQ(error.Describe(), std::string(strerror(c.err)) + " '" + c.where + "'");
  }
  EXPECT_EQ(Content(dir_ + "/taken/keep"), "kept");
  EXPECT_EQ(Entries(), std::vector<std::string>{"taken"});
}

// A folder the writer may not write names the file it could not write. Root
// writes anywhere: the write runs in a child that gave up root.
TEST_F(ReplaceFileWholeTest, ReadOnlyFolderNamesTheFileNotWritten) {
  const std::string ro = dir_ + "/ro";
  ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
  }
  const std::string target = ro + "/data.bin";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    FileError error;
    if (ReplaceFileWhole(ro, target, "new", &error)) _exit(4);
    const bool named = error.err == EACCES && error.path == target &&
                       error.Describe() == std::string(strerror(EACCES)) + " '" + target + "'";
    _exit(named ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not give up root, 4: written, 5: another cause or path";
  chmod(ro.c_str(), 0755);
}

TEST_F(ReplaceFileWholeTest, RemovesOnlyLeftoverTemporariesOfTheSameFile) {
  struct Case {
    const char* name;
    bool removed;
  };
  const Case cases[] = {
      {"data.bin.a1B2c3", true},    // a writer killed before its rename
      {"data.bin.XXXXXX", true},
      {"data.bin.a1B2c", false},    // five letters: not a temporary
      {"data.bin.a1B2c34", false},  // seven
      {"data.bin.a1-2c3", false},
      {"data.bin.aside.1", false},
      {"other.bin.a1B2c3", false},
      {"data.binXa1B2c3", false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteFile(dir_ + "/" + c.name, "leftover", /*append=*/false)) << c.name;
  }
  ASSERT_TRUE(ReplaceFileWhole(dir_, path_, "new"));
  EXPECT_EQ(Content(path_), "new");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileExists(dir_ + "/" + c.name), !c.removed);
  }
}

}  // namespace
}  // namespace zq
