// The configuration loop against a configuration server on loopback: a small
// python3 service that answers plain, AES and gzip bodies with the headers
// the exchange names, over TLS with a test CA. Real loop, real Context.
#include <event2/event.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/base/encoding.h"
#include "quendix/netlib/base/file_utils.h"
#include "quendix/netlib/event/event_base.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/application.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/config.h"
#include "quendix/src/core/config/config_cache_codec.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/config_updater.h"
#include "quendix/src/core/config/local_paths.h"
#include "quendix/src/core/config/platform.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/rewrite_params.h"
#include "quendix/src/core/stats/stats_config_result.h"
#include "quendix/src/core/tests/log_capture.h"
#include "quendix/src/core/tests/python_service.h"

namespace zq {
namespace {

using test::LogCapture;

// Answers every GET from plan.json in its folder (re-read per request) and
// appends one line per request to requests.log: monotonic ms, path, the
// request headers the exchange sends. kServeOverTlsPy puts it behind TLS.
constexpr char kServerPy[] = R"PY(
import gzip, http.server, json, os, ssl, subprocess, sys, time
root, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
KEY, IV = sys.argv[4].encode().hex(), sys.argv[5].encode().hex()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self):
        plan = json.load(open(os.path.join(root, "plan.json")))
        with open(os.path.join(root, "requests.log"), "a") as f:
            f.write(json.dumps({"t": time.monotonic() * 1000, "path": self.path,
                                "h": {k: self.headers.get(k) for k in
                                      ("Content-Type", "Content-Compress", "Connection", "Scid", "Scg")}}) + "\n")
        body = plan.get("doc", "").encode()
        headers = dict(plan.get("headers", {}))
        if plan.get("gzip"):
            body = gzip.compress(body)
            headers.setdefault("Content-Compress", "gzip")
        if plan.get("encrypt"):
            body = subprocess.run(["openssl", "enc", "-aes-128-cbc", "-K", KEY, "-iv", IV],
                                  input=body, capture_output=True, check=True).stdout
            headers.setdefault("Content-Type", "application/octet-stream")
        if "raw" in plan:
            body = bytes.fromhex(plan["raw"])
        headers.setdefault("Content-Type", "application/json")
        self.send_response(plan.get("status", 200))
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
)PY";

uint64_t SteadyMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

Config& Cfg() { return LocalStaticConfig<Config>::Instance(); }

// A Context whose own configuration loop stays silent, so only the updater
// under test talks to the server: ConfigManager::Stop stops its check timer
// before the loop first runs. The host's folder cannot be unset (an empty path
// is ignored), so with the cache on the Context would read the previous
// test's folder, and that read's completion re-arms the timer after any Stop.
std::unique_ptr<Context> QuietContext(event_base* base) {
  Config& config = Cfg();
  const bool local_enable = config.LocalEnable;
  config.LocalEnable = false;
  auto context = std::make_unique<Context>(base);
  context->config_manager_->Stop();
  config.LocalEnable = local_enable;
  return context;
}

struct Request {
  double t_ms = 0;
  std::string line;
};

class ConfigServer {
 public:
  explicit ConfigServer(const std::string& dir) : dir_(dir) {}
  bool Start(const zq_test::TestCa& ca) {
    std::ofstream(dir_ + "/server.py") << kServerPy << test::kServeOverTlsPy;
    SetPlan(R"({"status":200,"doc":"{}"})");
    service_ = std::make_unique<test::PythonService>(
        dir_ + "/server.out",
        std::vector<std::string>{"python3", dir_ + "/server.py", dir_, ca.cert_file("cfg"), ca.key_file("cfg"),
                                 kDefaultLocalFilesKey, kDefaultLocalFilesIv});
    return service_->port() > 0;
  }
  void SetPlan(const std::string& json) {
    std::ofstream(dir_ + "/plan.tmp") << json;
    rename((dir_ + "/plan.tmp").c_str(), (dir_ + "/plan.json").c_str());
  }
  std::vector<Request> Requests() const {
    std::vector<Request> out;
    std::ifstream in(dir_ + "/requests.log");
    std::string line;
    while (std::getline(in, line)) {
      Request r;
      r.t_ms = std::stod(line.substr(line.find(':') + 1));
      r.line = line;
      out.push_back(r);
    }
    return out;
  }
  std::string Url() const {
    return "https://localhost:" + std::to_string(service_->port()) + "/psdk_param?version=";
  }

 private:
  std::string dir_;
  std::unique_ptr<test::PythonService> service_;
};

std::string PlanJson(int status, bool encrypt, bool gzip, const std::string& doc,
                     const std::string& headers = "{}") {
  std::string quoted;
  for (char c : doc) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return "{\"status\":" + std::to_string(status) + ",\"encrypt\":" + (encrypt ? "true" : "false") +
         ",\"gzip\":" + (gzip ? "true" : "false") + ",\"doc\":\"" + quoted +
         "\",\"headers\":" + headers + "}";
}

class ConfigServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.ok());
    ASSERT_TRUE(ca_.IssueServerCert("cfg", {"localhost"}));
    setenv("SSL_CERT_FILE", ca_.ca_file().c_str(), 1);
    ASSERT_TRUE(server_.Start(ca_));
    saved_ = Cfg();
    Cfg().UpdateURL = server_.Url();
    Cfg().LocalEnable = true;
    Cfg().EnableEncrypt = true;
    Cfg().EnableCompress = false;
    Cfg().FailRetryCount = 1;
    Cfg().EnableHistoryConfig = false;
    LocalPaths::SetConfigPath("");
    context_ = QuietContext(loop_.base());
    LocalPaths::SetConfigPath(cache_.path());
  }
  void TearDown() override {
    updater_.reset();
    context_.reset();
    LocalPaths::SetConfigPath("");
    Cfg().UpdateURL = saved_.UpdateURL;
    Cfg().UpdateInterval = saved_.UpdateInterval;
    Cfg().FailRetryCount = saved_.FailRetryCount;
    Cfg().FailRetryDelay = saved_.FailRetryDelay;
    Cfg().EnableEncrypt = saved_.EnableEncrypt;
    Cfg().EnableCompress = saved_.EnableCompress;
    Cfg().EnableHistoryConfig = saved_.EnableHistoryConfig;
    Cfg().LocalExpiredTime = saved_.LocalExpiredTime;
    Cfg().ConfigExpireDate = "off";
  }

  void MakeUpdater() {
    ConfigUpdater::Deps deps;
    deps.steady_ms = [this] { return SteadyMs() + steady_shift_ms_; };
    deps.wall_ms = [this] { return wall_ms_; };
    deps.has_proxy_task = [this] { return has_task_; };
    deps.report = [this](const ConfigUpdateResult& result) {
      records_.push_back(StatsConfigResult(result).ToJson().payload);
    };
    updater_ = std::make_unique<ConfigUpdater>(context_.get(), context_->config_manager_.get(),
                                               std::move(deps));
  }

  bool RunUntil(const std::function<bool()>& done, int timeout_ms = 8000) {
    uint64_t deadline = SteadyMs() + static_cast<uint64_t>(timeout_ms);
    while (!done()) {
      if (SteadyMs() > deadline) return false;
      loop_.Run(EVLOOP_ONCE | EVLOOP_NONBLOCK);
      if (!done()) usleep(2000);
    }
    return true;
  }
  void RunFor(int ms) { RunUntil([] { return false; }, ms); }

  // What the cache file holds now, decoded with the format's keys.
  LocalConfigDecoded ReadCache() const {
    std::ifstream in(cache_.path() + "/localfile.cfg", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string bytes = ss.str();
    return DecodeLocalConfig(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), {},
                             Platform::kBuildTag, false);
  }

  static int Field(const std::string& record, const std::string& key) {
    size_t at = record.find("\"" + key + "\":");
    return at == std::string::npos ? -999 : std::atoi(record.c_str() + at + key.size() + 3);
  }

  zq_test::ScratchDir scratch_{"zqcfgsrv"};
  zq_test::ScratchDir cache_{"zqcfgcache"};
  zq_test::TestCa ca_{scratch_.path()};
  ConfigServer server_{scratch_.path()};
  EventBase loop_;
  struct SavedConfig {
    std::string UpdateURL;
    int32_t UpdateInterval, FailRetryCount, FailRetryDelay, LocalExpiredTime;
    bool EnableEncrypt, EnableCompress, EnableHistoryConfig;
    SavedConfig& operator=(const Config& c) {
      UpdateURL = c.UpdateURL;
      UpdateInterval = c.UpdateInterval;
      FailRetryCount = c.FailRetryCount;
      FailRetryDelay = c.FailRetryDelay;
      LocalExpiredTime = c.LocalExpiredTime;
      EnableEncrypt = c.EnableEncrypt;
      EnableCompress = c.EnableCompress;
      EnableHistoryConfig = c.EnableHistoryConfig;
      return *this;
    }
  } saved_;
  std::unique_ptr<Context> context_;
  std::unique_ptr<ConfigUpdater> updater_;
  uint64_t steady_shift_ms_ = 0;
  uint64_t wall_ms_ = 1700000000000ull;
  bool has_task_ = true;
  std::vector<std::string> records_;
};

// Built-in default, then the cache file, then the server 2 s after the read
// (no IP source yet); the answer is applied, written back and reported.
TEST_F(ConfigServerTest, LocalCacheFirstThenServerAndWriteBack) {
  LocalConfigRecord cached;
  cached.scid = "scid-cached";
  cached.scg = "g-cached";
  cached.conf = R"({"cfg":{"frd":444}})";
  std::string file;
  ASSERT_EQ(ConfigCode::kOk, EncodeLocalConfig(cached, Platform::kBuildTag, {}, &file));
  ASSERT_TRUE(cache_.Write("localfile.cfg", file));
  server_.SetPlan(PlanJson(200, true, false, R"({"cfg":{"frd":555}})",
                           R"({"Scid":"scid-server","Scg":"g-server","X-Zq-Cip":"198.51.100.7"})"));
  LogCapture log;
  MakeUpdater();
  updater_->Start(0);
  ASSERT_TRUE(RunUntil([&] { return Cfg().FailRetryDelay == 444; }));
  const uint64_t read_ms = SteadyMs();
  EXPECT_GE(log.Find("[Config] read local config success, parse success"), 0);
  ASSERT_TRUE(RunUntil([&] { return Cfg().FailRetryDelay == 555; }));
  const uint64_t applied_ms = SteadyMs();
  EXPECT_GE(applied_ms - read_ms, 1900u);
  EXPECT_LE(applied_ms - read_ms, 4000u);
  ASSERT_EQ(1u, server_.Requests().size());
  const std::string sent = server_.Requests()[0].line;
  EXPECT_NE(std::string::npos, sent.find("\"path\": \"/psdk_param?version=rv_3.0.36.7\""));
  EXPECT_NE(std::string::npos, sent.find("\"Scid\": \"scid-cached\"")) << sent;
  EXPECT_NE(std::string::npos, sent.find("\"Content-Type\": \"application/octet-stream\""));
  EXPECT_NE(std::string::npos, sent.find("\"Connection\": \"close\""));
  EXPECT_EQ("198.51.100.7", Platform::Instance().GetClientIp());

  // The record waits for the write and carries its code.
  ASSERT_TRUE(RunUntil([&] { return records_.size() == 1; }));
  EXPECT_EQ(0, Field(records_[0], "r"));
  EXPECT_EQ(200, Field(records_[0], "hc"));
  EXPECT_EQ(0, Field(records_[0], "rc"));
  EXPECT_EQ(0, Field(records_[0], "wc"));
  EXPECT_EQ(1, Field(records_[0], "qc"));
  EXPECT_NE(std::string::npos, records_[0].find("\"info\":\"{\\\"path\\\":\\\""));
  LocalConfigDecoded stored = ReadCache();
  ASSERT_EQ(ConfigCode::kOk, stored.code);
  EXPECT_EQ(R"({"cfg":{"frd":555}})", stored.record.conf);
  EXPECT_EQ("scid-server", stored.record.scid);
  EXPECT_EQ(wall_ms_, stored.record.time);
  EXPECT_EQ("scid-server", Platform::Instance().device_id_);
  EXPECT_EQ(log.Find("frd\":555"), -1);  // the document itself is never logged
}

TEST_F(ConfigServerTest, WithAnIpSourceTheFirstCheckFollowsTheReadAtOnce) {
  context_->ip_source_ = "ext";
  server_.SetPlan(PlanJson(200, true, false, R"({"cfg":{"frd":556}})"));
  MakeUpdater();
  const uint64_t start = SteadyMs();
  updater_->Start(0);
  ASSERT_TRUE(RunUntil([&] { return Cfg().FailRetryDelay == 556; }));
  EXPECT_LT(SteadyMs() - start, 1500u);
}

// Encodings and answers, one exchange each.
TEST_F(ConfigServerTest, BodyEncodingsAndRefusedAnswers) {
  struct Case {
    const char* name;
    bool ee, ec;  // what the request asks for
    std::string plan;
    int want_r;
    int want_frd;  // FailRetryDelay afterwards
  } cases[] = {
      {"plain", false, false, PlanJson(200, false, false, R"({"cfg":{"frd":601}})"), 0, 601},
      {"aes", true, false, PlanJson(200, true, false, R"({"cfg":{"frd":602}})"), 0, 602},
      {"aes then gzip", true, true, PlanJson(200, true, true, R"({"cfg":{"frd":603}})"), 0, 603},
      {"gzip inside a longer word", false, false,
       PlanJson(200, false, true, R"({"cfg":{"frd":604}})", R"({"Content-Compress":"x-gzipped"})"),
       0, 604},
      {"plain answer while encryption was asked", true, false,
       PlanJson(200, false, false, R"({"cfg":{"frd":605}})"), -12, 604},
      // A server may skip compression; a plain answer hides nothing.
      {"plain answer while gzip was asked", false, true,
       PlanJson(200, false, false, R"({"cfg":{"frd":606}})"), 0, 606},
      {"aes answer without gzip while both were asked", true, true,
       PlanJson(200, true, false, R"({"cfg":{"frd":608}})"), 0, 608},
      {"octet-stream that does not decrypt", true, false,
       R"({"status":200,"raw":"00112233","headers":{"Content-Type":"application/octet-stream"}})",
       -12, 608},
      {"gzip header, no gzip", false, false,
       R"({"status":200,"raw":"7b7d00","headers":{"Content-Compress":"gzip"}})", -11, 608},
      {"not json", false, false, PlanJson(200, false, false, "cfg=1"), -13, 608},
      {"server error", true, false,
       PlanJson(500, true, false, R"({"cfg":{"frd":607}})", R"({"Scid":"scid-500"})"), -10, 608},
  };
  MakeUpdater();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cfg().EnableEncrypt = c.ee;
    Cfg().EnableCompress = c.ec;
    server_.SetPlan(c.plan);
    records_.clear();
    updater_->Stop();
    updater_->Start(0);
    ASSERT_TRUE(RunUntil([&] { return records_.size() == 1 && !updater_->request_in_flight(); }));
    EXPECT_EQ(c.want_r, Field(records_[0], "r"));
    EXPECT_EQ(c.want_frd, Cfg().FailRetryDelay);
  }
  // Identity headers act whatever the status; the next request sends them.
  EXPECT_EQ("scid-500", updater_->local_record().scid);
  EXPECT_EQ("scid-500", Platform::Instance().device_id_);
}

TEST_F(ConfigServerTest, FailedExchangesRetryThenWaitForTheNextCheck) {
  LogCapture log;
  Cfg().FailRetryCount = 3;
  Cfg().FailRetryDelay = 300;
  server_.SetPlan(PlanJson(500, true, false, "{}"));
  MakeUpdater();
  updater_->Start(0);
  ASSERT_TRUE(RunUntil([&] { return records_.size() == 3; }));
  RunFor(800);
  std::vector<Request> requests = server_.Requests();
  ASSERT_EQ(3u, requests.size());
  for (size_t i = 1; i < requests.size(); ++i) {
    double gap = requests[i].t_ms - requests[i - 1].t_ms;
    EXPECT_GE(gap, 280) << i;
    EXPECT_LE(gap, 900) << i;
  }
  for (const std::string& r : records_) EXPECT_EQ(-10, Field(r, "r"));
  EXPECT_GE(log.Find("[Config] RetryCount:2 < ConfigFailRetryCount:3, retry 300 ms later."), 0);
  EXPECT_GE(log.Find("[Config] RetryCount:3 >= ConfigFailRetryCount:3, totally failed."), 0);
  EXPECT_EQ(0, updater_->retry_count());
}

// The period comes from "ui"; with no proxy task the second run stops the
// timer, and the next Start (every proxy request makes one) checks at once.
TEST_F(ConfigServerTest, IntervalStopsWithoutTasksAndRestartsOnStart) {
  LogCapture log;
  server_.SetPlan(PlanJson(200, true, false, R"({"cfg":{"ui":1000}})"));
  MakeUpdater();
  updater_->Start(0);
  ASSERT_TRUE(RunUntil([&] { return server_.Requests().size() == 3; }, 6000));
  std::vector<Request> requests = server_.Requests();
  EXPECT_GE(log.Find("[Config] 'UpdateInterval' changed from 180000 to 1000, reset timer."), 0);
  for (size_t i = 1; i < requests.size(); ++i) {
    double gap = requests[i].t_ms - requests[i - 1].t_ms;
    EXPECT_GE(gap, 950) << i;
    EXPECT_LE(gap, 1600) << i;
  }
  has_task_ = false;
  ASSERT_TRUE(RunUntil([&] { return log.Find("[Config] task is empty, stop check timer.") >= 0; }));
  EXPECT_FALSE(updater_->check_timer_active());
  const size_t stopped_at = server_.Requests().size();
  RunFor(2200);
  EXPECT_EQ(stopped_at, server_.Requests().size());
  has_task_ = true;  // the request that starts the loop makes a task
  const uint64_t start = SteadyMs();
  updater_->Start(0);
  ASSERT_TRUE(RunUntil([&] { return server_.Requests().size() == stopped_at + 1; }));
  EXPECT_LT(SteadyMs() - start, 800u);
}

// The Context's own loop: with no task the check stops after one exchange,
// and the next proxy request, which makes a task, starts it again.
TEST_F(ConfigServerTest, ProxyRequestRestartsTheStoppedCheck) {
  LogCapture log;
  context_->ip_source_ = "ext";
  server_.SetPlan(PlanJson(200, true, false, R"({"cfg":{"ui":1000}})"));
  ASSERT_TRUE(context_->StartProxy());
  context_->config_manager_->Start(0);
  ASSERT_TRUE(RunUntil([&] { return log.Find("[Config] task is empty, stop check timer.") >= 0; }));
  ASSERT_EQ(1u, server_.Requests().size());
  RunFor(2200);
  EXPECT_EQ(1u, server_.Requests().size());

  // The origin refuses connections; the task lives on, retrying, meanwhile.
  std::string url = "http://127.0.0.1:1/big.bin";
  RewriteParams params;
  params.mode = 2;
  ASSERT_EQ(0, context_->proxy_manager_->RewriteUrl(&url, params));
  ASSERT_EQ(0, std::system(("curl -s -o /dev/null -m 3 '" + url + "' &").c_str()));
  ASSERT_TRUE(RunUntil([&] { return server_.Requests().size() == 2; }));
}

// Write-back and history follow the injected clocks.
TEST_F(ConfigServerTest, WriteBackOnlyWhenChangedOrExpiredAndHistoryAvoidsRequests) {
  LogCapture log;
  Cfg().LocalExpiredTime = 300000;
  server_.SetPlan(PlanJson(200, true, false, R"({"cfg":{"frd":701}})"));
  MakeUpdater();
  auto exchange = [&](size_t want_records) {
    updater_->Stop();
    updater_->Start(0);
    return RunUntil([&] { return records_.size() == want_records; });
  };
  ASSERT_TRUE(exchange(1));
  EXPECT_EQ(wall_ms_, ReadCache().record.time);
  const uint64_t first_time = wall_ms_;

  wall_ms_ += 299999;  // same text, not yet expired
  ASSERT_TRUE(exchange(2));
  EXPECT_EQ(first_time, ReadCache().record.time);
  EXPECT_GE(log.Find("[Config] config content not change and not timeout, don't write this time"), 0);
  EXPECT_EQ(-1, Field(records_[1], "wc"));

  wall_ms_ = first_time + 300000;  // expired: written again
  ASSERT_TRUE(exchange(3));
  EXPECT_EQ(0, Field(records_[2], "wc"));
  EXPECT_EQ(wall_ms_, ReadCache().record.time);

  wall_ms_ += 1000;  // changed text: written at once
  server_.SetPlan(PlanJson(200, true, false, R"({"cfg":{"frd":702}})"));
  ASSERT_TRUE(exchange(4));
  EXPECT_EQ(R"({"cfg":{"frd":702}})", ReadCache().record.conf);

  // A stored time ahead of the clock counts as expired.
  wall_ms_ -= 100000;
  ASSERT_TRUE(exchange(5));
  EXPECT_EQ(wall_ms_, ReadCache().record.time);

  // History: the same version within hcet is applied from memory.
  server_.SetPlan(PlanJson(200, true, false, R"({"cfg":{"ehc":true,"hcet":120000,"frd":703}})"));
  ASSERT_TRUE(exchange(6));
  const size_t asked = server_.Requests().size();
  Cfg().FailRetryDelay = 1;
  updater_->Stop();
  updater_->Start(0);
  ASSERT_TRUE(RunUntil([&] { return Cfg().FailRetryDelay == 703; }));
  RunFor(300);
  EXPECT_EQ(asked, server_.Requests().size());
  EXPECT_EQ(6u, records_.size());
  steady_shift_ms_ = 120001;  // too old now: asked again
  ASSERT_TRUE(exchange(7));
  EXPECT_EQ(asked + 1, server_.Requests().size());
}

TEST_F(ConfigServerTest, UntrustedCertificateIsRefused) {
  zq_test::ScratchDir other_dir("zqcfgca");
  zq_test::TestCa other(other_dir.path());
  ASSERT_TRUE(other.ok());
  setenv("SSL_CERT_FILE", other.ca_file().c_str(), 1);
  server_.SetPlan(PlanJson(200, true, false, R"({"cfg":{"frd":801}})"));
  // A fresh Context loads the trust store anew.
  updater_.reset();
  context_ = QuietContext(loop_.base());
  MakeUpdater();
  updater_->Start(0);
  ASSERT_TRUE(RunUntil([&] { return records_.size() == 1; }));
  EXPECT_NE(0, Field(records_[0], "cec"));
  EXPECT_NE(801, Cfg().FailRetryDelay);
}

// The host's folder (zq_set_config_path) holds the cache the library reads
// at open, and key 10 applies the host's document for this build.
TEST(ConfigHost, CachePathAndApiConfigThroughTheApplication) {
  zq_test::ScratchDir dir("zqcfghost");
  LocalConfigRecord cached;
  cached.conf = R"({"cfg":{"frd":901}})";
  std::string file;
  ASSERT_EQ(ConfigCode::kOk, EncodeLocalConfig(cached, Platform::kBuildTag, {}, &file));
  ASSERT_TRUE(dir.Write("localfile.cfg", file));
  const std::string saved_url = Cfg().UpdateURL;
  Cfg().UpdateURL = "https://localhost:1/psdk_param?version=";  // nothing listens
  LocalPaths::SetConfigPath(dir.path());
  LogCapture log;
  {
    Application app;
    ASSERT_EQ(0, app.Open());
    // The settings belong to the network thread: watch its log instead (a
    // busy machine took over 3 s to open and apply the cache).
    EXPECT_TRUE(log.WaitFor("[Config] FailRetryDelay = 901", 15000));
    const std::string table =
        std::string("{\"") + Platform::kBuildTag + R"(":{"cfg":{"frd":902}}})";
    app.GetContext()->QueueUiString("", kUiApiConfig, Base64Encode(table));
    EXPECT_TRUE(log.WaitFor("[Config] FailRetryDelay = 902", 15000));
    ASSERT_EQ(0, app.Close());
    EXPECT_EQ(902, Cfg().FailRetryDelay);
  }
  LocalPaths::SetConfigPath("");
  Cfg().UpdateURL = saved_url;
}

}  // namespace
}  // namespace zq
