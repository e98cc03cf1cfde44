/*
 * Tests how per-task download reports are stored, merged, rendered as JSON and handed out. Reports
 * go in under a task id such as h/a.mp4, and come out through a URL whose scheme, proxy address
 * and query are stripped to find that id. A successful read removes the entry, so the order of
 * reads inside a test matters. Internal texts are kept beside the reports and read with a ZQ#
 * prefix. The size limit comes from a process-wide setting, which the fixture saves and restores
 * around each test.
 */
#include "quendix/src/core/proxy/snapshot_manager.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/src/core/config/platform.h"
#include "quendix/src/core/config/proxy_config.h"

namespace zq {
namespace {

// Sets peer speed to half the given speed, so 524288 yields 262144 and a mix-up of the two fields
// shows in the JSON.
Snapshot Report(const std::string& url, uint64_t cdn, uint64_t peer, double speed, int32_t status) {
  Snapshot s;
  s.url = url;
  s.down_cdn = cdn;
  s.down_peer = peer;
  s.down_cdn_speed = speed;
  s.down_peer_speed = speed / 2;
  s.ip = "198.51.100.7";
  s.dns_cost = 12;
  s.connect_cost = 30;
  s.header_cost = 45;
  s.cdn_status = status;
  return s;
}

// Runs python3's strict JSON reader over text; "" when it parses, else the error.
std::string PythonJsonError(const std::string& text) {
  char path[] = "/tmp/snapshot_json_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "mkstemp";
  FILE* f = fdopen(fd, "wb");
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  // Decoding as UTF-8 explicitly makes python raise on invalid bytes, and its JSON reader also
  // rejects raw control characters inside strings. Stderr is merged into stdout so the traceback
  // becomes the returned error text.
  std::string cmd = std::string("python3 -c \"import json,sys; json.loads(open(sys.argv[1],'rb').read().decode('utf-8'))\" ") +
                    path + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[512];
  while (p && fgets(buf, sizeof(buf), p)) out += buf;
  int status = p ? pclose(p) : -1;
  unlink(path);
  // A failure that printed nothing still returns "failed", because an empty result means the text
  // parsed.
  return status == 0 ? std::string() : (out.empty() ? "failed" : out);
}

// Keeps a changed cache size from leaking into later tests, since the setting belongs to one
// shared instance. TearDown also runs after a failed ASSERT, so the restore does not depend on the
// test body finishing.
class SnapshotManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = LocalStaticConfig<ProxyConfig>::Instance().SnapshotCacheSize; }
  void TearDown() override { LocalStaticConfig<ProxyConfig>::Instance().SnapshotCacheSize = saved_; }
  uint64_t saved_ = 0;
};

TEST_F(SnapshotManagerTest, JsonTextHasTheFixedMembersInOrder) {
  Snapshot s = Report("https://h/a.mp4", 1048576, 0, 524288, 206);
  std::string want = "{\"url\":\"https://h/a.mp4\",\"ver\":\"" + Platform::Instance().GetVersion() +
                     "\",\"down_cdn\":1048576,\"down_peer\":0,\"ip\":\"198.51.100.7\","
                     "\"down_cdn_speed\":524288.000000,\"down_peer_speed\":262144.000000,"
                     "\"cdn_status\":206,\"dns_cost\":12,\"connect_cost\":30,\"header_cost\":45}";
  EXPECT_EQ(s.ToJson(), want);
  // 64-bit counters are not rounded through a double.
  s.down_cdn = 18446744073709551615ull;
  // A negative status must keep its sign; printed as unsigned, -10 would become a huge positive
  // number.
  s.cdn_status = -10;
  EXPECT_NE(s.ToJson().find("\"down_cdn\":18446744073709551615,"), std::string::npos);
  EXPECT_NE(s.ToJson().find("\"cdn_status\":-10,"), std::string::npos);
}

TEST_F(SnapshotManagerTest, JsonStaysValidWhateverTheStringsHold) {
  struct Case {
    const char* name;
    // A std::string rather than a char pointer, so the embedded-nul case keeps all 17 bytes
    // instead of ending after the 11 before the nul.
    std::string url;
    std::string ip;
  };
  const Case cases[] = {
      {"quotes and backslash", "https://h/a\"b\\c.mp4?x=\"1\"", "1.2.3.4\""},
      {"control characters", std::string("https://h/a\n\t\r\x01\x1f.mp4"), "\b\f"},
      {"invalid utf-8", "https://h/\xff\xfe\xc0\xaf\xed\xa0\x80\xe2\x82.mp4", "\x80"},
      {"valid utf-8 kept", "https://h/\xe4\xb8\xad\xf0\x9f\x8e\xac.mp4", ""},
      {"embedded nul", std::string("https://h/a\0b.mp4", 17), ""},
      {"json injection", "x\",\"down_cdn\":999,\"u\":\"", "\"}"},
  };
  std::string all = "[";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot s = Report(c.url, 1, 2, 0.5, 200);
    s.ip = c.ip;
    std::string json = s.ToJson();
    EXPECT_EQ(PythonJsonError(json), "") << json;
    // The injection case carries this member inside its url. Escaping puts a backslash before each
    // quote, so the plain-quoted form can appear only if the url broke out of its string.
    EXPECT_EQ(json.find("\"down_cdn\":999"), std::string::npos);
    // Joins the objects into one array, to check that they also parse together; the size is 1 only
    // while the opening bracket stands alone.
    all += (all.size() > 1 ? "," : "") + json;
  }
  // An escaped form would parse as well, so the raw three bytes of the character are looked for
  // separately.
  EXPECT_NE(Snapshot{Report("https://h/\xe4\xb8\xad.mp4", 1, 2, 0, 0)}.ToJson().find("\xe4\xb8\xad"),
            std::string::npos);
  EXPECT_EQ(PythonJsonError(all + "]"), "");
}

TEST_F(SnapshotManagerTest, ReportsMergeUntilReadAndReadingConsumes) {
  SnapshotManager m(50);
  m.SetSnapshot("h/a.mp4", Report("https://h/a.mp4", 100, 10, 1000, 206), 2);
  Snapshot second = Report("https://h/a.mp4?v=2", 50, 5, 2000, 404);
  second.ip = "203.0.113.1";
  second.dns_cost = 1;
  second.connect_cost = 2;
  second.header_cost = 3;
  second.down_cdn6 = 7;
  second.down_peer6 = 3;
  second.ip_not_from_dns = true;
  second.local_ip = "192.0.2.5";
  Snapshot first = Report("https://h/a.mp4", 0, 0, 0, 0);
  first.down_cdn6 = 5;
  first.down_peer6 = 1;
  first.http3 = true;
  m.SetSnapshot("h/b.mp4", first, 1);
  m.SetSnapshot("h/b.mp4", second, 1);
  // The further counters add up, the flags and the bind address are the
  // latest; none of them is in the JSON text.
  Snapshot merged;
  // Peeking leaves the entry in place, which is why the GetSnapshot below still finds it and only
  // the peek after that fails.
  ASSERT_TRUE(m.PeekSnapshot("h/b.mp4", &merged));
  EXPECT_EQ(merged.down_cdn6, 12u);
  EXPECT_EQ(merged.down_peer6, 4u);
  EXPECT_TRUE(merged.ip_not_from_dns);
  // The first report set http3 and the second did not: the flag follows the latest report instead
  // of staying set.
  EXPECT_FALSE(merged.http3);
  EXPECT_EQ(merged.local_ip, "192.0.2.5");
  EXPECT_EQ(m.GetSnapshot("http://127.0.0.1:1/h/b.mp4").find("192.0.2.5"), std::string::npos);
  EXPECT_FALSE(m.PeekSnapshot("h/b.mp4", &merged));
  m.SetSnapshot("h/a.mp4", second, 2);
  // Any URL of the task finds it: the proxy URL here, with another query.
  std::string json = m.GetSnapshot("http://127.0.0.1:20017/h/a.mp4?zqmod=2&zqssl=1");
  EXPECT_NE(json.find("\"url\":\"https://h/a.mp4?v=2\""), std::string::npos) << json;
  // Counters are summed over both reports, 100 + 50 and 10 + 5, while the ip is the second
  // report's.
  EXPECT_NE(json.find("\"down_cdn\":150,\"down_peer\":15,\"ip\":\"203.0.113.1\""), std::string::npos);
  EXPECT_NE(json.find("\"down_cdn_speed\":2000.000000"), std::string::npos);
  // The status stays 206 although the second report brought 404, unlike the three costs, which are
  // replaced.
  EXPECT_NE(json.find("\"cdn_status\":206,\"dns_cost\":1,\"connect_cost\":2,\"header_cost\":3"),
            std::string::npos);
  EXPECT_EQ(m.GetSnapshot("https://h/a.mp4"), "");
  EXPECT_EQ(m.GetSnapshot("h/a.mp4"), "");  // no scheme: no task id
  m.SetSnapshot("h/a.mp4", Report("https://h/a.mp4", 1, 1, 1, 200), 2);
  EXPECT_NE(m.GetAllSnapshots(), "[]");
  EXPECT_EQ(m.GetAllSnapshots(), "[]");
}

TEST_F(SnapshotManagerTest, InternalTextFirstThenTheSnapshot) {
  SnapshotManager m(50);
  m.SetInternalSnapshot("h/b.mp4", "state: 1\nbuffer: 2\n");
  m.SetSnapshot("h/b.mp4", Report("https://h/b.mp4", 7, 0, 0, 200), 1);
  EXPECT_EQ(m.GetSnapshot("ZQ#https://h/b.mp4?x=1"), "state: 1\nbuffer: 2\n");
  // The first prefixed read used up the text, so the same URL now falls through to the report; a
  // third read finds neither.
  EXPECT_NE(m.GetSnapshot("ZQ#https://h/b.mp4").find("\"down_cdn\":7"), std::string::npos);
  EXPECT_EQ(m.GetSnapshot("ZQ#https://h/b.mp4"), "");
  EXPECT_EQ(m.GetSnapshot("zq#https://h/b.mp4"), "");  // the prefix is exact
  // The list of all tasks leaves the texts alone.
  m.SetInternalSnapshot("h/c.mp4", "text");
  EXPECT_EQ(m.GetAllSnapshots(), "[]");
  EXPECT_EQ(m.GetSnapshot("ZQ#http://h/c.mp4"), "text");
}

TEST_F(SnapshotManagerTest, LeastRecentlyUpdatedGoFirstAndListFirst) {
  SnapshotManager m(2);
  // The limit is taken from the setting when a report arrives, so the constructor's 2 alone would
  // not fix the size here.
  LocalStaticConfig<ProxyConfig>::Instance().SnapshotCacheSize = 2;
  for (const char* id : {"h/A", "h/B", "h/C"}) m.SetSnapshot(id, Report(std::string("https://") + id, 1, 0, 0, 0), 2);
  EXPECT_EQ(m.GetSnapshot("https://h/A"), "");
  m.SetSnapshot("h/B", Report("https://h/B", 1, 0, 0, 0), 2);  // B is now the most recent
  m.SetSnapshot("h/D", Report("https://h/D", 1, 0, 0, 0), 2);  // pushes out C
  EXPECT_EQ(m.GetSnapshot("https://h/C"), "");
  std::string all = m.GetAllSnapshots();
  // The closing quote is part of the pattern, so it matches the whole url. B was updated before D
  // and must be listed first.
  size_t b = all.find("\"url\":\"https://h/B\"");
  size_t d = all.find("\"url\":\"https://h/D\"");
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(d, std::string::npos);
  EXPECT_LT(b, d);
  EXPECT_EQ(all.front(), '[');
  EXPECT_EQ(all.back(), ']');
}

TEST_F(SnapshotManagerTest, CacheSizeSettingAppliesAtTheNextReport) {
  ProxyConfig& config = LocalStaticConfig<ProxyConfig>::Instance();
  config.SnapshotCacheSize = 50;
  SnapshotManager m(50);
  for (int i = 0; i < 30; ++i) {
    std::string id = "h/" + std::to_string(i);
    m.SetSnapshot(id, Report("https://" + id, 1, 0, 0, 0), 2);
    m.SetInternalSnapshot(id, "t" + std::to_string(i));
  }
  config.SnapshotCacheSize = 10;
  // Task 29 is already the newest entry, so this report adds none and only brings the new limit
  // into effect: of tasks 0 to 29, the ten from 20 to 29 remain.
  m.SetSnapshot("h/29", Report("https://h/29", 1, 0, 0, 0), 2);
  // Empty means both are gone, the text and the report, since a prefixed read falls back to the
  // report.
  EXPECT_EQ(m.GetSnapshot("ZQ#https://h/19"), "");
  EXPECT_EQ(m.GetSnapshot("ZQ#https://h/20"), "t20");
  std::string all = m.GetAllSnapshots();
  EXPECT_EQ(all.find("https://h/19\""), std::string::npos);
  EXPECT_NE(all.find("https://h/20\""), std::string::npos);
  // 0 is ignored.
  config.SnapshotCacheSize = 0;
  // Had 0 been taken as a limit, there would be no room for this entry and the read below would
  // come back empty.
  m.SetSnapshot("h/x", Report("https://h/x", 1, 0, 0, 0), 2);
  EXPECT_NE(m.GetSnapshot("https://h/x"), "");
}

// A reader whose room is too small gets nothing and loses nothing: the entry
// stays, keeps merging reports, and the next read with room has it all.
TEST_F(SnapshotManagerTest, AnswerTooLargeForTheReaderStaysForTheNextRead) {
  // Both reports carry speed 0, so the merged record reads as one report of
  // the summed counters.
  const std::string json = Report("https://h/a.mp4", 30, 3, 0, 200).ToJson();
  struct Case {
    const char* name;
    std::string url;  // "" : all tasks
    std::string want;
    std::string after;  // the next read's answer
  };
  const Case cases[] = {
      {"one task", "http://127.0.0.1:20017/h/a.mp4?zqmod=2", json, ""},
      {"all tasks", "", "[" + json + "]", "[]"},
      {"internal text", "ZQ#https://h/a.mp4", "state: 1\nbuffer: 2\n", json},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotManager m(50);
    m.SetSnapshot("h/a.mp4", Report("https://h/a.mp4", 10, 1, 0, 200), 2);
    m.SetInternalSnapshot("h/a.mp4", "state: 1\nbuffer: 2\n");
    auto read = [&](size_t room, bool* too_large) {
      return c.url.empty() ? m.GetAllSnapshots(room, too_large) : m.GetSnapshot(c.url, room, too_large);
    };
    bool too_large = false;
    // Seven bytes is less than any of the expected answers. The flag tells this empty result from
    // one where nothing is stored.
    EXPECT_EQ(read(7, &too_large), "");
    EXPECT_TRUE(too_large);
    // Merges into the entry that the refused read left behind; had that read consumed it, the
    // final JSON would show 20 and 2.
    m.SetSnapshot("h/a.mp4", Report("https://h/a.mp4", 20, 2, 0, 200), 2);
    // One byte short is still refused. The internal text has 19 bytes, so 18 fails and 19
    // succeeds, and the refusal does not fall through to the report.
    EXPECT_EQ(read(c.want.size() - 1, &too_large), "");
    EXPECT_TRUE(too_large);
    EXPECT_EQ(read(c.want.size(), &too_large), c.want);  // an exact fit is enough
    EXPECT_FALSE(too_large);
    EXPECT_EQ(read(std::string::npos, &too_large), c.after);
    EXPECT_FALSE(too_large);
  }
}

TEST_F(SnapshotManagerTest, HostReadsWhileTheNetworkThreadWrites) {
  SnapshotManager m(50);
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      // Cycling through 64 ids makes the writer return to entries that the reader may be removing
      // at that moment.
      std::string id = "h/" + std::to_string(i % 64);
      m.SetSnapshot(id, Report("https://" + id, 1, 1, i, 200), 2);
      m.SetInternalSnapshot(id, "x");
    }
  });
  size_t read = 0;
  for (int i = 0; i < 500; ++i) {
    read += m.GetAllSnapshots().size();
    read += m.GetSnapshot("ZQ#https://h/" + std::to_string(i % 64)).size();
  }
  // The thread uses the manager by reference, so it has to end before the manager is destroyed.
  writer.join();
  // How much is read depends on thread timing, so only a total above zero can be expected.
  EXPECT_GT(read, 0u);
}

}  // namespace
}  // namespace zq
