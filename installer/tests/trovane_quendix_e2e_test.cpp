// The real trovane, end to end on the Quendix road: the CDN-switch service
// (python over TLS on its own host name) draws Quendix and reports for the
// run, so trovane extracts its carried libquendix.so, checks its digest,
// loads it by absolute path and opens it; every package file goes down the
// dispatcher's Quendix road (rewrite, up to three attempts, then a CDN report
// that the report endpoint checks and records); the wizard verifies, installs
// and finishes as on the direct road. On the peer road Quendix's own
// configuration service sends the package host to edge nodes named by the
// seeds tracker; a node's altered bytes stop at trovane's digest check.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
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

std::string Compact(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v);
}

// The CDN-switch configuration and report endpoints: Quendix and reports
// drawn for every run.
void StartCdnSwitch(const std::string& d, std::vector<std::unique_ptr<net_test::PyServer>>* cdn) {
  WriteFile(d + "/cdn_answer.json",
            R"({"config":{"status":200,"body":"{\"code\":10000,\"data\":{\"reportRatio\":1,\"reportCount\":1,)"
            R"(\"zqCdnRatio\":1,\"zqCdnCount\":1}}"},"report":{"status":200,"body":"{\"code\":10000}"}})");
  for (const char* address : {"127.0.0.2", "127.0.0.3"}) {
    cdn->push_back(std::make_unique<net_test::PyServer>(
        net_test::ScriptDir() + "/cdn_switch_service.py",
        std::vector<std::string>{net_test::World::Get().cert_file(), net_test::World::Get().key_file(),
                                 d + "/cdn_answer.json", d + "/cdn_requests.log", address, "443"},
        address));
    ASSERT_TRUE(cdn->back()->Start());
  }
}

TEST(TrovaneQuendixE2e, WizardInstallsThroughTheQuendixRoad) {
  if (net_test::Run("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "Xvfb missing";
  ASSERT_TRUE(net_test::World::Get().ok());
  trovane_e2e::WizardWorld world;
  ASSERT_NO_FATAL_FAILURE(world.SetUp());
  const std::string& d = world.dir();
  std::vector<std::unique_ptr<net_test::PyServer>> cdn;
  ASSERT_NO_FATAL_FAILURE(StartCdnSwitch(d, &cdn));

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

// The package files from peers: Quendix's configuration service (python over
// TLS on the library's own configuration host) gives the package host the
// parallel edge-node source (4) and points the seeds tracker (the python
// fake tracker) at three nginx nodes that serve the files.
class PeerRoad {
 public:
  explicit PeerRoad(const trovane_e2e::WizardWorld& world) : world_(world), d_(world.dir()) {}
  ~PeerRoad() { unsetenv("XDG_CACHE_HOME"); }
  PeerRoad(const PeerRoad&) = delete;
  PeerRoad& operator=(const PeerRoad&) = delete;

  // Nodes serve `root`; the tracker names `product_nodes` of them for the
  // payload and all of them for the installer.
  void SetUp(const std::string& root, size_t product_nodes) {
    ASSERT_NO_FATAL_FAILURE(StartCdnSwitch(d_, &cdn_));
    for (int i = 0; i < 3; ++i) {
      nodes_.push_back(std::make_unique<net_test::Nginx>(root));
      ASSERT_TRUE(nodes_.back()->Start());
    }
    tracker_ = std::make_unique<net_test::PyServer>(
        trovane_e2e::kSrc + "/quendix/src/core/tracker/tests/fake_tracker.py", std::vector<std::string>{});
    ASSERT_TRUE(tracker_->Start());
    Json::Value replies(Json::arrayValue);
    replies.append(Answer("/product.dat", world_.payload().size(), product_nodes));
    replies.append(Answer("/setup.sh", world_.installer().size(), nodes_.size()));
    WriteFile(d_ + "/tracker_replies.json", Compact(replies));
    ASSERT_EQ(net_test::Run("curl -sf -o /dev/null --data-binary @" + d_ + "/tracker_replies.json " +
                            TrackerUrl("/control/replies")),
              0);

    // The package host's own entry, keyed as the library keys its tasks
    // (host and port).
    const std::string host = world_.origin().substr(world_.origin().find("://") + 3);
    Json::Value doc;
    doc["tkr"]["tu"] = TrackerUrl("/api/sdk/get_seeds");
    Json::Value& play = doc["play"]["domains"][host];
    play["ct"] = 4;
    play["peers"]["mbkj"]["hmcm"] = 3;
    // The library's log at info level, in a file below its data folder,
    // which this world keeps inside the test's folder.
    doc["log"]["lvl"] = 3;
    doc["log"]["dir"] = "logs";
    doc["log"]["fn"] = "quendix.log";
    setenv("XDG_CACHE_HOME", (d_ + "/cache").c_str(), 1);
    WriteFile(d_ + "/quendix_config.json", Compact(doc));
    config_ = std::make_unique<net_test::PyServer>(
        trovane_e2e::kSrc + "/installer/tests/quendix_config_service.py",
        std::vector<std::string>{net_test::World::Get().cert_file(), net_test::World::Get().key_file(),
                                 d_ + "/quendix_config.json", d_ + "/quendix_config_requests.log", "127.0.0.4",
                                 "443"},
        "127.0.0.4");
    ASSERT_TRUE(config_->Start());
  }

  // The configuration was fetched from the library's configuration host.
  void ExpectConfigFetched() const {
    const std::string log = ReadFile(d_ + "/quendix_config_requests.log");
    EXPECT_NE(log.find("\"host\": \"conf.velunai.example\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"path\": \"/psdk_param\""), std::string::npos) << log;
  }
  // The tracker was asked for `path` and every request passed its checks.
  void ExpectTrackerAsked(const std::string& path) const {
    const std::string text = net_test::RunOutput("curl -s " + TrackerUrl("/control/requests"));
    Json::Value requests;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string err;
    ASSERT_TRUE(r->parse(text.data(), text.data() + text.size(), &requests, &err)) << text;
    bool asked = false;
    for (const Json::Value& q : requests) {
      EXPECT_TRUE(q["errors"].empty()) << q.toStyledString();
      if (q["json"]["surl"].asString() == world_.origin() + path) asked = true;
    }
    EXPECT_TRUE(asked) << text;
  }
  // Lines of node i's access log for `path` with `status`.
  size_t NodeLines(size_t i, const std::string& path, const std::string& status) const {
    return CountLines(nodes_[i]->access_log(), path, status);
  }
  static size_t CountLines(const std::string& log, const std::string& path, const std::string& status) {
    size_t n = 0;
    size_t p = 0;
    while (p < log.size()) {
      size_t e = log.find('\n', p);
      const std::string line = log.substr(p, e == std::string::npos ? std::string::npos : e - p);
      if (line.find(" " + path + " ") != std::string::npos && line.size() > status.size() &&
          line.compare(line.size() - status.size() - 1, std::string::npos, " " + status) == 0) {
        ++n;
      }
      if (e == std::string::npos) break;
      p = e + 1;
    }
    return n;
  }
  // The library's log lines holding `part`, wherever in the world it writes.
  std::string LibraryLines(const std::string& part) const {
    return net_test::RunOutput("grep -rah -- '" + part + "' " + d_ + "/cache 2>/dev/null");
  }
  size_t node_count() const { return nodes_.size(); }

 private:
  std::string TrackerUrl(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(tracker_->port()) + path;
  }
  // A seeds-tracker answer naming the first `count` nodes for `path`, gzip and
  // AES as the real service answers; kept for any later query of the file.
  Json::Value Answer(const std::string& path, size_t size, size_t count) const {
    Json::Value reply;
    reply["match"] = path;
    reply["keep"] = true;
    reply["gzip"] = true;
    reply["encrypt"] = true;
    Json::Value& a = reply["json"];
    a["cd"] = 0;
    a["rg"] = "r";
    a["md"] = 1;
    a["num"] = static_cast<Json::UInt64>(count);
    a["fSize"] = static_cast<Json::UInt64>(size);
    a["pl"] = Json::Value(Json::arrayValue);
    for (size_t i = 0; i < count; ++i) {
      Json::Value node;
      node["hn"] = "node" + std::to_string(i);
      node["typ"] = "ss";
      node["ru"] = nodes_[i]->Url(path);
      a["pl"].append(node);
    }
    return reply;
  }

  const trovane_e2e::WizardWorld& world_;
  const std::string d_;
  std::vector<std::unique_ptr<net_test::PyServer>> cdn_;
  std::vector<std::unique_ptr<net_test::Nginx>> nodes_;
  std::unique_ptr<net_test::PyServer> tracker_;
  std::unique_ptr<net_test::PyServer> config_;
};

TEST(TrovaneQuendixE2e, PeersCarryThePackageFiles) {
  if (net_test::Run("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "Xvfb missing";
  ASSERT_TRUE(net_test::World::Get().ok());
  trovane_e2e::WizardWorld world;
  ASSERT_NO_FATAL_FAILURE(world.SetUp());
  PeerRoad road(world);
  ASSERT_NO_FATAL_FAILURE(road.SetUp(world.dir() + "/pkg", 3));

  trovane_e2e::WizardRun run;
  ASSERT_NO_FATAL_FAILURE(world.RunWizard("e2e_quendix_peers_finished.png", &run));
  // Verified by SHA-256 and installed, with nothing from the origin.
  world.ExpectInstalled(run, false);
  road.ExpectConfigFetched();
  EXPECT_NE(run.log.find("use quenvo localPath: " + world.download_folder() + "/setup.exe"), std::string::npos);
  EXPECT_NE(run.log.find("use quenvo localPath: " + world.download_folder() + "/product.dat"), std::string::npos);
  road.ExpectTrackerAsked("/product.dat");
  road.ExpectTrackerAsked("/setup.sh");
  const std::vector<std::pair<std::string, size_t>> files = {{"/product.dat", world.payload().size()},
                                                              {"/setup.sh", world.installer().size()}};
  for (const auto& [path, size] : files) {
    SCOPED_TRACE(path);
    EXPECT_EQ(PeerRoad::CountLines(world.origin_log(), path, "206"), 0u) << world.origin_log();
    size_t node_ranges = 0;
    for (size_t i = 0; i < road.node_count(); ++i) node_ranges += road.NodeLines(i, path, "206");
    EXPECT_GT(node_ranges, 0u);
    // The task's stop line: the peers carried every byte.
    const std::string stop = road.LibraryLines("play stop, url " + world.origin() + path);
    const std::string all = std::to_string(size);
    EXPECT_NE(stop.find("filesize " + all + ", p2p " + all + ", p2p percent 100.0000%"), std::string::npos)
        << stop;
  }
}

// Peers are untrusted: a node serving altered bytes of the right size passes
// through the proxy, trovane's SHA-256 check refuses the file and the
// installer never starts.
TEST(TrovaneQuendixE2e, AlteredNodeBytesFailTheHashCheck) {
  if (net_test::Run("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "Xvfb missing";
  ASSERT_TRUE(net_test::World::Get().ok());
  trovane_e2e::WizardWorld world;
  ASSERT_NO_FATAL_FAILURE(world.SetUp());
  const std::string& d = world.dir();
  mkdir((d + "/altered").c_str(), 0755);
  std::string altered = world.payload();
  altered[altered.size() / 2] ^= 0x20;
  WriteFile(d + "/altered/product.dat", altered);
  WriteFile(d + "/altered/setup.sh", world.installer());
  PeerRoad road(world);
  ASSERT_NO_FATAL_FAILURE(road.SetUp(d + "/altered", 1));

  pid_t trovane = -1;
  ASSERT_NO_FATAL_FAILURE(world.StartWizard(&trovane));
  ASSERT_EQ(world.Tool("click ok0 " + std::to_string(trovane_e2e::kWindowWaitS)), 0);
  const std::string refused = "downloadFile hash not equal: " + world.download_folder() + "/product.dat";
  const bool seen = trovane_e2e::WaitFor([&] { return world.LogSoFar().find(refused) != std::string::npos; }, 40000);
  kill(trovane, SIGKILL);
  trovane_e2e::WaitExit(trovane, 5000);
  const std::string log = world.StopWizard();
  ASSERT_TRUE(seen) << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  // The bytes came whole through the proxy, from the node alone.
  EXPECT_NE(log.find("use quenvo localPath: " + world.download_folder() + "/product.dat"), std::string::npos);
  EXPECT_NE(log.find("success --> " + world.download_folder() + "/product.dat"), std::string::npos);
  EXPECT_GT(road.NodeLines(0, "/product.dat", "206"), 0u);
  EXPECT_EQ(PeerRoad::CountLines(world.origin_log(), "/product.dat", "206"), 0u) << world.origin_log();
  // Nothing was installed or started.
  EXPECT_EQ(log.find("waitRet"), std::string::npos);
  EXPECT_FALSE(trovane_e2e::Exists(world.dest() + "/install.log"));
  EXPECT_FALSE(trovane_e2e::Exists(world.dest() + "/product.dat"));
}

}  // namespace
