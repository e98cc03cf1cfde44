// The download dispatcher on both roads: package files from nginx over TLS,
// the CDN-switch configuration and report endpoints (python over TLS on
// their own host names), the carried libquendix.so extracted, digest-checked
// and loaded by absolute path, in the test's own namespaces.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "common/net/QuendixSDKHelper.h"
#include "common/net/ZelmQuenvoHelper.h"
#include "common/net/tests/net_test_helper.h"
#include "installer/download.h"
#include "installer/startup.h"
#include "installer/wizard_workers.h"

namespace {

using net_test::ReadFile;
using net_test::WriteFile;

std::wstring W(const std::string& s) { return Utf8ToWString(s); }

// Trovane never closes Quendix; a test that opened it stops its network
// thread before the process ends, so the leak checker's thread stop at exit
// does not meet it mid-loop.
void CloseQuendixBeforeExit(const std::string& path) {
  void* m = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (m == nullptr) return;
  if (auto close_sdk = reinterpret_cast<ZqCloseSdkFn>(dlsym(m, "zq_close_sdk"))) close_sdk();
  dlclose(m);
}

Json::Value ParseJson(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string err;
  r->parse(text.data(), text.data() + text.size(), &v, &err);
  return v;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find('\n', p);
    out.push_back(text.substr(p, e == std::string::npos ? std::string::npos : e - p));
    if (e == std::string::npos) break;
    p = e + 1;
  }
  return out;
}

class QuendixRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net_test::World::Get().ok());
    net_test::World::Get().WriteConfigIni("[config]\n");
    nginx_ = std::make_unique<net_test::Nginx>(files_.path());
    ASSERT_TRUE(nginx_->Start());
    SetAnswer(200, R"({"code":10000,"data":{}})");
    const net_test::World& w = net_test::World::Get();
    for (const char* address : {"127.0.0.2", "127.0.0.3"}) {
      services_.push_back(std::make_unique<net_test::PyServer>(
          net_test::ScriptDir() + "/cdn_switch_service.py",
          std::vector<std::string>{w.cert_file(), w.key_file(), state_.File("answer.json"),
                                   state_.File("requests.log"), address, "443"},
          address));
      ASSERT_TRUE(services_.back()->Start());
    }
  }
  void TearDown() override { net_test::World::Get().WriteConfigIni("[config]\nuse_http_proxy=1\n"); }

  void SetAnswer(int status, const std::string& body) {
    Json::Value a;
    a["config"]["status"] = status;
    a["config"]["body"] = body;
    a["report"]["status"] = 200;
    a["report"]["body"] = R"({"code":10000})";
    WriteFile(state_.File("answer.json"), Json::FastWriter().write(a));
  }
  std::vector<Json::Value> Requests(const std::string& method) const {
    std::vector<Json::Value> out;
    for (const std::string& l : Lines(ReadFile(state_.File("requests.log")))) {
      Json::Value v = ParseJson(l);
      if (v["method"].asString() == method) out.push_back(v);
    }
    return out;
  }
  // Times (ms) of nginx's answers to `request_line_part`.
  std::vector<double> Fetches(const std::string& path) const {
    std::vector<double> t;
    for (const std::string& l : Lines(nginx_->access_log())) {
      if (l.find("\"GET " + path + " ") != std::string::npos) t.push_back(std::stod(l) * 1000.0);
    }
    return t;
  }
  std::string Serve(const std::string& name, const std::string& bytes) {
    WriteFile(files_.File(name), bytes);
    return nginx_->Url("/" + name);
  }
  // A decision with reports on and Quendix off, made without a request.
  std::unique_ptr<CQuendixSDKHelper> CaldrixDecision() {
    net_test::World::Get().WriteConfigIni("[config]\ncdn_wsitch=caldrix\n");
    auto sdk = std::make_unique<CQuendixSDKHelper>();
    EXPECT_EQ(sdk->Setup(kTrovaneProductKey, "dl_store", "1.0.0.1", L"", L""), kCdnSwitchOk);
    EXPECT_TRUE(sdk->report_on());
    return sdk;
  }

  net_test::TempDir files_;
  net_test::TempDir state_;
  net_test::TempDir out_;
  std::unique_ptr<net_test::Nginx> nginx_;
  std::vector<std::unique_ptr<net_test::PyServer>> services_;
};

TEST(QuendixRoadChoice, UnchangedRewriteMeansOrigin) {
  struct Case {
    const char* name;
    std::wstring rewritten;
    std::wstring want_url;
    int want_type;
  };
  const std::wstring origin = L"https://dl.velunai.example/a.bin";
  const std::wstring proxy = L"http://127.0.0.1:20017/dl.velunai.example/a.bin?zqmod=2&zqssl=1";
  const Case cases[] = {
      {"unchanged rewrite: the origin, directly", origin, origin, kCdnTypeFromOrigin},
      {"no rewrite (failed or not bound)", L"", origin, kCdnTypeFromOrigin},
      {"rewritten: through Quendix", proxy, proxy, kCdnTypeThroughQuendix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FetchChoice f = ChooseFetchUrl(origin, c.rewritten);
    EXPECT_EQ(f.url, c.want_url);
    EXPECT_EQ(f.cdn_type, c.want_type);
  }
}

// Attempts per file: one on the direct road, three 10 ms apart on the
// Quendix road; a failed download is never reported, a successful one is.
TEST_F(QuendixRoadTest, RetryCountsSpacingAndReports) {
  const std::string good = Serve("good.bin", std::string(300000, 'g'));
  const std::string broken = nginx_->Url("/broken/bad.bin");
  std::unique_ptr<CQuendixSDKHelper> sdk = CaldrixDecision();
  struct Case {
    const char* name;
    bool quendix_road;
    std::string url;
    bool want_ok;
    size_t want_fetches;
    size_t want_reports;
  };
  const Case cases[] = {
      {"direct road, failing server", false, broken, false, 1, 0},
      {"Quendix road, failing server: three attempts, no report", true, broken, false, 3, 0},
      {"direct road, success: no report", false, good, true, 1, 0},
      {"Quendix road, success: one report", true, good, true, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.url.substr(c.url.find('/', 8));
    const size_t fetches_before = Fetches(path).size();
    const size_t reports_before = Requests("POST").size();
    const std::string target = out_.File("f" + std::to_string(fetches_before) + ".bin");
    EXPECT_EQ(DownloadFile(*sdk, c.quendix_road, W(c.url), W(target), true, nullptr), c.want_ok);
    // nginx logs a request after its answer went out: give the line a moment.
    std::vector<double> t = Fetches(path);
    for (int i = 0; i < 40 && t.size() - fetches_before < c.want_fetches; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      t = Fetches(path);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    t = Fetches(path);
    ASSERT_EQ(t.size() - fetches_before, c.want_fetches);
    for (size_t i = fetches_before + 1; i < t.size(); ++i) EXPECT_GE(t[i] - t[i - 1], 10.0) << "attempt " << i;
    std::vector<Json::Value> posts = Requests("POST");
    ASSERT_EQ(posts.size() - reports_before, c.want_reports);
    if (!c.want_ok) { EXPECT_NE(GetDownloadLastError(), 0); }
    if (c.want_reports == 0) continue;
    // The report, field by field.
    EXPECT_EQ(ReadFile(target), std::string(300000, 'g'));
    const Json::Value& p = posts.back();
    EXPECT_EQ(p["verdict"].asString(), "ok");
    EXPECT_EQ(p["host"].asString(), "cdnreport.velunai.example");
    EXPECT_EQ(p["path"].asString(), "/velstore-exchange-report/rest/v1/report/cdnswitch/100010/upgrade");
    Json::Value body = ParseJson(p["body"].asString());
    EXPECT_EQ(body.getMemberNames().size(), 10u);
    EXPECT_EQ(body["appChannel"].asString(), "dl_store");
    EXPECT_EQ(body["appVersion"].asString(), "1.0.0.1");
    EXPECT_EQ(body["cdnType"].asString(), "caldrix");
    EXPECT_EQ(body["fileurl"].asString(), c.url);
    EXPECT_TRUE(body["downStatus"].asBool());
    EXPECT_EQ(body["errorCode"].asInt(), 0);
    EXPECT_EQ(body["fileSize"].asInt64(), 300000);
    EXPECT_GT(body["downSpeed"].asInt64(), 0);
  }
}

// The record of the Quendix road: a resumed .part that is already complete
// ran no transfer, so length and time stay 0 and nothing is reported.
TEST_F(QuendixRoadTest, CompletePartFileIsNotReported) {
  const std::string bytes(5000, 'c');
  const std::string url = Serve("c.bin", bytes);
  std::unique_ptr<CQuendixSDKHelper> sdk = CaldrixDecision();
  const std::string target = out_.File("c.bin");
  WriteFile(target + ".part", bytes);
  CdnReportInfo record;
  ASSERT_TRUE(DownloadViaQuenvo(*sdk, kQuenvoRoadAttempts, W(url), W(target), true, &record, false, nullptr, 0));
  EXPECT_EQ(ReadFile(target), bytes);
  EXPECT_EQ(record.content_length, 0);
  EXPECT_EQ(record.total_time_ms, 0);
  EXPECT_EQ(record.cdn_type, kCdnTypeFromOrigin);
  EXPECT_EQ(ReportCdnResult(*sdk, record, true, kZelmProductKey), kCdnReportIncomplete);
  EXPECT_TRUE(Requests("POST").empty());
}

// The carried library, extracted into a private folder and loaded by absolute
// path only after its digest matched; a changed file is refused.
TEST_F(QuendixRoadTest, CarriedQuendixLoadsOnlyWithItsDigest) {
  const std::string folder = out_.path() + "/";
  const std::wstring path = W(folder) + kQuendixFileName;
  ASSERT_TRUE(ExtractDllResource(kQuendixResourceId, path));
  SetAnswer(200, R"({"code":10000,"data":{"reportRatio":1,"reportCount":1,"zqCdnRatio":1,"zqCdnCount":1}})");
  // A changed copy: the digest check refuses it, nothing is opened.
  const std::string tampered = folder + "tampered.so";
  std::string bytes = ReadFile(WStringToUtf8(path));
  bytes[bytes.size() / 2] ^= 0x5a;
  WriteFile(tampered, bytes);
  auto load = [](const std::wstring& p) { return LoadExtractedDll(kQuendixResourceId, p); };
  CQuendixSDKHelper refused;
  refused.set_load_module(load);
  EXPECT_EQ(refused.Setup(kTrovaneProductKey, "dl_store", "1.0.0.1", W(tampered), L""), kCdnLoadFailed);
  EXPECT_FALSE(refused.bound());

  // The extracted file itself: opened, and a file goes down the Quendix road.
  CQuendixSDKHelper sdk;
  sdk.set_load_module(load);
  ASSERT_EQ(sdk.Setup(kTrovaneProductKey, "dl_store", "1.0.0.1", path, L""), kCdnSwitchOk);
  EXPECT_TRUE(sdk.bound());
  const std::string bytes_q(200000, 'q');
  const std::string url = Serve("q.bin", bytes_q);
  CdnReportInfo record;
  ASSERT_TRUE(DownloadViaQuenvo(sdk, kQuenvoRoadAttempts, W(url), W(out_.File("q.bin")), true, &record, false,
                                nullptr, 0));
  EXPECT_EQ(ReadFile(out_.File("q.bin")), bytes_q);
  const std::string log = net_test::LogText();
  EXPECT_NE(log.find("(zq_rewrite_url)launch"), std::string::npos);
  // Through Quendix's proxy (type 1), or from the origin directly: Quendix
  // left the URL alone, or its proxy could not serve and the origin got its
  // one direct attempt (logged).
  if (record.cdn_type == kCdnTypeFromOrigin) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Fetches("/q.bin").size(), 1u);
  } else {
    EXPECT_EQ(record.cdn_type, kCdnTypeThroughQuendix);
    EXPECT_EQ(log.find("quendix proxy failed"), std::string::npos);
  }
  EXPECT_EQ(record.file_url, W(url));
  EXPECT_EQ(record.content_length, 200000);
  CloseQuendixBeforeExit(WStringToUtf8(path));
}

// The process-wide decision with the real start-up pieces. A failing
// decision leaves every file on the direct road: fetched once, no report.
TEST_F(QuendixRoadTest, FailedDecisionSendsFilesDownTheDirectRoad) {
  SetAnswer(503, "{}");
  EXPECT_FALSE(InitQuendixSdk(W(out_.path() + "/")));
  EXPECT_FALSE(CdnSwitchReady());
  EXPECT_EQ(CQuendixSDKHelper::GetInstance()->switch_result(), 503);
  EXPECT_EQ(Requests("GET").size(), 3u);
  const std::string url = nginx_->Url("/broken/x.bin");
  EXPECT_FALSE(DownloadFile(W(url), W(out_.File("x.bin")), true, nullptr));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Fetches("/broken/x.bin").size(), 1u);
  EXPECT_TRUE(Requests("POST").empty());
  EXPECT_NE(net_test::LogText().find("not use quenvo localPath"), std::string::npos);
}

TEST_F(QuendixRoadTest, ChosenDecisionOpensExtractedQuendixForTheRun) {
  SetAnswer(200, R"({"code":10000,"data":{"reportRatio":1,"reportCount":1,"zqCdnRatio":1,"zqCdnCount":1}})");
  const std::string folder = out_.path() + "/";
  ASSERT_TRUE(InitQuendixSdk(W(folder)));
  EXPECT_TRUE(CdnSwitchReady());
  struct stat st;
  EXPECT_EQ(stat((folder + "libquendix.so").c_str(), &st), 0);
  EXPECT_TRUE(CQuendixSDKHelper::GetInstance()->bound());
  std::vector<Json::Value> gets = Requests("GET");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0]["query"]["appChannel"].asString(), "dl_store");
  const std::string url = Serve("r.bin", std::string(100000, 'r'));
  EXPECT_TRUE(DownloadFile(W(url), W(out_.File("r.bin")), true, nullptr));
  EXPECT_NE(net_test::LogText().find("use quenvo localPath"), std::string::npos);
  std::vector<Json::Value> posts = Requests("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(ParseJson(posts[0]["body"].asString())["fileurl"].asString(), url);
  CloseQuendixBeforeExit(folder + "libquendix.so");
}

}  // namespace
