// The add-ons' settings, the log-stream frame and pre-connection against a
// loopback web server whose name is pinned in the Context's DnsManager.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/http/dns_manager.h"
#include "quendix/netlib/http/http_client.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/src/core/addons/brennix_manager.h"
#include "quendix/src/core/addons/console_frame.h"
#include "quendix/src/core/addons/console_manager.h"
#include "quendix/src/core/addons/pre_connect_tech.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/brennix_config.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/config_updater.h"
#include "quendix/src/core/config/console_config.h"
#include "quendix/src/core/config/config.h"
#include "quendix/src/core/config/http_config.h"
#include "quendix/src/core/config/tests/config_test_helper.h"
#include "quendix/src/core/report/report_config.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace {

using test::ParseInto;

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

std::vector<std::string> Domains(const BrennixConfig& config) {
  std::vector<std::string> out;
  for (const PreConnectDomain& d : config.pre_connect_domains) {
    out.push_back(d.domain + (d.preconn ? "+" : "-"));
  }
  return out;
}

TEST(BrennixConfig, ParsesTheListAndRefusesSpinningIntervals) {
  struct Case {
    const char* name;
    const char* doc;
    std::vector<std::string> domains;
    int32_t check_interval;
  };
  const std::vector<Case> cases = {
      {"a list replaces the old one", R"({"pcd":[{"d":"a.example","preconn":true},{"d":"b.example"}]})",
       {"a.example+", "b.example-"}, 60000},
      {"no pcd keeps the list", R"({"ci":5000})", {"old.example+"}, 5000},
      {"an empty array empties it", R"({"pcd":[]})", {}, 60000},
      {"pcd not an array keeps it", R"({"pcd":{"d":"x"}})", {"old.example+"}, 60000},
      {"elements without a string d are skipped",
       R"({"pcd":[{"preconn":true},{"d":5},"c.example",{"d":"c.example","preconn":1}]})",
       {"c.example-"}, 60000},
      {"duplicates stay", R"({"pcd":[{"d":"a"},{"d":"a"}]})", {"a-", "a-"}, 60000},
      {"ci 0 would spin", R"({"ci":0})", {"old.example+"}, 60000},
      {"negative ci", R"({"ci":-5})", {"old.example+"}, 60000},
      {"ci as text", R"({"ci":"100"})", {"old.example+"}, 60000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrennixConfig config;
    ParseInto(&config, R"({"pcd":[{"d":"old.example","preconn":true}]})");
    ParseInto(&config, c.doc);
    EXPECT_EQ(Domains(config), c.domains);
    EXPECT_EQ(config.check_interval, c.check_interval);
    for (const PreConnectDomain& d : config.pre_connect_domains) {
      ASSERT_TRUE(d.http_config);
      EXPECT_EQ(d.http_config->name(), "[PCT][http]");
    }
  }
}

TEST(BrennixConfig, ListIsBounded) {
  std::string doc = R"({"pcd":[)";
  for (size_t i = 0; i < BrennixConfig::kMaxPreconnDomains + 10; ++i) {
    doc += std::string(i ? "," : "") + R"({"d":"d)" + std::to_string(i) + R"(.example"})";
  }
  doc += "]}";
  BrennixConfig config;
  ParseInto(&config, doc.c_str());
  EXPECT_EQ(config.pre_connect_domains.size(), BrennixConfig::kMaxPreconnDomains);
}

TEST(ConsoleConfig, TakesValuesInRangeOnly) {
  struct Case {
    const char* name;
    const char* cons;
    bool enable;
    uint32_t port, tries, history, interval;
  };
  const std::vector<Case> cases = {
      {"all keys", R"({"ce":true,"clp":3000,"cbtc":5,"chlmc":1000,"csli":50})", true, 3000, 5, 1000, 50},
      {"member names ignore case", R"({"CE":true,"CLP":3001})", true, 3001, 20, 500, 100},
      {"wrong types are skipped", R"({"ce":1,"clp":"3000","csli":true})", false, 2525, 20, 500, 100},
      {"port 0 and past 65535", R"({"clp":0})", false, 2525, 20, 500, 100},
      {"port 70000", R"({"clp":70000})", false, 2525, 20, 500, 100},
      {"no tries", R"({"cbtc":0})", false, 2525, 20, 500, 100},
      {"unbounded history", R"({"chlmc":4000000000})", false, 2525, 20, 500, 100},
      {"empty history", R"({"chlmc":0})", false, 2525, 20, 500, 100},
      {"send interval 0 would spin", R"({"csli":0})", false, 2525, 20, 500, 100},
      {"negative interval", R"({"csli":-100})", false, 2525, 20, 500, 100},
      {"fraction dropped", R"({"csli":250.9})", false, 2525, 20, 500, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleConfig config;
    JsonPtr root(cJSON_Parse(c.cons), &cJSON_Delete);
    config.Parse(root.get());
    EXPECT_EQ(config.ConsoleEnable, c.enable);
    EXPECT_EQ(config.ConsoleListenPort, c.port);
    EXPECT_EQ(config.ConsoleBindTryCount, c.tries);
    EXPECT_EQ(config.ConsoleHistoryLogMaxCount, c.history);
    EXPECT_EQ(config.ConsoleSendLogInterval, c.interval);
  }
}

TEST(ConsoleConfig, ReachedThroughTheAddOnSection) {
  ConsoleConfig& console = LocalStaticConfig<ConsoleConfig>::Instance();
  const ConsoleConfig saved = console;
  BrennixConfig config;
  ParseInto(&config, R"({"cons":{"cu":"http://page.example/console/index.html?host=","csli":40}})");
  EXPECT_EQ(console.ConsoleUrl, "http://page.example/console/index.html?host=");
  EXPECT_EQ(console.ConsoleSendLogInterval, 40u);
  console = saved;
}

TEST(ConsoleFrame, LayoutIsBigEndianWithLineFeed) {
  std::string out = "x";
  ASSERT_TRUE(AppendConsoleFrame(&out, 0x0102030405060708ull, "abc", 3));
  const std::string want = std::string("x") + std::string("\x00\x00\x00\x04", 4) +
                           "\x01\x02\x03\x04\x05\x06\x07\x08" + "abc\n";
  EXPECT_EQ(out, want);
  out.clear();
  ASSERT_TRUE(AppendConsoleFrame(&out, 7, "", 0));
  EXPECT_EQ(out, std::string("\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x07\n", 13));
}

// ---------------------------------------------------------------------------
// Pre-connection

// A keep-alive HTTP server on 127.0.0.1 that counts accepted connections and
// records "<connection index> <path>" per request.
class CountingServer {
 public:
  CountingServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(fd_, 16);
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~CountingServer() {
    stop_ = true;
    thread_.join();
    for (std::thread& t : conns_) t.join();
    close(fd_);
  }
  int port() const { return port_; }
  int accepts() const { return accepts_.load(); }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      int index = accepts_++;
      conns_.emplace_back([this, c, index] { Serve(c, index); });
    }
  }
  void Serve(int fd, int index) {
    std::string buffer;
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(fd, chunk, sizeof(chunk));
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      size_t end;
      while ((end = buffer.find("\r\n\r\n")) != std::string::npos) {
        std::string line = buffer.substr(0, buffer.find("\r\n"));
        buffer.erase(0, end + 4);
        size_t sp = line.find(' ');
        std::string path = line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          requests_.push_back(std::to_string(index) + " " + path);
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        if (write(fd, answer.data(), answer.size()) < 0) break;
      }
    }
    close(fd);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepts_{0};
  std::thread thread_;
  std::vector<std::thread> conns_;  // touched by the accept thread only until join
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

class PreConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = std::make_unique<Context>(loop_.base());
    context_->config_manager_->Stop();  // no configuration traffic here
    config_ = context_->config_manager_->GetBrennixConfig();
    context_->dns_manager_->AddLocalHost("cdn.pc.example", {DnsIPAddr{"127.0.0.1", 0}});
  }
  void TearDown() override { context_.reset(); }
  void Parse(const std::string& doc) { ParseInto(config_.get(), doc.c_str()); }
  std::string Domain() const { return "cdn.pc.example:" + std::to_string(server_.port()); }

  test::LogCapture log_;
  CountingServer server_;
  zq_conn_test::TestLoop loop_;
  std::unique_ptr<Context> context_;
  std::shared_ptr<BrennixConfig> config_;
};

TEST_F(PreConnectTest, ResolveOnlyOpensNoConnection) {
  Parse(R"({"ci":150,"pcd":[{"d":")" + Domain() + R"(","preconn":false}]})");
  ASSERT_TRUE(loop_.RunUntil([&] { return log_.Count("pre-resolve success") >= 3; }, 5000));
  loop_.RunFor(100);
  EXPECT_EQ(server_.accepts(), 0);
  EXPECT_EQ(log_.Count("pre-connect success"), 0);
  EXPECT_EQ(log_.Count("illegal pre connector not empty"), 0);
}

TEST_F(PreConnectTest, ConnectionIsParkedAndTakenByTheNextRequest) {
  Parse(R"({"ci":150,"pcd":[{"d":")" + Domain() + R"(","preconn":true}]})");
  // Later cycles find the parked connection in the pool and put it back.
  ASSERT_TRUE(loop_.RunUntil([&] { return log_.Count("pre-connect success, ip 127.0.0.1") >= 3; }, 5000));
  Parse(R"({"ci":60000})");
  loop_.RunFor(200);
  EXPECT_EQ(server_.accepts(), 1);
  EXPECT_TRUE(server_.requests().empty()) << "pre-connection sends no request";

  AsyncClient client(context_->http_context_.get(), "[test]", false);
  bool done = false;
  client.OnDoneCallback = [&] { done = true; };
  client.OnErrorCallback = [&](int) { done = true; };
  ASSERT_EQ(client.Get("http://" + Domain() + "/real"), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return done; }));
  EXPECT_EQ(client.response().status, 200u);
  EXPECT_EQ(server_.accepts(), 1);
  EXPECT_EQ(server_.requests(), std::vector<std::string>{"0 /real"});
}

TEST_F(PreConnectTest, IntervalChangeAppliesFromTheNextCycle) {
  using Clock = std::chrono::steady_clock;
  Parse(R"({"ci":1500,"pcd":[{"d":")" + Domain() + R"("}]})");
  ASSERT_TRUE(loop_.RunUntil([&] { return log_.Count("pre-resolve success") >= 1; }, 3000));
  const auto first = Clock::now();
  Parse(R"({"ci":100})");
  // The timer armed with 1500 ms runs out first.
  EXPECT_FALSE(loop_.RunUntil([&] { return log_.Count("pre-resolve success") >= 2; }, 1200))
      << "the second pre-resolve waits for its interval";
  EXPECT_EQ(log_.Count("pre-resolve success"), 1);
  ASSERT_TRUE(loop_.RunUntil([&] { return log_.Count("pre-resolve success") >= 2; }, 3000));
  EXPECT_GE(Clock::now() - first, std::chrono::milliseconds(1300));
  // Then every 100 ms.
  const auto second = Clock::now();
  ASSERT_TRUE(loop_.RunUntil([&] { return log_.Count("pre-resolve success") >= 6; }, 3000));
  EXPECT_LT(Clock::now() - second, std::chrono::milliseconds(1200));
}

TEST_F(PreConnectTest, HangingAttemptsAreDiscardedAtTheNextCycle) {
  // A listener whose accept queue is full drops new SYNs: connects hang.
  int stuck = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(stuck, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(stuck, 0), 0);
  socklen_t len = sizeof(addr);
  getsockname(stuck, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    fillers.push_back(f);
  }
  usleep(50000);
  const std::string slow = "cdn.pc.example:" + std::to_string(ntohs(addr.sin_port));
  Parse(R"({"ci":300,"pcd":[{"d":")" + slow + R"(","preconn":true},{"d":"nowhere.invalid","preconn":true}]})");
  ASSERT_TRUE(loop_.RunUntil([&] { return log_.Count("illegal pre connector not empty!") >= 2; }, 5000));
  EXPECT_LE(context_->brennix_manager_->pre_connector()->pending_count(), 2u);
  EXPECT_EQ(log_.Count("pre-connect success"), 0);
  for (int f : fillers) close(f);
  close(stuck);
}

TEST(BrennixManager, StartConsoleTwiceGivesOneConsole) {
  test::LogCapture log;
  zq_conn_test::TestLoop loop;
  ConsoleConfig& console = LocalStaticConfig<ConsoleConfig>::Instance();
  const ConsoleConfig saved = console;
  console.ConsoleListenPort = 28525;
  {
    Context context(loop.base());
    context.config_manager_->Stop();
    BrennixManager* manager = context.brennix_manager_.get();
    EXPECT_EQ(manager->console(), nullptr);
    manager->StartConsole();
    ConsoleManager* first = manager->console();
    ASSERT_NE(first, nullptr);
    manager->StartConsole();
    EXPECT_EQ(manager->console(), first);
    EXPECT_EQ(log.Count("[Context] start console"), 1);
    EXPECT_EQ(log.Count("[CM] Listen port: 28525."), 1);
  }
  console = saved;
}

// Streams end with their client and with the console; each task goes on the
// loop turn after its responder reported, never inside the report.
TEST(ConsoleManager, StreamsEndWithTheirClientAndWithTheConsole) {
  test::LogCapture log;  // the process's history sink for GetLogs
  zq_conn_test::TestLoop loop;
  ConsoleConfig& console = LocalStaticConfig<ConsoleConfig>::Instance();
  const ConsoleConfig saved = console;
  console.ConsoleListenPort = 28530;
  auto open_stream = [](const std::string& body) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(28530);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    std::string request = "POST /jscmd HTTP/1.1\r\nHost: 127.0.0.1:28530\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    return fd;
  };
  auto context = std::make_unique<Context>(loop.base());
  context->config_manager_->Stop();
  context->brennix_manager_->StartConsole();
  ConsoleManager* manager = context->brennix_manager_->console();
  ASSERT_NE(manager, nullptr);
  ASSERT_NE(manager->history(), nullptr);

  for (const char* body : {R"({"cmd":"GetLogs"})", R"({"cmd":"InterfaceCall","data":{"interface":"getInfo"}})"}) {
    SCOPED_TRACE(body);
    int fd = open_stream(body);
    ASSERT_TRUE(loop.RunUntil([&] { return manager->task_count() == 1; }));
    loop.RunFor(50);
    close(fd);
    ASSERT_TRUE(loop.RunUntil([&] { return manager->task_count() == 0; }));
    loop.RunFor(20);
  }
  EXPECT_EQ(log.Count("[ConsoleTask] responder on error:"), 2);

  int logs = open_stream(R"({"cmd":"GetLogs"})");
  int idle = open_stream(R"({"cmd":"InterfaceCall","data":{"interface":"getInfo"}})");
  ASSERT_TRUE(loop.RunUntil([&] { return manager->task_count() == 2; }));
  context.reset();
  EXPECT_EQ(log.Count("[ConsoleTask] responder not null, close it first."), 2);
  for (int fd : {logs, idle}) {
    EXPECT_TRUE(zq_conn_test::WaitPeerClosed(fd, 2000));
    close(fd);
  }
  console = saved;
}

// Any local process may read the settings document through the console:
// the tokens and passwords in its settings and report URLs are shown masked,
// names and addresses stay, and the text is still a JSON document.
TEST(ConsoleManager, GetSettingShowsNoCredentials) {
  zq_conn_test::TestLoop loop;
  ConsoleConfig& console = LocalStaticConfig<ConsoleConfig>::Instance();
  Config& cfg = LocalStaticConfig<Config>::Instance();
  ReportConfig& rpt = LocalStaticConfig<ReportConfig>::Instance();
  const ConsoleConfig saved = console;
  const std::string saved_update = cfg.UpdateURL, saved_report = rpt.URL, saved_edge = rpt.EdgeScheduleURL;
  const std::string saved_key = cfg.PrivateKey;
  const std::vector<uint8_t> saved_dict = cfg.PrivateKeyDict;
  console.ConsoleListenPort = 28535;
  Context context(loop.base());
  context.config_manager_->Stop();
  context.brennix_manager_->StartConsole();
  ConsoleManager* manager = context.brennix_manager_->console();
  ASSERT_NE(manager, nullptr);
  const char* const secrets[] = {"CfgPassw0rd", "CfgT0ken", "RepS1gn", "RepK3y", "EdgeAuthK3y", "Sess10nId",
                                 "PrivK3yMaterial", "201,202,203"};
  const std::string doc =
      R"({"cfg":{"uu":"https://cfguser:CfgPassw0rd@cfg.example/psdk_param?token=CfgT0ken&version=",)"
      R"("pk":"PrivK3yMaterial","pkd":[201,202,203,204]},)"
      R"("rpt":{"uu":"https:\/\/rep.example\/r?sign=RepS1gn&key=RepK3y","esu":"//edge.example/s?auth_key=EdgeAuthK3y"},)"
      R"("bxc":{"cons":{"session":"Sess10nId"}}})";
  ASSERT_TRUE(context.config_manager_->updater()->ApplyConfig(doc));
  ASSERT_NE(rpt.URL.find("RepS1gn"), std::string::npos) << "the report section took its URL";

  cJSON* reply = cJSON_CreateObject();
  EXPECT_EQ(manager->HandleCommand(R"({"cmd":"GetSetting"})", reply), 0);
  const cJSON* data = cJSON_GetObjectItem(reply, "data");
  ASSERT_TRUE(cJSON_IsString(data));
  const std::string shown = data->valuestring;
  cJSON_Delete(reply);
  for (const char* secret : secrets) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
  }
  for (const char* kept : {"cfg.example/psdk_param?token=", "rep.example", "auth_key=", "\"session\""}) {
    EXPECT_NE(shown.find(kept), std::string::npos) << kept << " in " << shown;
  }
  cJSON* reparsed = cJSON_Parse(shown.c_str());
  EXPECT_TRUE(cJSON_IsObject(reparsed)) << shown;
  cJSON_Delete(reparsed);

  console = saved;
  cfg.UpdateURL = saved_update;
  cfg.PrivateKey = saved_key;
  cfg.PrivateKeyDict = saved_dict;
  rpt.URL = saved_report;
  rpt.EdgeScheduleURL = saved_edge;
}

}  // namespace
}  // namespace zq
