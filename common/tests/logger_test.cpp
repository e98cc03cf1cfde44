/*
 * Tests CLogger through the files it writes: the line layout, level filter, record encoding, line
 * and file size limits, the error copy, locking between writers and printf-style formatting. The
 * fixture redirects the lock directory and the config file into a temporary directory. A test
 * first writes its settings with Config, then calls Make, prints, and reads the log back from
 * log_path(). The order matters because settings such as encryption already show in log_path()
 * when Make returns.
 */
#include "common/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>

#include "common/tests/common_test_helper.h"
#include "platform/config_ini.h"
#include "platform/file_lock.h"
#include "platform/system_paths.h"
#include "platform/utf.h"

namespace {

using common_test::ReadFile;
using common_test::WriteFile;

// Splits at line feeds and leaves them out of the results; empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size() - 1;
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

class LoggerTest : public ::testing::Test {
 protected:
  // Both settings are process-wide, which is why TearDown has to move them off this test's
  // directory before it is deleted.
  void SetUp() override {
    platform::SetLockDirForTesting(dir_.path());
    platform::SetConfigIniPath(dir_.File("config.ini"));
  }
  void TearDown() override {
    platform::SetLockDirForTesting("");
    platform::SetConfigIniPath(platform::kDefaultConfigIniPath);
  }
  void Config(const std::string& body) { WriteFile(dir_.File("config.ini"), "[config]\n" + body); }
  // A fresh logger on "<dir>/AventroTrovane.log" (".logdat" added when encrypted).
  std::unique_ptr<CLogger> Make(int encrypted, uint64_t max_size = CLogger::kDefaultMaxSize) {
    // The encrypted argument is only a default: with g_caldrix_log_encryped=0 in the config,
    // Make(1) still gives a plain log.
    auto logger = std::make_unique<CLogger>();
    logger->Init(L"", dir_.WFile("AventroTrovane.log"), max_size, encrypted, true);
    return logger;
  }

  common_test::TempDir dir_;
};

TEST_F(LoggerTest, LineTemplateAndTags) {
  Config("g_caldrix_global_log_level=5\ng_caldrix_log_encryped=0\n");
  auto log = Make(1);
  EXPECT_EQ(log->log_path(), dir_.File("AventroTrovane.log"));
  for (int level = 0; level <= 6; ++level) {
    // The arguments cover a wide string, a narrow UTF-8 string and a 64-bit integer. 1 << 40 is
    // 1099511627776, which a 32-bit read would lose.
    log->Print(level, L"msg %d %s %S %I64d", L"/src/installer/some_file.cpp", 42, level, L"\u7279",
               "narrow\xe6\xae\x8a", static_cast<long long>(1) << 40);
  }
  std::vector<std::string> lines = Lines(ReadFile(log->log_path()));
  const char* tags[] = {"[NONE]", "[ERR]", "[WAR]", "[INF]", "[TRA]", "[DBG]"};
  ASSERT_EQ(lines.size(), 6u);  // level 6 is above the configured 5
  for (int level = 0; level <= 5; ++level) {
    SCOPED_TRACE(level);
    // Escapes the brackets, so that [ERR] is matched as text and not as a character class.
    std::string tag = std::regex_replace(tags[level], std::regex(R"([\[\]])"), R"(\$&)");
    // The source path is cut to its file name. The process id is checked exactly, while the number
    // after it may be any run of digits.
    std::regex want("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}:\\d{3} : " + tag +
                    " some_file\\.cpp\\(42\\)\\(PID:" + std::to_string(getpid()) +
                    "\\)\\(\\d+\\)msg " + std::to_string(level) +
                    " \xe7\x89\xb9 narrow\xe6\xae\x8a 1099511627776");
    EXPECT_TRUE(std::regex_match(lines[level], want)) << lines[level];
  }
}

// With no level in the config the threshold is 3: the INF line is kept, and levels 4 and 5 are
// dropped.
TEST_F(LoggerTest, DefaultLevelDropsTraceAndDebug) {
  Config("g_caldrix_log_encryped=0\n");
  auto log = Make(1);
  for (int level = 1; level <= 5; ++level) log->Print(level, L"x", L"f.cpp", 1);
  std::string text = ReadFile(log->log_path());
  EXPECT_NE(text.find("[INF]"), std::string::npos);
  EXPECT_EQ(text.find("[TRA]"), std::string::npos);
  EXPECT_EQ(text.find("[DBG]"), std::string::npos);
}

TEST_F(LoggerTest, EncryptedRecordsAndStalePlainLogRemoved) {
  // The length 4 comes first, low byte first, then each byte is inverted: 'a' 0x61 becomes 0x9e
  // and the line feed 0x0a becomes 0xf5. The explicit size of 8 is needed because the literal
  // contains zero bytes.
  EXPECT_EQ(CLogger::EncodeRecord("abc\n", true), std::string("\x04\x00\x00\x00\x9e\x9d\x9c\xf5", 8));
  EXPECT_EQ(CLogger::EncodeRecord("abc\n", false), "abc\n");

  // No config is written in this test, so the argument of Make(1) decides and encryption is on.
  // Starting an encrypted log must delete the plain log left under this name.
  WriteFile(dir_.File("AventroTrovane.normal.log"), "old");
  auto log = Make(1);
  EXPECT_EQ(log->log_path(), dir_.File("AventroTrovane.log.logdat"));
  EXPECT_NE(access(dir_.File("AventroTrovane.normal.log").c_str(), F_OK), 0);
  log->Print(CLogger::kInfo, L"hello %s", L"f.cpp", 7, L"world");
  std::vector<std::string> lines;
  ASSERT_TRUE(common_test::DecodeRecords(ReadFile(log->log_path()), &lines));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("f.cpp(7)"), std::string::npos);
  // The message with its line feed is 12 bytes, so the line feed is part of the encoded record.
  EXPECT_EQ(lines[0].substr(lines[0].size() - 12), "hello world\n");
}

// The limit is 102400 bytes and the mark is added on top of it. With 102399 letters and a 3-byte
// character, the cut would fall after the character's first byte, so the whole character goes and
// 102399 bytes remain. With 102397 letters, the character ends exactly at 102400 and is kept.
TEST_F(LoggerTest, TruncationKeepsWholeCharacters) {
  const std::string mark = CLogger::kTruncatedMark;
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"exactly the limit", std::string(102400, 'a'), std::string(102400, 'a')},
      {"one over", std::string(102401, 'a'), std::string(102400, 'a') + mark},
      {"cut inside a character", std::string(102399, 'a') + "\xe7\x89\xb9",
       std::string(102399, 'a') + mark},
      {"character ends at the limit", std::string(102397, 'a') + "\xe7\x89\xb9" + "b",
       std::string(102397, 'a') + "\xe7\x89\xb9" + mark},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CLogger::TruncateLine(c.in), c.want);
  }
  // Through the file: the line feed is lost with the cut.
  Config("g_caldrix_log_encryped=0\n");
  auto log = Make(1);
  // Each character takes 3 bytes in UTF-8, so this is 600000 bytes, far over the limit.
  std::wstring big(200000, L'\u7279');
  log->Print(CLogger::kInfo, L"%s", L"f.cpp", 1, big.c_str());
  std::string text = ReadFile(log->log_path());
  // An upper bound and not an exact size, because the cut may step back a byte or two to the start
  // of a character.
  ASSERT_LE(text.size(), 102400 + mark.size());
  EXPECT_EQ(text.substr(text.size() - mark.size()), mark);
  std::string body = text.substr(0, text.size() - mark.size());
  EXPECT_EQ(platform::Utf8FromWide(platform::WideFromUtf8(body)), body);  // valid UTF-8
}

TEST_F(LoggerTest, SizeCheckAtInitAndEveryFiveHundredLines) {
  // The configured 4000 takes precedence over the default size that Make passes to Init.
  Config("g_caldrix_log_encryped=0\ng_caldrix_global_max_size=4000\n");
  WriteFile(dir_.File("AventroTrovane.log"), std::string(5000, 'x'));
  auto log = Make(1);
  EXPECT_EQ(ReadFile(log->log_path()).size(), 0u);  // emptied by the check in Init
  // The timestamp alone is 23 characters, so 499 lines come to more than 11000 bytes, well past
  // 4000.
  for (int i = 1; i <= 499; ++i) log->Print(CLogger::kInfo, L"line %d", L"f.cpp", 1, i);
  EXPECT_GT(ReadFile(log->log_path()).size(), 4000u);  // no check in between
  // The 500th call checks the size before writing: the file is emptied first, and this line is the
  // only one left.
  log->Print(CLogger::kInfo, L"line 500", L"f.cpp", 1);
  std::vector<std::string> lines = Lines(ReadFile(log->log_path()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("line 500"), std::string::npos);
}

// Only the error line is copied, not the warning. The copy starts with the name of the log it came
// from, so several logs can share one ErrorLog.log.
TEST_F(LoggerTest, ErrorLinesCopiedToErrorLog) {
  Config("g_caldrix_log_encryped=0\nlogErrorIndependent=1\n");
  auto log = Make(1);
  log->Print(CLogger::kError, L"bad %d", L"f.cpp", 1, 1);
  log->Print(CLogger::kWarn, L"warn", L"f.cpp", 1);
  std::vector<std::string> lines = Lines(ReadFile(dir_.File("ErrorLog.log")));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("AventroTrovane.log ", 0), 0u);
  EXPECT_NE(lines[0].find("[ERR]"), std::string::npos);
}

TEST_F(LoggerTest, FilesAreNotWorldWritableAndLinksGetNothing) {
  Config("g_caldrix_log_encryped=0\n");
  WriteFile(dir_.File("AventroTrovane.log"), "");
  // chmod sets the mode outright, whatever the umask did when the file was created. The logger
  // must then clear the write bit for others on a file that already exists.
  chmod(dir_.File("AventroTrovane.log").c_str(), 0666);
  auto log = Make(1);
  log->Print(CLogger::kInfo, L"x", L"f.cpp", 1);
  struct stat st;
  ASSERT_EQ(stat(log->log_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0002, 0u);

  WriteFile(dir_.File("victim"), "");
  // The log path itself is a symbolic link. Printing through it must leave the link's target
  // empty.
  ASSERT_EQ(symlink(dir_.File("victim").c_str(), dir_.File("linked.log").c_str()), 0);
  CLogger linked;
  linked.Init(L"", dir_.WFile("linked.log"), CLogger::kDefaultMaxSize, 0, true);
  linked.Print(CLogger::kInfo, L"x", L"f.cpp", 1);
  EXPECT_EQ(ReadFile(dir_.File("victim")), "");
}

TEST_F(LoggerTest, LockWaitIsBoundedAndLineStillWritten) {
  Config("g_caldrix_log_encryped=0\n");
  auto log = Make(1);
  platform::FileLock other;
  // This must be exactly the lock file name the logger uses for this log. With any other name
  // there would be no contention, and the 200 ms lower bound below would fail.
  ASSERT_TRUE(other.Open(dir_.File("ZelmLOG_AventroAventroTrovane.log.lock")));
  ASSERT_TRUE(other.TryLock());
  log->set_lock_wait_ms(200);
  auto t0 = std::chrono::steady_clock::now();
  log->Print(CLogger::kInfo, L"while locked", L"f.cpp", 1);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_LT(waited, std::chrono::milliseconds(10000));  // bounded: the lock is never freed
  EXPECT_NE(ReadFile(log->log_path()).find("while locked"), std::string::npos);
}

// Each process has its own CLogger on the same file, so the order between the two is open, but
// each one's lines must arrive whole and in sequence.
TEST_F(LoggerTest, TwoProcessesWritingAtOnceLoseNoLines) {
  constexpr int kLines = 3000;
  pid_t pids[2];
  for (int p = 0; p < 2; ++p) {
    pids[p] = fork();
    if (pids[p] == 0) {
      CLogger log;
      // 64 MiB is far more than the 6000 lines need, so the size check does not empty the file
      // midway.
      log.Init(L"", dir_.WFile("AventroTrovane.log"), 64 << 20, 1, true);
      // The padding is 100 or 150 characters, which is 300 or 450 bytes, so a record mixed from
      // both writers has the wrong length.
      std::wstring pad(100 + 50 * p, L'\u7279');
      for (int i = 0; i < kLines; ++i) log.Print(CLogger::kInfo, L"p%d n%d %s", L"f.cpp", 1, p, i, pad.c_str());
      // _exit skips destructors and googletest's own shutdown; otherwise the child could delete
      // the directory the parent still uses.
      _exit(0);
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::string> lines;
  ASSERT_TRUE(common_test::DecodeRecords(ReadFile(dir_.File("AventroTrovane.log.logdat")), &lines));
  ASSERT_EQ(lines.size(), 2u * kLines);
  int next[2] = {0, 0};
  for (const std::string& line : lines) {
    // The message follows the last header bracket, as in ")p0 n12 ": the process digit is at
    // offset 2 and the line number starts at offset 5.
    size_t at = line.find(")p");
    ASSERT_NE(at, std::string::npos) << line.substr(0, 80);
    int p = line[at + 2] - '0';
    ASSERT_TRUE(p == 0 || p == 1);
    size_t space = line.find(' ', at + 5);
    ASSERT_NE(space, std::string::npos);
    EXPECT_EQ(std::stoi(line.substr(at + 5, space - at - 5)), next[p]++);  // in order, none lost
    std::string pad = line.substr(space + 1);
    // Three bytes for each padding character plus the line feed: 301 for process 0 and 451 for
    // process 1.
    ASSERT_EQ(pad.size(), 3u * (100 + 50 * p) + 1) << "torn line";
    EXPECT_EQ(pad.back(), '\n');
  }
  EXPECT_EQ(next[0], kLines);
  EXPECT_EQ(next[1], kLines);
}

// A whole message is kept whatever its arguments hold: invalid UTF-8 from a
// server becomes U+FFFD, and a huge argument is cut like any long line.
TEST_F(LoggerTest, BadOrHugeArgumentsStillGiveTheMessage) {
  Config("g_caldrix_log_encryped=0\n");
  auto log = Make(1);
  // The bytes ff and fe are not valid UTF-8; each becomes its own U+FFFD, written as ef bf bd.
  log->Print(CLogger::kInfo, L"answer: %S end", L"f.cpp", 1, "ok\xff\xfe.");
  const std::string huge(3 << 20, 'h');
  log->Print(CLogger::kInfo, L"big: %S", L"f.cpp", 2, huge.c_str());
  log->Print(CLogger::kInfo, L"after", L"f.cpp", 3);
  std::string text = ReadFile(log->log_path());
  EXPECT_NE(text.find("f.cpp(1)"), std::string::npos);
  EXPECT_NE(text.find("answer: ok\xef\xbf\xbd\xef\xbf\xbd. end\n"), std::string::npos);
  const std::string mark = CLogger::kTruncatedMark;
  size_t big = text.find("f.cpp(2)");
  ASSERT_NE(big, std::string::npos);
  size_t line_start = text.rfind('\n', big) + 1;
  size_t after = text.find("f.cpp(3)");
  ASSERT_NE(after, std::string::npos);
  // The cut line lost its line feed, so the third line follows directly on the mark. The end of
  // the big line is therefore found by its mark and not by a line feed.
  size_t after_start = text.rfind(mark, after);
  ASSERT_NE(after_start, std::string::npos);
  EXPECT_EQ(after_start + mark.size() - line_start, CLogger::kMaxLineBytes + mark.size());
  EXPECT_NE(text.find("big: hhhh", big), std::string::npos);
  // Finding the raw conversion in the log would mean that the format had been written without its
  // arguments.
  EXPECT_EQ(text.find("%S"), std::string::npos);
}

TEST_F(LoggerTest, ConversionsLikeTheCLibrary) {
  struct Case {
    const char* name;
    std::function<void(CLogger*)> print;
    const char* want;
  };
  // Each case keeps its whole Print call in a lambda, since the number and types of the arguments
  // differ. In the lengths case, %hd keeps the low 16 bits: 70000 - 65536 = 4464. In the strings
  // case, %s and %c take wide arguments, %S and %C narrow ones, and a null string prints as
  // (null).
  const Case cases[] = {
      {"widths and flags", [](CLogger* l) { l->Print(3, L"[%5d|%-5d|%05d|%+d|% d]", L"f", 1, 42, 42, 42, 42, 42); },
       "[   42|42   |00042|+42| 42]"},
      {"unsigned and hex", [](CLogger* l) { l->Print(3, L"%u %x %X %#o %08x", L"f", 1, 4000000000u, 255u, 255u, 8u, 0xbeefu); },
       "4000000000 ff FF 010 0000beef"},
      {"lengths", [](CLogger* l) { l->Print(3, L"%lld %llu %zu %ld %hd %I64u", L"f", 1, -5ll, 18446744073709551615ull,
                                             static_cast<size_t>(7), -9l, 70000, 1ull << 40); },
       "-5 18446744073709551615 7 -9 4464 1099511627776"},
      {"floats", [](CLogger* l) { l->Print(3, L"%.2f %8.3e %g", L"f", 1, 3.14159, 12345.678, 0.5); },
       "3.14 1.235e+04 0.5"},
      {"strings and chars", [](CLogger* l) { l->Print(3, L"%s|%S|%.2s|%.2S|%-4S|%4s|%c|%C|%s", L"f", 1, L"\u7279x", "y\xe6\xae\x8a",
                                                       L"abc", "abc", "ab", L"ab", L'\u7279', 'z', static_cast<const wchar_t*>(nullptr)); },
       "\xe7\x89\xb9x|y\xe6\xae\x8a|ab|ab|ab  |  ab|\xe7\x89\xb9|z|(null)"},
      {"star fields and percent", [](CLogger* l) { l->Print(3, L"%*d|%-*d|%.*S|100%%", L"f", 1, 4, 7, 3, 8, 2, "xyz"); },
       "   7|8  |xy|100%"},
  };
  Config("g_caldrix_log_encryped=0\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The logger appends to an existing file, so the previous case's line has to go before the
    // next logger opens it.
    unlink(dir_.File("AventroTrovane.log").c_str());
    auto log = Make(1);
    c.print(log.get());
    std::string text = ReadFile(log->log_path());
    ASSERT_FALSE(text.empty());
    // The first bracket found closes the PID field and the next one closes the number after it;
    // the message begins right behind that.
    size_t end = text.find(')', text.find("(PID:"));
    end = text.find(')', end + 1);
    EXPECT_EQ(text.substr(end + 1), std::string(c.want) + "\n");
  }
}

// In the Windows wide functions %s means a wide string and %S a narrow one, while the C standard
// needs %ls and %s for these. Flags, width and precision are carried over, so %5.2S becomes %5.2s.
// I64 becomes ll, and %% is passed through without starting a conversion.
TEST(LoggerFormat, WindowsConventionTranslated) {
  struct Case {
    const wchar_t* in;
    const wchar_t* want;
  } cases[] = {
      {L"%s", L"%ls"},        {L"%S", L"%s"},         {L"%hs", L"%s"},
      {L"%ls", L"%ls"},       {L"%ws", L"%ls"},       {L"%-10s|%5.2S", L"%-10ls|%5.2s"},
      {L"%I64d %I64u", L"%lld %llu"}, {L"%d%%%c", L"%d%%%lc"}, {L"%zu %p", L"%zu %p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::Utf8FromWide(c.in));
    EXPECT_EQ(CLogger::TranslateFormat(c.in), c.want);
  }
}

}  // namespace
