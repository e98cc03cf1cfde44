/*
 * Runs FileSinker against real files in a temporary directory made for each fixture test and
 * removed after it. Tests open a sink, push lines of known length through Put, and read the files
 * back to see what was written, rotated or dropped. Sizes count the line feed the sink adds, so a
 * 30-character text takes 31 bytes. The last test goes through a Logger instead, with several
 * threads sharing one sink.
 */
#include "quendix/netlib/log/file_sinker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quendix/netlib/log/logger.h"

namespace lm {
namespace {

// Sees only what has reached the file, not what a sink still buffers, which FlushLevel relies on.
// A missing file reads as an empty string, so tests that care about the difference also call
// Exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

class FileSinkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters in place, so this has to be a
    // writable array and not a pointer to a literal.
    char tmpl[] = "/tmp/logev_fs_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Writes `text` as one line at `level`.
  static void Put(FileSinker* sink, const std::string& text, int level = kError) {
    auto line = std::make_unique<LogLine>();
    // copy adds no terminating zero; the length set next is what bounds the text.
    text.copy(line->text, text.size());
    line->length = text.size();
    LogTime time;
    sink->Write(level, "n", &time, line.get());
  }

  std::string dir_;
};

// The index goes before the last dot of the file name, so x.tar.gz with 2 gives x.tar.2.gz. A dot
// that starts or ends the name does not count as an extension, and neither does one in a
// directory; there the index is appended. Both slash and backslash end the directory part, and
// index 0 is the current file, whose name stays as it is.
TEST(FileSinkerNames, RotatedName) {
  struct Case {
    const char* path;
    size_t index;
    const char* want;
  } cases[] = {
      {"d/log.txt", 0, "d/log.txt"},
      {"d/log.txt", 1, "d/log.1.txt"},
      {"d/log.txt", 12, "d/log.12.txt"},
      {"d/x.tar.gz", 2, "d/x.tar.2.gz"},
      {"log", 1, "log.1"},
      {".bashrc", 1, ".bashrc.1"},
      {"log.", 1, "log..1"},
      {"d/.hidden", 1, "d/.hidden.1"},
      {"a.b/log", 3, "a.b/log.3"},
      {"a.b\\log", 1, "a.b\\log.1"},
      {"d\\.x", 1, "d\\.x.1"},
      {"d/a.b", 1, "d/a.1.b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.want, FileSinker::RotatedName(c.path, c.index));
  }
}

// One separator joins directory and file: a trailing slash is not doubled, and a trailing
// backslash is replaced by a slash. An empty directory leaves the file argument as the whole path.
TEST_F(FileSinkerTest, OpenBuildsPath) {
  struct Case {
    std::string dir;
    std::string file;
    std::string want;
  } cases[] = {
      {dir_, "a.log", dir_ + "/a.log"},
      {dir_ + "/", "b.log", dir_ + "/b.log"},
      {dir_ + "\\", "c.log", dir_ + "/c.log"},
      {"", dir_ + "/d.log", dir_ + "/d.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    FileSinker sink;
    ASSERT_TRUE(sink.Open(c.dir, c.file, 0, 1));
    EXPECT_EQ(c.want, sink.path());
    EXPECT_TRUE(Exists(c.want));
  }
}

TEST_F(FileSinkerTest, OpenFailsOnMissingDirectoryAndDropsLines) {
  FileSinker sink;
  EXPECT_FALSE(sink.Open(dir_ + "/missing", "a.log", 100, 1));
  // Writing to a sink whose Open failed must be harmless, and must not create the file later.
  Put(&sink, "dropped");
  EXPECT_FALSE(Exists(dir_ + "/missing/a.log"));
}

TEST_F(FileSinkerTest, FileIsNotWritableByOthers) {
  // With the process mask cleared, the mode seen below is exactly the one the sink asked for; a
  // usual mask of 022 would hide a request for 0666.
  mode_t old = umask(0);
  FileSinker sink;
  bool opened = sink.Open(dir_, "m.log", 0, 1);
  // The mask belongs to the whole process, so it is put back before an assertion can leave the
  // test.
  umask(old);
  ASSERT_TRUE(opened);
  struct stat st {};
  ASSERT_EQ(0, stat((dir_ + "/m.log").c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);
}

// Every line is 31 bytes, so three make 93 and fit below 100, while a fourth would make 124.
// Rotation comes before the write, so the line that does not fit becomes the first of the new
// file.
TEST_F(FileSinkerTest, RotatesBeforeReachingMaximum) {
  FileSinker sink;
  ASSERT_TRUE(sink.Open(dir_, "log.txt", 100, 2));
  const std::string p0 = dir_ + "/log.txt", p1 = dir_ + "/log.1.txt", p2 = dir_ + "/log.2.txt";
  auto line = [](int i) { return std::string(29, 'a' + i) + std::to_string(i % 10); };
  auto lines = [&](int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += line(i) + "\n";
    return s;
  };
  for (int i = 1; i <= 3; ++i) Put(&sink, line(i));
  EXPECT_EQ(lines(1, 3), ReadAll(p0));
  EXPECT_FALSE(Exists(p1));

  Put(&sink, line(4));  // 93 + 31 >= 100
  EXPECT_EQ(lines(4, 4), ReadAll(p0));
  EXPECT_EQ(lines(1, 3), ReadAll(p1));
  EXPECT_FALSE(Exists(p2));

  for (int i = 5; i <= 7; ++i) Put(&sink, line(i));
  EXPECT_EQ(lines(7, 7), ReadAll(p0));
  EXPECT_EQ(lines(4, 6), ReadAll(p1));
  EXPECT_EQ(lines(1, 3), ReadAll(p2));

  for (int i = 8; i <= 10; ++i) Put(&sink, line(i));
  EXPECT_EQ(lines(10, 10), ReadAll(p0));
  EXPECT_EQ(lines(7, 9), ReadAll(p1));
  EXPECT_EQ(lines(4, 6), ReadAll(p2));
  EXPECT_FALSE(Exists(dir_ + "/log.3.txt"));
}

// The limit itself already counts as too large: 31 + 31 = 62 rotates at 62 but not at 63. Bytes
// found in the file at Open count the same as bytes written since.
TEST_F(FileSinkerTest, RotationBoundaryAndStartSize) {
  struct Case {
    const char* name;
    uint64_t max_bytes;
    std::string existing;
    int lines;
    bool want_rotated;
  } cases[] = {
      {"reaching the limit rotates", 62, "", 2, true},
      {"one byte short stays", 63, "", 2, false},
      {"existing bytes count", 62, std::string(31, 'x'), 1, true},
      {"existing bytes below", 63, std::string(31, 'x'), 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Limit and first existing character give each case its own file, b62.log or b62x.log for
    // instance, so no case starts with the bytes of another.
    std::string name = std::string("b") + std::to_string(c.max_bytes) + c.existing.substr(0, 1) + ".log";
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // Open looks at the file.
    if (!c.existing.empty()) std::ofstream(dir_ + "/" + name) << c.existing;
    FileSinker sink;
    ASSERT_TRUE(sink.Open(dir_, name, c.max_bytes, 1));
    for (int i = 0; i < c.lines; ++i) Put(&sink, std::string(30, 'y'));
    EXPECT_EQ(c.want_rotated, Exists(FileSinker::RotatedName(dir_ + "/" + name, 1)));
  }
}

// Without backups there is nowhere to move the full file, so its old content is dropped and the
// new line starts it again.
TEST_F(FileSinkerTest, ZeroBackupsRestartsTheFile) {
  FileSinker sink;
  ASSERT_TRUE(sink.Open(dir_, "z.log", 62, 0));
  Put(&sink, "first");
  Put(&sink, std::string(60, 'q'));  // 6 + 61 >= 62
  EXPECT_EQ(std::string(60, 'q') + "\n", ReadAll(dir_ + "/z.log"));
  EXPECT_FALSE(Exists(dir_ + "/z.1.log"));
}

TEST_F(FileSinkerTest, ZeroMaximumMeansOneMebibyte) {
  FileSinker sink;
  ASSERT_TRUE(sink.Open(dir_, "big.log", 0, 1));
  const std::string text(999, 'k');  // 1000 bytes a line
  for (int i = 0; i < 1048; ++i) Put(&sink, text);  // 1048000 bytes
  EXPECT_FALSE(Exists(dir_ + "/big.1.log"));
  Put(&sink, text);  // 1048000 + 1000 >= 1048576
  EXPECT_TRUE(Exists(dir_ + "/big.1.log"));
  EXPECT_EQ(1000, static_cast<int>(ReadAll(dir_ + "/big.log").size()));
}

// An unconfigured sink flushes at kWarn but not at kInfo. Once the level is raised, the debug
// line's flush also carries out the info line that was waiting, in the order written.
TEST_F(FileSinkerTest, FlushLevel) {
  FileSinker sink;
  ASSERT_TRUE(sink.Open(dir_, "f.log", 0, 1));
  Put(&sink, "warn", kWarn);
  EXPECT_EQ("warn\n", ReadAll(dir_ + "/f.log"));
  Put(&sink, "info", kInfo);
  EXPECT_EQ("warn\n", ReadAll(dir_ + "/f.log"));  // still in the stream's buffer
  sink.SetFlushLevel(9);  // clamped to 4
  Put(&sink, "debug", kDebug);
  EXPECT_EQ("warn\ninfo\ndebug\n", ReadAll(dir_ + "/f.log"));
}

TEST_F(FileSinkerTest, FailedShiftDeletesTheCurrentFile) {
  // A directory in the place of backup 1 can be neither deleted nor replaced.
  ASSERT_EQ(0, mkdir((dir_ + "/r.1.log").c_str(), 0700));
  // The file inside keeps the directory from being empty, so neither a delete nor a rename over it
  // can succeed.
  std::ofstream(dir_ + "/r.1.log/keep") << "x";
  FileSinker sink;
  ASSERT_TRUE(sink.Open(dir_, "r.log", 62, 1));
  Put(&sink, std::string(30, 'a'));
  Put(&sink, std::string(30, 'b'));  // 31 + 31 >= 62: the shift fails twice
  // The limit wins over keeping old lines: the first line is lost and the second starts a fresh
  // file.
  EXPECT_EQ(std::string(30, 'b') + "\n", ReadAll(dir_ + "/r.log"));
  EXPECT_EQ("x", ReadAll(dir_ + "/r.1.log/keep"));
}

// Threads log through one logger into a rotating file; every line must be
// whole and none lost.
TEST_F(FileSinkerTest, ManyThreadsWriteWholeLines) {
  auto sink = std::make_shared<FileSinker>();
  // The 16000 lines take less than 100 bytes each, at most about 25 files of 64 KiB, so 100
  // backups ensure that rotation itself discards nothing.
  ASSERT_TRUE(sink->Open(dir_, "mt.log", 64 * 1024, 100));
  Logger logger({sink});
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        Logger::Log(&logger, i % 2 ? kInfo : kError, "mt", "mt.cpp", 9, "t%d i%d %s", t, i,
                    "padding-padding-padding");
      }
    });
  }
  for (auto& th : threads) th.join();
  // The logger holds a reference too. Both must go before the files are read, since info lines may
  // still be in the stream's buffer.
  sink.reset();
  logger.SetSinkers({std::make_shared<WindbgSinker>()});  // closes the file

  const std::regex re(
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\t\\d+\t[EI] mt: t(\\d+) i(\\d+) "
      "padding-padding-padding\tmt\\.cpp:9");
  std::set<std::pair<int, int>> seen;
  // Index 0 is the current file and 1 to 100 are the possible backups; the unused ones are
  // skipped.
  for (int i = 0; i <= 100; ++i) {
    std::string path = FileSinker::RotatedName(dir_ + "/mt.log", i);
    if (!Exists(path)) continue;
    std::string content = ReadAll(path);
    ASSERT_TRUE(content.empty() || content.back() == '\n') << path;
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, re)) << path << ": " << line;
      // The thread and line numbers identify each line, so a failed insert means a duplicate, and
      // the final size of the set shows whether one is missing.
      EXPECT_TRUE(seen.insert({std::stoi(m[1]), std::stoi(m[2])}).second) << line;
    }
  }
  EXPECT_EQ(static_cast<size_t>(kThreads * kLines), seen.size());
}

}  // namespace
}  // namespace lm
