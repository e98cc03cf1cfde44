/*
 * Checks the installer's start-up at two levels. Plain tests call single helpers directly: the
 * channel rule, option parsing, the embedded channel string and the byte layout of the analytics
 * init block. The fixture tests run TrovaneMain whole in a forked child whose temporary folder,
 * lock folder and log lie under one fresh root, so they can judge a run by its exit status, its
 * decoded log and the files it leaves. A callback stands in for the main window and makes its
 * checks while the run is still live.
 */
#include "installer/startup.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/FileUtils.h"
#include "installer/analytics_events.h"
#include "platform/config_ini.h"
#include "platform/file_digest.h"
#include "platform/file_lock.h"
#include "platform/resource.h"
#include "platform/steady_clock.h"
#include "platform/system_paths.h"
#include "platform/temp_files.h"

namespace {

// The library as the build produced it, the reference that the extracted copy is compared with
// byte for byte.
const std::string kOvikBuilt = std::string(VELUNAI_BINARY_DIR) + "/bin/libovik.so";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The log's records decoded (inverted bytes after a 32-bit length).
std::string LogText(const std::string& path) {
  // Each record is a little-endian length followed by that many inverted bytes: 05 00 00 00
  // announces five, and a stored 0x8C reads back as 0x73, 's'. Fewer than four bytes left end the
  // loop, and a record cut short yields what is there.
  std::string bytes = ReadFile(path);
  std::string text;
  size_t pos = 0;
  while (pos + 4 <= bytes.size()) {
    uint32_t n = 0;
    // Starts at the highest byte, so the byte at pos ends up lowest whatever the host's byte
    // order.
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(bytes[pos + i]);
    pos += 4;
    for (uint32_t i = 0; i < n && pos < bytes.size(); ++i) text.push_back(static_cast<char>(~bytes[pos++]));
  }
  return text;
}

// Names in `dir` that begin with `prefix`. An empty prefix matches "." and ".." too, so an empty
// folder gives two entries; a folder that cannot be opened gives none.
std::vector<std::string> Entries(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      // rfind with position 0 can match at the start and nowhere else, which makes it a
      // starts-with test.
      if (std::string(e->d_name).rfind(prefix, 0) == 0) out.push_back(e->d_name);
    }
    closedir(d);
  }
  return out;
}

// The preload channel needs an argument equal to the token: "62q" passes at any position, but
// "62qx", "x62q" and "a 62q" do not. Channel names compare by exact case, so the lower-case
// spelling is an ordinary channel and passes with no arguments.
TEST(Startup, ChannelRuleTable) {
  struct Case {
    const char* name;
    std::wstring channel;
    std::vector<std::wstring> args;
    bool want;
  } cases[] = {
      {"store channel, no arguments", L"dl_store", {}, true},
      {"store channel, any arguments", L"dl_store", {L"x", L"--vl-env=test"}, true},
      {"preload with the token", kPreloadChannel, {L"62q"}, true},
      {"preload with the token among others", kPreloadChannel, {L"a", L"62q"}, true},
      {"preload without arguments", kPreloadChannel, {}, false},
      {"preload, token as prefix", kPreloadChannel, {L"62qx"}, false},
      {"preload, token as suffix", kPreloadChannel, {L"x62q"}, false},
      {"preload, token inside", kPreloadChannel, {L"a 62q"}, false},
      {"preload in another case", L"preload_orvenna_smb", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckChannelRule(c.channel, c.args), c.want);
  }
  EXPECT_EQ(ChooseWindowStart(L"dl_store").start_page, 0);
  EXPECT_EQ(ChooseWindowStart(L"dl_store").handoff_token, L"");
  // The token handed on is 63q, not the 62q that the rule accepts on the command line.
  EXPECT_EQ(ChooseWindowStart(kPreloadChannel).start_page, 1);
  EXPECT_EQ(ChooseWindowStart(kPreloadChannel).handoff_token, L"63q");
}

TEST(Startup, ValueOptionsTakeTheirFirstMatch) {
  OptionTable table = MakeOptionTable();
  CommandLineOption env;
  table.emplace(L"--vl-env=", env);
  // The repeated option keeps "test"; the later "prod" must neither replace it nor stop the parse
  // before 62q.
  ASSERT_TRUE(ParseCommandLine({L"--vl-env=test", L"--vl-env=prod", L"62q"}, &table));
  EXPECT_TRUE(table[L"--vl-env="].found);
  EXPECT_EQ(table[L"--vl-env="].value, L"test");
  EXPECT_TRUE(table[L"62q"].on);
}

TEST(Startup, ChannelStringFromResource) {
  EXPECT_EQ(ReadChannelString(), L"dl_store");  // embedded at build time
}

TEST(Startup, InitBlockLayout) {
  bool ok = false;
  std::vector<uint8_t> block = BuildOvikInitBlock(L"KEY", L"1.2.3.4", L"/tmp/ovikabc", L"dl_store", &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(block.size(), 1808u);
  // Reads two-byte units up to a zero unit and keeps the low byte, which is enough for the ASCII
  // used here. It captures `block` by reference, so after the reassignment below it reads the new
  // block.
  auto text_at = [&](size_t offset) {
    std::string s;
    for (size_t i = offset; block[i] || block[i + 1]; i += 2) s.push_back(static_cast<char>(block[i]));
    return s;
  };
  EXPECT_EQ(text_at(0), "KEY");
  EXPECT_EQ(text_at(256), "1.2.3.4");
  EXPECT_EQ(text_at(516), "/tmp/ovikabc");
  EXPECT_EQ(text_at(1028), "dl_store");
  int32_t one = 0, two = 0;
  // The numbers sit between the text fields: the version field runs from 256 to 512, the first
  // number fills 512 to 516, and the folder starts right after it.
  memcpy(&one, &block[512], 4);
  memcpy(&two, &block[1800], 4);
  EXPECT_EQ(one, 1);
  EXPECT_EQ(two, 2);

  // Oversized texts stay inside their fields; a folder that does not fit is refused.
  block = BuildOvikInitBlock(std::wstring(500, L'k'), L"", std::wstring(300, L'd'), L"", &ok);
  // The folder field runs from 516 to 1028, 512 bytes or 256 two-byte units, so 300 characters
  // cannot fit.
  EXPECT_FALSE(ok);
  // The key field has 256 bytes, 128 units: 500 characters are cut to 127, and the last unit stays
  // zero as the terminator.
  EXPECT_EQ(text_at(0), std::string(127, 'k'));
  EXPECT_EQ(block[256], 0);
  // The folder is left empty rather than cut, since a shortened path would name a different
  // folder.
  EXPECT_EQ(block[516], 0);
}

// Runs TrovaneMain in a child process with its own temporary folder, lock
// folder and log; `prepare` runs in the child first.
class StartupRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/velunai_startupXXXXXX";
    // mkdtemp writes the chosen name into its argument, so the template must be a writable array,
    // and root_ is set only afterwards.
    ASSERT_NE(mkdtemp(templ), nullptr);
    root_ = templ;
    ASSERT_EQ(mkdir((root_ + "/tmp").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/locks").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/outside").c_str(), 0755), 0);
  }
  void TearDown() override { platform::RemoveTreeNoFollow(root_); }

  // Returns the child's exit status: TrovaneMain's result, or 90+ for a
  // failed check inside `window`.
  int RunChild(const std::function<void()>& prepare, const std::function<int(const WindowStart&)>& window,
               std::vector<std::wstring> args = {}, int finish_wait_ms = 0) {
    // The environment, lock folder and resources changed below belong to the child alone, so one
    // run cannot affect the next or the test process.
    pid_t pid = fork();
    if (pid == 0) {
      setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
      platform::SetLockDirForTesting(root_ + "/locks");
      platform::SetConfigIniPath(root_ + "/no-config.ini");
      if (prepare) prepare();
      // -1 means the window never ran, as the callbacks return 0 or a positive code.
      int window_rc = -1;
      StartupOptions options;
      options.log_file = Utf8ToWString(log_path());
      options.finish_wait_ms = finish_wait_ms;
      options.run_main_window = [&](const WindowStart& start) { window_rc = window(start); };
      int rc = TrovaneMain(args, options);
      // A positive window code wins. Otherwise the status is TrovaneMain's result, plus 80 if the
      // window never ran: a silent return of 0 gives 80, a clean full run 0. _exit skips exit
      // handlers and static destructors, so the clean-up the tests look for must be done before
      // TrovaneMain returns.
      _exit(window_rc > 0 ? window_rc : rc + (window_rc == -1 ? 80 : 0));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
  }
  std::string log_path() const { return root_ + "/AventroTrovane.log"; }
  // The run writes to the configured path with ".logdat" added, in the encoded form that LogText
  // undoes.
  std::string log_text() const { return LogText(log_path() + ".logdat"); }

  std::string root_;
};

TEST_F(StartupRun, FullRunExtractsChecksInitialisesAndCleansUp) {
  const std::string tmp = root_ + "/tmp";
  const std::string outside = root_ + "/outside";
  // A gtest failure recorded in the child would be lost with it, so each check returns its own
  // code and the parent sees which one failed.
  int rc = RunChild(nullptr, [&](const WindowStart& start) {
    if (start.start_page != 0 || !start.handoff_token.empty()) return 91;
    // Extraction folder: fresh, private, "cdx" prefix, the library as built.
    std::string folder = WStringToUtf8(GetExtractionFolder());
    struct stat st;
    if (folder.rfind(tmp + "/cdx", 0) != 0 || folder.back() != '/') return 92;
    if (lstat(folder.c_str(), &st) != 0 || (st.st_mode & 0777) != 0700) return 93;
    if (ReadFile(folder + "libovik.so") != ReadFile(kOvikBuilt)) return 94;
    // Analytics data folder: random, private.
    std::string data = WStringToUtf8(GetAnalyticsDataFolder());
    if (!IsAnalyticsReady() || data.rfind(tmp + "/ovik", 0) != 0) return 95;
    if (lstat(data.c_str(), &st) != 0 || (st.st_mode & 0777) != 0700) return 96;
    // Keep a second name for the events file and plant a link to outside.
    if (link((data + "/ovik_events.jsonl").c_str(), (outside + "/events").c_str()) != 0) return 97;
    if (symlink(outside.c_str(), (data + "/evil").c_str()) != 0) return 98;
    const OvikPair pairs[] = {{L"source", L"home_page"}};
    const OvikFunctions& ovik = GetOvikFunctions();
    // The last argument but one is the number of pairs and must match the array.
    if (!ovik.track_event2 || ovik.track_event2(L"click", L"DL0007", L"", 0, 1, pairs) != 0) return 99;
    return 0;
  });
  ASSERT_EQ(rc, 0);

  // The analytics stand-in received the exact block.
  std::vector<nlohmann::json> events;
  std::istringstream lines(ReadFile(outside + "/events"));
  for (std::string line; std::getline(lines, line);) events.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(events.size(), 3u);
  const nlohmann::json& init = events[0];
  EXPECT_EQ(init["event"], "initialize");
  EXPECT_EQ(init["flags"], 0);
  // The folder name is random, so the expected block takes it from the event itself.
  std::string data = init["data_folder"];
  std::vector<uint8_t> want(1808, 0);
  auto put = [&](size_t offset, const std::string& ascii) {
    // Writes each character to the low byte of its unit; the high byte stays zero from the fill.
    for (size_t i = 0; i < ascii.size(); ++i) want[offset + 2 * i] = static_cast<uint8_t>(ascii[i]);
  };
  put(0, "TRVKEY774105");
  put(256, "1.0.0.1");
  want[512] = 1;
  put(516, data);
  put(1028, "dl_store");
  want[1800] = 2;
  // The digest covers the whole 1808 bytes, so a stray byte in padding or after a terminator fails
  // here too.
  EXPECT_EQ(init["block_sha256"], platform::Sha256Hex(want.data(), want.size()));
  EXPECT_EQ(init["channel"], "dl_store");
  EXPECT_EQ(events[1]["id"], "DL0007");
  EXPECT_EQ(events[1]["pairs"], nlohmann::json::parse(R"([["source","home_page"]])"));
  EXPECT_EQ(events[2]["event"], "finish");
  EXPECT_EQ(events[2]["how"], 1);

  // Clean-up: the data folder is gone without following the planted link;
  // the extracted library and then its folder are removed at exit, and the
  // log says so: the temporary folder is as it was.
  struct stat st;
  EXPECT_NE(lstat(data.c_str(), &st), 0);
  EXPECT_EQ(lstat(outside.c_str(), &st), 0);
  EXPECT_EQ(lstat((outside + "/events").c_str(), &st), 0);
  EXPECT_EQ(Entries(tmp, "").size(), 2u);  // only "." and ".."
  std::string log = log_text();
  for (const char* want_line : {")start\n", "Exe Version: 1.0.0.1, clientType: Aventro",
                                "libovik.so release success", "ovik LM_Initialize= 0",
                                "libovik.so removed at exit", "/ removed at exit", ")end\n"}) {
    EXPECT_NE(log.find(want_line), std::string::npos) << want_line;
  }
  // The folder can be removed only once it is empty, so the library's record must come first.
  EXPECT_LT(log.find("libovik.so removed at exit"), log.find("/ removed at exit"));
}

// The analytics library gets its delivery time after the last event it was
// handed, not on top of however long the window was open: an event sent as
// the window closes is waited for, one sent long before is not.
TEST_F(StartupRun, DeliveryWaitCountsFromTheLastEvent) {
  constexpr int kWaitMs = 1500;
  struct Case {
    const char* name;
    int open_after_event_ms;
    bool waits;
  };
  // The second window stays open 1600 ms after its event, past the 1500 ms wait, so nothing should
  // be left to wait for at exit.
  const Case cases[] = {{"event as the window closes", 0, true}, {"event long before", kWaitMs + 100, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stamp = root_ + "/closed_at";
    int rc = RunChild(
        nullptr,
        [&](const WindowStart&) {
          if (!IsAnalyticsReady()) return 91;
          DefaultAnalyticsEvents().ReportCloseClick(kSourceHomePage);
          usleep(static_cast<useconds_t>(c.open_after_event_ms) * 1000);
          // The child's memory is not shared, so the closing time goes through a file. The
          // temporary stream closes at the end of the statement, which flushes it before _exit.
          std::ofstream(stamp) << platform::SteadyMs();
          return 0;
        },
        {}, kWaitMs);
    const int64_t exit_steps_ms = platform::SteadyMs() - std::stoll(ReadFile(stamp));
    ASSERT_EQ(rc, 0);
    if (c.waits) {
      // The wait starts at the event, slightly before the stamp, hence the 100 ms of slack: at
      // least 1400 ms must pass.
      EXPECT_GE(exit_steps_ms, kWaitMs - 100);
    } else {
      EXPECT_LT(exit_steps_ms, 1000);
    }
  }
}

TEST_F(StartupRun, SecondInstanceExitsSilently) {
  // The test process holds the lock in the folder RunChild gives the child, so the child finds
  // another instance running.
  platform::FileLock first;
  ASSERT_TRUE(first.Open(root_ + "/locks/{C41F8A72-5E3D-4B19-8A06-E7D2B95C0F38}.lock"));
  ASSERT_TRUE(first.TryLock());
  int rc = RunChild(nullptr, [](const WindowStart&) { return 90; });
  EXPECT_EQ(rc, 80);  // returned 0 and never ran the window
  struct stat st;
  // No log file shows that the lock is tried before logging starts.
  EXPECT_NE(stat((log_path() + ".logdat").c_str(), &st), 0);
  EXPECT_TRUE(Entries(root_ + "/tmp", "").size() <= 2u);
}

TEST_F(StartupRun, PreloadChannelWithoutTokenStops) {
  static const char16_t kPreload[] = u"Preload_Orvenna_SMB";
  auto prepare = [] {
    // 38 bytes are the 19 two-byte characters without the terminator. The array is static, so the
    // lambda needs no capture and the registered pointer stays valid.
    platform::RegisterResource("CHANNEL/168", reinterpret_cast<const uint8_t*>(kPreload), 38, "");
  };
  // 80 is TrovaneMain's 0 plus 80 for a window that never opened: the token must match whole, and
  // a refusal is not an error code.
  EXPECT_EQ(RunChild(prepare, [](const WindowStart&) { return 90; }, {L"62qx"}), 80);
  std::string log = log_text();
  EXPECT_NE(log.find("\xe7\x89\xb9\xe6\xae\x8a\xe6\xb8\xa0\xe9\x81\x93\xe6\xa0\xa1\xe9\xaa\x8c\xe4\xb8\x8d\xe8\xbf\x87"),
            std::string::npos);  // the failed-rule line
  EXPECT_NE(log.find(")end\n"), std::string::npos);
  EXPECT_TRUE(Entries(root_ + "/tmp", "cdx").empty());

  EXPECT_EQ(RunChild(prepare,
                     [](const WindowStart& start) {
                       return start.start_page == 1 && start.handoff_token == L"63q" ? 0 : 91;
                     },
                     {L"62q"}),
            0);
}

TEST_F(StartupRun, AlteredCarriedLibraryIsNotLoaded) {
  auto prepare = [] {
    platform::ResourceView view{};
    if (platform::FindResource("DLLS/130", &view)) {
      // Registers the same bytes with a different digest, so the mismatch comes from the recorded
      // digest and not from damaged data.
      platform::RegisterResource("DLLS/130", view.data, view.size, std::string(64, '0'));
    }
  };
  // The window still opens after the refusal; the run goes on without analytics and ends with 0.
  int rc = RunChild(prepare, [](const WindowStart&) { return IsAnalyticsReady() ? 91 : 0; });
  EXPECT_EQ(rc, 0);
  std::string log = log_text();
  EXPECT_NE(log.find("libovik.so digest mismatch"), std::string::npos);
  EXPECT_EQ(log.find("ovik LM_Initialize"), std::string::npos);
  // Neither the refused library nor its folder stays.
  EXPECT_TRUE(Entries(root_ + "/tmp", "cdx").empty());
  EXPECT_TRUE(Entries(root_ + "/tmp", "ovik").empty());
}

}  // namespace
