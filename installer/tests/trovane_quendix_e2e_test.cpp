// The real trovane, end to end on the Quendix road: the CDN-switch service
// (python over TLS on its own host name) draws Quendix and reports for the
// run, so trovane extracts its carried libquendix.so, checks its digest,
// loads it by absolute path and opens it; every package file goes down the
// dispatcher's Quendix road (rewrite, up to three attempts, then a CDN report
// that the report endpoint checks and records); the wizard verifies, installs
// and finishes as on the direct road.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "common/net/tests/net_test_helper.h"
#include "installer/tests/trovane_e2e_helper.h"

namespace {

using net_test::ReadFile;
using net_test::WriteFile;

std::vector<Json::Value> Records(const std::string& log, const std::string& method) {
  std::vector<Json::Value> out;
  size_t p = 0;
  while (p < log.size()) {
    size_t e = log.find('\n', p);
    Json::Value v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string line = log.substr(p, e == std::string::npos ? std::string::npos : e - p), err;
    if (r->parse(line.data(), line.data() + line.size(), &v, &err) && v["method"].asString() == method) {
      out.push_back(v);
    }
    if (e == std::string::npos) break;
    p = e + 1;
  }
  return out;
}

TEST(TrovaneQuendixE2e, WizardInstallsThroughTheQuendixRoad) {
  if (net_test::Run("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "Xvfb missing";
  ASSERT_TRUE(net_test::World::Get().ok());
  trovane_e2e::WizardWorld world;
  ASSERT_NO_FATAL_FAILURE(world.SetUp());
  const std::string& d = world.dir();

  // The CDN-switch configuration and report endpoints: Quendix and reports
  // drawn for every run.
  WriteFile(d + "/cdn_answer.json",
            R"({"config":{"status":200,"body":"{\"code\":10000,\"data\":{\"reportRatio\":1,\"reportCount\":1,)"
            R"(\"zqCdnRatio\":1,\"zqCdnCount\":1}}"},"report":{"status":200,"body":"{\"code\":10000}"}})");
  std::vector<std::unique_ptr<net_test::PyServer>> cdn;
  for (const char* address : {"127.0.0.2", "127.0.0.3"}) {
    cdn.push_back(std::make_unique<net_test::PyServer>(
        net_test::ScriptDir() + "/cdn_switch_service.py",
        std::vector<std::string>{net_test::World::Get().cert_file(), net_test::World::Get().key_file(),
                                 d + "/cdn_answer.json", d + "/cdn_requests.log", address, "443"},
        address));
    ASSERT_TRUE(cdn.back()->Start());
  }

  trovane_e2e::WizardRun run;
  ASSERT_NO_FATAL_FAILURE(world.RunWizard("e2e_quendix_finished.png", &run));
  world.ExpectInstalled(run);
  const std::string& log = run.log;
  const std::string& download_folder = world.download_folder();
  // The decision: one configuration request, Quendix extracted, checked,
  // loaded by absolute path and opened.
  const std::string cdn_log = ReadFile(d + "/cdn_requests.log");
  std::vector<Json::Value> gets = Records(cdn_log, "GET");
  ASSERT_EQ(gets.size(), 1u) << cdn_log;
  EXPECT_EQ(gets[0]["verdict"].asString(), "ok");
  EXPECT_EQ(gets[0]["host"].asString(), "cdnswitch.velunai.example");
  EXPECT_EQ(gets[0]["query"]["appChannel"].asString(), "dl_store");
  EXPECT_NE(log.find("libquendix.so release success"), std::string::npos);
  EXPECT_NE(log.find("(zq_open_sdk)launch"), std::string::npos);
  EXPECT_NE(log.find("cdn switch result: 0"), std::string::npos);
  // Both files on the Quendix road, each reported once, field by field.
  EXPECT_NE(log.find("use quenvo localPath: " + download_folder + "/setup.exe"), std::string::npos);
  EXPECT_NE(log.find("use quenvo localPath: " + download_folder + "/product.dat"), std::string::npos);
  EXPECT_EQ(log.find("not use quenvo localPath"), std::string::npos);
  std::vector<Json::Value> posts = Records(cdn_log, "POST");
  ASSERT_EQ(posts.size(), 2u) << cdn_log;
  std::vector<std::string> urls;
  for (const Json::Value& p : posts) {
    EXPECT_EQ(p["verdict"].asString(), "ok");
    EXPECT_EQ(p["host"].asString(), "cdnreport.velunai.example");
    Json::Value body;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string text = p["body"].asString(), err;
    ASSERT_TRUE(r->parse(text.data(), text.data() + text.size(), &body, &err));
    EXPECT_EQ(body["appChannel"].asString(), "dl_store");
    EXPECT_TRUE(body["downStatus"].asBool());
    EXPECT_EQ(body["errorCode"].asInt(), 0);
    // Through Quendix's local proxy ("kelvar"), or from the origin when
    // Quendix left the URL alone or its proxy could not serve ("caldrix").
    const std::string type = body["cdnType"].asString();
    EXPECT_TRUE(type == "kelvar" || type == "caldrix") << type;
    if (type == "caldrix") {
      EXPECT_NE(log.find("(zq_rewrite_url)launch"), std::string::npos);
    }
    urls.push_back(body["fileurl"].asString());
    const int64_t size = body["fileSize"].asInt64();
    EXPECT_TRUE(size == static_cast<int64_t>(world.payload().size()) ||
                size == static_cast<int64_t>(world.installer().size()));
  }
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls, (std::vector<std::string>{world.origin() + "/product.dat", world.origin() + "/setup.sh"}));
}

}  // namespace
