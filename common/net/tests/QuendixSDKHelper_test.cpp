// The CDN-switch decision against a real configuration service (python over
// TLS on its own host name in the test's namespaces), the real libquendix.so
// and two stand-ins; the ratio draws with an injected random source; the
// answer and report codecs; the report against a real report endpoint.
#include "common/net/QuendixSDKHelper.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <deque>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "common/TalvekHelper.h"
#include "common/net/ZelmQuenvoHelper.h"
#include "common/net/tests/net_test_helper.h"
#include "platform/shared_module.h"

namespace {

using net_test::ReadFile;
using net_test::WriteFile;

// These paths start at the build directory because the helper does not search for a bare library
// name: the result table expects kCdnDllMissing for plain "libquendix.so".
const std::string kBin = std::string(VELUNAI_BINARY_DIR) + "/bin/";
const std::string kRealQuendix = kBin + "libquendix.so";
const std::string kNoRewriteStandin = kBin + "libtrovnet_standin_quendix_no_rewrite.so";
const std::string kSwitchOffStandin = kBin + "libtrovnet_standin_switch_off.so";
constexpr char kConfigPath[] = "/velstore-exchange/rest/v1/cdnswitch/100021/download-v3";
constexpr char kReportPath[] = "/velstore-exchange-report/rest/v1/report/cdnswitch/100010/upgrade";

std::wstring W(const std::string& s) { return Utf8ToWString(s); }

// Trovane never closes Quendix; a test that opened it stops its network
// thread before the process ends, so the leak checker's thread stop at exit
// does not meet it mid-loop.
void CloseQuendixBeforeExit(const std::string& path) {
  // RTLD_NOLOAD yields a handle only when the library is already in the process, so a test that
  // never opened it gets null here and does not load it just to close it. The handle adds a
  // reference, which the dlclose below drops again.
  void* m = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (m == nullptr) return;
  if (auto close_sdk = reinterpret_cast<ZqCloseSdkFn>(dlsym(m, "zq_close_sdk"))) close_sdk();
  dlclose(m);
}

// Parse errors are not reported. Empty text gives a null value whose members read as empty, so a
// caller notices a bad text only when its comparisons fail.
Json::Value ParseJson(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string err;
  r->parse(text.data(), text.data() + text.size(), &v, &err);
  return v;
}

// The CDN-switch service on its configuration and report names, port 443.
class CdnService {
 public:
  // The answer file is written before any server starts. The default is a success without ratios,
  // which leaves both Quendix and the reports off.
  CdnService() {
    SetAnswer(200, R"({"code":10000,"data":{}})", 200, R"({"code":10000})");
  }
  // Both servers get the same answer file and the same request log, so one SetAnswer serves both
  // addresses and Requests sees the traffic of both. The first server that fails to start ends the
  // loop with false.
  bool Start() {
    const net_test::World& w = net_test::World::Get();
    for (const char* address : {"127.0.0.2", "127.0.0.3"}) {
      servers_.push_back(std::make_unique<net_test::PyServer>(
          net_test::ScriptDir() + "/cdn_switch_service.py",
          std::vector<std::string>{w.cert_file(), w.key_file(), dir_.File("answer.json"), dir_.File("requests.log"),
                                   address, "443"},
          address));
      if (!servers_.back()->Start()) return false;
    }
    return true;
  }
  // Each call replaces the whole file: a call that passes only the configuration part also resets
  // the report part to 200 and code 10000. The bodies are stored as strings, so a case can serve
  // text that is not JSON, such as "<html>". Tests call this after Start, so they rely on the
  // service using the file's current content.
  void SetAnswer(int config_status, const std::string& config_body, int report_status = 200,
                 const std::string& report_body = R"({"code":10000})") {
    Json::Value a;
    a["config"]["status"] = config_status;
    a["config"]["body"] = config_body;
    a["report"]["status"] = report_status;
    a["report"]["body"] = report_body;
    WriteFile(dir_.File("answer.json"), Json::FastWriter().write(a));
  }
  // Every request recorded so far, oldest first.
  std::vector<Json::Value> Requests(const std::string& method) const {
    std::vector<Json::Value> out;
    std::string log = ReadFile(dir_.File("requests.log"));
    size_t p = 0;
    // The log holds one JSON object per line. A final newline leaves `p` equal to the size, so no
    // empty last line is parsed.
    while (p < log.size()) {
      size_t e = log.find('\n', p);
      // Without a newline `e` is npos and substr cuts at the end of the text, so an unterminated
      // last line is still parsed before the break below.
      Json::Value v = ParseJson(log.substr(p, e - p));
      if (v["method"].asString() == method) out.push_back(v);
      if (e == std::string::npos) break;
      p = e + 1;
    }
    return out;
  }

 private:
  // Members are destroyed in reverse order, so the servers go first and the directory with their
  // answer and log files goes after them. Keep this declaration above `servers_`.
  net_test::TempDir dir_;
  std::vector<std::unique_ptr<net_test::PyServer>> servers_;
};

// Draws from a fixed list; records the bounds asked for.
struct ScriptedRandom {
  // Used from the front, one per request for a random number.
  std::deque<int> draws;
  std::vector<int> bounds;
  RandomBelowFn Fn() {
    // The returned function holds a pointer to this object, so the object must outlive every
    // helper that received it.
    return [this](int bound) {
      bounds.push_back(bound);
      // An exhausted list gives 0, the lowest draw, which is below any positive ratio. Cases that
      // set no draws therefore come out "on" whenever ratio and count are positive.
      int v = draws.empty() ? 0 : draws.front();
      if (!draws.empty()) draws.pop_front();
      return v;
    };
  }
};

// How a case lets the helper load libraries.
enum class Loader { kRealByPath, kRefuseAll };

// Replaces the helper's global switch, random source, sleep and module loader, and records what
// was asked of them. The functions from Deps() point back into this object, so tests declare the
// harness before the helper, which is then destroyed first.
struct Harness {
  ScriptedRandom random;
  std::vector<int> sleeps;
  bool allowed = true;
  Loader loader = Loader::kRealByPath;
  std::vector<std::string> loaded;

  CQuendixSDKHelper::Deps Deps() {
    // Starting from the defaults keeps every dependency that is not replaced below as in
    // production, so the requests to the test service are real ones.
    CQuendixSDKHelper::Deps d = CQuendixSDKHelper::DefaultDeps();
    // Read at the time of the call, so a change to `allowed` also reaches a helper that already
    // exists.
    d.quenvo_allowed = [this] { return allowed; };
    d.random_below = random.Fn();
    // Only records the time and returns at once, so tests check the requested pause without
    // waiting for it.
    d.sleep_ms = [this](int ms) { sleeps.push_back(ms); };
    d.load_module = [this](const std::wstring& path) -> void* {
      // Recorded before the refusal, so `loaded` lists attempts and not successes.
      loaded.push_back(WStringToUtf8(path));
      if (loader == Loader::kRefuseAll) return nullptr;
      return platform::OpenSharedModule(WStringToUtf8(path));
    };
    return d;
  }
};

// Gives each test a configuration file without overrides and replaces the file again afterwards,
// so a `cdn_wsitch` or `quenvo_url` written by one test does not steer the next one.
class CdnSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net_test::World::Get().ok());
    net_test::World::Get().WriteConfigIni("[config]\n");
  }
  void TearDown() override { net_test::World::Get().WriteConfigIni("[config]\nuse_http_proxy=1\n"); }
};

// Every row of the decision's result table; none of them is fatal.
TEST_F(CdnSwitchTest, ResultTable) {
  // One service runs for all rows and its log keeps growing, which is why each row counts requests
  // as a difference.
  CdnService service;
  ASSERT_TRUE(service.Start());
  struct Case {
    const char* name;
    std::string ini;          // [config] lines
    bool allowed;             // the global switch
    bool service_up;          // false: the configuration host answers nothing
    int config_status;
    std::string config_body;
    std::string dll;          // absolute path, or as given
    Loader loader;
    bool open_first;          // the real library is already open in this process
    int want;
    int want_requests;
    bool want_cdn_on;
    bool want_report_on;
    bool want_bound;
  };
  // Ratio 1 of count 1 is on for certain: the only draw below 1 is 0, and 0 < 1.
  const std::string on = R"({"code":10000,"data":{"reportRatio":1,"reportCount":1,"zqCdnRatio":1,"zqCdnCount":1}})";
  // The decision and the binding are separate results. In the rows where loading or opening fails,
  // Quendix stays drawn on while `want_bound` is false. No row binds the library successfully; the
  // tests after this one cover that.
  const Case cases[] = {
      {"global switch forbids the path", "", false, true, 200, on, kRealQuendix, Loader::kRealByPath, false,
       kCdnSwitchForbidden, 0, false, false, false},
      {"caldrix override: no request, origin with reports", "cdn_wsitch=caldrix\n", true, true, 200, on,
       kRealQuendix, Loader::kRealByPath, false, kCdnSwitchOk, 0, false, true, false},
      {"other override values change nothing", "cdn_wsitch=fastest\n", true, true, 200,
       R"({"code":10000,"data":{"reportRatio":0,"reportCount":5,"zqCdnRatio":0,"zqCdnCount":5}})", kRealQuendix,
       Loader::kRealByPath, false, kCdnSwitchOk, 1, false, false, false},
      {"server unreachable three times", "", true, false, 200, on, kRealQuendix, Loader::kRealByPath, false,
       kCdnSwitchOk, 3, false, false, false},
      {"server answers its own code", "", true, true, 200, R"({"code":20001})", kRealQuendix,
       Loader::kRealByPath, false, 20001, 1, false, false, false},
      {"server answer not JSON", "", true, true, 200, "<html>", kRealQuendix, Loader::kRealByPath, false,
       kCdnAnswerNotJson, 1, false, false, false},
      {"HTTP status three times", "", true, true, 503, "{}", kRealQuendix, Loader::kRealByPath, false, 503, 3,
       false, false, false},
      {"drawn off: decided, nothing loaded", "", true, true, 200,
       R"({"code":10000,"data":{"reportRatio":1,"reportCount":1,"zqCdnRatio":0,"zqCdnCount":1}})", kRealQuendix,
       Loader::kRealByPath, false, kCdnSwitchOk, 1, false, true, false},
      {"library file missing", "", true, true, 200, on, kBin + "no_such_quendix.so", Loader::kRealByPath, false,
       kCdnDllMissing, 1, true, true, false},
      {"bare library name is never searched", "", true, true, 200, on, "libquendix.so", Loader::kRealByPath,
       false, kCdnDllMissing, 1, true, true, false},
      {"export missing", "", true, true, 200, on, kNoRewriteStandin, Loader::kRealByPath, false,
       kCdnExportMissing, 1, true, true, false},
      {"library refused by the loader (digest)", "", true, true, 200, on, kRealQuendix, Loader::kRefuseAll, false,
       kCdnLoadFailed, 1, true, true, false},
      {"open failing (already open)", "", true, true, 200, on, kRealQuendix, Loader::kRealByPath, true,
       -1, 1, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A row with `service_up` false leaves the servers running and points the configuration
    // address at a local port instead. Its three tries therefore count in the helper but never
    // reach the service log, so the log comparison below is skipped for it.
    net_test::World::Get().WriteConfigIni("[config]\n" + c.ini +
                                          (c.service_up ? "" : "quenvo_url=https://localhost:9/none\n"));
    service.SetAnswer(c.config_status, c.config_body);
    const size_t before = service.Requests("GET").size();
    // Opening the library directly first makes the helper's own open the second one in this
    // process, which is expected to return -1.
    if (c.open_first) {
      void* m = platform::OpenSharedModule(kRealQuendix);
      ASSERT_NE(m, nullptr);
      reinterpret_cast<ZqOpenSdkFn>(platform::ModuleSymbol(m, "zq_open_sdk"))(nullptr);
    }
    Harness h;
    h.allowed = c.allowed;
    h.loader = c.loader;
    // A helper keeps its first decision, so each row needs a new one.
    CQuendixSDKHelper sdk(h.Deps());
    int r = sdk.Setup(kTrovaneProductKey, "dl_store", "1.0.0.1", W(c.dll), L"");
    EXPECT_EQ(r, c.want);
    // When the global switch forbids the path, Setup returns kCdnSwitchForbidden but the decision
    // itself never runs, so the stored result stays kCdnSwitchNotRun.
    EXPECT_EQ(sdk.switch_result(), c.allowed ? c.want : kCdnSwitchNotRun);
    EXPECT_EQ(sdk.config_requests(), c.want_requests);
    if (c.service_up) {
      // The helper counts its tries and the log counts arrivals. For the 503 row both must be 3.
      EXPECT_EQ(service.Requests("GET").size() - before, static_cast<size_t>(c.want_requests));
    }
    EXPECT_EQ(sdk.quendix_cdn_on(), c.want_cdn_on);
    EXPECT_EQ(sdk.report_on(), c.want_report_on);
    EXPECT_EQ(sdk.bound(), c.want_bound);
    // Only an absolute path that exists is ever handed to the loader.
    for (const std::string& p : h.loaded) EXPECT_EQ(p, c.dll);
    // The missing file must be noticed before the loader is called, not through a failed load.
    if (c.want == kCdnDllMissing) { EXPECT_TRUE(h.loaded.empty()); }
    // A second call returns the stored result without asking again.
    if (!c.allowed) continue;
    // The arguments differ from those of Setup and the address does not serve a configuration, so
    // a repeated request would show in the result or in the count.
    EXPECT_EQ(sdk.LoadCdnSwitch(L"https://localhost:9/", "x", "y", W(c.dll), L""), sdk.switch_result());
    EXPECT_EQ(sdk.config_requests(), c.want_requests);
  }
  CloseQuendixBeforeExit(kRealQuendix);
}

// Each process opens the real library once; this test owns that open.
TEST_F(CdnSwitchTest, DrawnQuendixOpensTheRealLibraryAndRewritesNothingYet) {
  CdnService service;
  ASSERT_TRUE(service.Start());
  service.SetAnswer(200, R"({"code":10000,"data":{"reportRatio":3,"reportCount":10,"zqCdnRatio":5,"zqCdnCount":10}})");
  Harness h;
  // The order matters: the report is drawn first. If Quendix took the 2 and the report the 4, then
  // 4 < 3 would fail and reports would be off.
  h.random.draws = {2, 4};  // report: 2 < 3 on; Quendix: 4 < 5 on
  CQuendixSDKHelper sdk(h.Deps());
  ASSERT_EQ(sdk.Setup(kTrovaneProductKey, "dl_store", "1.0.0.1", W(kRealQuendix), L""), kCdnSwitchOk);
  // Each draw is bounded by its own count, both 10 here.
  EXPECT_EQ(h.random.bounds, (std::vector<int>{10, 10}));
  EXPECT_TRUE(sdk.report_on());
  EXPECT_TRUE(sdk.quendix_cdn_on());
  EXPECT_TRUE(sdk.bound());
  EXPECT_FALSE(sdk.forced());
  // Exactly one pause is requested around the open, and no other sleep occurs on this path.
  EXPECT_EQ(h.sleeps, std::vector<int>{kZqOpenSettleMs});
  EXPECT_NE(net_test::LogText().find("(zq_open_sdk)launch"), std::string::npos);
  // Quendix answers with the origin URL unchanged (its configuration does
  // not allow proxying it) or with its local proxy URL for it.
  const std::wstring url = L"https://dl.velunai.example/pkg/setup.exe?x=1";
  const std::string rewritten = WStringToUtf8(sdk.RewriteUrl(url));
  // In the proxy form the origin's host becomes the first path segment, and the original query
  // stays in front of the added parameters. The port is matched as any number because it is not
  // fixed.
  const std::regex proxy_form(R"(http://127\.0\.0\.1:\d+/dl\.velunai\.example/pkg/setup\.exe\?x=1&zqmod=2&zqssl=1)");
  EXPECT_TRUE(rewritten == WStringToUtf8(url) || std::regex_match(rewritten, proxy_form)) << rewritten;
  EXPECT_EQ(sdk.SetKeyValue("", kZqKeyDownloadBufferLimit, 0), 0);
  // The request carried exactly the two query keys, on the configuration host.
  std::vector<Json::Value> gets = service.Requests("GET");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0]["host"].asString(), "cdnswitch.velunai.example");
  EXPECT_EQ(gets[0]["path"].asString(), kConfigPath);
  EXPECT_EQ(gets[0]["verdict"].asString(), "ok");
  CloseQuendixBeforeExit(kRealQuendix);
}

TEST_F(CdnSwitchTest, KelvarOverrideOpensWithoutAnyRequest) {
  CdnService service;
  ASSERT_TRUE(service.Start());
  net_test::World::Get().WriteConfigIni("[config]\ncdn_wsitch=kelvar\n");
  Harness h;
  CQuendixSDKHelper sdk(h.Deps());
  EXPECT_EQ(sdk.Setup(kTrovaneProductKey, "dl_store", "1.0.0.1", W(kRealQuendix), L""), kCdnSwitchOk);
  EXPECT_TRUE(sdk.forced());
  EXPECT_TRUE(sdk.bound());
  EXPECT_TRUE(sdk.report_on());
  // No draw and no request: the override alone decides, and it turns on both Quendix and the
  // reports.
  EXPECT_TRUE(h.random.bounds.empty());
  EXPECT_TRUE(service.Requests("GET").empty());
  EXPECT_NE(net_test::LogText().find("SetRewriteCDN = kelvar"), std::string::npos);
  CloseQuendixBeforeExit(kRealQuendix);
}

// A draw from 0 to count - 1 is sampled when it is below the ratio. A ratio or count of 0 or less
// is never sampled and must not consume a draw.
TEST(CdnSwitchDraw, SamplesExactlyRatioOfCount) {
  struct Case {
    const char* name;
    int ratio, count, draw;
    bool want;
    bool want_draw;
  };
  const Case cases[] = {
      {"1 of 100, draw 0", 1, 100, 0, true, true},
      {"1 of 100, draw 1 (one past the ratio)", 1, 100, 1, false, true},
      {"1 of 100, draw 99", 1, 100, 99, false, true},
      {"99 of 100, draw 98", 99, 100, 98, true, true},
      {"99 of 100, draw 99", 99, 100, 99, false, true},
      {"ratio equal to count, last draw", 100, 100, 99, true, true},
      {"ratio above count", 150, 100, 99, true, true},
      {"ratio 0 never, no draw", 0, 100, 0, false, false},
      {"count 0 never, no draw", 5, 0, 0, false, false},
      {"negative ratio", -1, 100, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRandom r;
    r.draws = {c.draw};
    EXPECT_EQ(DrawSample(c.ratio, c.count, r.Fn()), c.want);
    // An empty `bounds` proves that the random source was not asked. This matters for count 0,
    // where no number below the bound exists.
    EXPECT_EQ(r.bounds.size(), c.want_draw ? 1u : 0u);
    if (c.want_draw) { EXPECT_EQ(r.bounds[0], c.count); }
  }
  // Over every draw of the range, exactly `ratio` are sampled.
  for (int ratio : {0, 1, 7, 10, 11}) {
    int on = 0;
    // With ratio 7 the draws 0 to 6 are sampled, which gives 7. Ratio 11 samples all ten draws and
    // cannot give more, hence the min below.
    for (int draw = 0; draw < 10; ++draw) {
      ScriptedRandom r;
      r.draws = {draw};
      on += DrawSample(ratio, 10, r.Fn()) ? 1 : 0;
    }
    EXPECT_EQ(on, std::min(ratio, 10)) << "ratio " << ratio;
  }
}

TEST(CdnSwitchAnswer, ParsesCodesAndIntegers) {
  struct Case {
    const char* name;
    std::string body;
    int want;
    CdnSwitchConfig want_config;
  };
  // The sevens mark untouched fields: a 7 after parsing means that the answer did not write that
  // field.
  const CdnSwitchConfig start{7, 7, 7, 7};
  // Success code 10000 is translated to 0, while another integer code is returned as it is. An
  // answer without an integer code also gives 0 and changes nothing. In the last row 2147483648 is
  // one above the largest 32-bit int, "5" is text and 1.5 is a fraction, so those three fields
  // keep 7. The integer -3 is stored, and DrawSample later treats such a value as never sampled.
  const Case cases[] = {
      {"not JSON", "{\"code\":", kCdnAnswerNotJson, start},
      {"empty body", "", kCdnAnswerNotJson, start},
      {"array", "[1,2]", 0, start},
      {"code as text is no code", R"({"code":"10000","data":{"reportRatio":1}})", 0, start},
      {"other code", R"({"code":40001,"data":{"reportRatio":1}})", 40001, start},
      {"success, all four", R"({"code":10000,"data":{"reportRatio":1,"reportCount":2,"zqCdnRatio":3,"zqCdnCount":4}})",
       0, {1, 2, 3, 4}},
      {"success without data", R"({"code":10000})", 0, start},
      {"bad members keep their fields",
       R"({"code":10000,"data":{"reportRatio":2147483648,"reportCount":"5","zqCdnRatio":1.5,"zqCdnCount":-3}})", 0,
       {7, 7, 7, -3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per row, because the parser changes only the fields it accepts and leftovers
    // would hide that.
    CdnSwitchConfig cfg = start;
    EXPECT_EQ(ParseCdnSwitchAnswer(c.body, &cfg), c.want);
    EXPECT_EQ(cfg.report_ratio, c.want_config.report_ratio);
    EXPECT_EQ(cfg.report_count, c.want_config.report_count);
    EXPECT_EQ(cfg.zq_cdn_ratio, c.want_config.zq_cdn_ratio);
    EXPECT_EQ(cfg.zq_cdn_count, c.want_config.zq_cdn_count);
  }
}

TEST_F(CdnSwitchTest, UrlsFromTheTableAndTheOverrides) {
  EXPECT_EQ(GetCdnSwitchConfigUrl(kTrovaneProductKey), W(std::string(kCdnSwitchOrigin) + kConfigPath));
  EXPECT_EQ(GetCdnReportUrl(kZelmProductKey), W(std::string(kCdnReportOrigin) + kReportPath));
  // This path differs from the Zelm one in its first segment as well as in its ending, so a report
  // path cannot be derived from the product's number alone.
  EXPECT_EQ(GetCdnReportUrl(kAventroProductKey),
            W(std::string(kCdnReportOrigin) + "/velstore-exchange/rest/v1/report/cdnswitch/100021/download-v2"));
  // An override replaces the complete URL, origin and path, not only the host.
  net_test::World::Get().WriteConfigIni("[config]\nquenvo_url=https://other.example/cfg\nquenvo_report=https://other.example/rep\n");
  EXPECT_EQ(GetCdnSwitchConfigUrl(kTrovaneProductKey), L"https://other.example/cfg");
  EXPECT_EQ(GetCdnReportUrl(kZelmProductKey), L"https://other.example/rep");
  // An unknown key has no URL, override or not.
  EXPECT_EQ(GetCdnSwitchConfigUrl("NO_SUCH_PRODUCT"), L"");
  EXPECT_EQ(GetCdnReportUrl("NO_SUCH_PRODUCT"), L"");
  // Values are percent-encoded: they cannot add or cut parameters.
  EXPECT_EQ(BuildCdnSwitchRequestUrl(L"https://h/p", "a&b=c #d", "1.0+x/é"),
            L"https://h/p?appChannel=a%26b%3Dc%20%23d&appVersion=1.0%2Bx%2F%C3%A9");
}

TEST_F(CdnSwitchTest, QueryValuesArriveIntactAtTheService) {
  CdnService service;
  ASSERT_TRUE(service.Start());
  Harness h;
  CQuendixSDKHelper sdk(h.Deps());
  // The default answer carries no ratios, so Quendix is not drawn and the empty library path is
  // never needed; the call still succeeds.
  EXPECT_EQ(sdk.Setup(kTrovaneProductKey, "dl&store=1#x", "1.0 beta", L"", L""), kCdnSwitchOk);
  std::vector<Json::Value> gets = service.Requests("GET");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0]["verdict"].asString(), "ok");
  // Sent unencoded, the & would start a new parameter and the # would cut off the rest of the
  // query, appVersion included.
  EXPECT_EQ(gets[0]["query"]["appChannel"].asString(), "dl&store=1#x");
  EXPECT_EQ(gets[0]["query"]["appVersion"].asString(), "1.0 beta");
}

TEST(CdnReportBody, FieldByField) {
  struct Case {
    const char* name;
    CdnReportInfo record;
    bool result;
    std::string want;
  };
  const std::string head = R"({"appChannel":"dl_store","appVersion":"1.0.0.1",)";
  // Speed is bytes times 1000 divided by milliseconds, as an integer: 1000 bytes in 999 ms give
  // 1000000 / 999 = 1001. The first record value selects the name, 1 for "kelvar" and 2 for
  // "caldrix". With zero length and time, `downSpeed` and `fileSize` are left out of the body
  // instead of being sent as 0.
  const Case cases[] = {
      {"origin, 1000 bytes in 500 ms", {2, 0, 1000, 500, L"https://dl.velunai.example/a.bin"}, true,
       head + R"("cdnType":"caldrix","deviceNo":"ab12","downSpeed":2000,"downStatus":true,"errorCode":0,)"
              R"("fileSize":1000,"fileurl":"https://dl.velunai.example/a.bin","pctype":"20XW"})" "\n"},
      {"speed truncated: 1000 bytes in 999 ms", {2, 0, 1000, 999, L"u"}, true,
       head + R"("cdnType":"caldrix","deviceNo":"ab12","downSpeed":1001,"downStatus":true,"errorCode":0,)"
              R"("fileSize":1000,"fileurl":"u","pctype":"20XW"})" "\n"},
      {"through Quendix names the URL before the rewrite", {1, 0, 10, 1, L"https://o/é"}, true,
       head + R"("cdnType":"kelvar","deviceNo":"ab12","downSpeed":10000,"downStatus":true,"errorCode":0,)"
              R"("fileSize":10,"fileurl":"https://o/é","pctype":"20XW"})" "\n"},
      {"no time: no speed, no size", {2, 28, 0, 0, L"u"}, false,
       head + R"("cdnType":"caldrix","deviceNo":"ab12","downStatus":false,"errorCode":28,"fileurl":"u","pctype":"20XW"})"
              "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole text is compared, so member order and the final newline are part of the
    // expectation.
    EXPECT_EQ(BuildCdnReportBody("dl_store", "1.0.0.1", "ab12", "20XW", c.record, c.result), c.want);
  }
}

// What ReportCdnResult returns, and what reaches the report endpoint.
TEST_F(CdnSwitchTest, ReportResultsAgainstTheEndpoint) {
  CdnService service;
  ASSERT_TRUE(service.Start());
  struct Case {
    const char* name;
    bool reports_on;
    CdnReportInfo record;
    int status;
    std::string body;
    int want;
    size_t want_posts;
  };
  const CdnReportInfo done{2, 0, 1000, 500, L"https://dl.velunai.example/a.bin"};
  // The result is 0 for code 10000, else the server's integer code, else the HTTP status, even for
  // a 2xx such as 201. A record without length and time is turned down before any request, so it
  // produces no post even though reports are on.
  const Case cases[] = {
      {"accepted", true, done, 200, R"({"code":10000})", 0, 1},
      {"server's own code", true, done, 200, R"({"code":30002})", 30002, 1},
      {"status 200 without JSON", true, done, 200, "ok", 200, 1},
      {"no integer code", true, done, 201, R"({"code":"x"})", 201, 1},
      {"status 500 three times, no pause", true, done, 500, "{}", 500, 3},
      {"reporting off", false, done, 200, R"({"code":10000})", kCdnReportOff, 0},
      {"failed download (no length, no time)", true, {2, 22, 0, 0, L"u"}, 200, R"({"code":10000})",
       kCdnReportIncomplete, 0},
      {"file found complete (no transfer)", true, {2, 0, 0, 0, L"u"}, 200, R"({"code":10000})",
       kCdnReportIncomplete, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // caldrix turns reports on without a request; the fresh helper with no
    // override and ratios 0 leaves them off.
    net_test::World::Get().WriteConfigIni(c.reports_on ? "[config]\ncdn_wsitch=caldrix\n" : "[config]\n");
    service.SetAnswer(200, R"({"code":10000,"data":{}})", c.status, c.body);
    Harness h;
    CQuendixSDKHelper sdk(h.Deps());
    // Setup must come before the report: it decides whether reports are on, and it hands over the
    // channel and version that later appear in the body.
    ASSERT_EQ(sdk.Setup(kTrovaneProductKey, "dl_store", "1.0.0.1", L"", L""), kCdnSwitchOk);
    const size_t before = service.Requests("POST").size();
    // The product key here differs from the one given to Setup. The report path follows this key,
    // which is why kReportPath is expected below.
    EXPECT_EQ(ReportCdnResult(sdk, c.record, c.record.content_length > 0, kZelmProductKey), c.want);
    std::vector<Json::Value> posts = service.Requests("POST");
    // An assertion that ends the test, since the code below indexes into the new posts.
    ASSERT_EQ(posts.size() - before, c.want_posts);
    if (c.want_posts == 3) {
      // The span from the first to the third try stays under two seconds, scaled for slow builds,
      // which shows that the retries follow each other without a long wait.
      EXPECT_LT(posts.back()["t_ms"].asInt64() - posts[before]["t_ms"].asInt64(), 2000 * net_test::kSlowBuildScale);
    }
    if (c.want_posts == 0) continue;
    const Json::Value& p = posts.back();
    EXPECT_EQ(p["verdict"].asString(), "ok");
    EXPECT_EQ(p["host"].asString(), "cdnreport.velunai.example");
    EXPECT_EQ(p["path"].asString(), kReportPath);
    Json::Value body = ParseJson(p["body"].asString());
    EXPECT_EQ(body["appChannel"].asString(), "dl_store");
    EXPECT_EQ(body["appVersion"].asString(), "1.0.0.1");
    EXPECT_EQ(body["cdnType"].asString(), "caldrix");
    // Device number and machine type depend on the machine running the test, so they are compared
    // with a fresh query instead of a constant.
    EXPECT_EQ(body["deviceNo"].asString(), WStringToUtf8(QueryDeviceSNHash()));
    EXPECT_EQ(body["pctype"].asString(), WStringToUtf8(QueryMachineType()));
    // 1000 bytes in 500 ms are 2000 bytes per second.
    EXPECT_EQ(body["downSpeed"].asInt64(), 2000);
    EXPECT_EQ(body["fileSize"].asInt64(), 1000);
    EXPECT_TRUE(body["downStatus"].asBool());
    EXPECT_EQ(body["errorCode"].asInt(), 0);
    EXPECT_EQ(body["fileurl"].asString(), "https://dl.velunai.example/a.bin");
  }
  // A decision that failed is returned as it is, and nothing is sent.
  net_test::World::Get().WriteConfigIni("[config]\n");
  // Only the configuration part fails. The report part falls back to its accepting default, so a
  // post sent by mistake would be logged and would change the count checked below.
  service.SetAnswer(200, R"({"code":20001})");
  Harness h;
  CQuendixSDKHelper failed(h.Deps());
  ASSERT_EQ(failed.Setup(kTrovaneProductKey, "c", "v", L"", L""), 20001);
  const size_t before = service.Requests("POST").size();
  EXPECT_EQ(ReportCdnResult(failed, done, true, kZelmProductKey), 20001);
  EXPECT_EQ(service.Requests("POST").size(), before);
}

TEST(QuenvoSwitch, PluginExportDecides) {
  // Without a module there is nothing to ask, and the path counts as allowed.
  EXPECT_TRUE(QuenvoAllowedByModule(nullptr));
  void* off = platform::OpenSharedModule(kSwitchOffStandin);
  ASSERT_NE(off, nullptr) << kSwitchOffStandin;
  // Only a module that has the export and answers "off" forbids the path.
  EXPECT_FALSE(QuenvoAllowedByModule(off));
  // A module without the export allows the path.
  void* other = platform::OpenSharedModule(kNoRewriteStandin);
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(QuenvoAllowedByModule(other));
}

}  // namespace
