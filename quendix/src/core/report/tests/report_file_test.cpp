// The failed-report file: its text codec, the reader and writer on worker
// threads with their result codes, and the checker's buffer rules in virtual
// time.
#include <event2/event.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quendix/netlib/base/file_utils.h"
#include "quendix/netlib/base/tests/slow_build.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/base/worker_threads.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/local_folder_lock.h"
#include "quendix/src/core/base/replace_file.h"
#include "quendix/src/core/config/local_paths.h"
#include "quendix/src/core/report/report_checker.h"
#include "quendix/src/core/report/report_file_codec.h"
#include "quendix/src/core/report/report_manager.h"
#include "quendix/src/core/report/report_reader.h"
#include "quendix/src/core/report/report_worker.h"
#include "quendix/src/core/report/report_writer.h"
#include "quendix/src/core/report/tests/report_test_helper.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace {

using test::ScopedReportConfig;
using zq_conn_test::TestLoop;
using zq_test::ScratchDir;

std::string Sealed(const std::string& text, const LocalCacheSettings& keys = {}) {
  std::string out;
  EXPECT_EQ(SealReportText(text, keys, &out), ReportCode::kSuccess);
  return out;
}

// Holds every read started while alive on its worker, as a slow disk would,
// until Release (or the end of the scope).
class SlowDisk {
 public:
  SlowDisk() {
    ReportReader::SetBeforeReadHookForTest([gate = gate_] {
      std::unique_lock<std::mutex> lock(gate->mutex);
      gate->cv.wait(lock, [&] { return gate->open; });
    });
  }
  ~SlowDisk() {
    ReportReader::SetBeforeReadHookForTest(nullptr);
    Release();
  }
  void Release() {
    std::lock_guard<std::mutex> lock(gate_->mutex);
    gate_->open = true;
    gate_->cv.notify_all();
  }

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST(ReportFileCodec, TextTable) {
  struct Case {
    const char* name;
    std::string text;
    ReportCode code;
    std::vector<FailReport> want;
  };
  const Case cases[] = {
      {"two lines, space in a body", "5000 [a]\n70000 [b c]\n", ReportCode::kSuccess,
       {{5000, "[a]"}, {70000, "[b c]"}}},
      {"empty lines skipped", "12 x\n\n13 y", ReportCode::kSuccess, {{12, "x"}, {13, "y"}}},
      {"full 64-bit time", "18446744073709551615 z\n", ReportCode::kSuccess, {{UINT64_MAX, "z"}}},
      {"time without body", "7\n", ReportCode::kSuccess, {{7, ""}}},
      {"letters for a time: that line alone goes", "12 x\nab y\n13 z\n", ReportCode::kParseFailed,
       {{12, "x"}, {13, "z"}}},
      {"past 64 bits", "18446744073709551616 z\n", ReportCode::kParseFailed, {}},
      {"signed time", "-1 z\n", ReportCode::kParseFailed, {}},
      {"leading space", " 1 z\n", ReportCode::kParseFailed, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportResult r = ParseReportText(c.text);
    EXPECT_EQ(r.code, c.code);
    ASSERT_EQ(r.reports.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(r.reports[i].time, c.want[i].time);
      EXPECT_EQ(r.reports[i].body, c.want[i].body);
    }
  }
  EXPECT_EQ(BuildReportText({{5000, "[a]"}, {70000, "[b c]"}}), "5000 [a]\n70000 [b c]\n");
  // Sealing and opening give the entries back; an empty list is one padding block.
  std::vector<FailReport> two = {{5000, "[a]"}, {UINT64_MAX, "[b c]"}};
  ReportResult back = OpenReportFile(Sealed(BuildReportText(two)), {});
  ASSERT_EQ(back.code, ReportCode::kSuccess);
  ASSERT_EQ(back.reports.size(), 2u);
  EXPECT_EQ(back.reports[1].time, UINT64_MAX);
  EXPECT_EQ(Sealed("").size(), 16u);
}

TEST(ReportFileCodec, UploadBodyCheckTable) {
  struct Case {
    const char* name;
    std::string body;
    bool want;
  };
  const Case cases[] = {
      {"array of records", "[{\"act\":\"fb\",\"u\":\"http://h.example/a b\"}]", true},
      {"empty array", "[]", true},
      {"UTF-8 text", "[\"\xe4\xb8\xad\xf0\x9f\x98\x80\"]", true},
      {"escaped control character", "[\"a\\u0001b\"]", true},
      {"object", "{\"act\":\"fb\"}", false},
      {"not JSON", "[a]", false},
      {"cut short", "[{\"act\":", false},
      {"text after the array", "[1] x", false},
      {"nul inside", std::string("[1]\0[2]", 7), false},
      {"raw control character in a string", "[\"a\x01b\"]", false},
      {"raw line feed", "[\"a\nb\"]", false},
      {"raw DEL", "[\"a\x7f\"]", false},
      {"invalid UTF-8 in a string", "[\"a\x8f\xc3\x28\"]", false},
      {"overlong UTF-8", "[\"\xc0\xaf\"]", false},
      {"UTF-8 surrogate", "[\"\xed\xa0\x80\"]", false},
      {"cut UTF-8 at the end", "[\"\xe4\xb8", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsReportBody(c.body), c.want);
  }
}

// Upload bodies of assorted lengths, one line each, and where each line
// ends (its line feed) in the text.
struct Lines {
  explicit Lines(size_t n, uint64_t time = 1700000000000ull) {
    for (size_t i = 0; i < n; ++i) {
      bodies.push_back("[{\"n\":" + std::to_string(i) + ",\"p\":\"" + std::string(i * 7 % 53, 'p') + "\"}]");
      text += std::to_string(time) + " " + bodies.back() + "\n";
      ends.push_back(text.size() - 1);
    }
  }
  // The bodies of the lines that end before `bytes` of plaintext.
  std::vector<std::string> Before(size_t bytes) const {
    std::vector<std::string> out;
    for (size_t i = 0; i < bodies.size() && ends[i] < bytes; ++i) out.push_back(bodies[i]);
    return out;
  }
  std::vector<std::string> bodies;
  std::vector<size_t> ends;
  std::string text;
};

std::vector<std::string> BodiesOf(const ReportResult& r) {
  std::vector<std::string> out;
  for (const FailReport& e : r.reports) out.push_back(e.body);
  return out;
}

// A file cut anywhere gives every entry that stood whole in the blocks left.
TEST(ReportFileCodec, ACutFileGivesTheWholeEntriesBeforeTheCut) {
  const Lines lines(40);
  const std::string sealed = Sealed(lines.text);
  for (size_t cut = 0; cut <= sealed.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(sealed.size()));
    ReportResult r = OpenReportFile(sealed.substr(0, cut), {});
    if (cut == sealed.size()) {
      EXPECT_EQ(r.code, ReportCode::kSuccess);
      EXPECT_EQ(BodiesOf(r), lines.bodies);
    } else {
      EXPECT_EQ(r.code, cut == 0 ? ReportCode::kContentEmpty : ReportCode::kDecryptFailed);
      EXPECT_EQ(BodiesOf(r), lines.Before(cut / 16 * 16));
    }
  }
}

// An overwritten block spoils itself and the next one: the lines they touch
// are not upload bodies any more, every other line reads as written.
TEST(ReportFileCodec, ADamagedBlockSpoilsOnlyTheLinesItTouches) {
  const Lines lines(40);
  const std::string sealed = Sealed(lines.text);
  std::mt19937 rng(11);
  for (size_t block = 0; block < sealed.size() / 16; block += 3) {
    SCOPED_TRACE("block " + std::to_string(block));
    std::string damaged = sealed;
    for (size_t i = block * 16; i < block * 16 + 16; ++i) damaged[i] = static_cast<char>(rng());
    std::vector<std::string> want;
    size_t start = 0;
    for (size_t i = 0; i < lines.bodies.size(); ++i) {
      if (lines.ends[i] < block * 16 || start >= block * 16 + 32) want.push_back(lines.bodies[i]);
      start = lines.ends[i] + 1;
    }
    std::vector<std::string> got;
    for (const std::string& body : BodiesOf(OpenReportFile(damaged, {}))) {
      if (IsReportBody(body)) got.push_back(body);
    }
    EXPECT_EQ(got, want);
  }
}

class ReportFileTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.File("rfile"); }
  bool Exists() const { return access(Path().c_str(), F_OK) == 0; }

  ReportCode WriteSync(std::vector<FailReport> reports, const std::string& dir) {
    ReportWriter writer(loop_.base());
    ReportCode got = ReportCode::kAsyncException;
    bool done = false;
    EXPECT_EQ(writer.AsyncWrite(std::move(reports), dir, [&](ReportCode c) { got = c, done = true; }),
              ReportCode::kSuccess);
    EXPECT_TRUE(loop_.RunUntil([&] { return done; }));
    return got;
  }

  ReportResult ReadSync(uint64_t timeout_ms = 5000) {
    ReportReader reader(loop_.base());
    ReportResult got{ReportCode::kAsyncException, {}};
    bool done = false;
    EXPECT_EQ(reader.AsyncRead(dir_.path(), timeout_ms, [&](ReportResult r) { got = std::move(r), done = true; }),
              ReportCode::kSuccess);
    EXPECT_TRUE(loop_.RunUntil([&] { return done; }));
    return got;
  }

  ScratchDir dir_{"zqrfile"};
  TestLoop loop_;
};

TEST_F(ReportFileTest, WriteThenReadGivesTheEntriesAndSuccessiveWritesReplace) {
  ASSERT_EQ(WriteSync({{5000, "[a]"}, {70000, "[b c]"}}, dir_.path()), ReportCode::kSuccess);
  struct stat st;
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size % 16, 0);
  ReportResult r = ReadSync();
  ASSERT_EQ(r.code, ReportCode::kSuccess);
  ASSERT_EQ(r.reports.size(), 2u);
  EXPECT_EQ(r.reports[1].body, "[b c]");
  EXPECT_TRUE(Exists()) << "a successful read leaves the file";
  ASSERT_EQ(WriteSync({{9, "[z]"}}, dir_.path()), ReportCode::kSuccess);
  r = ReadSync();
  ASSERT_EQ(r.reports.size(), 1u);
  EXPECT_EQ(r.reports[0].body, "[z]");
  // No temporary file is left beside it.
  EXPECT_EQ(zq_test::ShellOutput("ls " + dir_.path() + " | wc -l"), "1\n");
}

TEST_F(ReportFileTest, FailedReadsGiveTheirCodeAndDeleteTheFile) {
  LocalCacheSettings other;
  other.aes_key = "0123456789abcdef";
  struct Case {
    const char* name;
    bool present;
    std::string content;
    ReportCode code;
    size_t entries = 0;  // whole entries read; none is an upload body
  };
  const Case cases[] = {
      {"missing", false, "", ReportCode::kReadFailed},
      {"empty", true, "", ReportCode::kContentEmpty},
      {"truncated", true, Sealed("1 [aaaaaaaaaaaaaaaa]\n2 [bbbbbbbbbbbbbbbbbb]\n").substr(0, 20),
       ReportCode::kDecryptFailed},
      {"empty text", true, Sealed(""), ReportCode::kContentEmpty},
      {"damaged line", true, Sealed("1 [a]\nxx [b]\n"), ReportCode::kParseFailed, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(Path().c_str());
    if (c.present) {
      ASSERT_TRUE(dir_.Write("rfile", c.content));
    }
    ReportResult r = ReadSync();
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.reports.size(), c.entries);
    EXPECT_FALSE(Exists());
  }
  // A file under another key fails to decrypt or to parse, never succeeds.
  ASSERT_TRUE(dir_.Write("rfile", Sealed("1 [a]\n2 [b]\n", other)));
  ReportResult r = ReadSync();
  EXPECT_TRUE(r.code == ReportCode::kDecryptFailed || r.code == ReportCode::kParseFailed ||
              r.code == ReportCode::kContentEmpty)
      << static_cast<int>(r.code);
  EXPECT_FALSE(Exists());
}

TEST_F(ReportFileTest, RefusalsAndEmptyPathTable) {
  // 8: the write task finds no directory.
  EXPECT_EQ(WriteSync({{1, "[a]"}}, ""), ReportCode::kPathEmpty);
  // 10: a second write while the first runs; its callback never runs.
  ReportWriter writer(loop_.base());
  int calls = 0;
  ASSERT_EQ(writer.AsyncWrite({{1, "[a]"}}, dir_.path(), [&](ReportCode) { ++calls; }), ReportCode::kSuccess);
  EXPECT_EQ(writer.AsyncWrite({{2, "[b]"}}, dir_.path(), [&](ReportCode) { calls += 100; }),
            ReportCode::kWriteRunning);
  ASSERT_TRUE(loop_.RunUntil([&] { return calls > 0; }));
  loop_.RunFor(50);
  EXPECT_EQ(calls, 1);
  // 9: a second read while the first runs.
  ReportReader reader(loop_.base());
  int reads = 0;
  ASSERT_EQ(reader.AsyncRead(dir_.path(), 5000, [&](ReportResult) { ++reads; }), ReportCode::kSuccess);
  EXPECT_EQ(reader.AsyncRead(dir_.path(), 5000, [&](ReportResult) { reads += 100; }), ReportCode::kReadRunning);
  ASSERT_TRUE(loop_.RunUntil([&] { return reads > 0; }));
  loop_.RunFor(50);
  EXPECT_EQ(reads, 1);
}

TEST_F(ReportFileTest, SlowReadTimesOutWhileTheLoopRunsOnAndTheLateResultIsIgnored) {
  ASSERT_EQ(WriteSync({{1, "[a]"}}, dir_.path()), ReportCode::kSuccess);
  SlowDisk disk;
  auto reader = std::make_unique<ReportReader>(loop_.base());
  std::vector<ReportCode> got;
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(reader->AsyncRead(dir_.path(), 50, [&](ReportResult r) { got.push_back(r.code); }),
            ReportCode::kSuccess);
  // A 10 ms timer keeps firing on time while the worker hangs.
  int64_t worst_late_ms = 0;
  auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
  while (got.empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    loop_.RunFor(10);
    auto now = std::chrono::steady_clock::now();
    worst_late_ms = std::max<int64_t>(
        worst_late_ms, std::chrono::duration_cast<std::chrono::milliseconds>(now - due).count());
    due = now + std::chrono::milliseconds(10);
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], ReportCode::kReadTimeout);
  EXPECT_LT(worst_late_ms, 200);
  EXPECT_EQ(reader->AsyncRead(dir_.path(), 50, [&](ReportResult) { got.push_back(ReportCode::kSuccess); }),
            ReportCode::kReadRunning);
  disk.Release();
  loop_.RunFor(200);
  EXPECT_EQ(got.size(), 1u) << "the late result is ignored";
  EXPECT_TRUE(Exists()) << "a timed-out read leaves the file";
  reader.reset();
}

TEST_F(ReportFileTest, DestroyingWithJobsRunningNeitherBlocksNorCalls) {
  int calls = 0;
  auto start = std::chrono::steady_clock::now();
  {
    SlowDisk disk;
    {
      ReportReader reader(loop_.base());
      ASSERT_EQ(reader.AsyncRead(dir_.path(), 5000, [&](ReportResult) { ++calls; }), ReportCode::kSuccess);
      ReportWriter writer(loop_.base());
      ASSERT_EQ(
          writer.AsyncWrite({{1, std::string(1 << 20, 'x')}}, dir_.path(), [&](ReportCode) { ++calls; }),
          ReportCode::kSuccess);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500 * zq_test::kSlowBuildScale));
  }
  loop_.RunFor(300);
  EXPECT_EQ(calls, 0);
}

// Whatever else sits at the path is never followed, never waited on, and is
// renamed so that the next write puts the file back.
TEST_F(ReportFileTest, NonFileAtThePathIsMovedAsideAndWritesWorkAgain) {
  const std::string elsewhere = dir_.File("elsewhere");
  const std::string valid = Sealed("1 [planted]\n");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    mode_t kind;
  };
  const Case cases[] = {
      {"symlink to a valid file",
       [&](const std::string& p) { ASSERT_EQ(symlink(elsewhere.c_str(), p.c_str()), 0); }, S_IFLNK},
      {"dangling symlink", [&](const std::string& p) { ASSERT_EQ(symlink("/nonexistent/x", p.c_str()), 0); },
       S_IFLNK},
      {"fifo without a writer", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, S_IFIFO},
      {"directory",
       [](const std::string& p) {
         ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
         ASSERT_TRUE(zq::WriteFile(p + "/inner", "x", false));
       },
       S_IFDIR},
      {"unix socket",
       [](const std::string& p) {
         int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(fd, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(p.size(), sizeof(addr.sun_path));
         p.copy(addr.sun_path, p.size());
         EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
         close(fd);
       },
       S_IFSOCK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zq_test::ShellOutput("rm -rf " + dir_.path() + "/*");
    ASSERT_TRUE(zq::WriteFile(elsewhere, valid, false));
    c.plant(Path());
    test::LogCapture log(lm::kWarn);
    auto start = std::chrono::steady_clock::now();
    ReportResult r = ReadSync(5000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2))
        << "never waits on the thing";
    EXPECT_EQ(r.code, ReportCode::kReadFailed);
    EXPECT_TRUE(r.reports.empty()) << "a link is not followed";
    EXPECT_FALSE(Exists());
    struct stat st;
    ASSERT_EQ(lstat((Path() + ".aside.1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.kind);
    EXPECT_GE(log.Find("moved aside to '" + Path() + ".aside.1'"), 0);
    std::string kept;
    ASSERT_TRUE(ReadFile(elsewhere, kept, 0));
    EXPECT_EQ(kept, valid) << "the link's target is left alone";
    ASSERT_EQ(WriteSync({{7, "[again]"}}, dir_.path()), ReportCode::kSuccess);
    r = ReadSync();
    ASSERT_EQ(r.code, ReportCode::kSuccess);
    ASSERT_EQ(r.reports.size(), 1u);
    EXPECT_EQ(r.reports[0].body, "[again]");
  }
  // A second planted thing takes the next free name; the first stays.
  ASSERT_EQ(unlink(Path().c_str()), 0);
  ASSERT_EQ(mkfifo(Path().c_str(), 0600), 0);
  EXPECT_EQ(ReadSync().code, ReportCode::kReadFailed);
  struct stat st;
  EXPECT_EQ(lstat((Path() + ".aside.1").c_str(), &st), 0);
  ASSERT_EQ(lstat((Path() + ".aside.2").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The checker on a Context, with its clocks in virtual time.
class ReportCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A wait for the first read's result must get the read, not its time-out:
    // a loaded machine or a sanitizer build takes longer than the default
    // 50 ms. The time-out's own test sets its own.
    config_->LocalReadTimout = 5000;
    LocalPaths::SetConfigPath(dir_.path());
    LocalPaths::SetReportPath();
    context_ = std::make_unique<Context>(loop_.base());
  }
  void TearDown() override {
    checker_.reset();
    // The checkers' last writes run on workers: they end before the folder
    // and the process go.
    WorkerThreads::JoinAll(5000);
    context_.reset();
    WorkerThreads::JoinAll(5000);
    LocalPaths::ClearReportPath();
  }
  void MakeChecker() {
    ReportChecker::Clocks clocks;
    clocks.steady_ms = [this] { return steady_ms_; };
    clocks.wall_ms = [this] { return wall_ms_; };
    checker_ = std::make_unique<ReportChecker>(context_.get(), clocks);
  }
  // The Context's own checker, once its first read of the file is done.
  void StartContextChecker(ReportChecker** out) {
    ReportChecker* checker = context_->report_manager_->checker();
    ASSERT_NE(checker, nullptr);
    checker->CheckLocalEnable();
    ASSERT_TRUE(loop_.RunUntil([&] { return checker->reads_done() == 1; }));
    *out = checker;
  }
  std::vector<uint64_t> Times() const {
    std::vector<uint64_t> out;
    for (const FailReport& r : checker_->fail_buffer()) out.push_back(r.time);
    return out;
  }
  static std::vector<std::string> Bodies(const std::vector<FailReport>& list) {
    std::vector<std::string> out;
    for (const FailReport& r : list) out.push_back(r.body);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string FileBytes() const {
    std::string bytes;
    EXPECT_TRUE(ReadFile(dir_.File("rfile"), bytes, 0));
    return bytes;
  }
  // The bodies in the file, sorted.
  std::vector<std::string> FileBodies() const {
    ReportResult r = OpenReportFile(FileBytes(), {});
    EXPECT_EQ(r.code, ReportCode::kSuccess);
    return Bodies(r.reports);
  }
  // The bodies in the file, sorted; empty while it is missing or torn.
  std::vector<std::string> QuietFileBodies() const {
    std::string bytes;
    if (!ReadFile(dir_.File("rfile"), bytes, 0)) return {};
    ReportResult r = OpenReportFile(bytes, {});
    return r.code == ReportCode::kSuccess ? Bodies(r.reports) : std::vector<std::string>();
  }
  // Waits for the file to hold `want` (sorted), written by jobs that outlive
  // their checker.
  bool WaitForFile(const std::vector<std::string>& want) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (QuietFileBodies() != want) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // A file from an earlier run: one line per body, all 10 ms older than wall_now.
  void PlantFile(const std::vector<std::string>& bodies, uint64_t wall_now) {
    std::string text;
    for (const std::string& b : bodies) text += std::to_string(wall_now - 10) + " " + b + "\n";
    ASSERT_TRUE(ReplaceFileWhole(dir_.path(), dir_.File("rfile"), Sealed(text)));
  }

  ScopedReportConfig config_;
  ScratchDir dir_{"zqrcheck"};
  TestLoop loop_;
  std::unique_ptr<Context> context_;
  std::unique_ptr<ReportChecker> checker_;
  uint64_t steady_ms_ = 100000000;
  uint64_t wall_ms_ = 1700000000000ull;
};

TEST_F(ReportCheckerTest, AgeAndSizeRules) {
  MakeChecker();
  const uint64_t day = 86400000;
  checker_->AddFail({steady_ms_ - day - 1, "old"});
  checker_->AddFail({steady_ms_ + 5, "future"});
  checker_->AddFail({steady_ms_ - day, "edge"});
  EXPECT_EQ(Times(), (std::vector<uint64_t>{steady_ms_ - day}));
  EXPECT_TRUE(checker_->timers_active());
  config_->MaxSaveCount = 2;
  checker_->AddFail({steady_ms_ - 30, "30"});  // room for two
  checker_->AddFail({steady_ms_ - 10, "10"});  // full: "edge" has the smallest time
  std::vector<std::string> bodies;
  for (const FailReport& r : checker_->fail_buffer()) bodies.push_back(r.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"30", "10"}));
  // Times 30, 10, 20 in that order: the third evicts the entry of time 10.
  checker_.reset();
  MakeChecker();
  for (uint64_t t : {30u, 10u, 20u}) checker_->AddFail({steady_ms_ - 1000 + t, std::to_string(t)});
  bodies.clear();
  for (const FailReport& r : checker_->fail_buffer()) bodies.push_back(r.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"30", "20"}));
  // MaxSaveCount 0 with an empty buffer evicts nothing.
  checker_.reset();
  config_->MaxSaveCount = 0;
  MakeChecker();
  checker_->AddFail({steady_ms_, "only"});
  EXPECT_EQ(checker_->fail_buffer().size(), 1u);
}

TEST_F(ReportCheckerTest, FullBufferLeavesInThreeChecks) {
  config_->MaxSaveCount = 300;
  MakeChecker();
  for (int i = 0; i < 300; ++i) checker_->AddFail({steady_ms_ - 300 + i, std::to_string(i)});
  std::vector<size_t> handed;
  for (int tick = 0; tick < 3; ++tick) {
    size_t before = context_->report_manager_->checker_request_count();
    checker_->OnCheckTimer();
    handed.push_back(context_->report_manager_->checker_request_count() - before);
  }
  EXPECT_EQ(handed, (std::vector<size_t>{120, 120, 60}));
  EXPECT_TRUE(checker_->fail_buffer().empty());
  // All 300 are out for re-sending and may come back: the timers go on.
  checker_->OnCheckTimer();
  EXPECT_TRUE(checker_->timers_active());
  const std::vector<FailReport> out = checker_->resending();
  for (const FailReport& r : out) checker_->OnResendDelivered(r);
  checker_->OnCheckTimer();
  EXPECT_FALSE(checker_->timers_active()) << "an empty check stops both timers";
}

TEST_F(ReportCheckerTest, FileKeepsWallClockTimesAcrossARestart) {
  config_->LocalEnable = true;
  MakeChecker();
  checker_->AddFail({steady_ms_ - 5000, "[5]"});
  checker_->WriteLocalReport();
  ASSERT_TRUE(loop_.RunUntil([&] { return checker_->writes_done() == 1; }));
  EXPECT_EQ(checker_->last_write_code(), 0);
  // The raw file holds wall-clock times.
  std::string bytes;
  ASSERT_TRUE(ReadFile(dir_.File("rfile"), bytes, 0));
  ReportResult raw = OpenReportFile(bytes, {});
  ASSERT_EQ(raw.reports.size(), 1u);
  EXPECT_EQ(raw.reports[0].time, wall_ms_ - 5000);
  // A new process after a reboot: a small steady clock, the wall clock later.
  checker_.reset();
  steady_ms_ = 20000;
  wall_ms_ += 60000;
  MakeChecker();
  ASSERT_TRUE(loop_.RunUntil([&] { return checker_->reads_done() == 1; }));
  ASSERT_EQ(checker_->fail_buffer().size(), 1u);
  EXPECT_EQ(checker_->fail_buffer()[0].body, "[5]");
  EXPECT_EQ(checker_->fail_buffer()[0].time, 1u) << "older than the boot: as old as the clock allows";
  // A write tick during a write is skipped, not refused.
  checker_->WriteLocalReport();
  checker_->WriteLocalReport();
  EXPECT_EQ(checker_->write_fail_count(), 0u);
  ASSERT_TRUE(loop_.RunUntil([&] { return checker_->writes_done() == 1; }));
}


TEST_F(ReportCheckerTest, LocalEnableTurnedOnLaterStartsARead) {
  ASSERT_TRUE(ReplaceFileWhole(dir_.path(), dir_.File("rfile"), Sealed(std::to_string(wall_ms_ - 10) + " [\"x\"]\n")));
  config_->LocalEnable = false;
  MakeChecker();
  loop_.RunFor(50);
  EXPECT_EQ(checker_->reads_done(), 0u);
  EXPECT_FALSE(checker_->reading());
  config_->LocalEnable = true;
  checker_->CheckLocalEnable();  // after a finished upload
  ASSERT_TRUE(loop_.RunUntil([&] { return checker_->reads_done() == 1; }));
  ASSERT_EQ(checker_->fail_buffer().size(), 1u);
  EXPECT_EQ(checker_->fail_buffer()[0].time, steady_ms_ - 10);
  EXPECT_TRUE(checker_->timers_active());
  config_->LocalEnable = false;
  checker_->CheckLocalEnable();
  EXPECT_FALSE(checker_->timers_active());
  EXPECT_EQ(checker_->fail_buffer().size(), 1u) << "the buffer stays";
}

TEST_F(ReportCheckerTest, DestroyedWithJobsRunningNeitherBlocksNorCallsBack) {
  SlowDisk disk;
  config_->LocalEnable = true;
  config_->LocalReadTimout = 5000;
  MakeChecker();  // its read hangs on the slow disk
  checker_->AddFail({steady_ms_, std::string(1 << 20, 'y')});
  checker_->WriteLocalReport();
  EXPECT_TRUE(checker_->reading());
  EXPECT_FALSE(checker_->writing()) << "no write replaces a file still being read";
  auto start = std::chrono::steady_clock::now();
  checker_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200 * zq_test::kSlowBuildScale));
  disk.Release();     // frees the hanging read
  loop_.RunFor(300);  // late completions find nobody
  // The same with a write running once the file has been read.
  MakeChecker();
  ASSERT_TRUE(loop_.RunUntil([&] { return checker_->reads_done() == 1; }));
  checker_->AddFail({steady_ms_, std::string(1 << 20, 'y')});
  checker_->WriteLocalReport();
  EXPECT_TRUE(checker_->writing());
  start = std::chrono::steady_clock::now();
  checker_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200 * zq_test::kSlowBuildScale));
  loop_.RunFor(300);
}

// A read that outlasts LocalReadTimout is not dropped: write ticks wait, and
// its late result joins the buffer before the file is replaced.
TEST_F(ReportCheckerTest, SlowReadIsMergedBeforeAnyWriteReplacesTheFile) {
  PlantFile({"[\"a\"]", "[\"b\"]"}, wall_ms_);
  const std::string planted = FileBytes();
  SlowDisk disk;
  config_->LocalEnable = true;
  config_->LocalReadTimout = 20;
  MakeChecker();
  ASSERT_TRUE(loop_.RunUntil([&] { return checker_->reads_done() == 1; }));
  EXPECT_EQ(checker_->last_read_code(), static_cast<int>(ReportCode::kReadTimeout));
  checker_->AddFail({steady_ms_, "[\"new\"]"});
  checker_->WriteLocalReport();
  loop_.RunFor(100);
  EXPECT_EQ(checker_->writes_done(), 0u);
  EXPECT_EQ(FileBytes(), planted) << "the unread file stays as it was";
  disk.Release();
  ASSERT_TRUE(loop_.RunUntil([&] { return checker_->writes_done() == 1; }));
  EXPECT_EQ(checker_->last_read_code(), 0);
  EXPECT_EQ(checker_->last_write_code(), 0);
  const std::vector<std::string> all = {"[\"a\"]", "[\"b\"]", "[\"new\"]"};
  EXPECT_EQ(Bodies(checker_->fail_buffer()), all);
  EXPECT_EQ(FileBodies(), all);
  // LocalEnable going off and on again reads nothing twice.
  config_->LocalEnable = false;
  checker_->CheckLocalEnable();
  config_->LocalEnable = true;
  checker_->CheckLocalEnable();
  loop_.RunFor(50);
  EXPECT_EQ(checker_->reads_done(), 2u);
  EXPECT_EQ(Bodies(checker_->fail_buffer()), all);
  EXPECT_TRUE(checker_->timers_active());
}

// The store stepped through a whole re-send cycle on the Context's own
// manager and checker; after every step the file is what a crash would leave.
// Every body is in the file or delivered, never both once the step is over,
// so a restart re-sends each undelivered body once and repeats none.
TEST_F(ReportCheckerTest, ResendCycleKeepsEveryBodyInTheFileUntilDelivered) {
  const std::vector<std::string> all = {"[0]", "[1]", "[2]", "[3]", "[4]"};
  // The Context's checker keeps the real clocks.
  PlantFile(all, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count()));
  // Nothing fires by itself: the test drives each step. The manager's workers
  // are resolved before the loop turns, so none ever uploads.
  config_->CheckInterval = 600000;
  config_->FailReportInterval = 100000;  // hands over 6 at a time
  config_->WriteInterval = 600000;
  config_->LocalEnable = true;
  ReportManager* manager = context_->report_manager_.get();
  ReportChecker* checker = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartContextChecker(&checker));
  std::vector<std::string> delivered;
  auto expect_whole = [&](const std::string& step) {
    SCOPED_TRACE(step);
    ASSERT_TRUE(loop_.RunUntil([&] { return !checker->writing(); }));
    std::vector<std::string> in_file = FileBodies();
    for (const std::string& body : all) {
      size_t seen = std::count(in_file.begin(), in_file.end(), body) +
                    std::count(delivered.begin(), delivered.end(), body);
      EXPECT_EQ(seen, 1u) << body;
    }
  };
  expect_whole("read");
  checker->OnCheckTimer();
  EXPECT_TRUE(checker->fail_buffer().empty());
  EXPECT_EQ(checker->resending().size(), 5u);
  EXPECT_EQ(manager->checker_request_count(), 5u);
  expect_whole("handed over");
  for (size_t i = 0; i < all.size(); ++i) {
    manager->OnFailTimer();
    ReportWorker* worker = const_cast<ReportWorker*>(manager->fail_worker());
    ASSERT_NE(worker, nullptr) << i;
    const std::string body = worker->body();
    EXPECT_EQ(body, all[i]);
    expect_whole("upload of " + body + " in flight");
    if (body == "[1]") {
      manager->OnWorkerFailed(worker);
      EXPECT_EQ(Bodies(checker->fail_buffer()), std::vector<std::string>{"[1]"});
      expect_whole("refused again");
      continue;
    }
    manager->OnWorkerDone(worker);
    delivered.push_back(body);
    EXPECT_TRUE(checker->resend_held());
    manager->OnFailTimer();
    EXPECT_EQ(manager->fail_worker(), nullptr) << "the next re-send waits for the file";
    expect_whole("delivered " + body);
    EXPECT_FALSE(checker->resend_held());
  }
  EXPECT_TRUE(checker->resending().empty());
  EXPECT_EQ(FileBodies(), std::vector<std::string>{"[1]"});
  // A restart reads back only what is still owed.
  context_.reset();
  context_ = std::make_unique<Context>(loop_.base());
  checker = context_->report_manager_->checker();
  ASSERT_TRUE(loop_.RunUntil([&] { return checker->reads_done() == 1; }));
  EXPECT_EQ(Bodies(checker->fail_buffer()), std::vector<std::string>{"[1]"});
}

// A refusal goes to the file at once, not at the next write tick; the
// timers keep going while handed-over bodies are out for re-sending.
TEST_F(ReportCheckerTest, RefusalReachesTheFileAtOnceAndTimersRunWhileBodiesAreOut) {
  config_->LocalEnable = true;
  config_->WriteInterval = 600000;  // no tick helps here
  config_->CheckInterval = 600000;
  MakeChecker();
  ASSERT_TRUE(loop_.RunUntil([&] { return checker_->reads_done() == 1; }));
  checker_->AddFail({steady_ms_, "[1]"});
  ASSERT_TRUE(loop_.RunUntil([&] { return checker_->writes_done() == 1; }));
  EXPECT_EQ(FileBodies(), std::vector<std::string>{"[1]"});
  // Two more while a write runs: the second write follows the first.
  checker_->AddFail({steady_ms_, "[2]"});
  checker_->AddFail({steady_ms_, "[3]"});
  const std::vector<std::string> all = {"[1]", "[2]", "[3]"};
  ASSERT_TRUE(loop_.RunUntil([&] { return !checker_->writing() && QuietFileBodies() == all; }));
  // All three handed over: an empty buffer with bodies out stops nothing.
  checker_->OnCheckTimer();
  EXPECT_TRUE(checker_->fail_buffer().empty());
  ASSERT_EQ(checker_->resending().size(), 3u);
  checker_->OnCheckTimer();
  EXPECT_TRUE(checker_->timers_active()) << "bodies wait in the re-send list";
  EXPECT_EQ(FileBodies(), all);
}

// The next report waits until a refused body is in the file, so that a kill
// in between cannot take it.
TEST_F(ReportCheckerTest, NextReportWaitsUntilARefusalIsStored) {
  config_->LocalEnable = true;
  config_->DisableSample = true;
  ReportManager* manager = context_->report_manager_.get();
  ReportChecker* checker = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartContextChecker(&checker));
  test::FakeRecord record(0, "{\"n\":1}");
  manager->AddRecord(&record, "[T]", false);
  checker->AddFail({GetSteadyTimeMs(), "[0]"});
  ASSERT_TRUE(checker->writing());
  EXPECT_TRUE(checker->uploads_held());
  manager->OnCheckTimer();
  EXPECT_EQ(manager->worker_count(), 0u) << "the refusal is not stored yet";
  EXPECT_EQ(manager->records().size(), 1u);
  ASSERT_TRUE(loop_.RunUntil([&] { return !checker->writing(); }));
  EXPECT_EQ(QuietFileBodies(), std::vector<std::string>{"[0]"});
  EXPECT_FALSE(checker->uploads_held());
  manager->OnCheckTimer();
  EXPECT_EQ(manager->worker_count(), 1u);
  EXPECT_TRUE(manager->records().empty());
}

// A re-sent body refused again never left the file: the next report does not
// wait for its write, as it does for a body refused for the first time.
TEST_F(ReportCheckerTest, RefusedResendHoldsNoReport) {
  config_->LocalEnable = true;
  config_->DisableSample = true;
  ReportChecker* checker = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartContextChecker(&checker));
  const FailReport stored{GetSteadyTimeMs(), "[0]"};
  checker->AddFail(stored);
  ASSERT_TRUE(loop_.RunUntil([&] { return !checker->writing(); }));
  ASSERT_EQ(QuietFileBodies(), std::vector<std::string>{"[0]"});
  checker->OnCheckTimer();  // handed over for a re-send
  ASSERT_EQ(checker->resending().size(), 1u);
  ASSERT_TRUE(checker->TakeBackResend(stored));
  checker->AddFail(stored, /*in_file=*/true);
  EXPECT_TRUE(checker->writing());
  EXPECT_FALSE(checker->uploads_held());
  EXPECT_EQ(QuietFileBodies(), std::vector<std::string>{"[0]"}) << "kept while the write runs";
  checker->AddFail({GetSteadyTimeMs(), "[1]"});
  EXPECT_TRUE(checker->uploads_held()) << "a first refusal still holds";
}

// A close keeps bodies that were refused and wait for their retry: they go
// to the file with the rest.
TEST_F(ReportCheckerTest, CloseKeepsBodiesWaitingForARetry) {
  config_->LocalEnable = true;
  config_->DisableSample = true;
  config_->RetryCount = 3;
  ReportManager* manager = context_->report_manager_.get();
  ReportChecker* checker = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartContextChecker(&checker));
  test::FakeRecord record(0, "{\"n\":2}");
  manager->AddRecord(&record, "[T]", false);
  manager->OnCheckTimer();
  ASSERT_EQ(manager->worker_count(), 1u);
  manager->OnWorkerFailed(const_cast<ReportWorker*>(manager->workers()[0]));
  ASSERT_EQ(manager->retry_request_count(), 1u);
  context_.reset();
  EXPECT_TRUE(WaitForFile({"[{\"n\":2}]"}));
  WorkerThreads::JoinAll(5000);
  context_ = std::make_unique<Context>(loop_.base());
}

// What changed since the last write goes to the file when the checker goes
// (the library closes), after any write still running and merged with a
// file it never got to read.
TEST_F(ReportCheckerTest, DestructionWritesWhatTheFileLacks) {
  config_->LocalEnable = true;
  config_->WriteInterval = 600000;
  MakeChecker();
  ASSERT_TRUE(loop_.RunUntil([&] { return checker_->reads_done() == 1; }));
  checker_->AddFail({steady_ms_, "[1]"});  // its write starts
  checker_->AddFail({steady_ms_, "[2]"});  // waits for that one
  ASSERT_TRUE(checker_->writing());
  checker_.reset();
  const std::vector<std::string> both = {"[1]", "[2]"};
  EXPECT_TRUE(WaitForFile(both)) << "the last write lands after the one before";
  WorkerThreads::JoinAll(5000);
  // A close before the file was read: the last write keeps the file's bodies.
  PlantFile({"[\"old\"]"}, wall_ms_);
  {
    SlowDisk disk;
    MakeChecker();
    checker_->AddFail({steady_ms_, "[\"new\"]"});
    EXPECT_FALSE(checker_->writing());
    checker_.reset();
  }
  EXPECT_TRUE(WaitForFile({"[\"new\"]", "[\"old\"]"}));
  WorkerThreads::JoinAll(5000);
  // Nothing changed since the last write: no write at all.
  MakeChecker();
  ASSERT_TRUE(loop_.RunUntil([&] { return checker_->reads_done() == 1; }));
  const std::string before = FileBytes();
  checker_.reset();
  loop_.RunFor(100);
  EXPECT_EQ(FileBytes(), before);
}

// The cipher has no integrity check: a damaged entry is dropped with a
// warning, never handed on for upload, and the others stay.
TEST_F(ReportCheckerTest, DamagedEntriesAreDroppedNotSent) {
  config_->LocalEnable = true;
  config_->WriteInterval = 600000;
  struct Case {
    const char* name;
    std::string line;  // after the time and the space
    bool kept;
  };
  const Case cases[] = {
      {"upload body", "[{\"act\":\"fb\"}]", true},
      {"garbled bytes", "[{\"act\":\x8f\x02\xc3\x28\"fb\"}]", false},
      {"an object, not an array", "{\"act\":\"fb\"}", false},
      {"two entries run together", "[1]\x01\x9a" "1699999999990 [2]", false},
      {"cut short", "[{\"act\":\"f", false},
      {"nul inside", std::string("[1]\0[2]", 7), false},
  };
  std::string text;
  size_t bad = 0;
  for (const Case& c : cases) {
    text += std::to_string(wall_ms_ - 10) + " " + c.line + "\n";
    bad += c.kept ? 0 : 1;
  }
  text += std::to_string(wall_ms_ + 60000) + " [\"from the future\"]\n";
  ++bad;
  ASSERT_TRUE(ReplaceFileWhole(dir_.path(), dir_.File("rfile"), Sealed(text)));
  {
    test::LogCapture log(lm::kWarn);
    MakeChecker();
    ASSERT_TRUE(loop_.RunUntil([&] { return checker_->reads_done() == 1; }));
    EXPECT_EQ(Bodies(checker_->fail_buffer()), std::vector<std::string>{"[{\"act\":\"fb\"}]"});
    EXPECT_EQ(log.Count("dropped a damaged entry of the local report file"), static_cast<int>(bad));
  }
  // One flipped byte of real ciphertext, at offsets spread over the file:
  // whatever is read back is one of the bodies written.
  std::vector<std::string> originals;
  text.clear();
  for (int i = 0; i < 6; ++i) {
    originals.push_back("[{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(20 + i, 'p') + "\"}]");
    text += std::to_string(wall_ms_ - 10) + " " + originals.back() + "\n";
  }
  const std::string sealed = Sealed(text);
  // Each damage garbles one plaintext block whole; a flipped byte also flips
  // the same byte of the next block (that one change the format cannot
  // tell), an overwritten block garbles the next one whole.
  auto one_byte_from_an_original = [&](const std::string& body) {
    for (const std::string& o : originals) {
      if (o.size() != body.size()) continue;
      size_t diff = 0;
      for (size_t i = 0; i < o.size(); ++i) diff += o[i] != body[i];
      if (diff <= 1) return true;
    }
    return false;
  };
  std::mt19937 rng(7);
  for (int overwrite = 0; overwrite < 2; ++overwrite) {
    for (size_t offset = 3; offset < sealed.size(); offset += 29) {
      SCOPED_TRACE((overwrite ? "overwritten block at " : "flipped byte ") + std::to_string(offset));
      std::string damaged = sealed;
      if (overwrite) {
        for (size_t i = offset / 16 * 16; i < offset / 16 * 16 + 16; ++i) damaged[i] = static_cast<char>(rng());
      } else {
        damaged[offset] = static_cast<char>(damaged[offset] ^ 0x5a);
      }
      checker_.reset();
      WorkerThreads::JoinAll(5000);  // a last write of the checker before lands first
      ASSERT_TRUE(ReplaceFileWhole(dir_.path(), dir_.File("rfile"), damaged));
      MakeChecker();
      ASSERT_TRUE(loop_.RunUntil([&] { return checker_->reads_done() == 1; }));
      for (const FailReport& r : checker_->fail_buffer()) {
        if (overwrite) {
          EXPECT_NE(std::find(originals.begin(), originals.end(), r.body), originals.end()) << r.body;
        } else {
          EXPECT_TRUE(one_byte_from_an_original(r.body)) << r.body;
        }
      }
      // A damaged block spoils at most the two lines it touches.
      if (checker_->last_read_code() == 0) {
        EXPECT_GE(checker_->fail_buffer().size(), originals.size() - 2);
      }
    }
  }
}

// A failed write says why and where: a full disk and a read-only folder do
// not look the same.
TEST_F(ReportCheckerTest, WriteFailureNamesItsCauseAndFile) {
  config_->LocalEnable = true;
  config_->WriteInterval = 600000;
  ASSERT_TRUE(zq::WriteFile(dir_.File("plain"), "x", false));
  // A directory at the file's name that cannot be moved aside: every aside
  // name is taken.
  const std::string stuck = dir_.File("stuck");
  ASSERT_TRUE(CreateDirectories(stuck + "/rfile/inner", true));
  for (int i = 1; i <= 16; ++i) ASSERT_TRUE(zq::WriteFile(stuck + "/rfile.aside." + std::to_string(i), "x", false));
  struct Case {
    const char* name;
    std::string folder;
    std::string line;
  };
  const Case cases[] = {
      {"folder under a file", dir_.File("plain") + "/sub",
       "write local report failed: 1, Not a directory '" + dir_.File("plain") + "/sub'"},
      {"a directory holds the name", stuck, "write local report failed: 3, Is a directory '" + stuck + "/rfile'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalPaths::SetConfigPath(c.folder);
    LocalPaths::SetReportPath();
    test::LogCapture log(lm::kError);
    MakeChecker();
    ASSERT_TRUE(loop_.RunUntil([&] { return checker_->reads_done() == 1; }));
    checker_->AddFail({steady_ms_, "[1]"});
    ASSERT_TRUE(loop_.RunUntil([&] { return checker_->writes_done() == 1; }));
    EXPECT_NE(checker_->last_write_code(), 0);
    EXPECT_GE(log.Find("[ReportChecker] " + c.line), 0) << c.line;
    checker_.reset();
  }
}

// A second process on the folder reads, writes and removes nothing there,
// and says so once.
TEST_F(ReportCheckerTest, AnotherProcessOnTheFolderLeavesItsFileAlone) {
  PlantFile({"[7]"}, wall_ms_);
  const std::string planted = FileBytes();
  context_.reset();
  // The owner: flock conflicts between open files, also within one process.
  int owner = open(dir_.File(LocalFolderLock::kFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(owner, 0);
  ASSERT_EQ(flock(owner, LOCK_EX | LOCK_NB), 0);
  config_->LocalEnable = true;
  config_->WriteInterval = 50;
  {
    test::LogCapture log(lm::kWarn);
    context_ = std::make_unique<Context>(loop_.base());
    ReportChecker* checker = context_->report_manager_->checker();
    ASSERT_NE(checker, nullptr);
    EXPECT_FALSE(checker->StorageOn());
    checker->AddFail({GetSteadyTimeMs(), "[8]"});
    loop_.RunFor(200);
    EXPECT_EQ(checker->reads_done(), 0u);
    EXPECT_EQ(checker->writes_done(), 0u);
    context_.reset();
    loop_.RunFor(100);
    EXPECT_EQ(log.Count("is in use by another process"), 1);
  }
  EXPECT_EQ(FileBytes(), planted);
  close(owner);
  context_ = std::make_unique<Context>(loop_.base());
}


// The folder is locked by its resolved name, and the file goes there: a link
// swapped to a folder another process then locks does not take this
// process's writes with it.
TEST_F(ReportCheckerTest, WritesGoWhereTheLockIsHeldAfterALinkSwap) {
  const std::string real_a = dir_.File("realA");
  const std::string real_b = dir_.File("realB");
  const std::string link = dir_.File("cache");
  ASSERT_EQ(mkdir(real_a.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(real_b.c_str(), 0700), 0);
  ASSERT_EQ(symlink(real_a.c_str(), link.c_str()), 0);
  context_.reset();
  LocalPaths::SetConfigPath(link);
  LocalPaths::SetReportPath();
  config_->LocalEnable = true;
  config_->WriteInterval = 600000;
  config_->CheckInterval = 600000;
  context_ = std::make_unique<Context>(loop_.base());
  MakeChecker();
  ASSERT_TRUE(loop_.RunUntil([&] { return checker_->reads_done() == 1; }));
  ASSERT_TRUE(checker_->StorageOn());
  ASSERT_EQ(unlink(link.c_str()), 0);
  ASSERT_EQ(symlink(real_b.c_str(), link.c_str()), 0);
  // The second process locks the folder the name leads to now.
  int ready[2];
  int hold[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
  // The read's thread has ended but nobody joined it yet; a child forked
  // without exec would count it as leaked when it exits.
  WorkerThreads::JoinAll(5000);
  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    close(hold[1]);
    close(ready[0]);
    int fd = open((real_b + "/" + LocalFolderLock::kFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    char answer = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
    if (write(ready[1], &answer, 1) != 1) _exit(2);
    char byte;
    while (read(hold[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(hold[0]);
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  close(ready[0]);
  EXPECT_EQ(answer, '1') << "the other process locked the new target";
  checker_->AddFail({steady_ms_, "[1]"});
  EXPECT_TRUE(loop_.RunUntil([&] { return checker_->writes_done() == 1; }));
  std::string bytes;
  EXPECT_TRUE(ReadFile(real_a + "/rfile", bytes, 0)) << "written where the lock is held";
  EXPECT_EQ(Bodies(OpenReportFile(bytes, {}).reports), std::vector<std::string>{"[1]"});
  EXPECT_NE(access((real_b + "/rfile").c_str(), F_OK), 0) << "nothing in the other process's folder";
  close(hold[1]);
  int status = -1;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A damaged file that still holds whole entries is read as far as it goes
// and stays, for the next write to replace; one with nothing whole goes.
TEST_F(ReportFileTest, DamagedFileGivesItsWholeEntriesAndStays) {
  const Lines lines(12);
  const std::string sealed = Sealed(lines.text);
  const size_t size = sealed.size();
  struct Case {
    const char* name;
    std::string content;
    ReportCode code;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"cut inside a block", sealed.substr(0, size / 2 + 5), ReportCode::kDecryptFailed,
       lines.Before((size / 2 + 5) / 16 * 16)},
      {"cut at a block", sealed.substr(0, size / 32 * 16), ReportCode::kDecryptFailed,
       lines.Before(size / 32 * 16)},
      {"last block gone", sealed.substr(0, size - 16), ReportCode::kDecryptFailed, lines.Before(size - 16)},
      {"one byte short", sealed.substr(0, size - 1), ReportCode::kDecryptFailed, lines.Before(size - 16)},
      {"nothing whole", sealed.substr(0, 20), ReportCode::kDecryptFailed, {}},
      {"a time that is no number", Sealed("1 [1]\nx1 [2]\n3 [3]\n"), ReportCode::kParseFailed, {"[1]", "[3]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(dir_.Write("rfile", c.content));
    test::LogCapture log(lm::kError);
    ReportResult r = ReadSync();
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(BodiesOf(r), c.want);
    EXPECT_EQ(Exists(), !c.want.empty());
    if (!c.want.empty()) {
      EXPECT_GE(log.Find("kept until the next write"), 0);
    }
    unlink(Path().c_str());
  }
}

// A host that exits while the file is being written, the write still counted
// or let go by a close's bounded wait: exit waits for it, so the file lands
// whole and nothing runs into OpenSSL's exit cleanup.
TEST_F(ReportFileTest, ExitWhileAWriteRunsLeavesTheWholeFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test's child runs this program again: it takes this folder.
  if (getenv("ZQ_EXIT_WRITE_DIR") == nullptr) setenv("ZQ_EXIT_WRITE_DIR", dir_.path().c_str(), 1);
  const std::string dir = getenv("ZQ_EXIT_WRITE_DIR");
  std::vector<FailReport> entries;
  for (uint64_t i = 0; i < 2000; ++i) entries.push_back({i, "[\"" + std::string(1000, 'a' + i % 26) + "\"]"});
  for (bool let_go : {false, true}) {
    for (int run = 0; run < 10; ++run) {
      SCOPED_TRACE(std::string(let_go ? "let go" : "running") + " run " + std::to_string(run));
      unlink(Path().c_str());
      EXPECT_EXIT(
          {
            auto* writer = new ReportWriter(loop_.base());  // never deleted: the host just leaves
            writer->AsyncWrite(entries, dir, [](ReportCode) {});
            if (let_go) WorkerThreads::JoinAll(0);
            std::exit(0);
          },
          ::testing::ExitedWithCode(0), "");
      ReportResult r = ReadSync();
      EXPECT_EQ(r.code, ReportCode::kSuccess);
      EXPECT_EQ(r.reports.size(), entries.size());
    }
  }
  unsetenv("ZQ_EXIT_WRITE_DIR");
}

// The file never grows past what the reader reads: the writer drops the
// oldest entries to stay within it, and a larger file met on disk (another
// build wrote it) gives the whole entries of its first part instead of being
// deleted with them. The limit is set small here; the real one is 64 MiB.
TEST_F(ReportFileTest, FileStaysWithinTheReadLimitAndALargerOneKeepsItsEntries) {
  constexpr size_t kLimit = 8192;
  struct ResetLimit {
    ~ResetLimit() { SetReportFileLimitForTest(0); }
  } reset;
  std::vector<FailReport> entries;
  for (uint64_t i = 0; i < 80; ++i) {
    entries.push_back({1000 + i, "[\"entry " + std::to_string(i) + " " + std::string(100, 'e') + "\"]"});
  }
  auto is_run_of = [](const std::vector<std::string>& got, const std::vector<FailReport>& all, bool newest) {
    if (got.empty() || got.size() > all.size()) return false;
    const size_t first = newest ? all.size() - got.size() : 0;
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i] != all[first + i].body) return false;
    }
    return true;
  };
  const std::string large = "[\"" + std::string(3 * kLimit, 'x') + "\"]";
  {
    SCOPED_TRACE("writer");
    SetReportFileLimitForTest(kLimit);
    std::vector<FailReport> written = entries;
    written.push_back({5000, large});           // newest, and alone past the limit
    written.insert(written.begin(), {10, "[\"oldest\"]"});
    test::LogCapture log(lm::kWarn);
    ASSERT_EQ(WriteSync(written, dir_.path()), ReportCode::kSuccess);
    struct stat st;
    ASSERT_EQ(stat(Path().c_str(), &st), 0);
    EXPECT_LE(static_cast<size_t>(st.st_size), kLimit);
    ReportResult r = ReadSync();
    ASSERT_EQ(r.code, ReportCode::kSuccess);
    // The large entry fits no file; of the others the newest that fit stay.
    const std::vector<std::string> got = BodiesOf(r);
    EXPECT_TRUE(is_run_of(got, entries, /*newest=*/true)) << got.size() << " entries";
    EXPECT_GE(got.size(), 60u);
    EXPECT_LT(got.size(), entries.size());
    EXPECT_GE(log.Find("oldest entries dropped"), 0);
  }
  {
    SCOPED_TRACE("reader");
    SetReportFileLimitForTest(0);
    std::vector<FailReport> written = entries;
    written.push_back({5000, large});
    ASSERT_EQ(WriteSync(written, dir_.path()), ReportCode::kSuccess);
    SetReportFileLimitForTest(kLimit);
    test::LogCapture log(lm::kWarn);
    ReportResult r = ReadSync();
    EXPECT_EQ(r.code, ReportCode::kDecryptFailed);
    const std::vector<std::string> got = BodiesOf(r);
    EXPECT_TRUE(is_run_of(got, entries, /*newest=*/false)) << got.size() << " entries";
    EXPECT_GE(got.size(), 60u) << "every whole entry before the limit";
    EXPECT_TRUE(Exists()) << "kept until the next write";
    EXPECT_GE(log.Find("only its first part is read"), 0);
  }
}

// Cut at a random place, the file gives the checker every entry that stood
// whole before the cut; a line whose time is not a number is dropped alone.
// The next write puts the entries back whole.
TEST_F(ReportCheckerTest, DamagedFileLosesOnlyWhatIsDamaged) {
  config_->LocalEnable = true;
  config_->MaxSaveCount = 1000;
  config_->WriteInterval = 600000;
  const Lines lines(240, wall_ms_ - 10);
  const std::string sealed = Sealed(lines.text);
  std::mt19937 rng(67);
  for (int run = 0; run < 3; ++run) {
    const size_t cut = std::uniform_int_distribution<size_t>(16, sealed.size() - 1)(rng);
    SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(sealed.size()));
    checker_.reset();
    WorkerThreads::JoinAll(5000);
    ASSERT_TRUE(ReplaceFileWhole(dir_.path(), dir_.File("rfile"), sealed.substr(0, cut)));
    MakeChecker();
    ASSERT_TRUE(loop_.RunUntil([&] { return checker_->reads_done() == 1; }));
    std::vector<std::string> want = lines.Before(cut / 16 * 16);
    ASSERT_FALSE(want.empty());
    std::vector<std::string> got;
    for (const FailReport& r : checker_->fail_buffer()) got.push_back(r.body);
    EXPECT_EQ(got, want);
    checker_.reset();  // its last write replaces the damaged file
    std::sort(want.begin(), want.end());
    EXPECT_TRUE(WaitForFile(want));
    EXPECT_EQ(FileBodies(), want);
  }
  // A time that is not a number, between good lines.
  checker_.reset();
  WorkerThreads::JoinAll(5000);
  const std::string t = std::to_string(wall_ms_ - 10);
  ASSERT_TRUE(ReplaceFileWhole(dir_.path(), dir_.File("rfile"),
                               Sealed(t + " [1]\n" + t + "x [2]\n" + t + " [3]\n")));
  MakeChecker();
  ASSERT_TRUE(loop_.RunUntil([&] { return checker_->reads_done() == 1; }));
  EXPECT_EQ(Bodies(checker_->fail_buffer()), (std::vector<std::string>{"[1]", "[3]"}));
  checker_.reset();
  EXPECT_TRUE(WaitForFile({"[1]", "[3]"}));
}


// The folder removed under a running checker: the next write locks the new
// folder before the file goes in, so a second process stays out; when a
// second process locked it first, this one writes nothing there and says so.
TEST_F(ReportCheckerTest, AFolderRemovedUnderTheCheckerKeepsOneOwner) {
  config_->LocalEnable = true;
  config_->WriteInterval = 600000;
  const std::string folder = dir_.File("store");
  LocalPaths::SetConfigPath(folder);
  LocalPaths::SetReportPath();
  const std::string lock_path = folder + "/" + LocalFolderLock::kFileName;
  auto locked_here = [&] {
    int probe = open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    if (probe < 0) return false;
    bool held = flock(probe, LOCK_EX | LOCK_NB) != 0;
    close(probe);
    return held;
  };
  MakeChecker();
  ASSERT_TRUE(loop_.RunUntil([&] { return checker_->reads_done() == 1; }));
  checker_->AddFail({steady_ms_, "[1]"});
  ASSERT_TRUE(loop_.RunUntil([&] { return checker_->writes_done() == 1; }));
  ASSERT_TRUE(locked_here());
  RemoveDirectoryRecursive(folder.c_str());
  checker_->AddFail({steady_ms_, "[2]"});
  ASSERT_TRUE(loop_.RunUntil([&] { return checker_->writes_done() == 2; }));
  EXPECT_EQ(checker_->last_write_code(), 0);
  EXPECT_TRUE(locked_here()) << "locked again with the file";
  std::string bytes;
  ASSERT_TRUE(ReadFile(folder + "/rfile", bytes, 0));
  EXPECT_EQ(Bodies(OpenReportFile(bytes, {}).reports), (std::vector<std::string>{"[1]", "[2]"}));
  // Removed again, and another process is first on the new folder.
  RemoveDirectoryRecursive(folder.c_str());
  ASSERT_TRUE(CreateDirectories(folder, true));
  int other = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  const std::string theirs = Sealed(std::to_string(wall_ms_ - 10) + " [\"theirs\"]\n");
  ASSERT_TRUE(ReplaceFileWhole(folder, folder + "/rfile", theirs));
  {
    test::LogCapture log(lm::kWarn);
    checker_->AddFail({steady_ms_, "[3]"});
    ASSERT_TRUE(loop_.RunUntil([&] { return checker_->writes_done() == 3; }));
    EXPECT_EQ(checker_->last_write_code(), static_cast<int>(ReportCode::kWriteFailed));
    EXPECT_GE(log.Find("write local report failed: 3, folder taken by another process '" + folder + "'"), 0);
    EXPECT_FALSE(checker_->StorageOn());
    checker_->AddFail({steady_ms_, "[4]"});
    loop_.RunFor(100);
    EXPECT_EQ(checker_->writes_done(), 3u) << "nothing more is written there";
    checker_.reset();
    loop_.RunFor(100);
    EXPECT_EQ(log.Count("is in use by another process"), 1);
  }
  bytes.clear();
  ASSERT_TRUE(ReadFile(folder + "/rfile", bytes, 0));
  EXPECT_EQ(bytes, theirs);
  close(other);
}

}  // namespace
}  // namespace zq
