// Analytics events: the identity block's exact JSON, and DL0001..DL0008 as the
// analytics stand-in (loaded by absolute path) records them.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <jsoncpp/json/json.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "installer/analytics_events.h"
#include "installer/startup.h"
#include "platform/registry_store.h"
#include "platform/temp_files.h"
#include "platform/utf.h"

namespace {

constexpr wchar_t kAppKey[] = L"SOFTWARE\\Caldrix\\Aventro";

TEST(IdentityBlock, ExactJson) {
  struct Case {
    const char* name;
    IdentityFacts facts;
    std::string want;
  } cases[] = {
      {"all values",
       {true, "uid-42", "A", "B", "C", false},
       "{\"caldrixid\":\"uid-42\",\"is_lite_device\":false,\"test_type\":[{\"id\":\"model\",\"value\":\"A\"},"
       "{\"id\":\"memory\",\"value\":\"B\"},{\"id\":\"home_card\",\"value\":\"C\"}],\"window_mode\":\"\"}\n"},
      {"no login uid: no caldrixid member, still three test groups",
       {false, "", "", "", "", true},
       "{\"is_lite_device\":true,\"test_type\":[{\"id\":\"model\",\"value\":\"\"},{\"id\":\"memory\",\"value\":\"\"},"
       "{\"id\":\"home_card\",\"value\":\"\"}],\"window_mode\":\"\"}\n"},
      {"an empty login uid counts as none",
       {true, "", "", "", "", true},
       "{\"is_lite_device\":true,\"test_type\":[{\"id\":\"model\",\"value\":\"\"},{\"id\":\"memory\",\"value\":\"\"},"
       "{\"id\":\"home_card\",\"value\":\"\"}],\"window_mode\":\"\"}\n"},
      {"escapes: quote, backslash, named controls, other controls; UTF-8 and slash kept",
       {true, "a\"b\\c\nd\te\x01/\xe7\xbd\x91", "\b\f\r", "", "", true},
       "{\"caldrixid\":\"a\\\"b\\\\c\\nd\\te\\u0001/\xe7\xbd\x91\",\"is_lite_device\":true,\"test_type\":["
       "{\"id\":\"model\",\"value\":\"\\b\\f\\r\"},{\"id\":\"memory\",\"value\":\"\"},{\"id\":\"home_card\","
       "\"value\":\"\"}],\"window_mode\":\"\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildIdentityBlock(c.facts), c.want);
  }
}

TEST(StageResult, ExactJson) {
  std::string success = BuildStageResult(true, "ignored");
  EXPECT_EQ(success, "{\"reason\":\"\",\"status\":1}");
  EXPECT_EQ(BuildStageResult(false, "网络异常"), "{\"reason\":\"网络异常\",\"status\":0}");
}

TEST(LiteDevice, Rule) {
  constexpr uint64_t kGiB = 1024 * 1024;
  struct Case {
    const char* name;
    bool memory_known;
    uint64_t kib;
    bool havrel;
    bool bios;
    bool want_lite;
  } cases[] = {
      {"8 GiB, everything else", true, 8 * kGiB, true, true, true},
      {"32 GiB, maker BIOS, no Havrel", true, 32 * kGiB, false, true, true},
      {"32 GiB, maker BIOS, Havrel", true, 32 * kGiB, true, true, false},
      {"exactly 16 GiB, maker BIOS, Havrel", true, 16 * kGiB, true, true, false},
      {"32 GiB, other BIOS, Havrel", true, 32 * kGiB, true, false, true},
      {"memory unknown", false, 32 * kGiB, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ComputeIsLiteDevice(c.memory_known, c.kib, c.havrel, c.bios), c.want_lite);
  }
}

std::vector<Json::Value> ReadJsonLines(const std::string& path) {
  std::vector<Json::Value> lines;
  std::ifstream in(path);
  std::string line;
  Json::CharReaderBuilder builder;
  while (std::getline(in, line)) {
    Json::Value v;
    std::string errors;
    std::istringstream is(line);
    EXPECT_TRUE(Json::parseFromStream(builder, is, &v, &errors)) << errors;
    lines.push_back(v);
  }
  return lines;
}

class AnalyticsEventsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string lib = std::string(VELUNAI_BINARY_DIR) + "/bin/libovik.so";
    module_ = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    track_ = reinterpret_cast<OvikTrackEvent2Fn>(dlsym(module_, "trackEvent2"));
    initialize_ = reinterpret_cast<OvikInitialize2Fn>(dlsym(module_, "initialize2"));
    ASSERT_NE(track_, nullptr);
    ASSERT_NE(initialize_, nullptr);
  }

  void SetUp() override {
    ASSERT_NE(track_, nullptr);
    ASSERT_TRUE(platform::MakePrivateTempDir("analytics", &dir_));
    platform::RegistryStore::Get().SetRoots(dir_ + "machine", dir_ + "user");
    // The library writes where its initialisation block says.
    data_ = dir_ + "data";
    ASSERT_EQ(mkdir(data_.c_str(), 0700), 0);
    bool fits = false;
    std::vector<uint8_t> block =
        BuildOvikInitBlock(kOvikAppKey, L"1.0.0.1", platform::WideFromUtf8(data_), L"dl_store", &fits);
    ASSERT_TRUE(fits);
    ASSERT_EQ(initialize_(0, block.data()), 0);
  }
  void TearDown() override { platform::RemoveTreeNoFollow(dir_); }

  AnalyticsEvents MakeEvents(bool ready) {
    AnalyticsTarget target;
    target.track_event2 = track_;
    target.ready = [ready] { return ready; };
    // Real registry reads; the lite flag fixed.
    target.identity = [] { return ReadIdentityFacts(/*is_lite_device=*/false); };
    return AnalyticsEvents(std::move(target));
  }

  // Track lines only (the first line is the library's own "initialize").
  std::vector<Json::Value> Tracked() {
    std::vector<Json::Value> out;
    for (Json::Value& v : ReadJsonLines(data_ + "/" + kOvikEventsFileName)) {
      if (v["event"].asString() == "track") out.push_back(v);
    }
    return out;
  }

  static void* module_;  // never closed: the library keeps its state
  static OvikTrackEvent2Fn track_;
  static OvikInitialize2Fn initialize_;
  std::string dir_;
  std::string data_;
};

void* AnalyticsEventsTest::module_ = nullptr;
OvikTrackEvent2Fn AnalyticsEventsTest::track_ = nullptr;
OvikInitialize2Fn AnalyticsEventsTest::initialize_ = nullptr;

TEST_F(AnalyticsEventsTest, AllEightEventsAsRecorded) {
  auto& store = platform::RegistryStore::Get();
  ASSERT_TRUE(store.SetString(platform::RegRoot::kCurrentUser, kAppKey, platform::kKeyRead, L"loginuid", L"uid-42"));
  ASSERT_TRUE(store.SetString(platform::RegRoot::kCurrentUser, std::wstring(kAppKey) + L"\\test_type",
                              platform::kKeyRead, L"model", L"A"));
  ASSERT_TRUE(store.SetString(platform::RegRoot::kCurrentUser, std::wstring(kAppKey) + L"\\test_type",
                              platform::kKeyRead, L"memory", L"内存"));
  const std::string identity =
      "{\"caldrixid\":\"uid-42\",\"is_lite_device\":false,\"test_type\":[{\"id\":\"model\",\"value\":\"A\"},"
      "{\"id\":\"memory\",\"value\":\"内存\"},{\"id\":\"home_card\",\"value\":\"\"}],\"window_mode\":\"\"}\n";

  AnalyticsEvents events = MakeEvents(/*ready=*/true);
  events.ReportShow();
  events.ReportInstallClick();
  events.ReportCheckResult(true, "");
  events.ReportDownloadResult(false, "网络或者服务器问题");
  events.ReportInstallResult(false, "空间不足");
  events.ReportStartClick();
  events.ReportCloseClick(kSourceHomePage);
  events.ReportRetryClick(2);

  struct Want {
    const char* id;
    const char* kind;
    std::vector<std::pair<std::string, std::string>> own_pairs;
  } wants[] = {
      {"DL0001", "show", {}},
      {"DL0002", "click", {}},
      {"DL0003", "report", {{"result", "{\"reason\":\"\",\"status\":1}"}}},
      {"DL0004", "report", {{"result", "{\"reason\":\"网络或者服务器问题\",\"status\":0}"}}},
      {"DL0005", "report", {{"result", "{\"reason\":\"空间不足\",\"status\":0}"}}},
      {"DL0006", "click", {}},
      {"DL0007", "click", {{"source", "home_page"}}},
      {"DL0008", "click", {{"type", "2"}}},
  };
  std::vector<Json::Value> got = Tracked();
  ASSERT_EQ(got.size(), std::size(wants));
  for (size_t i = 0; i < got.size(); ++i) {
    const Want& w = wants[i];
    SCOPED_TRACE(w.id);
    const Json::Value& e = got[i];
    EXPECT_EQ(e["id"].asString(), w.id);
    EXPECT_EQ(e["kind"].asString(), w.kind);
    EXPECT_EQ(e["label"].asString(), "");
    EXPECT_EQ(e["value"].asInt(), 0);
    EXPECT_EQ(e["pair_count"].asInt(), static_cast<int>(w.own_pairs.size()) + 1);
    ASSERT_EQ(e["pairs"].size(), w.own_pairs.size() + 1);
    EXPECT_EQ(e["pairs"][0][0].asString(), "caldrixid_info");
    EXPECT_EQ(e["pairs"][0][1].asString(), identity);
    for (size_t p = 0; p < w.own_pairs.size(); ++p) {
      EXPECT_EQ(e["pairs"][Json::ArrayIndex(p + 1)][0].asString(), w.own_pairs[p].first);
      EXPECT_EQ(e["pairs"][Json::ArrayIndex(p + 1)][1].asString(), w.own_pairs[p].second);
    }
  }
}

TEST_F(AnalyticsEventsTest, NotReadySendsOnlyCloseAndRetryClicks) {
  AnalyticsEvents events = MakeEvents(/*ready=*/false);
  events.ReportShow();
  events.ReportInstallClick();
  events.ReportCheckResult(false, "网络异常");
  events.ReportDownloadResult(true, "");
  events.ReportInstallResult(true, "");
  events.ReportStartClick();
  events.ReportCloseClick(kSourceResultPage);
  events.ReportRetryClick(3);
  std::vector<Json::Value> got = Tracked();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["id"].asString(), "DL0007");
  EXPECT_EQ(got[0]["pairs"][1][1].asString(), "result_page");
  EXPECT_EQ(got[1]["id"].asString(), "DL0008");
  EXPECT_EQ(got[1]["pairs"][1][1].asString(), "3");
  // No "loginuid" in the registry: the member is left out.
  EXPECT_EQ(got[0]["pairs"][0][1].asString().rfind("{\"is_lite_device\":false,\"test_type\":", 0), 0u);
}

TEST_F(AnalyticsEventsTest, TrackEventDefaultsAndUnboundLibrary) {
  AnalyticsEvents events = MakeEvents(true);
  EXPECT_EQ(events.TrackEvent(nullptr, L"DL0099", nullptr, 7, 0, nullptr), 0);
  // A count the array cannot back sends the identity pair alone.
  EXPECT_EQ(events.TrackEvent(L"click", L"DL0098", L"lbl", 0, 3, nullptr), 0);
  std::vector<Json::Value> got = Tracked();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["kind"].asString(), "ZELM");
  EXPECT_EQ(got[0]["label"].asString(), "");
  EXPECT_EQ(got[0]["value"].asInt(), 7);
  EXPECT_EQ(got[1]["pair_count"].asInt(), 1);
  EXPECT_EQ(got[1]["label"].asString(), "lbl");

  AnalyticsTarget unbound;
  unbound.ready = [] { return true; };
  unbound.identity = [] { return IdentityFacts(); };
  AnalyticsEvents none(std::move(unbound));
  EXPECT_EQ(none.TrackEvent(L"show", L"DL0001", nullptr, 0, 0, nullptr), 1);
  none.ReportCloseClick(kSourceHomePage);
  EXPECT_EQ(Tracked().size(), 2u);
}

TEST_F(AnalyticsEventsTest, HavrelFileFollowsTheStoredInstallFolder) {
  const std::wstring uninstall =
      L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\3B9D6E41-7C2A-4F58-9E13-5A0D8C7F2B94";
  const std::string product = dir_ + "product";
  ASSERT_EQ(system(("mkdir -p '" + product + "/Modules/Havrel' && touch '" + product +
                    "/Modules/Havrel/version.json'").c_str()),
            0);
  struct Case {
    const char* name;
    std::string stored;
    bool want;
  } cases[] = {
      {"with trailing separator", product + "/", true},
      {"without: no separator before Modules", product, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::RegistryStore::Get().SetString(platform::RegRoot::kLocalMachine, uninstall,
                                                         platform::kKeyRead, L"InstallLocation",
                                                         platform::WideFromUtf8(c.stored)));
    EXPECT_EQ(IsHavrelInstalled(), c.want);
  }
}

}  // namespace
