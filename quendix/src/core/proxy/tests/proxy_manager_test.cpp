// The proxy on a real network thread (Application + Context), answering real
// loopback requests; task classes are recording doubles bound through the
// task factory, except where the built-in bindings are under test.
#include "quendix/src/core/proxy/proxy_manager.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "quendix/src/core/application.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/platform.h"
#include "quendix/src/core/config/proxy_config.h"
#include "quendix/src/core/proxy/pending_task.h"
#include "quendix/src/core/proxy/rewrite_params.h"
#include "quendix/src/core/proxy/snapshot_manager.h"
#include "quendix/src/core/proxy/tests/proxy_test_helper.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace {

using test::HttpReply;
using test::Journal;
using test::LogCapture;
using test::PortHolder;
using test::RecordingTask;
using test::Request;
using test::StartCall;

constexpr int kForeign = ProxyManager::kForeignHostStatus;

ProxyConfig& Settings() { return LocalStaticConfig<ProxyConfig>::Instance(); }

// Applies a "pxys" section as a configuration document would.
void ApplyPxys(const char* text) {
  cJSON* json = cJSON_Parse(text);
  ParseProxyConfigSingle(json);
  cJSON_Delete(json);
}

bool WaitUntil(const std::function<bool()>& pred, int timeout_ms = 3000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// True when nothing listens on port any more.
bool PortClosed(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool refused = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0;
  close(fd);
  return refused;
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Settings();
    Settings().listen_port_base = 0;  // the system picks a free port
    Settings().listen_try_count = 1;
    StartApp();
  }

  void TearDown() override {
    StopApp();
    Settings() = saved_;
  }

  void StartApp() {
    app_ = std::make_unique<Application>();
    ASSERT_EQ(app_->Open(), 0);
    context_ = app_->GetContext();
    ASSERT_NE(context_, nullptr);
    proxy_ = context_->proxy_manager_.get();
    port_ = proxy_->port();
    ASSERT_NE(port_, 0);
    if (use_doubles_) OnLoop([&] { test::RegisterRecordingTasks(proxy_, &journal_, after_start_); });
    // The network thread's loop ends when nothing is pending; a disabled
    // proxy has no listener left. The library's other managers keep it
    // running in real use; here this idle timer does.
    OnLoop([&] {
      keep_alive_ = event_new(context_->event_base_, -1, EV_PERSIST, [](evutil_socket_t, short, void*) {}, nullptr);
      timeval hour = {3600, 0};
      event_add(keep_alive_, &hour);
    });
  }

  void StopApp() {
    if (!app_) return;
    OnLoop([&] { event_free(keep_alive_); });
    app_->Close();
    app_.reset();
  }

  void OnLoop(std::function<void()> fn) { test::RunOn(context_->event_base_, std::move(fn)); }

  HttpReply Get(const std::string& target,
                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return Request(port_, "GET", target, headers);
  }

  size_t Count(TaskKind kind) {
    size_t n = 0;
    OnLoop([&] { n = proxy_->TaskCount(kind); });
    return n;
  }

  // The recording tasks of an id, in registry order (network thread).
  std::vector<RecordingTask*> TasksOf(TaskKind kind, const std::string& id) {
    std::vector<RecordingTask*> out;
    const ProxyManager::TaskList* list = proxy_->FindTasks(kind, id);
    if (list == nullptr) return out;
    for (const auto& t : *list) out.push_back(static_cast<RecordingTask*>(t.get()));
    return out;
  }

  ProxyConfig saved_;
  bool use_doubles_ = true;
  std::map<TaskKind, int32_t> after_start_;
  Journal journal_;
  std::unique_ptr<Application> app_;
  Context* context_ = nullptr;
  ProxyManager* proxy_ = nullptr;
  uint16_t port_ = 0;
  struct event* keep_alive_ = nullptr;
};

TEST_F(ProxyTest, OwnPathsAnswerExactlyAndBeforeAnyTask) {
  std::string version = Platform::Instance().GetVersion();
  struct Case {
    const char* name;
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"favicon", "/favicon.ico", 404, ""},
      {"favicon with query", "/favicon.ico?zqtt=3", 404, ""},
      {"root", "/", 404, ""},
      {"root with query", "/?a=1", 404, ""},
      {"version", "/get_sdk_version", 200, version},
      {"version with query", "/get_sdk_version?x=1", 200, version},
  };
  // Once normally, once inside the exception-redirect window: the own paths
  // come first.
  for (bool redirect : {false, true}) {
    if (redirect) {
      OnLoop([&] {
        Settings().ExceptionMaxCount = 1;
        proxy_->RecordException();
      });
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (redirect ? " (redirect window)" : ""));
      HttpReply r = Get(c.target);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
      if (c.status == 200) {
        EXPECT_EQ(r.headers["content-type"], "plain/text");
        EXPECT_EQ(r.headers["connection"], "close");
        EXPECT_EQ(r.headers["content-length"], std::to_string(version.size()));
      } else {
        EXPECT_EQ(r.headers.count("content-length"), 0u);
        EXPECT_EQ(r.headers.count("location"), 0u);
      }
    }
  }
  EXPECT_EQ(journal_.start_count(), 0u);
}

TEST_F(ProxyTest, CaseDifferentOwnPathIsDispatched) {
  HttpReply r = Get("/FAVICON.ICO");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "PureTask #1");
}

TEST_F(ProxyTest, OnlyItsOwnLoopbackHostIsServed) {
  std::string own = std::to_string(port_);
  std::string other = std::to_string(port_ == 65535 ? 1 : port_ + 1);
  struct Case {
    const char* name;
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"ip", "127.0.0.1:" + own, 200},
      {"localhost", "localhost:" + own, 200},
      {"localhost upper case", "LocalHost:" + own, 200},
      {"ipv6 loopback", "[::1]:" + own, 200},
      {"rebinding name", "evil.example:" + own, kForeign},
      {"rebinding name without port", "evil.example", kForeign},
      {"loopback without port", "127.0.0.1", kForeign},
      {"other port", "127.0.0.1:" + other, kForeign},
      {"port with junk", "127.0.0.1:" + own + "x", kForeign},
      {"no host", "-", kForeign},
      {"empty host", " ", kForeign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    journal_.Clear();
    HttpReply r = Request(port_, "GET", "/h/a.mp4", {}, c.host);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(journal_.start_count(), c.status == 200 ? 1u : 0u);
  }
}

TEST_F(ProxyTest, MethodsReachHeadTaskOrAre405) {
  HttpReply head = Request(port_, "HEAD", "/h/a.mp4?zqmod=2", {{"X-Zq-Bip", "10.0.0.7"}});
  EXPECT_EQ(head.status, 200);
  StartCall call = journal_.last_start();
  EXPECT_EQ(call.kind, TaskKind::kHead);
  EXPECT_EQ(call.method, "HEAD");
  EXPECT_EQ(call.media.bind_ip, "10.0.0.7");
  std::vector<std::string> events = journal_.events();
  EXPECT_NE(std::find(events.begin(), events.end(), "SetBindIP=10.0.0.7#1"), events.end());

  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(Request(port_, method, "/h/a.mp4").status, 405);
  }
  // A lower-case method never reaches a task (the request reader already
  // refuses it as malformed).
  EXPECT_NE(Request(port_, "get", "/h/a.mp4").status, 200);
  OnLoop([] { Settings().AllowHeadRequest = false; });
  EXPECT_EQ(Request(port_, "HEAD", "/h/a.mp4").status, 405);
  EXPECT_EQ(journal_.start_count(), 1u);
}

TEST_F(ProxyTest, RedirectWindowAnswers302ToTheOriginForEveryMethod) {
  uint64_t now = 1000000;
  OnLoop([&] {
    proxy_->set_clock([&now] { return now; });
    Settings().ExceptionMaxCount = 3;
    Settings().ExceptionTimeout = 30000;
    Settings().ExceptionRecoveryTime = 300;
    // Spread over more than 30 s: no window.
    proxy_->RecordException();
    now += 20000;
    proxy_->RecordException();
    now += 20000;
    proxy_->RecordException();
  });
  EXPECT_FALSE(proxy_->redirect_mode());
  OnLoop([&] {
    now += 1000;
    proxy_->RecordException();  // three within 30 s now
  });
  ASSERT_TRUE(proxy_->redirect_mode());

  for (const char* method : {"GET", "HEAD", "POST"}) {
    SCOPED_TRACE(method);
    HttpReply r = Request(port_, method, "/h/a.mp4?t=1&zqmod=2&zqssl=1");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.headers["location"], "https://h/a.mp4?t=1");
    EXPECT_EQ(r.headers["server"], "Quendix");
    EXPECT_EQ(r.headers["connection"], "close");
  }
  EXPECT_EQ(journal_.start_count(), 0u);
  // The window closes by itself after ExceptionRecoveryTime.
  EXPECT_TRUE(WaitUntil([&] { return !proxy_->redirect_mode(); }));
  EXPECT_EQ(Get("/h/a.mp4?zqmod=2").status, 200);
}

TEST_F(ProxyTest, RewriteGoesOnInWindowWithoutRewriteControl) {
  // ExceptionRewriteControl is a "pxys" value; without it rewrites go on.
  OnLoop([&] {
    Settings().ExceptionMaxCount = 1;
    proxy_->RecordException();
  });
  std::string url = "http://h/a.mp4";
  EXPECT_EQ(proxy_->RewriteUrl(&url, RewriteParams()), 0);
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port_) + "/h/a.mp4?zqmod=0");
}

// The host's keys follow zqmod and go before a fragment, which never
// reaches the proxy; a forbid rule that does not compile is skipped while the
// others still refuse.
TEST_F(ProxyTest, RewriteKeysGoBeforeTheFragmentAndBrokenRulesAreSkipped) {
  const std::string p = "http://127.0.0.1:" + std::to_string(port_) + "/";
  struct Case {
    const char* name;
    std::string url;
    int32_t p2pmfc;
    uint64_t range_size;
    uint64_t file_size;
    std::string want;
  };
  const Case cases[] = {
      {"fragment", "https://h.example/p.bin#frag", 3, 4096, 100,
       p + "h.example/p.bin?zqmod=2&zqssl=1&zqp2pmfc=3&zqrangesize=4096&zqfs=100#frag"},
      {"query and fragment", "http://h.example/p.bin?a=1#f", 0, 0, 7,
       p + "h.example/p.bin?a=1&zqmod=2&zqfs=7#f"},
      {"no fragment", "http://h.example/p.bin", 1, 0, 0, p + "h.example/p.bin?zqmod=2&zqp2pmfc=1"},
      {"forbidden by the rule after a broken one", "http://h.example/no/x.bin", 3, 0, 0,
       "http://h.example/no/x.bin"},
  };
  ApplyPxys(R"({"frs": ["(", ".*/no/.*"]})");
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RewriteParams params;
    params.mode = 2;
    params.p2pmfc = c.p2pmfc;
    params.range_size = c.range_size;
    params.file_size = c.file_size;
    std::string url = c.url;
    EXPECT_EQ(proxy_->RewriteUrl(&url, params), 0);
    EXPECT_EQ(url, c.want);
  }
  EXPECT_EQ(log.Count("[PM] regex error"), 0);
  ApplyPxys(R"({"frs": []})");
}

TEST_F(ProxyTest, QueryAndDomainSelectTheTaskType) {
  // A domain whose own entry says: downloads are GuruDownTasks.
  OnLoop([&] { context_->config_manager_->GetProxyDomainConfig("dl.example", true)->DownTaskType = 4; });
  struct Case {
    const char* name;
    std::string target;
    TaskKind kind;
    RequestPart part;
  };
  const Case cases[] = {
      {"no keys: DownTaskType", "/h/a.mp4", TaskKind::kPure, RequestPart::kMedia},
      {"zqmod 0", "/h/a.mp4?zqmod=0", TaskKind::kPure, RequestPart::kMedia},
      {"zqmod 1", "/h/a.mp4?zqmod=1", TaskKind::kGuruPlay, RequestPart::kMedia},
      {"zqmod 2", "/h/a.mp4?zqmod=2", TaskKind::kPure, RequestPart::kMedia},
      {"zqmod 3", "/h/a.m3u8?zqmod=3", TaskKind::kGuruHls, RequestPart::kPlaylist},
      {"zqmod 4", "/h/a.mp4?zqmod=4", TaskKind::kGuruPlay, RequestPart::kMedia},
      {"zqmod 8", "/h/a.mp4?zqmod=8", TaskKind::kPure, RequestPart::kMedia},
      {"zqmod 9", "/h/a.mpd?zqmod=9", TaskKind::kGuruDash, RequestPart::kPlaylist},
      {"zqmod junk", "/h/a.mp4?zqmod=x", TaskKind::kPure, RequestPart::kMedia},
      {"zqtt 0", "/h/a.mp4?zqmod=1&zqtt=0", TaskKind::kPure, RequestPart::kMedia},
      {"zqtt 1", "/h/a.mp4?zqtt=1", TaskKind::kPure, RequestPart::kMedia},
      {"zqtt 3", "/h/a.mp4?zqmod=2&zqtt=3", TaskKind::kGuruPlay, RequestPart::kMedia},
      {"zqtt 4", "/h/a.mp4?zqtt=4", TaskKind::kGuruDown, RequestPart::kMedia},
      {"zqtt 5", "/h/a.m3u8?zqtt=5", TaskKind::kGuruHls, RequestPart::kPlaylist},
      {"zqtt 6", "/h/a.mp4?zqtt=6", TaskKind::kGuruMix, RequestPart::kMedia},
      {"zqtt 7", "/h/a.mp4?zqmod=1&zqtt=7", TaskKind::kPure, RequestPart::kMedia},
      {"zqtt 8", "/h/b.m3u8?zqtt=8", TaskKind::kGuruHls, RequestPart::kPlaylist},
      {"zqtt 9", "/h/a.mp4?zqtt=9", TaskKind::kPure, RequestPart::kMedia},
      {"zqtt 10", "/h/a.mp4?zqtt=10", TaskKind::kStellarGuru, RequestPart::kMedia},
      {"zqtt 11", "/h/a.mp4?zqtt=11", TaskKind::kPure, RequestPart::kMedia},
      {"zqtt 12", "/h/a.mp4?zqtt=12", TaskKind::kPureChunk, RequestPart::kMedia},
      {"zqtt 13", "/h/b.mpd?zqtt=13", TaskKind::kGuruDash, RequestPart::kPlaylist},
      {"zqtt 99", "/h/a.mp4?zqtt=99", TaskKind::kPure, RequestPart::kMedia},
      {"domain: no keys", "/dl.example/a.bin", TaskKind::kGuruDown, RequestPart::kMedia},
      {"domain: zqmod 2", "/dl.example/a.bin?zqmod=2", TaskKind::kGuruDown, RequestPart::kMedia},
      {"domain: zqtt 7", "/dl.example/a.bin?zqtt=7", TaskKind::kGuruDown, RequestPart::kMedia},
      {"domain: zqtt 9", "/dl.example/a.bin?zqmod=1&zqtt=9", TaskKind::kGuruDown, RequestPart::kMedia},
      {"domain: zqmod 1", "/dl.example/a.bin?zqmod=1", TaskKind::kGuruPlay, RequestPart::kMedia},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = Get(c.target);
    EXPECT_EQ(r.status, 200);
    StartCall call = journal_.last_start();
    EXPECT_EQ(call.kind, c.kind) << r.body;
    EXPECT_EQ(call.part, c.part);
    EXPECT_TRUE(call.had_responder);
  }
}

TEST_F(ProxyTest, TaskReceivesOriginRequestAndMediaInfo) {
  OnLoop([&] { context_->local_ip_ = "192.0.2.9"; });
  HttpReply r = Get(
      "/h/v/a.mp4?t=1&zqmod=4&zqssl=1&zqtt=3&zqpt=2&zqgdt=5&zqrl=777&zqfs=123456&zqp2pmfc=9"
      "&zqrangesize=65536",
      {{"User-Agent", "player/1.0"}, {"X-Zq-Bip", "10.1.1.1"}, {"Range", "bytes=10-"},
       {"Connection", "keep-alive"}});
  ASSERT_EQ(r.status, 200);
  StartCall call = journal_.last_start();
  EXPECT_EQ(call.kind, TaskKind::kGuruPlay);
  // zqpt and zqgdt are hosts' own keys: the restored URL keeps them.
  EXPECT_EQ(call.target, "https://h/v/a.mp4?t=1&zqpt=2&zqgdt=5");
  EXPECT_EQ(call.path_key, "h/v/a.mp4");
  EXPECT_EQ(call.args.task_id, "h/v/a.mp4");
  // zqmod and zqssl stay in the map; the keys the dispatch read do not.
  QueryMap want_query = {{"t", "1"}, {"zqmod", "4"}, {"zqssl", "1"}};
  EXPECT_EQ(call.query, want_query);
  EXPECT_EQ(call.headers.count("Host"), 0u);
  EXPECT_EQ(call.headers.count("Connection"), 0u);
  EXPECT_EQ(call.headers.count("X-Zq-Bip"), 0u);
  EXPECT_EQ(call.headers.count("Range"), 1u);  // the seekable task keeps it
  EXPECT_TRUE(call.has_range);
  EXPECT_EQ(call.range_start, 10u);
  EXPECT_EQ(call.mode, 4);
  EXPECT_TRUE(call.preload);
  EXPECT_FALSE(call.reused);
  EXPECT_EQ(call.media.media_length, 123456u);
  EXPECT_EQ(call.media.cdn_trace_tag, "player/1.0");
  EXPECT_EQ(call.media.bind_ip, "10.1.1.1");
  EXPECT_EQ(call.media.rate_limit, 777u);
  EXPECT_EQ(call.media.cdn_range_size, 65536u);
  EXPECT_FALSE(call.media.pure_download);

  // The default task loses Range; zqpt reaches a new PureTask; an empty
  // X-Zq-Bip falls back to the host's local IP; mode 8 is a pure download.
  r = Get("/h/b.mp4?zqmod=8&zqpt=3&zqrangesize=junk", {{"X-Zq-Bip", ""}, {"Range", "bytes=0-"}});
  call = journal_.last_start();
  EXPECT_EQ(call.kind, TaskKind::kPure);
  EXPECT_EQ(call.args.p2p_type, 3);
  EXPECT_EQ(call.headers.count("Range"), 0u);
  EXPECT_EQ(call.media.bind_ip, "192.0.2.9");
  EXPECT_TRUE(call.media.pure_download);
  EXPECT_EQ(call.media.cdn_range_size, 0u);
  EXPECT_EQ(call.target, "http://h/b.mp4?zqpt=3");

  r = Get("/h/c.mp4?zqtt=4&zqgdt=2");
  call = journal_.last_start();
  EXPECT_EQ(call.kind, TaskKind::kGuruDown);
  EXPECT_EQ(call.args.p2p_mode, 2);
  r = Get("/h/d.mp4");
  EXPECT_EQ(journal_.last_start().args.p2p_type, -1);  // zqpt absent: the task's own
}

TEST_F(ProxyTest, SmallFileRuleSendsToChunkTask) {
  OnLoop([] {
    Settings().EnableZvoChunk = true;
    Settings().ZvoChunkMaxSize = 5000;
  });
  struct Case {
    const char* name;
    std::string target;
    TaskKind kind;
  };
  const Case cases[] = {
      {"small with zqtt 4", "/h/a.bin?zqtt=4&zqfs=1000", TaskKind::kPureChunk},
      {"at the bound", "/h/b.bin?zqtt=4&zqfs=5000", TaskKind::kPureChunk},
      {"above the bound", "/h/c.bin?zqtt=4&zqfs=5001", TaskKind::kGuruDown},
      {"zero", "/h/d.bin?zqtt=4&zqfs=0", TaskKind::kGuruDown},
      {"absent", "/h/e.bin?zqtt=4", TaskKind::kGuruDown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Get(c.target).status, 200);
    EXPECT_EQ(journal_.last_start().kind, c.kind);
  }
}

TEST_F(ProxyTest, PureTasksReuseTheLastFreeAndAreBoundedPerId) {
  LogCapture log;
  // Every PureTask stays busy after answering until the test frees it.
  OnLoop([&] { test::RegisterRecordingTasks(proxy_, &journal_, {{TaskKind::kPure, 1}}); });
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Get("/h/a.mp4").body, "PureTask #" + std::to_string(i + 1));
  EXPECT_EQ(log.Count("[PM] create new task for 'h/a.mp4', task count 1"), 1);
  // Ten busy tasks with the default limit: the eleventh request goes to the first.
  EXPECT_EQ(Get("/h/a.mp4").body, "PureTask #1");
  EXPECT_NE(log.Find("task count: 10 >= max concurrent count: 10, reuse the first task"), -1);
  EXPECT_TRUE(journal_.last_start().reused);
  EXPECT_EQ(Count(TaskKind::kPure), 10u);

  // Two free tasks: the later one serves, and both are logged.
  OnLoop([&] {
    std::vector<RecordingTask*> tasks = TasksOf(TaskKind::kPure, "h/a.mp4");
    tasks[3]->state_ = 0;
    tasks[6]->state_ = 0;
  });
  int before = log.Count("[PM] found reusable task for 'h/a.mp4'");
  EXPECT_EQ(Get("/h/a.mp4?x=2").body, "PureTask #7");
  EXPECT_EQ(log.Count("[PM] found reusable task for 'h/a.mp4'") - before, 2);

  // No bound: an eleventh task.
  OnLoop([&] {
    Settings().MaxConcurrentRequest = 0;
    for (RecordingTask* t : TasksOf(TaskKind::kPure, "h/a.mp4")) t->state_ = 1;
  });
  EXPECT_EQ(Get("/h/a.mp4").body, "PureTask #11");
  EXPECT_NE(log.Find("concurrent number is unlimited (now: 10)"), -1);
  // Another id has its own list.
  EXPECT_EQ(Get("/h/other.mp4").body, "PureTask #12");
  EXPECT_NE(log.Find("[PM] create new task for 'h/other.mp4', task count 2"), -1);
}

TEST_F(ProxyTest, GuruPlayTaskReuseTakesTheFirstFreeAndResetsAtTheLimit) {
  LogCapture log;
  OnLoop([&] {
    Settings().MaxConcurrentRequest = 2;
    test::RegisterRecordingTasks(proxy_, &journal_, {{TaskKind::kGuruPlay, 1}});
  });
  EXPECT_EQ(Get("/h/p.mp4?zqmod=1").body, "GuruPlayTask #1");
  EXPECT_FALSE(journal_.last_start().reused);
  EXPECT_EQ(Get("/h/p.mp4?zqmod=1").body, "GuruPlayTask #2");
  EXPECT_FALSE(journal_.last_start().reused);
  // At the limit: the first, reset first, with reused set.
  EXPECT_EQ(Get("/h/p.mp4?zqmod=1").body, "GuruPlayTask #1");
  EXPECT_TRUE(journal_.last_start().reused);
  std::vector<std::string> events = journal_.events();
  EXPECT_NE(std::find(events.begin(), events.end(), "Reset#1"), events.end());
  // Both free: the first serves, logged once.
  OnLoop([&] {
    for (RecordingTask* t : TasksOf(TaskKind::kGuruPlay, "h/p.mp4")) t->state_ = 0;
  });
  EXPECT_EQ(Get("/h/p.mp4?zqmod=1").body, "GuruPlayTask #1");
  EXPECT_EQ(log.Count("[PM] CreateGuruPlayTask found reusable task for 'h/p.mp4'"), 1);
}

TEST_F(ProxyTest, DownloadTasksAreFreeOnlyWhenClosed) {
  after_start_ = {{TaskKind::kGuruDown, 1}, {TaskKind::kGuruMix, 1}};
  OnLoop([&] { test::RegisterRecordingTasks(proxy_, &journal_, after_start_); });
  EXPECT_EQ(Get("/h/d.bin?zqtt=4").body, "GuruDownTask #1");
  EXPECT_EQ(Get("/h/d.bin?zqtt=4").body, "GuruDownTask #2");  // state 1 is busy
  OnLoop([&] { TasksOf(TaskKind::kGuruDown, "h/d.bin")[0]->state_ = 4; });
  EXPECT_EQ(Get("/h/d.bin?zqtt=4").body, "GuruDownTask #1");
  EXPECT_EQ(Get("/h/m.bin?zqtt=6").body, "GuruMixTask #3");
  OnLoop([&] { TasksOf(TaskKind::kGuruMix, "h/m.bin")[0]->state_ = 4; });
  EXPECT_EQ(Get("/h/m.bin?zqtt=6").body, "GuruMixTask #4");  // mix closes at 5
  OnLoop([&] { TasksOf(TaskKind::kGuruMix, "h/m.bin")[0]->state_ = 5; });
  EXPECT_EQ(Get("/h/m.bin?zqtt=6").body, "GuruMixTask #3");
}

TEST_F(ProxyTest, BufferLimitReachesDownloadTasksWhenEnabled) {
  OnLoop([&] {
    Settings().EnableBufferLimit = true;
    proxy_->SetBufferLimit(4096);
  });
  ASSERT_EQ(Get("/h/d.bin?zqtt=4").status, 200);
  std::vector<std::string> events = journal_.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "SetBufferLimit=4096#1"), 2);
  OnLoop([&] { proxy_->SetBufferLimit(8192); });
  events = journal_.events();
  EXPECT_EQ(events.back(), "SetBufferLimit=8192#1");
  OnLoop([&] {
    Settings().EnableBufferLimit = false;
    proxy_->SetBufferLimit(1);
  });
  EXPECT_EQ(journal_.events().size(), events.size());
  EXPECT_EQ(proxy_->buffer_limit_, 0u);
}

TEST_F(ProxyTest, StopRequestsEndTheTypesOfTheMask) {
  LogCapture log;
  // One task of each registry type for the same id, plus a HEAD task.
  const char* targets[] = {"/h/s.mp4?zqtt=11", "/h/s.mp4?zqtt=12", "/h/s.mp4?zqtt=10",
                           "/h/s.mp4?zqtt=3",  "/h/s.mp4?zqtt=4",  "/h/s.mp4?zqtt=6",
                           "/h/s.mp4?zqtt=8",  "/h/s.mp4?zqtt=13"};
  for (const char* t : targets) ASSERT_EQ(Get(t).status, 200) << t;
  ASSERT_EQ(Request(port_, "HEAD", "/h/s.mp4").status, 200);
  auto counts = [&] {
    std::vector<size_t> out;
    for (size_t k = 0; k < kTaskKindCount; ++k) out.push_back(Count(static_cast<TaskKind>(k)));
    return out;
  };
  ASSERT_EQ(counts(), std::vector<size_t>(kTaskKindCount, 1));

  // The default mask 15, named by the proxy URL: Pure, PureChunk, Dash and
  // Head stay.
  proxy_->StopTask("http://127.0.0.1:" + std::to_string(port_) + "/h/s.mp4?zqmod=2");
  ASSERT_TRUE(WaitUntil([&] { return Count(TaskKind::kGuruPlay) == 0; }));
  EXPECT_EQ(counts(), (std::vector<size_t>{1, 1, 0, 0, 0, 0, 0, 1, 1}));

  // All seven bits, named by the origin URL: only the HEAD task stays.
  OnLoop([] { Settings().EnableStopTask = 719; });
  proxy_->StopTask("https://h/s.mp4?anything");
  ASSERT_TRUE(WaitUntil([&] { return Count(TaskKind::kPure) == 0; }));
  EXPECT_EQ(counts(), (std::vector<size_t>{0, 0, 0, 0, 0, 0, 0, 0, 1}));

  // An id without tasks: one warning per registry type of the mask.
  int before = log.Count("task not exist, task id h/none");
  proxy_->StopTask("http://h/none");
  ASSERT_TRUE(log.WaitFor("[PM] delete pure task not exist, task id h/none"));
  EXPECT_TRUE(WaitUntil([&] { return log.Count("task not exist, task id h/none") - before == 6; }));
  // A URL without a scheme is skipped.
  proxy_->StopTask("h/s.mp4");
  EXPECT_EQ(Count(TaskKind::kHead), 1u);
}

TEST_F(ProxyTest, PreloadCreatesPhasedTaskOnlyWhenTheDomainSaysSo) {
  OnLoop([&] {
    context_->config_manager_->GetProxyDomainConfig("pre.example", true)->PlayTaskType = 10;
    // Two requests before the loop drains the queue: the second range wins.
    proxy_->PreloadUrl("http://pre.example/v.mp4", 0, 100);
    proxy_->PreloadUrl("http://pre.example/v.mp4?k=1", 0, 50);  // same id, another URL
    proxy_->PreloadUrl("http://pre.example/w.mp4", 10, 100);
    proxy_->PreloadUrl("http://pre.example/w.mp4", 20, 200);
    proxy_->PreloadUrl("http://plain.example/v.mp4", 0, 100);  // PlayTaskType 3: nothing
  });
  ASSERT_TRUE(WaitUntil([&] { return journal_.start_count() >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<StartCall> starts = journal_.starts();
  ASSERT_EQ(starts.size(), 2u);  // v.mp4 once (its second URL found the task), w.mp4 once
  for (const StartCall& s : starts) {
    EXPECT_EQ(s.kind, TaskKind::kStellarGuru);
    EXPECT_FALSE(s.had_responder);
    EXPECT_TRUE(s.preload);
    EXPECT_EQ(s.mode, 4);
    EXPECT_TRUE(s.has_range);
  }
  EXPECT_EQ(starts[1].path_key, "pre.example/w.mp4");
  EXPECT_EQ(starts[1].range_start, 20u);
  EXPECT_EQ(starts[1].range_end, 200);
  // A player request for the same id reuses the free preloaded task.
  HttpReply r = Get("/pre.example/w.mp4?zqtt=10");
  EXPECT_EQ(r.body, "StellarGuruTask #" + std::to_string(starts[1].serial));
  EXPECT_TRUE(journal_.last_start().reused);
  EXPECT_FALSE(journal_.last_start().preload);
}

TEST_F(ProxyTest, PlayerFeedbackReachesTheTasksOfTheUrl) {
  after_start_ = {{TaskKind::kGuruPlay, 1}};
  OnLoop([&] { test::RegisterRecordingTasks(proxy_, &journal_, after_start_); });
  ASSERT_EQ(Get("/h/f.mp4?zqtt=3").body, "GuruPlayTask #1");
  ASSERT_EQ(Get("/h/f.mp4?zqtt=10").body, "StellarGuruTask #2");
  ASSERT_EQ(Get("/h/g.mp4?zqtt=3").body, "GuruPlayTask #3");
  const std::string url = "https://h/f.mp4?q=1";
  OnLoop([&] {
    proxy_->SetPlayerPos(url, 5);      // phased task not downloading yet: nothing
    TasksOf(TaskKind::kStellarGuru, "h/f.mp4")[0]->downloading_ = true;
    proxy_->SetPlayerPos(url, 6);
    proxy_->SetPlayerStuck(url, 7);
    proxy_->SwitchSlowDownload(url, true);
    TasksOf(TaskKind::kGuruPlay, "h/f.mp4")[0]->state_ = 0;  // not running: no switch
    proxy_->SwitchSlowDownload(url, false);
    proxy_->SetPlayerBuffer(url, 8);
    proxy_->SetPlayerPos(url, 9);      // ignored for good after a buffer report
    proxy_->SetPlayerStuck("no scheme", 10);
    proxy_->SetLocalIp("192.0.2.1");
  });
  std::vector<std::string> want = {"SetPlayerPos=6#2",      "SetPlayerStuck=7#1",
                                   "SwitchSlowDownload=1#1", "SetPlayerBuffer=8#2",
                                   "SetPlayerBuffer=8#1",   "SetBindIP=192.0.2.1#1",
                                   "SetBindIP=192.0.2.1#3"};
  EXPECT_EQ(journal_.events(), want);
}

TEST_F(ProxyTest, GetInfoReturnsSnapshotsAndNothingOnceDisabled) {
  OnLoop([&] {
    Snapshot s;
    s.url = "https://h/i.mp4";
    s.down_cdn = 10;
    proxy_->snapshot_manager()->SetSnapshot("h/i.mp4", s, 2);
  });
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(port_) + "/h/i.mp4?zqmod=2";
  EXPECT_NE(proxy_->GetInfo(proxy_url).find("\"down_cdn\":10"), std::string::npos);
  EXPECT_EQ(proxy_->GetInfo(proxy_url), "");  // consumed
  EXPECT_EQ(proxy_->GetInfo(""), "[]");
  OnLoop([&] { proxy_->DisableByException(); });
  EXPECT_EQ(proxy_->GetInfo(""), "");
}

TEST_F(ProxyTest, TaskDisablingTheProxyInsideItsOwnStartIsSafe) {
  // Under ASan this would catch a task destroyed while its Start still runs.
  OnLoop([&] {
    proxy_->task_factory()->Register(TaskKind::kPure, [&](const TaskArgs& args) {
      auto task = std::make_unique<RecordingTask>(args, &journal_, 1);
      task->after_start_ = [this](RecordingTask* self) {
        context_->DisableProxyByException();
        self->state_ = 7;  // still alive: the teardown waits for the next turn
        journal_.AddEvent("alive after disable");
      };
      return task;
    });
  });
  // The answer may or may not leave before the server goes; the proxy must
  // only survive its own teardown.
  Get("/h/x.mp4");
  EXPECT_EQ(journal_.events(), std::vector<std::string>{"alive after disable"});
  bool has_task = true;
  OnLoop([&] { has_task = proxy_->HasTask(); });
  EXPECT_FALSE(has_task);
  EXPECT_TRUE(proxy_->disabled());
  // The server is gone: the port no longer answers.
  EXPECT_TRUE(WaitUntil([&] { return PortClosed(port_); }));
  std::string url = "http://h/a.mp4";
  EXPECT_EQ(proxy_->RewriteUrl(&url, RewriteParams()), 0);
  EXPECT_EQ(url, "http://h/a.mp4");  // unchanged
}

TEST_F(ProxyTest, TaskThatThrowsDisablesTheProxy) {
  OnLoop([&] {
    proxy_->task_factory()->Register(TaskKind::kPure, [&](const TaskArgs& args) {
      auto task = std::make_unique<RecordingTask>(args, &journal_, 1);
      task->after_start_ = [](RecordingTask*) { throw std::runtime_error("task failure"); };
      return task;
    });
  });
  Get("/h/x.mp4");
  EXPECT_TRUE(WaitUntil([&] { return proxy_->disabled(); }));
  EXPECT_TRUE(WaitUntil([&] { return PortClosed(port_); }));
}

TEST_F(ProxyTest, TaskRemovingItselfInsideStartStaysAliveUntilTheNextTurn) {
  OnLoop([&] {
    proxy_->task_factory()->Register(TaskKind::kGuruDown, [&](const TaskArgs& args) {
      auto task = std::make_unique<RecordingTask>(args, &journal_, 1);
      task->after_start_ = [this](RecordingTask* self) {
        ProxyManager* proxy = proxy_;
        proxy->RemoveTask(self);
        self->state_ = 4;  // touching itself after asking to go is allowed
        proxy->RemoveTask(self);  // a second request only warns
      };
      return task;
    });
    Settings().EnableBufferLimit = true;  // SetBufferLimit follows Start
  });
  EXPECT_EQ(Get("/h/r.bin?zqtt=4").status, 200);
  EXPECT_EQ(Count(TaskKind::kGuruDown), 0u);
  bool has_task = true;
  OnLoop([&] { has_task = proxy_->HasTask(); });
  EXPECT_FALSE(has_task);
}

TEST_F(ProxyTest, HeadTaskSetIsBounded) {
  after_start_ = {{TaskKind::kHead, 1}};
  OnLoop([&] { test::RegisterRecordingTasks(proxy_, &journal_, after_start_); });
  for (size_t i = 0; i < ProxyManager::kMaxHeadTasks; ++i) {
    ASSERT_EQ(Request(port_, "HEAD", "/h/" + std::to_string(i)).status, 200);
  }
  EXPECT_EQ(Request(port_, "HEAD", "/h/over").status, 503);
  EXPECT_EQ(Count(TaskKind::kHead), ProxyManager::kMaxHeadTasks);
  OnLoop([&] {
    const ProxyManager::TaskList* set = proxy_->FindTasks(TaskKind::kHead, "");
    proxy_->RemoveTask(set->front().get());
  });
  EXPECT_EQ(Request(port_, "HEAD", "/h/again").status, 200);
}

TEST_F(ProxyTest, UrlOpenResultsAreBounded) {
  struct Result {
    int32_t success = -1;
    int32_t failure = -1;
  };
  auto count = [&](const std::string& url) {
    Result r;
    OnLoop([&] { proxy_->GetUrlOpenCount(url, &r.success, &r.failure); });
    return std::make_pair(r.success, r.failure);
  };
  OnLoop([&] { proxy_->AddUrlOpenResult("u1", 1); });
  EXPECT_EQ(count("u1"), std::make_pair(0, 0));  // MaxOpenUrlList 0 records nothing
  OnLoop([&] {
    Settings().MaxOpenUrlList = 2;
    proxy_->AddUrlOpenResult("u1", 1);
    proxy_->AddUrlOpenResult("u1", 0);
    proxy_->AddUrlOpenResult("u2", 1);
    proxy_->AddUrlOpenResult("u3", 1);  // three URLs until the next result
    proxy_->AddUrlOpenResult("u3", 1);  // trims to two: u1 goes
    for (size_t i = 0; i < ProxyManager::kMaxOpenResultsPerUrl + 10; ++i) {
      proxy_->AddUrlOpenResult("u2", 0);
    }
  });
  EXPECT_EQ(count("u1"), std::make_pair(0, 0));
  EXPECT_EQ(count("u3"), std::make_pair(2, 0));
  // Per URL only the newest results are kept.
  EXPECT_EQ(count("u2"), std::make_pair(0, static_cast<int32_t>(ProxyManager::kMaxOpenResultsPerUrl)));
}

TEST_F(ProxyTest, HlsAndDashSessionsAndTheirFallback) {
  // Segment of an unknown session: the download fallback (a PureTask with p2p 0).
  EXPECT_EQ(Get("/h/seg1.ts?zqsid=42&zqtt=8").body, "PureTask #1");
  StartCall call = journal_.last_start();
  EXPECT_EQ(call.args.p2p_type, 0);
  EXPECT_EQ(call.target, "http://h/seg1.ts");
  // Playlist: session 1; the same playlist again replaces it with session 2.
  EXPECT_EQ(Get("/h/list.m3u8?zqmod=3").body, "GuruHlsTask #2");
  EXPECT_EQ(journal_.last_start().args.session_id, 1u);
  EXPECT_EQ(Get("/h/list.m3u8?zqmod=3").body, "GuruHlsTask #3");
  EXPECT_EQ(journal_.last_start().args.session_id, 2u);
  EXPECT_EQ(Count(TaskKind::kGuruHls), 1u);
  // A segment of session 2 reaches it.
  EXPECT_EQ(Get("/h/seg2.ts?zqsid=2&zqtt=8&zqidx=1").body, "GuruHlsTask #3");
  EXPECT_EQ(journal_.last_start().part, RequestPart::kSegment);
  // With AllowSameURL both sessions live.
  OnLoop([] { Settings().AllowSameURL = true; });
  Get("/h/list.m3u8?zqmod=3");
  EXPECT_EQ(Count(TaskKind::kGuruHls), 2u);

  // DASH: the manifest's task reuses for the manifest (it is in state 0
  // here, so not), segments by DASH id and media type.
  after_start_ = {{TaskKind::kGuruDash, 2}};
  OnLoop([&] { test::RegisterRecordingTasks(proxy_, &journal_, after_start_); });
  journal_.Clear();
  EXPECT_EQ(Get("/h/m.mpd?zqmod=9").body, "GuruDashTask #1");
  EXPECT_EQ(journal_.last_start().args.session_id, 1u);
  EXPECT_EQ(Get("/h/m.mpd?zqmod=9").body, "GuruDashTask #1");  // AllowSameMPD, state 2
  EXPECT_EQ(Get("/h/video/s1.m4s?zqmod=9&zqtt=13&zqdid=1").body, "GuruDashTask #1");
  EXPECT_EQ(journal_.last_start().part, RequestPart::kSegment);
  // Set to video now: an audio segment of the same id finds no task and no
  // cached manifest, so it is downloaded.
  EXPECT_EQ(Get("/h/audio/s1.m4s?zqmod=9&zqtt=13&zqdid=1").body, "PureTask #2");
}

// A segment of a session the proxy does not hold reaches the download
// fallback with its origin URL restored once: a loopback origin keeps its
// host and port, and an origin key named like one of ours before the
// proxy's keys stays the origin's.
TEST_F(ProxyTest, UnheldSessionSegmentKeepsItsOriginUrl) {
  const struct {
    const char* target;
    const char* origin;
  } cases[] = {
      {"/127.0.0.1:8080/cl11/r/s0.ts?zqmod=3&zqsid=77&zqidx=1&zqtt=8",
       "http://127.0.0.1:8080/cl11/r/s0.ts"},
      {"/127.0.0.1:8080/cl11/d/video1/seg-1.m4s?zqmod=9&zqtt=13&zqdid=99",
       "http://127.0.0.1:8080/cl11/d/video1/seg-1.m4s?zqdid=99"},
      {"/h/s.ts?zqssl=1&zqmod=3&zqsid=77&zqtt=8", "http://h/s.ts?zqssl=1"},
      {"/h/s.ts?a=1&zqmod=3&zqssl=1&zqsid=77&zqtt=8", "https://h/s.ts?a=1"},
      {"/[::1]:8080/hls/s1.ts?zqmod=3&zqsid=77&zqidx=2&zqtt=8", "http://[::1]:8080/hls/s1.ts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string body = Get(c.target).body;
    EXPECT_EQ(0u, body.find("PureTask #")) << body;
    EXPECT_EQ(journal_.last_start().target, c.origin);
    EXPECT_EQ(journal_.last_start().args.p2p_type, 0);
  }
}

TEST_F(ProxyTest, PortFallbackSkipsATakenPortAndRewritesCarryIt) {
  StopApp();
  PortHolder taken(0);
  ASSERT_TRUE(taken.ok);
  Settings().listen_port_base = taken.bound;
  Settings().listen_try_count = 5;
  {
    PortHolder next(static_cast<uint16_t>(taken.bound + 1));
    if (!next.ok) GTEST_SKIP() << "port " << taken.bound + 1 << " is in use elsewhere";
  }
  LogCapture log;
  StartApp();
  EXPECT_EQ(port_, taken.bound + 1);
  EXPECT_NE(log.Find("[PM] Listen port " + std::to_string(taken.bound) + " failed"), -1);
  std::string url = "https://h/v/a.mp4?t=1";
  RewriteParams params;
  params.mode = 2;
  params.p2pmfc = 3;
  params.range_size = 4096;
  params.file_size = 99;
  EXPECT_EQ(proxy_->RewriteUrl(&url, params), 0);
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port_) +
                     "/h/v/a.mp4?t=1&zqmod=2&zqssl=1&zqp2pmfc=3&zqrangesize=4096&zqfs=99");
  std::string bad = "ftp://h/a";
  EXPECT_EQ(proxy_->RewriteUrl(&bad, params), -1);
  EXPECT_EQ(Get(url.substr(url.find('/', 7))).status, 200);

  // Every port of the range taken: Listen fails.
  StopApp();
  Settings().listen_try_count = 1;
  app_ = std::make_unique<Application>();
  EXPECT_EQ(app_->Open(), Application::kOpenListenFailed);
  app_.reset();
}

class PendingTaskTest : public ProxyTest {
 protected:
  void SetUp() override {
    use_doubles_ = false;
    ProxyTest::SetUp();
  }
};

TEST_F(PendingTaskTest, KindsBoundToTheStandInAnswer501AndLeaveNoTask) {
  struct Case {
    const char* method;
    std::string target;
    TaskKind kind;
  };
  // Every task type is built; the stand-in still answers for a kind bound
  // to it.
  const Case cases[] = {
      {"GET", "/h/a.mp4?zqmod=1", TaskKind::kGuruPlay},
      {"GET", "/h/a.mp4?zqtt=12", TaskKind::kPureChunk},
      {"HEAD", "/h/a.mp4", TaskKind::kHead},
  };
  OnLoop([&] {
    for (const Case& c : cases) {
      proxy_->task_factory()->Register(c.kind, [](const TaskArgs& args) {
        return std::make_unique<PendingTask>(args.proxy, args.kind, args.task_id,
                                             args.session_id);
      });
    }
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(TaskKindName(c.kind));
    HttpReply r = Request(port_, c.method, c.target);
    EXPECT_EQ(r.status, PendingTask::kStatus);
    if (std::string(c.method) == "GET") {
      EXPECT_EQ(r.body, PendingTask::Body(c.kind));
    }
    EXPECT_EQ(r.headers["content-length"], std::to_string(PendingTask::Body(c.kind).size()));
  }
  bool has_task = true;
  OnLoop([&] { has_task = proxy_->HasTask(); });
  EXPECT_FALSE(has_task);
}

}  // namespace
}  // namespace zq
