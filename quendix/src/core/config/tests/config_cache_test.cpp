/*
 * Checks the local configuration cache on three levels: the pure codec, the reader and writer on a
 * live event loop with a real directory, and a second process reading what the first one wrote. In
 * the loop tests file work runs on a worker thread while results arrive through callbacks on the
 * test's own thread, so a test starts an operation and then turns the loop until the callback has
 * run. A gate can hold the worker inside its read, which makes timeouts, refusals and early
 * destruction repeatable. Each loop test gets its own temporary directory.
 */
#include <event2/event.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/base/encoding.h"
#include "quendix/netlib/base/file_utils.h"
#include "quendix/netlib/base/tests/slow_build.h"
#include "quendix/netlib/base/worker_threads.h"
#include "quendix/netlib/event/event_base.h"
#include "quendix/src/core/base/local_folder_lock.h"
#include "quendix/src/core/config/config_cache_codec.h"
#include "quendix/src/core/config/config_reader.h"
#include "quendix/src/core/config/config_writer.h"
#include "quendix/src/core/config/platform.h"
#include "quendix/src/core/tests/log_capture.h"

// POSIX leaves this declaration to the program; the process test copies the environment from it.
extern char** environ;

namespace zq {
namespace {

// The codec tests pass this tag in, but the reader and writer tests expect the library to stamp
// and accept the same text by itself. It has to change together with the version the platform
// object reports.
constexpr char kBuildTag[] = "rv_3.0.36.7";
// Holds a marker that is easy to search for, so the log test can prove that no part of the
// document was printed.
constexpr char kDoc[] = "{\"cfg\":{\"pk\":\"very-secret-token-123\"},\"play\":{\"dtt\":5}}";
constexpr char kChildDirEnv[] = "QZ_CFGCACHE_CHILD_DIR";
constexpr char kChildWantEnv[] = "QZ_CFGCACHE_CHILD_WANT";

// Uses the system clock because the cache record stores time since the epoch; a steady clock
// reading could not be compared with it.
uint64_t WallNowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Encrypts any text, valid or not, so tests can plant files that the writer itself would not
// produce. A failure is reported with EXPECT because ASSERT cannot be used in a function that
// returns a value.
std::string Seal(const std::string& text, const LocalCacheSettings& keys = {}) {
  std::string out;
  EXPECT_EQ(ConfigCode::kOk, SealLocalConfigText(text, keys, &out));
  return out;
}

// The version goes in without escaping, so it must hold no quotes or backslashes. The document is
// base64 encoded and may hold anything.
std::string CacheJson(const std::string& ver, const std::string& conf_plain) {
  return "{\"ver\":\"" + ver + "\",\"scg\":\"g1\",\"scid\":\"id7\",\"time\":42,\"conf\":\"" +
         Base64Encode(conf_plain) + "\"}";
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  // The option -A also lists names that start with a dot, so a hidden temporary file left by the
  // writer would show up. The path stands in single quotes and must not contain one itself.
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(("ls -A '" + dir + "'").c_str(), "r"), pclose);
  char line[512];
  while (p && fgets(line, sizeof(line), p.get())) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    names.push_back(s);
  }
  return names;
}

// Holds a file read on the worker thread until opened (at most 10 s, so a
// broken test cannot hang).
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  // Raised before the wait, while left is raised after the file has been read. So entered 1 with
  // left 0 means that the worker is still inside the reader function.
  std::atomic<int> entered{0};
  std::atomic<int> left{0};

  void Open() {
    // The flag changes under the mutex; otherwise a worker that has just seen it false, but is not
    // yet waiting, could miss the notification and sleep out its ten seconds.
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    cv.notify_all();
  }
  static ConfigReader::FileReader Reader(std::shared_ptr<Gate> gate) {
    // The gate is captured by value as a shared pointer, so it stays alive for a worker that
    // outlasts the reader or the test body.
    return [gate](const std::string& path, std::string& out, size_t max_bytes) {
      ++gate->entered;
      {
        std::unique_lock<std::mutex> lock(gate->mutex);
        // The predicate covers a gate opened before the worker arrives as well as spurious
        // wake-ups. When the ten seconds run out, the read simply goes ahead.
        gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->open; });
      }
      bool ok = ReadFile(path, out, max_bytes);
      ++gate->left;
      return ok;
    };
  }
};

// ---------------------------------------------------------------------------
// The pure file format.

TEST(ConfigCacheCodec, VersionRule) {
  // In strict mode the whole text must match. In build line mode only the part before the
  // underscore counts, but the cached version must have an underscore: "rv" is refused although
  // its prefix equals that of the tag. The prefixes are compared whole, so "rvx_3" gives "rvx" and
  // does not match "rv".
  struct Case {
    const char* name;
    const char* ver;
    const char* tag;
    bool old_version;
    bool want;
  } cases[] = {
      {"exact, strict", "rv_3.0.36.7", kBuildTag, false, true},
      {"other number, strict", "rv_3.0.36.8", kBuildTag, false, false},
      {"other number, build line", "rv_9.1", kBuildTag, true, true},
      {"exact, build line", "rv_3.0.36.7", kBuildTag, true, true},
      {"other line", "xx_3.0.36.7", kBuildTag, true, false},
      {"no underscore equal to prefix", "rv", kBuildTag, true, false},
      {"no underscore, strict", "rv", kBuildTag, false, false},
      {"tag without underscore", "rv", "rv", true, false},
      {"empty prefix both", "_a", "_b", true, true},
      {"prefix compared whole", "rvx_3", kBuildTag, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, IsAcceptedVersion(c.ver, c.tag, c.old_version));
  }
  EXPECT_EQ("rv", VersionPrefix(kBuildTag));
  // Without an underscore the whole text is the prefix, which is why the version rule needs its
  // own test for the underscore.
  EXPECT_EQ("abc", VersionPrefix("abc"));
}

TEST(ConfigCacheCodec, ParseText) {
  // Starts with a comma and closes the object, so a case adds just the brace and the version. Its
  // time of 7.9 must come back as 7, cut and not rounded.
  const std::string ok_tail = ",\"scg\":\"g\",\"scid\":\"i\",\"time\":7.9,\"conf\":\"YQ==\"}";
  struct Case {
    const char* name;
    // A std::string and not a char pointer, because the embedded nul case must carry the bytes
    // after the nul to the parser.
    std::string text;
    ConfigCode want;
    uint64_t want_time;
  } cases[] = {
      {"all members", "{\"ver\":\"v\"" + ok_tail, ConfigCode::kOk, 7},
      {"names in other case, extra member",
       "{\"VER\":\"v\",\"Scg\":\"g\",\"SCID\":\"i\",\"Time\":3,\"CONF\":\"YQ==\",\"x\":[1]}",
       ConfigCode::kOk, 3},
      {"empty", "", ConfigCode::kParseFailed, 0},
      {"not json", "hello", ConfigCode::kParseFailed, 0},
      {"array", "[1,2]", ConfigCode::kParseFailed, 0},
      {"trailing bytes", "{\"ver\":\"v\"" + ok_tail + "x", ConfigCode::kParseFailed, 0},
      {"embedded nul", "{\"ver\":\"v\"" + ok_tail + std::string(1, '\0') + "x",
       ConfigCode::kParseFailed, 0},
      {"missing conf", "{\"ver\":\"v\",\"scg\":\"g\",\"scid\":\"i\",\"time\":1}",
       ConfigCode::kParseFailed, 0},
      {"time as string",
       "{\"ver\":\"v\",\"scg\":\"g\",\"scid\":\"i\",\"time\":\"1\",\"conf\":\"\"}",
       ConfigCode::kParseFailed, 0},
      {"negative time", "{\"ver\":\"v\",\"scg\":\"g\",\"scid\":\"i\",\"time\":-1,\"conf\":\"\"}",
       ConfigCode::kParseFailed, 0},
      {"time past 64 bits",
       "{\"ver\":\"v\",\"scg\":\"g\",\"scid\":\"i\",\"time\":1e30,\"conf\":\"\"}",
       ConfigCode::kParseFailed, 0},
      {"scg as number", "{\"ver\":\"v\",\"scg\":1,\"scid\":\"i\",\"time\":1,\"conf\":\"\"}",
       ConfigCode::kParseFailed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalConfigRecord record;
    EXPECT_EQ(c.want, ParseLocalConfigText(c.text, &record));
    // The members are compared for accepted texts alone; for a refused text the return code is the
    // whole expectation.
    if (c.want == ConfigCode::kOk) {
      EXPECT_EQ("v", record.version);
      EXPECT_EQ("g", record.scg);
      EXPECT_EQ("i", record.scid);
      EXPECT_EQ(c.want_time, record.time);
      EXPECT_EQ("YQ==", record.conf);  // still base64 here
    }
  }
}

// The bytes on disk, checked with an independent AES implementation.
TEST(ConfigCacheCodec, FileIsAesCbcOfCompactJsonWithThisBuildsTag) {
  // The version given here is a foreign one on purpose. The decrypted text below shows this
  // build's tag in its place, so the encoder does not take the version from the record.
  LocalConfigRecord record{"someone-else_1", "grp", "cid", 1700000000123ull, "{\"a\":1}"};
  std::string file;
  ASSERT_EQ(ConfigCode::kOk, EncodeLocalConfig(record, kBuildTag, LocalCacheSettings{}, &file));
  // CBC output consists of whole 16-byte blocks; padding fills up the last one.
  EXPECT_EQ(0u, file.size() % 16);

  char dir_template[] = "/tmp/cfgcache-codec-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir_template));
  const std::string path = std::string(dir_template) + "/f";
  ASSERT_TRUE(WriteFile(path, file, false));
  // openssl takes the raw key and IV as hex. The file carries no header or salt, so the command
  // needs nothing else to decrypt it.
  const std::string cmd = "openssl enc -d -aes-128-cbc -K " + HexEncode(kDefaultLocalFilesKey) +
                          " -iv " + HexEncode(kDefaultLocalFilesIv) + " -in " + path;
  std::string plain;
  {
    // The inner scope runs pclose, which waits for openssl to end, before the directory holding
    // its input file is removed.
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    ASSERT_TRUE(p);
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p.get())) > 0) plain.append(buf, n);
  }
  RemoveDirectoryRecursive(dir_template);
  // An exact text comparison fixes the member order and the lack of spaces. The last member is the
  // base64 form of {"a":1}.
  EXPECT_EQ(
      "{\"ver\":\"rv_3.0.36.7\",\"scg\":\"grp\",\"scid\":\"cid\",\"time\":1700000000123,"
      "\"conf\":\"eyJhIjoxfQ==\"}",
      plain);

  LocalConfigDecoded back = DecodeLocalConfig(reinterpret_cast<const uint8_t*>(file.data()),
                                              file.size(), LocalCacheSettings{}, kBuildTag, false);
  ASSERT_EQ(ConfigCode::kOk, back.code);
  EXPECT_EQ(kBuildTag, back.record.version);
  EXPECT_EQ("grp", back.record.scg);
  EXPECT_EQ("cid", back.record.scid);
  EXPECT_EQ(1700000000123ull, back.record.time);
  EXPECT_EQ("{\"a\":1}", back.record.conf);

  // Another key pair (the setting) reads only its own files.
  LocalCacheSettings other{"0123456789abcdef", "fedcba9876543210"};
  LocalConfigDecoded foreign = DecodeLocalConfig(
      reinterpret_cast<const uint8_t*>(file.data()), file.size(), other, kBuildTag, false);
  // Any failure code will do: a wrong key may show up as bad padding or, if the padding happens to
  // look right, as text that does not parse.
  EXPECT_NE(ConfigCode::kOk, foreign.code);
}

TEST(ConfigCacheCodec, ResolveCacheDirectory) {
  struct Case {
    const char* name;
    const char* host;
    // Has to carry its length: as a char pointer, the case of a, nul, b would end at the nul and
    // turn into the acceptable name "a".
    std::string online;
    const char* want;
  } cases[] = {
      {"host dir wins", "/srv/host", "x", "/srv/host"},
      {"online base name", "", "cfgdir", "/lib/own/cfgdir"},
      {"online absolute path", "", "/etc", ""},
      {"online nested", "", "a/b", ""},
      {"online backslash", "", "a\\b", ""},
      {"online dot dot", "", "..", ""},
      {"online dot", "", ".", ""},
      {"online nul", "", std::string("a\0b", 3), ""},
      {"nothing", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The online value may only be one plain name, which is joined to the library's own folder:
    // "cfgdir" gives "/lib/own/cfgdir". A path, a dot name or a nul gives an empty result. A
    // folder set by the host is used as it stands.
    EXPECT_EQ(c.want, ResolveCacheDirectory(c.host, c.online, "/lib/own"));
  }
}

// ---------------------------------------------------------------------------
// Reader and writer on a real loop and a real directory.

class ConfigCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, loop_.base());
    // Must be a writable array, since mkdtemp replaces the X characters in place.
    char dir_template[] = "/tmp/cfgcache-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir_template));
    dir_ = dir_template;
    path_ = dir_ + "/localfile.cfg";
  }
  // Takes away whatever the case left behind, including nested folders and files moved aside.
  void TearDown() override { RemoveDirectoryRecursive(dir_.c_str()); }

  // Turns the loop until done() holds; false after timeout_ms.
  bool RunUntil(const std::function<bool()>& done, int timeout_ms = 20000 * zq_test::kSlowBuildScale) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The condition is tested before the deadline, so a result that is already there counts even
    // when the time is up.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // The turn does not block. A blocking one could sleep past the deadline when no event is
      // due, or miss a change made by the worker thread alone, such as a gate counter.
      loop_.Run(EVLOOP_ONCE | EVLOOP_NONBLOCK);
      if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  void RunFor(int ms) {
    // The condition never holds, so this turns the loop for the full time. Tests use it after the
    // expected result to give an unwanted late callback the chance to appear.
    RunUntil([] { return false; }, ms);
  }

  // One read the way the configuration updater does it: the reader is
  // deleted inside its callback.
  // The read's own timeout is not what these tests ask about: long enough for a
  // sanitizer build under load.
  ConfigResult ReadOnce(const std::string& dir, bool old_version,
                        uint32_t timeout_ms = 5000 * zq_test::kSlowBuildScale) {
    std::optional<ConfigResult> got;
    // On the heap because the callback deletes it, so no local object may own it.
    auto* reader = new ConfigReader(loop_.base());
    ConfigCode start = reader->Read(dir, timeout_ms, old_version, [&](ConfigResult r) {
      got = std::move(r);
      delete reader;
    });
    EXPECT_EQ(ConfigCode::kOk, start);
    // The callback has to come from a later turn of the loop. Otherwise the reader would be
    // deleted while its own Read is still running.
    EXPECT_FALSE(got) << "callback ran inside Read";
    EXPECT_TRUE(RunUntil([&] { return got.has_value(); }));
    // If no result arrived, the caller gets a failure code with an empty record, so its own checks
    // fail too instead of reading an empty optional.
    return got.value_or(ConfigResult{ConfigCode::kStartFailed, {}});
  }

  ConfigCode WriteOnce(LocalConfigRecord record, const std::string& dir, FileError* error = nullptr,
                       std::shared_ptr<LocalFolderLock> lock = nullptr) {
    std::optional<ConfigCode> got;
    auto* writer = new ConfigWriter(loop_.base());
    // Called for each write, with a null pointer when the test has no folder lock.
    writer->HoldWhileWriting(std::move(lock));
    ConfigCode start = writer->Write(std::move(record), dir, [&](ConfigCode code) {
      got = code;
      // The error is copied out before the delete, as it belongs to the writer.
      if (error != nullptr) *error = writer->last_error();
      delete writer;
    });
    // A refused start has to be cleaned up here, because the helper counts on the callback not
    // running in that case. A callback that still came would delete the writer a second time.
    if (start != ConfigCode::kOk) {
      delete writer;
      return start;
    }
    EXPECT_FALSE(got) << "callback ran inside Write";
    EXPECT_TRUE(RunUntil([&] { return got.has_value(); }));
    return got.value_or(ConfigCode::kStartFailed);
  }

  EventBase loop_;
  std::string dir_;
  std::string path_;
};

TEST_F(ConfigCacheTest, RoundTripStampsWallClockAndLogsNoSecrets) {
  // Capturing starts before the write and at debug level, so the lines of both writer and reader
  // are searched.
  test::LogCapture logs(lm::kDebug);
  const std::string dir = dir_ + "/nested/deeper";  // created by the writer
  // The two clock readings bracket the write. The record asks for version "ignored_9" and time 5;
  // the read below must find the build's tag and a time between the readings, so both given values
  // were replaced.
  const uint64_t before = WallNowMs();
  ASSERT_EQ(ConfigCode::kOk, WriteOnce({"ignored_9", "g1", "id7", 5, kDoc}, dir));
  const uint64_t after = WallNowMs();
  // Only the finished file: no temporary file stays behind.
  EXPECT_EQ(std::vector<std::string>{"localfile.cfg"}, ListDir(dir));

  ConfigResult read = ReadOnce(dir, /*old_version=*/false);
  ASSERT_EQ(ConfigCode::kOk, read.code);
  EXPECT_EQ(kBuildTag, read.record.version);
  EXPECT_EQ("g1", read.record.scg);
  EXPECT_EQ("id7", read.record.scid);
  EXPECT_GE(read.record.time, before);
  EXPECT_LE(read.record.time, after);
  EXPECT_EQ(kDoc, read.record.conf);
  EXPECT_TRUE(FileExists(dir + "/localfile.cfg"));

  // The document and its base64 never reach the log; its length does.
  const std::string b64 = Base64Encode(std::string(kDoc));
  int described = 0;
  for (const std::string& line : logs.Lines()) {
    EXPECT_EQ(std::string::npos, line.find("very-secret-token")) << line;
    // Sixteen base64 characters stand for the first twelve bytes, {"cfg":{"pk". Searching for this
    // short piece also catches a log line that prints a shortened document.
    EXPECT_EQ(std::string::npos, line.find(b64.substr(0, 16))) << line;
    EXPECT_EQ(std::string::npos, line.find(kDefaultLocalFilesKey)) << line;
    // Adds one for each line that names the document's length. The subtraction leaves out the
    // terminating nul that sizeof counts.
    described += line.find("len=" + std::to_string(sizeof(kDoc) - 1)) != std::string::npos;
  }
  EXPECT_EQ(2, described);  // "local config:" and "Config decode:"
  // The reader's lines on the document: its base64 and its text, each by
  // length and hash only.
  const std::string read_lines[] = {
      "[ConfigReader] Get config context: " + DescribeSecret(b64),
      "[ConfigReader] Config decode: " + DescribeSecret(kDoc),
  };
  for (const std::string& line : read_lines) EXPECT_GE(logs.Find(line), 0) << line;
  EXPECT_GE(logs.Find("[ConfigWriter] CREATE"), 0);
  EXPECT_GE(logs.Find("[ConfigReader] DELETE"), 0);
}

TEST_F(ConfigCacheTest, ReadOutcomesAndDeletion) {
  // The good file from which the damaged cases are cut, so that each of them differs from a
  // readable cache in one respect.
  const std::string ok = Seal(CacheJson(kBuildTag, kDoc));
  struct Case {
    const char* name;
    // An empty string is a file of zero bytes, which is a different case from no file at all.
    std::optional<std::string> file;  // nullopt: no file
    bool old_version;
    std::vector<ConfigCode> want;  // a torn block may fail at padding or at JSON
    // Whether the file must still be there after the read. In this table that goes with the
    // result: each failure removes the file, and each success keeps it.
    bool kept;
  } cases[] = {
      {"no file", std::nullopt, true, {ConfigCode::kReadFailed}, false},
      {"empty file", std::string(), true, {ConfigCode::kReadFailed}, false},
      {"cut inside a block", ok.substr(0, ok.size() - 5), true, {ConfigCode::kDecryptFailed},
       false},
      {"cut at a block", ok.substr(0, ok.size() - 16), true,
       {ConfigCode::kDecryptFailed, ConfigCode::kParseFailed}, false},
      {"plain json", CacheJson(kBuildTag, kDoc), true,
       {ConfigCode::kDecryptFailed, ConfigCode::kParseFailed}, false},
      {"other key pair", Seal(CacheJson(kBuildTag, kDoc), {"0123456789abcdef", "AAAAAAAAAAAAAAAA"}),
       true, {ConfigCode::kDecryptFailed, ConfigCode::kParseFailed}, false},
      {"sealed non-json", Seal("not json at all"), true, {ConfigCode::kParseFailed}, false},
      {"time as string",
       Seal("{\"ver\":\"rv_3.0.36.7\",\"scg\":\"\",\"scid\":\"\",\"time\":\"1\",\"conf\":\"\"}"),
       true, {ConfigCode::kParseFailed}, false},
      {"over the size limit", std::string(kMaxCacheFileBytes + 16, 'x'), true,
       {ConfigCode::kReadFailed}, false},
      {"other version, strict", Seal(CacheJson("rv_3.0.99.1", kDoc)), false,
       {ConfigCode::kVersionMismatch}, false},
      {"other version, build line", Seal(CacheJson("rv_3.0.99.1", kDoc)), true,
       {ConfigCode::kOk}, true},
      {"no underscore, build line", Seal(CacheJson("rv", kDoc)), true,
       {ConfigCode::kVersionMismatch}, false},
      {"other build line", Seal(CacheJson("zz_3.0.36.7", kDoc)), true,
       {ConfigCode::kVersionMismatch}, false},
      {"same build, strict", ok, false, {ConfigCode::kOk}, true},
      {"conf not base64",
       Seal("{\"VER\":\"rv_3.0.36.7\",\"scg\":\"\",\"scid\":\"\",\"time\":1,"
            "\"conf\":\"@@\",\"z\":0}"),
       false, {ConfigCode::kOk}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path_.c_str());
    // The previous case may have kept its file, so the name is freed first; the case without a
    // file depends on that.
    if (c.file) {
      ASSERT_TRUE(WriteFile(path_, *c.file, false));
    }
    // Created anew for each case, so a failure line from an earlier one cannot satisfy the search
    // below.
    test::LogCapture logs(lm::kDebug);
    ConfigResult r = ReadOnce(dir_, c.old_version);
    EXPECT_NE(c.want.end(), std::find(c.want.begin(), c.want.end(), r.code))
        << "code " << static_cast<int>(r.code);
    EXPECT_EQ(c.kept, FileExists(path_));
    // What follows holds for failures: the log line carries the numeric code, and the record comes
    // back empty, so a caller cannot pick up half of a broken cache.
    if (r.code == ConfigCode::kOk) continue;
    EXPECT_GE(logs.Find("[ConfigReader] read local config failed: " +
                        std::to_string(static_cast<int>(r.code)) + ", try to delete local config"),
              0);
    EXPECT_TRUE(r.record.version.empty() && r.record.conf.empty() && r.record.time == 0);
  }
  EXPECT_FALSE(FileExists(dir_ + "/nothing-else"));
}

TEST_F(ConfigCacheTest, VersionMismatchLogsBothVersions) {
  ASSERT_TRUE(WriteFile(path_, Seal(CacheJson("rv_1.0", kDoc)), false));
  test::LogCapture logs(lm::kDebug);
  // Strict mode refuses "rv_1.0" even though its prefix is the right one, which leads to the line
  // with both versions.
  EXPECT_EQ(ConfigCode::kVersionMismatch, ReadOnce(dir_, false).code);
  EXPECT_GE(logs.Find("[ConfigReader] Get config version:'rv_1.0' not equal sdk version:'" +
                      Platform::Instance().GetVersion() + "'"),
            0);
}

TEST_F(ConfigCacheTest, TimeoutDeliversCancelledOnceAndKeepsTheFile) {
  ASSERT_TRUE(WriteFile(path_, Seal(CacheJson(kBuildTag, kDoc)), false));
  test::LogCapture logs(lm::kDebug);
  auto gate = std::make_shared<Gate>();
  // May live on the stack here, since this callback does not delete it. It takes the gate's
  // function in place of the normal file reader.
  ConfigReader reader(loop_.base(), LocalCacheSettings{}, Gate::Reader(gate));
  std::vector<ConfigCode> got;
  // The timeout of 20 ms runs out while the worker is held at the gate, so the result can come
  // only from the timer.
  ASSERT_EQ(ConfigCode::kOk,
            reader.Read(dir_, 20, true, [&](ConfigResult r) { got.push_back(r.code); }));
  ASSERT_TRUE(RunUntil([&] { return !got.empty(); }));
  EXPECT_EQ(std::vector<ConfigCode>{ConfigCode::kCancelled}, got);
  EXPECT_GE(logs.Find("[ConfigReader] read local file cancel,  cost time: "), 0);

  // The timed-out read still holds the reader.
  bool second_called = false;
  // A cancelled read frees the caller but not the reader: the worker is still out, so a second
  // Read is refused and its callback must not run.
  EXPECT_EQ(ConfigCode::kReadBusy,
            reader.Read(dir_, 20, true, [&](ConfigResult) { second_called = true; }));

  gate->Open();
  // The worker's late result does come back to the loop, where it is recognised as cancelled and
  // dropped. The log line is the sign that this has happened.
  ASSERT_TRUE(RunUntil([&] { return logs.Find("[ConfigReader] read has been cancelled.") >= 0; }));
  // Some more turns after the drop, so that a second delivery would be seen by the count below.
  RunFor(20);
  EXPECT_EQ(1u, got.size());
  EXPECT_FALSE(second_called);
  // A timeout says nothing about the file's content, so unlike a failed read it must not delete
  // the cache.
  EXPECT_TRUE(FileExists(path_));
}

TEST_F(ConfigCacheTest, ZeroTimeoutCancelsAtTheNextTurn) {
  auto gate = std::make_shared<Gate>();
  ConfigReader reader(loop_.base(), LocalCacheSettings{}, Gate::Reader(gate));
  std::optional<ConfigCode> got;
  ASSERT_EQ(ConfigCode::kOk, reader.Read(dir_, 0, true, [&](ConfigResult r) { got = r.code; }));
  // Even with no time allowed, the result waits for the loop and does not arrive inside Read.
  EXPECT_FALSE(got);
  // One second is far below the ten after which the gate lets the worker go by itself, so a result
  // within it comes from the timer.
  ASSERT_TRUE(RunUntil([&] { return got.has_value(); }, 1000));
  EXPECT_EQ(ConfigCode::kCancelled, *got);
  gate->Open();
  // Lets the worker finish reading before the test's directory is removed.
  ASSERT_TRUE(RunUntil([&] { return gate->left == 1; }));
}

TEST_F(ConfigCacheTest, DeletingInsideTheTimeoutCallbackDoesNotWaitForTheWorker) {
  ASSERT_TRUE(WriteFile(path_, Seal(CacheJson(kBuildTag, kDoc)), false));
  auto gate = std::make_shared<Gate>();
  auto* reader = new ConfigReader(loop_.base(), LocalCacheSettings{}, Gate::Reader(gate));
  int calls = 0;
  bool worker_blocked_at_delete = false;
  ASSERT_EQ(ConfigCode::kOk, reader->Read(dir_, 10, true, [&](ConfigResult r) {
    ++calls;
    EXPECT_EQ(ConfigCode::kCancelled, r.code);
    delete reader;
    // Runs after the delete and still uses captured variables, so the reader must keep the closure
    // alive while calling it. A left count of 0 proves that the delete came back with the worker
    // still held.
    worker_blocked_at_delete = gate->left == 0;
  }));
  ASSERT_TRUE(RunUntil([&] { return calls == 1; }));
  EXPECT_TRUE(worker_blocked_at_delete);
  gate->Open();
  ASSERT_TRUE(RunUntil([&] { return gate->left == 1; }));
  // The worker ends after its reader is gone. These turns show that its result reaches nobody and
  // that nothing touches the deleted object.
  RunFor(30);
  EXPECT_EQ(1, calls);
  EXPECT_TRUE(FileExists(path_));
}

TEST_F(ConfigCacheTest, DestroyingWhileTheWorkerIsBlockedNeitherWaitsNorCalls) {
  auto gate = std::make_shared<Gate>();
  // Declared outside the inner block, so it outlives the reader and an unwanted late callback
  // would still be recorded.
  bool called = false;
  {
    ConfigReader reader(loop_.base(), LocalCacheSettings{}, Gate::Reader(gate));
    // With a timeout of 60 s the timer cannot interfere; only the destructor ends this read.
    ASSERT_EQ(ConfigCode::kOk,
              reader.Read(dir_, 60000, true, [&](ConfigResult) { called = true; }));
    // Waits until the worker is really inside the read. Otherwise the reader might be destroyed
    // before there is a blocked worker to test against.
    ASSERT_TRUE(RunUntil([&] { return gate->entered == 1; }));
  }
  EXPECT_EQ(0, gate->left);  // the destructor returned with the worker still blocked
  gate->Open();
  ASSERT_TRUE(RunUntil([&] { return gate->left == 1; }));
  RunFor(30);
  EXPECT_FALSE(called);
}

TEST_F(ConfigCacheTest, SecondReadIsRefusedWhileTheFirstGoesOn) {
  ASSERT_TRUE(WriteFile(path_, Seal(CacheJson(kBuildTag, kDoc)), false));
  auto gate = std::make_shared<Gate>();
  ConfigReader reader(loop_.base(), LocalCacheSettings{}, Gate::Reader(gate));
  std::vector<ConfigCode> got;
  // The refused callback below captures a copy of this pointer, which makes its lifetime visible
  // from outside.
  auto watch = std::make_shared<int>(0);
  ASSERT_EQ(ConfigCode::kOk,
            reader.Read(dir_, 60000, true, [&](ConfigResult r) { got.push_back(r.code); }));
  std::weak_ptr<int> dropped = watch;
  EXPECT_EQ(ConfigCode::kReadBusy,
            reader.Read(dir_, 10, true, [&, watch](ConfigResult r) { got.push_back(r.code); }));
  // Drops the test's own reference. If the weak pointer is not expired after this, the reader has
  // stored the callback it refused.
  watch.reset();
  EXPECT_TRUE(dropped.expired()) << "refused callback kept";
  gate->Open();
  ASSERT_TRUE(RunUntil([&] { return !got.empty(); }));
  RunFor(20);
  // A single kOk shows that the refused call neither delivered a result of its own nor cancelled
  // the first read.
  EXPECT_EQ(std::vector<ConfigCode>{ConfigCode::kOk}, got);
}

TEST_F(ConfigCacheTest, WriteOutcomes) {
  // A regular file where a directory would have to be.
  ASSERT_TRUE(WriteFile(dir_ + "/plain", "x", false));
  // The file's name taken by a directory: the final rename fails.
  ASSERT_TRUE(CreateDirectories(dir_ + "/taken/localfile.cfg", true));
  struct Case {
    const char* name;
    std::string dir;
    std::string conf;
    // Each case stops the write at another step: no folder given, the folder cannot be made, the
    // final rename fails, or the encoded record is too large. In the last one the document alone
    // equals the limit, and base64 adds a third to it.
    ConfigCode want;
    std::string cause;  // for the failure's log line: what and where
  } cases[] = {
      {"empty dir", "", kDoc, ConfigCode::kPathEmpty, "no folder"},
      {"dir under a file", dir_ + "/plain/sub", kDoc, ConfigCode::kDirCreateFailed,
       "Not a directory '" + dir_ + "/plain/sub'"},
      {"name is a directory", dir_ + "/taken", kDoc, ConfigCode::kWriteFailed,
       "Is a directory '" + dir_ + "/taken/localfile.cfg'"},
      {"document past the limit", dir_, std::string(kMaxCacheFileBytes, 'a'),
       ConfigCode::kBuildFailed, "too large for the cache, or encryption failed '" + path_ + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileError error;
    EXPECT_EQ(c.want, WriteOnce({"", "", "", 0, c.conf}, c.dir, &error));
    // The cause is compared as a whole text, so both the reason and the path it names are fixed.
    EXPECT_EQ(c.cause, error.Describe());
  }
  // After the failed rename the folder holds just the entry that was there before, so the writer
  // has removed its temporary file.
  EXPECT_EQ(std::vector<std::string>{"localfile.cfg"}, ListDir(dir_ + "/taken"));
  EXPECT_FALSE(FileExists(path_));
}

// A folder removed under the library is locked again before the cache goes
// in; once another process locked the new folder first, nothing is written.
TEST_F(ConfigCacheTest, AFolderMadeAgainIsLockedBeforeTheCacheGoesIn) {
  const std::string dir = dir_ + "/store";
  // The folder does not exist yet; taking the lock creates it together with the lock file inside.
  std::shared_ptr<LocalFolderLock> lock = LocalFolderLock::Acquire(dir);
  ASSERT_TRUE(lock);
  const std::string lock_path = dir + "/" + LocalFolderLock::kFileName;
  // Removes the lock file along with the folder. The lock still held then belongs to a file
  // without a name and guards nothing in a folder made later under the same path.
  RemoveDirectoryRecursive(dir.c_str());
  EXPECT_EQ(ConfigCode::kOk, WriteOnce({"", "", "", 0, kDoc}, dir, nullptr, lock));
  // Opened without O_CREAT, so success also proves that the write put a lock file into the new
  // folder.
  int other = open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // flock locks belong to an open file description, so a second open in the same process conflicts
  // just as another process would. LOCK_NB returns the refusal instead of waiting.
  EXPECT_NE(0, flock(other, LOCK_EX | LOCK_NB)) << "locked again with the cache";
  close(other);
  RemoveDirectoryRecursive(dir.c_str());
  ASSERT_TRUE(CreateDirectories(dir, true));
  // Plays the other process: the folder is new and empty, so the lock file is created here and
  // locked before the writer gets to it.
  other = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(0, flock(other, LOCK_EX | LOCK_NB));
  FileError error;
  EXPECT_EQ(ConfigCode::kWriteFailed, WriteOnce({"", "", "", 0, kDoc}, dir, &error, lock));
  EXPECT_EQ("folder taken by another process '" + dir + "'", error.Describe());
  // The lock is checked before the cache goes in, so a folder held by someone else gets no file.
  EXPECT_FALSE(FileExists(dir + "/localfile.cfg"));
  // Closing the descriptor releases its lock, which had to last until the checks were done.
  close(other);
}

// The cache is opened as the failed-report file is: a link is not followed,
// a FIFO holds nothing, and whatever sits at the name is moved aside so the
// cache works again.
TEST_F(ConfigCacheTest, NonFileAtTheCachePathIsMovedAsideAndTheCacheWorksAgain) {
  const std::string elsewhere = dir_ + "/elsewhere";
  const std::string valid = Seal(CacheJson(kBuildTag, kDoc));
  struct Case {
    const char* name;
    // Puts the odd entry at the cache path. The lambdas return void, as ASSERT requires, and a
    // failure inside ends the lambda but not the loop.
    std::function<void()> plant;
    // The file type expected at the new name, which shows that the entry itself was moved and not
    // replaced by a copy.
    mode_t kind;
  };
  const Case cases[] = {
      {"symlink to a valid cache",
       [&] { ASSERT_EQ(0, symlink(elsewhere.c_str(), path_.c_str())); }, S_IFLNK},
      {"fifo without a writer", [&] { ASSERT_EQ(0, mkfifo(path_.c_str(), 0600)); }, S_IFIFO},
      {"directory",
       [&] {
         ASSERT_EQ(0, mkdir(path_.c_str(), 0700));
         ASSERT_TRUE(WriteFile(path_ + "/inner", "x", false));
       },
       S_IFDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder, so that the name it moves the entry to is again
    // ".aside.1".
    RemoveDirectoryRecursive(dir_.c_str());
    ASSERT_TRUE(CreateDirectories(dir_, true));
    ASSERT_TRUE(WriteFile(elsewhere, valid, false));
    c.plant();
    test::LogCapture logs(lm::kWarn);
    // Opening a FIFO for reading normally blocks until a writer comes. The time limit shows that
    // the reader does not wait for one.
    auto start = std::chrono::steady_clock::now();
    ConfigResult r = ReadOnce(dir_, false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "never waits on it";
    EXPECT_EQ(ConfigCode::kReadFailed, r.code) << "a link is not followed";
    EXPECT_TRUE(r.record.conf.empty());
    struct stat st;
    // lstat looks at the link itself; stat would follow it and report the regular file behind it.
    ASSERT_EQ(0, lstat((path_ + ".aside.1").c_str(), &st));
    EXPECT_EQ(c.kind, st.st_mode & S_IFMT);
    EXPECT_GE(logs.Find("moved aside to '" + path_ + ".aside.1'"), 0);
    std::string kept;
    ASSERT_TRUE(ReadFile(elsewhere, kept, 0));
    EXPECT_EQ(valid, kept) << "the link's target is left alone";
    // Proves that the name is free again. With a directory still in place the final rename would
    // fail, as in WriteOutcomes.
    ASSERT_EQ(ConfigCode::kOk, WriteOnce({"", "g", "i", 0, kDoc}, dir_));
    r = ReadOnce(dir_, false);
    ASSERT_EQ(ConfigCode::kOk, r.code);
    EXPECT_EQ(kDoc, r.record.conf);
  }
}

TEST_F(ConfigCacheTest, FailedWriteLeavesTheOldFileWhole) {
  ASSERT_EQ(ConfigCode::kOk, WriteOnce({"", "g", "i", 0, kDoc}, dir_));
  // Base64 makes this document a third larger than the limit, so building the record fails. The
  // earlier cache must still read back whole, with no temporary file beside it.
  ASSERT_EQ(ConfigCode::kBuildFailed,
            WriteOnce({"", "g", "i", 0, std::string(kMaxCacheFileBytes, 'a')}, dir_));
  ConfigResult r = ReadOnce(dir_, false);
  ASSERT_EQ(ConfigCode::kOk, r.code);
  EXPECT_EQ(kDoc, r.record.conf);
  EXPECT_EQ(std::vector<std::string>{"localfile.cfg"}, ListDir(dir_));
}

TEST_F(ConfigCacheTest, SecondWriteIsRefusedAndWriterMayGoBeforeTheWorker) {
  std::vector<ConfigCode> got;
  // A fixed clock replaces the wall clock, so the stored time can be compared exactly at the end.
  auto writer = std::make_unique<ConfigWriter>(loop_.base(), LocalCacheSettings{},
                                               [] { return uint64_t{1234}; });
  ASSERT_EQ(ConfigCode::kOk,
            writer->Write({"", "", "", 0, "first"}, dir_, [&](ConfigCode c) { got.push_back(c); }));
  EXPECT_EQ(ConfigCode::kWriteBusy, writer->Write({"", "", "", 0, "second"}, dir_,
                                                  [&](ConfigCode c) { got.push_back(c); }));
  writer.reset();  // the worker may still run; it finishes on its own
  // With the writer gone no callback will come, so the file's appearance is the only sign of
  // completion. The finished file comes in by a rename, so once it exists it is complete.
  ASSERT_TRUE(RunUntil([&] { return FileExists(path_); }));
  RunFor(30);
  // Neither the refused write nor the one whose writer was destroyed may report. The content
  // "first" below shows that the refused document was not written later either.
  EXPECT_TRUE(got.empty());
  ConfigResult r = ReadOnce(dir_, false);
  ASSERT_EQ(ConfigCode::kOk, r.code);
  EXPECT_EQ("first", r.record.conf);
  EXPECT_EQ(1234u, r.record.time);
}

TEST_F(ConfigCacheTest, AnotherProcessReadsWhatThisOneWrote) {
  ASSERT_EQ(ConfigCode::kOk, WriteOnce({"", "g", "i", 0, kDoc}, dir_));
  std::string self(4096, '\0');
  // readlink does not add a terminating nul; the returned length is used to cut the buffer to the
  // real path.
  ssize_t n = readlink("/proc/self/exe", &self[0], self.size() - 1);
  ASSERT_GT(n, 0);
  self.resize(static_cast<size_t>(n));

  std::vector<std::string> env_text;
  // The child inherits the whole environment, with the two variables added that turn its test on.
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kChildDirEnv) + "=" + dir_);
  env_text.push_back(std::string(kChildWantEnv) + "=" + kDoc);
  std::vector<char*> envp;
  // The pointers are taken only after the last string was added. Growing the vector could move the
  // strings and leave earlier pointers dangling. The list must end with a null pointer, as must
  // argv.
  for (std::string& s : env_text) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=ConfigCacheChild.ReadsWhatTheParentWrote";
  std::vector<char*> argv{&self[0], &filter[0], nullptr};

  pid_t pid = 0;
  ASSERT_EQ(0, posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()));
  int status = 0;
  pid_t done = 0;
  // Polls without blocking, up to 2000 times at 10 ms each, so a child that hangs costs about 20 s
  // and not the whole run.
  for (int waited_ms = 0; waited_ms < 20000 && done == 0; waited_ms += 10) {
    done = waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    // Collects the killed child, which would otherwise stay behind as a zombie.
    waitpid(pid, &status, 0);
    FAIL() << "child did not finish";
  }
  // Tested first because an exit status has a meaning only for a child that ended normally and not
  // by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_TRUE(FileExists(dir_ + "/child-read-ok"));  // proves the child ran, not skipped
}

// Runs only as the child of the test above.
TEST(ConfigCacheChild, ReadsWhatTheParentWrote) {
  // Without the variables, as in an ordinary run of the whole suite, the test skips itself. A
  // skipped run also exits with 0, which is why the parent looks for the marker file as well.
  const char* dir = getenv(kChildDirEnv);
  const char* want = getenv(kChildWantEnv);
  if (dir == nullptr || want == nullptr) GTEST_SKIP() << "child of another test only";
  EventBase loop;
  std::optional<ConfigResult> got;
  // Declared after the loop and the result, so it is destroyed before either of them.
  ConfigReader reader(loop.base());
  ASSERT_EQ(ConfigCode::kOk,
            reader.Read(dir, 10000, false, [&](ConfigResult r) { got = std::move(r); }));
  // Up to 10000 turns with 1 ms of sleep each, which covers the 10 s timeout given to the read.
  for (int i = 0; i < 10000 && !got; ++i) {
    loop.Run(EVLOOP_ONCE | EVLOOP_NONBLOCK);
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // As the library does when it closes: the worker may still be ending after
  // it handed its result over, and a thread cut off at exit leaves its
  // thread-local state (the crypto library's) for the leak checker to find.
  EXPECT_EQ(0u, WorkerThreads::JoinAll(10000));
  ASSERT_TRUE(got);
  ASSERT_EQ(ConfigCode::kOk, got->code);
  EXPECT_EQ(want, got->record.conf);
  EXPECT_EQ("g", got->record.scg);
  // The marker is written only if nothing has failed so far, including the non-fatal checks above,
  // so its presence means that the read gave the expected document.
  if (!::testing::Test::HasFailure()) {
    ASSERT_TRUE(WriteFile(std::string(dir) + "/child-read-ok", "1", false));
  }
}

}  // namespace
}  // namespace zq
