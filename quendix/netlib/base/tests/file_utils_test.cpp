/*
 * Checks the file helpers against a real file system: reading and writing, sizes, directory
 * creation and removal, links, and disk space. Each fixture test gets its own temporary directory,
 * made the working directory in SetUp and left and deleted in TearDown, so relative and absolute
 * paths reach the same place. Put and Get go through WriteFile and ReadFile, so a fault in either
 * shows up in many tests. The path text functions are tested without the fixture because they
 * touch no files.
 */
#include "quendix/netlib/base/file_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace zq {
namespace {

// lstat looks at the link itself, so a link with a missing target still counts, where FileExists
// would say no.
bool IsSymlink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Each test works in a fresh temporary directory, which is also the working
// directory so relative paths land inside it.
class FileUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/file_utils_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // Resolving links in the temporary path matters because the working directory is reported in
    // resolved form, and a later test compares it with root_. realpath allocates the result here,
    // so it has to be freed.
    char* real = realpath(tmpl.c_str(), nullptr);
    root_ = real;
    std::free(real);
    old_cwd_ = GetWorkingDirectory();
    ASSERT_EQ(chdir(root_.c_str()), 0);
  }
  void TearDown() override {
    // Going back first keeps the process from standing in a directory that is about to vanish. The
    // removal uses rm instead of RemoveDirectoryRecursive, so cleanup does not depend on code
    // under test.
    EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
    std::string cmd = "rm -rf '" + root_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string Path(const std::string& name) const { return root_ + "/" + name; }
  // ASSERT_TRUE returns only from this helper; the calling test is marked as failed but carries
  // on.
  void Put(const std::string& name, const std::string& data) {
    ASSERT_TRUE(WriteFile(Path(name), data, false));
  }
  // A limit of 0 means no limit. The check is an EXPECT because ASSERT macros cannot be used in a
  // function that returns a value.
  std::string Get(const std::string& name) {
    std::string out;
    EXPECT_TRUE(ReadFile(Path(name), out, 0));
    return out;
  }

  std::string root_;
  std::string old_cwd_;
};

TEST_F(FileUtilsTest, ReadFile) {
  Put("empty", "");
  Put("twenty", std::string(20, 't'));
  std::mt19937 rng(7);
  // The size of 12305 bytes makes three full blocks of 4096 and a short tail of 17.
  std::string big(3 * 4096 + 17, '\0');
  for (char& c : big) c = static_cast<char>(rng());
  Put("big", big);

  struct Case {
    const char* name;
    std::string file;
    std::string out_before;
    size_t max_size;
    bool want_ok;
    std::string want_out;
  };
  // The limit applies to the whole of out, including what it held before: "abc" plus 20 bytes is
  // 23, over a limit of 22. With 5000, the first 4096 bytes fit and the next block would reach
  // 8192, so the call fails but keeps the first block.
  const Case cases[] = {
      {"empty file keeps out", "empty", "keep", 0, true, "keep"},
      {"missing file", "missing", "keep", 0, false, "keep"},
      {"appends to out", "twenty", "x", 0, true, "x" + std::string(20, 't')},
      {"limit below size", "twenty", "", 10, false, ""},
      {"limit equal to size", "twenty", "", 20, true, std::string(20, 't')},
      {"limit counts what out holds", "twenty", "abc", 22, false, "abc"},
      {"binary over several blocks", "big", "", 0, true, big},
      // Whole blocks already read stay in out.
      {"limit in second block", "big", "", 5000, false, big.substr(0, 4096)},
      {"directory", ".", "", 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = c.out_before;
    EXPECT_EQ(ReadFile(Path(c.file), out, c.max_size), c.want_ok);
    EXPECT_EQ(out, c.want_out);
  }
}

TEST_F(FileUtilsTest, WriteFile) {
  Put("f", "hello");
  EXPECT_TRUE(WriteFile(Path("f"), " world", true));
  EXPECT_EQ(Get("f"), "hello world");
  // Writing nothing without append still truncates the existing file.
  EXPECT_TRUE(WriteFile(Path("f"), "", false));
  EXPECT_EQ(FileSize(Path("f")), 0);
  EXPECT_TRUE(WriteFile(Path("new"), "", false));
  EXPECT_TRUE(FileExists(Path("new")));
  // Missing parent directories are not created on the way.
  EXPECT_FALSE(WriteFile(Path("no/such/dir/f"), "x", false));
  EXPECT_FALSE(WriteFile(root_, "x", false));
}

TEST_F(FileUtilsTest, WriteFileReportsBytesLostAtClose) {
  // /dev/full accepts the buffered write and fails when it is flushed.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  // The failure shows up only when the buffer is flushed, so a WriteFile that ignored the result
  // of closing would wrongly report success.
  EXPECT_FALSE(WriteFile("/dev/full", "data", false));
}

TEST_F(FileUtilsTest, ExistenceAndSize) {
  Put("f", "12345");
  // A relative target is resolved from the directory of the link, so this one points to the f
  // beside it.
  ASSERT_EQ(symlink("f", Path("link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", Path("dangling").c_str()), 0);
  struct Case {
    const char* name;
    std::string path;
    bool exists;
    bool dir;
    // The value -2 marks a size that is not checked, since a directory's own size depends on the
    // file system. -1 is what FileSize returns when the path cannot be resolved.
    int64_t size;
  };
  const Case cases[] = {
      {"file", Path("f"), true, false, 5},
      {"directory", root_, true, true, -2},
      {"missing", Path("missing"), false, false, -1},
      {"link to file", Path("link"), true, false, 5},
      {"dangling link", Path("dangling"), false, false, -1},
      {"empty path", "", false, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileExists(c.path), c.exists);
    EXPECT_EQ(IsDirectory(c.path), c.dir);
    if (c.size != -2) {
      EXPECT_EQ(FileSize(c.path), c.size);
    }
  }
}

TEST_F(FileUtilsTest, CreateDirectories) {
  // Relative paths resolve against the working directory (the temp root).
  EXPECT_TRUE(CreateDirectories("a/b/c", true));
  EXPECT_TRUE(IsDirectory(Path("a")));
  EXPECT_TRUE(IsDirectory(Path("a/b")));
  EXPECT_TRUE(IsDirectory(Path("a/b/c")));
  // Directories that are already there count as success, so the call can be repeated.
  EXPECT_TRUE(CreateDirectories("a/b/c", true));

  EXPECT_TRUE(CreateDirectories(Path("abs/x/y/"), true));
  EXPECT_TRUE(IsDirectory(Path("abs/x/y")));
  EXPECT_TRUE(CreateDirectories("./dot/../dot2", true));
  EXPECT_TRUE(IsDirectory(Path("dot2")));

  // Backslashes separate too.
  EXPECT_TRUE(CreateDirectories("w\\x\\y", true));
  EXPECT_TRUE(IsDirectory(Path("w/x/y")));

  // Without recursion only the first directory is made.
  EXPECT_FALSE(CreateDirectories("one/two", false));
  EXPECT_TRUE(IsDirectory(Path("one")));
  EXPECT_FALSE(FileExists(Path("one/two")));

  Put("file", "x");
  EXPECT_FALSE(CreateDirectories(Path("file/sub/deeper"), true));
  // An existing path is a success only if it is a directory; here it is a plain file.
  EXPECT_FALSE(CreateDirectories(Path("file"), true));
  EXPECT_FALSE(CreateDirectories("", true));
}

TEST_F(FileUtilsTest, RemoveDirectoryRecursiveKeepsLinkTargetsOutsideTheTree) {
  // Outside the tree: a directory with a file, and a lone file.
  ASSERT_TRUE(CreateDirectories(Path("outside/inner"), true));
  Put("outside/keep.txt", "precious");
  Put("outside/inner/deep.txt", "precious too");
  Put("outside_file", "also precious");

  ASSERT_TRUE(CreateDirectories(Path("tree/sub/subsub"), true));
  Put("tree/top.txt", "1");
  Put("tree/sub/mid.txt", "2");
  Put("tree/sub/subsub/low.txt", "3");
  // The links sit at two depths and point to a directory, a file and nothing. Each must be
  // unlinked as an entry, because descending through dirlink would delete the files in outside.
  ASSERT_EQ(symlink(Path("outside").c_str(), Path("tree/dirlink").c_str()), 0);
  ASSERT_EQ(symlink(Path("outside").c_str(), Path("tree/sub/dirlink2").c_str()), 0);
  ASSERT_EQ(symlink(Path("outside_file").c_str(), Path("tree/filelink").c_str()), 0);
  ASSERT_EQ(symlink("../../nowhere", Path("tree/sub/dangling").c_str()), 0);

  RemoveDirectoryRecursive(Path("tree").c_str());

  EXPECT_FALSE(FileExists(Path("tree")));
  EXPECT_FALSE(IsSymlink(Path("tree/dirlink")));
  // The contents are compared, not just the existence, so a truncated target would also be
  // noticed.
  EXPECT_EQ(Get("outside/keep.txt"), "precious");
  EXPECT_EQ(Get("outside/inner/deep.txt"), "precious too");
  EXPECT_EQ(Get("outside_file"), "also precious");
}

TEST_F(FileUtilsTest, RemoveDirectoryRecursiveLeavesALinkedRootAlone) {
  ASSERT_TRUE(CreateDirectories(Path("target"), true));
  Put("target/keep.txt", "k");
  ASSERT_EQ(symlink(Path("target").c_str(), Path("rootlink").c_str()), 0);

  RemoveDirectoryRecursive(Path("rootlink").c_str());
  // The trailing slash is a separate case because the system then resolves the link, and even
  // lstat on that path would see a directory.
  RemoveDirectoryRecursive((Path("rootlink") + "/").c_str());
  EXPECT_EQ(Get("target/keep.txt"), "k");
  EXPECT_TRUE(IsSymlink(Path("rootlink")));
}

TEST_F(FileUtilsTest, RemoveDirectoryRecursiveEdgeCases) {
  // A null, empty or missing path has to return quietly; the function gives no result to check.
  RemoveDirectoryRecursive(nullptr);
  RemoveDirectoryRecursive("");
  RemoveDirectoryRecursive(Path("missing").c_str());

  ASSERT_TRUE(CreateDirectories(Path("t\\u"), true));
  Put("t/u/f", "x");
  // The root is given with backslashes and a trailing one, and must still name the directory t
  // made above.
  RemoveDirectoryRecursive((root_ + "\\t\\").c_str());
  EXPECT_FALSE(FileExists(Path("t")));

  // A plain file is not a directory: the listing fails and it stays.
  Put("plain", "x");
  RemoveDirectoryRecursive(Path("plain").c_str());
  EXPECT_TRUE(FileExists(Path("plain")));
}

TEST_F(FileUtilsTest, CreateSizedFile) {
  // The 1048579 bytes are no multiple of a usual block size, so rounding to whole blocks would be
  // caught.
  const uint64_t size = (1u << 20) + 3;
  EXPECT_TRUE(CreateSizedFile(Path("sized"), size));
  EXPECT_EQ(FileSize(Path("sized")), static_cast<int64_t>(size));
  EXPECT_TRUE(CreateSizedFile(Path("zero"), 0));
  EXPECT_EQ(FileSize(Path("zero")), 0);

  Put("existing", "content");
  EXPECT_FALSE(CreateSizedFile(Path("existing"), 100));
  EXPECT_EQ(Get("existing"), "content");
  // O_EXCL refuses a link as well, whatever it points to.
  ASSERT_EQ(symlink(Path("elsewhere").c_str(), Path("link").c_str()), 0);
  // The link dangles, so following it would create "elsewhere"; the next check shows that this did
  // not happen.
  EXPECT_FALSE(CreateSizedFile(Path("link"), 100));
  EXPECT_FALSE(FileExists(Path("elsewhere")));
}

TEST_F(FileUtilsTest, MakeDirectoryAndSystemError) {
  EXPECT_EQ(MakeDirectory(Path("d")), 0);
  // Unlike CreateDirectories, a directory that already exists is an error here. The error code is
  // read straight after the call, before another system call can replace it.
  EXPECT_EQ(MakeDirectory(Path("d")), -1);
  EXPECT_EQ(GetLastSystemError(), static_cast<uint32_t>(EEXIST));
  // Just one level is created, so a missing parent gives ENOENT.
  EXPECT_EQ(MakeDirectory(Path("x/y")), -1);
  EXPECT_EQ(GetLastSystemError(), static_cast<uint32_t>(ENOENT));
}

TEST_F(FileUtilsTest, WorkingDirectory) { EXPECT_EQ(GetWorkingDirectory(), root_); }

TEST_F(FileUtilsTest, GetDiskSpaceMatchesDf) {
  uint64_t free_bytes = 0, total_bytes = 0;
  ASSERT_EQ(GetDiskSpace(root_, &free_bytes, &total_bytes), 0);
  // The option -B1 prints bytes and tail drops the header, leaving the total size followed by the
  // available space, the order in which fscanf reads them.
  std::string cmd = "df -B1 --output=size,avail '" + root_ + "' | tail -n 1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  unsigned long long df_total = 0, df_avail = 0;
  ASSERT_EQ(std::fscanf(p, "%llu %llu", &df_total, &df_avail), 2);
  pclose(p);
  EXPECT_EQ(total_bytes, df_total);
  // Whole-volume free space includes blocks reserved for root.
  EXPECT_LE(free_bytes, total_bytes);
  // The two readings are taken at different moments, so up to 64 MiB may have been freed in
  // between without failing the test.
  EXPECT_GE(free_bytes + (64u << 20), df_avail);  // slack for other writers

  uint64_t untouched_free = 11, untouched_total = 22;
  // The error number itself is returned, not -1, and neither output is written on failure.
  EXPECT_EQ(GetDiskSpace(Path("missing"), &untouched_free, &untouched_total), ENOENT);
  EXPECT_EQ(untouched_free, 11u);
  EXPECT_EQ(untouched_total, 22u);
}

// JoinPath turns backslashes into slashes in the directory but leaves the name alone, and adds a
// slash only where a non-empty directory lacks one. GetDirectoryPart keeps everything up to and
// including the last separator of either kind, unchanged, and returns an empty string if there is
// none.
TEST(FilePathText, JoinPathAndDirectoryPart) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // The functions run while the table is being built; the loop merely compares the stored results.
  const Case cases[] = {
      {"join backslash dir", JoinPath("C:\\data", "log.txt"), "C:/data/log.txt"},
      {"join empty dir", JoinPath("", "x"), "x"},
      {"join dir with slash", JoinPath("/var/", "x"), "/var/x"},
      {"join dir with backslash end", JoinPath("d\\", "x"), "d/x"},
      {"join name unchanged", JoinPath("d", "a\\b"), "d/a\\b"},
      {"dir part", GetDirectoryPart("C:/a/b.txt"), "C:/a/"},
      {"dir part backslash", GetDirectoryPart("C:\\a\\b.txt"), "C:\\a\\"},
      {"dir part none", GetDirectoryPart("b.txt"), ""},
      {"dir part root", GetDirectoryPart("/b"), "/"},
      {"dir part trailing", GetDirectoryPart("a/b/"), "a/b/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace zq
