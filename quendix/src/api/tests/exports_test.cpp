// The exports called in-process, as many host threads would call them.
#include "quendix/src/api/quendix_api.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/base/worker_threads.h"
#include "quendix/src/core/application.h"
#include "quendix/src/core/config/config.h"
#include "quendix/src/core/config/local_paths.h"
#include "quendix/src/core/config/platform.h"
#include "quendix/src/core/tests/log_capture.h"
#include "quendix/src/core/tests/thread_census.h"

namespace {

using zq::test::LogCapture;

// Drives the exports against the real library inside the test process, mostly as tables of calls
// with the result code each must return. The open library, its settings and its version text are
// process-wide, so the tests share them: each expects to start closed, and one that changes a
// setting or the version text puts it back. Return codes alone do not show that the library really
// started or stopped, so several tests also count the threads named ZQThread0, which is one while
// open and none once closed.
int CountNetworkThreads() { return zq::test::CountLastingThreads("ZQThread0"); }

// One table row. The call is stored rather than run while the table is built, so it acts on the
// library in the state the earlier rows left.
struct Case {
  const char* name;
  std::function<int()> call;
  int want;
};

// Runs the rows in table order. EXPECT rather than ASSERT lets the rows after a mismatch still
// run, and the trace names the row that failed.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.want);
  }
}

class Exports : public ::testing::Test {
 protected:
  // Closes whatever a test left open: an open library gives 0, and the next call gives -2 and ends
  // the loop. With EnableCloseSdk off, zq_close_sdk returns 0 without closing, so this would spin
  // forever; a test that turns it off must turn it on again.
  void TearDown() override {
    while (zq_close_sdk() == 0) {
    }
  }
  char buf_[2048] = {};
};

// The codes are written as numbers so that a renumbered enum fails here. The rows also fix the
// order of checks: most exports report "not open" before looking at their arguments, while
// zq_set_ip_source tests for null first and zq_set_preload_url tests the range first, hence -4
// although closed.
TEST_F(Exports, CodesWhileClosed) {
  zq_rewrite_parms parms = {};
  RunCases({
      {"close before open", [] { return zq_close_sdk(); }, -2},
      {"rewrite", [&] { return zq_rewrite_url("http://h/a", buf_, sizeof(buf_), 2); }, -3},
      {"rewrite null url: not open first", [&] { return zq_rewrite_url(nullptr, buf_, 1, 2); }, -3},
      {"rewrite ex", [&] { return zq_rewrite_url_ex("http://h/a", buf_, 9, 2, 0, 0); }, -3},
      {"rewrite compact", [&] { return zq_rewrite_url_compact_parms("u", buf_, 9, &parms); }, -3},
      {"get info", [&] { return zq_get_info("", buf_, sizeof(buf_)); }, -3},
      {"sdk fd", [] { return zq_get_sdk_fd(); }, 0},
      {"sdk port", [] { return zq_get_sdk_port(); }, 0},
      {"str value", [&] { return zq_get_str_value(nullptr, 0, nullptr, 0); }, 0},
      {"network changed", [] { return zq_network_changed(1); }, 0},
      {"cdn ip", [] { return zq_set_cdn_ip("d", "192.0.2.1"); }, -3},
      {"ip source null", [] { return zq_set_ip_source(nullptr); }, -4},
      {"ip source", [] { return zq_set_ip_source("x"); }, -3},
      {"key value null url", [] { return zq_set_key_value(nullptr, 15, 0); }, -3},
      {"key value", [] { return zq_set_key_value("", 15, 0); }, -3},
      {"log level", [] { return zq_set_log_level(lm::GetLevel()); }, 0},
      {"preload bad range", [] { return zq_set_preload_url("http://h/a", 10, 5); }, -4},
      {"preload end below -1", [] { return zq_set_preload_url("http://h/a", 0, -2); }, -4},
      {"preload negative start", [] { return zq_set_preload_url("http://h/a", -1, -1); }, -4},
      {"preload", [] { return zq_set_preload_url("http://h/a", 0, -1); }, -3},
      {"str value set", [] { return zq_set_str_value("", 9, "x"); }, -3},
      {"url played", [] { return zq_set_url_played("http://h/a"); }, -3},
      {"stop task", [] { return zq_stop_task("http://h/a"); }, -3},
      {"config path null", [] { return zq_set_config_path(nullptr); }, -8},
      {"config path blanks", [] { return zq_set_config_path(" \t\r\n\v\f"); }, -8},
  });
  // Holds only while no address source has been appended, which is why the test that sets one
  // restores the plain text.
  EXPECT_STREQ(zq_get_version(), "rv_3.0.36.7");
}

TEST_F(Exports, CodesWhileOpen) {
  // Must precede the open, after which the call returns -1. The export trims only the blanks; the
  // trailing slashes are dropped further down, in LocalPaths.
  ASSERT_EQ(zq_set_config_path("  /tmp/quendix-exports-test//  "), 0);
  EXPECT_EQ(zq::LocalPaths::GetConfigPath(), "/tmp/quendix-exports-test");
  ASSERT_EQ(zq_open_sdk("device-1"), 0);
  const std::string url = "https://origin.example/pkg/setup.bin?x=1";
  zq_rewrite_parms parms = {};
  parms.mode = 2;
  // The installer's mode-2 form: origin host as the first path segment, the
  // origin query kept, the zq keys appended.
  ASSERT_EQ(zq_rewrite_url(url.c_str(), buf_, sizeof(buf_), 2), 0);
  const std::string rewritten = buf_;
  // The port is matched as any number because the proxy takes the first free one. regex_match has
  // to cover the whole text, so an additional key or a changed order fails too.
  EXPECT_TRUE(std::regex_match(
      rewritten, std::regex(R"(http://127\.0\.0\.1:\d+/origin\.example/pkg/setup\.bin\?x=1&zqmod=2&zqssl=1)")))
      << rewritten;
  // Two rows mark the size limit: a buffer of rewritten.size() bytes lacks room for the NUL and
  // gives -6, one byte more succeeds. A preload of 10 to 0 passes because the end is compared with
  // the start only when above 0, unlike 10 to 5. A list of "|||" has only empty pieces, which are
  // skipped, so it still returns 0.
  RunCases({
      {"open twice", [] { return zq_open_sdk(nullptr); }, -1},
      {"config path after open", [] { return zq_set_config_path("/elsewhere"); }, -1},
      {"rewrite null url", [&] { return zq_rewrite_url(nullptr, buf_, sizeof(buf_), 2); }, -4},
      {"rewrite null buf", [&] { return zq_rewrite_url(url.c_str(), nullptr, 10, 2); }, -4},
      {"rewrite zero size", [&] { return zq_rewrite_url(url.c_str(), buf_, 0, 2); }, -4},
      {"rewrite no room for NUL",
       [&] { return zq_rewrite_url(url.c_str(), buf_, rewritten.size(), 2); }, -6},
      {"rewrite exact fit",
       [&] { return zq_rewrite_url(url.c_str(), buf_, rewritten.size() + 1, 2); }, 0},
      {"rewrite ex", [&] { return zq_rewrite_url_ex(url.c_str(), buf_, 2048, 2, 1, 2); }, 0},
      {"compact null record",
       [&] { return zq_rewrite_url_compact_parms(url.c_str(), buf_, 2048, nullptr); }, -4},
      {"compact", [&] { return zq_rewrite_url_compact_parms(url.c_str(), buf_, 2048, &parms); },
       0},
      {"info null buf", [] { return zq_get_info("", nullptr, 10); }, -4},
      {"info null url", [&] { return zq_get_info(nullptr, buf_, sizeof(buf_)); }, -4},
      {"info all", [&] { return zq_get_info("", buf_, sizeof(buf_)); }, 0},
      {"cdn ip null domain", [] { return zq_set_cdn_ip(nullptr, "192.0.2.1"); }, -4},
      {"cdn ip null list", [] { return zq_set_cdn_ip("d", nullptr); }, -4},
      {"cdn ip only separators", [] { return zq_set_cdn_ip("d", "|||"); }, 0},
      {"key value null url", [] { return zq_set_key_value(nullptr, 15, 0); }, -4},
      {"key value", [] { return zq_set_key_value("", 15, 0); }, 0},
      {"str value null url", [] { return zq_set_str_value(nullptr, 9, "x"); }, -4},
      {"str value null value", [] { return zq_set_str_value("", 9, nullptr); }, -4},
      {"preload null url", [] { return zq_set_preload_url(nullptr, 0, -1); }, -4},
      {"preload end 0", [] { return zq_set_preload_url("http://h/a", 10, 0); }, 0},
      {"played null", [] { return zq_set_url_played(nullptr); }, -4},
      {"played", [] { return zq_set_url_played("http://h/a"); }, 0},
      {"stop null", [] { return zq_stop_task(nullptr); }, -4},
      {"stop", [] { return zq_stop_task("http://h/a"); }, 0},
      {"ip source null", [] { return zq_set_ip_source(nullptr); }, -4},
      {"network changed", [] { return zq_network_changed(2); }, 0},
  });
  char small[8];
  memcpy(small, "KEEP", 5);
  EXPECT_EQ(zq_rewrite_url(url.c_str(), small, sizeof(small), 2), -6);
  // The size is checked before anything is copied, so a refused call leaves no partial URL behind.
  EXPECT_STREQ(small, "KEEP");  // untouched
  EXPECT_EQ(zq_close_sdk(), 0);
  EXPECT_EQ(zq_close_sdk(), -2);
}

TEST_F(Exports, CloseSwitchOffKeepsTheLibraryRunning) {
  ASSERT_EQ(zq_open_sdk(nullptr), 0);
  // The same instance zq_close_sdk consults, so parsing here takes effect at the next close.
  zq::Config& config = LocalStaticConfig<zq::Config>::Instance();
  cJSON* off = cJSON_Parse(R"({"ecs":false})");
  config.Parse(off);
  cJSON_Delete(off);
  // The 0 does not tell a real close from a skipped one; the thread count and the accepted key
  // value below do.
  EXPECT_EQ(zq_close_sdk(), 0);
  EXPECT_EQ(CountNetworkThreads(), 1);
  EXPECT_EQ(zq_set_key_value("", 15, 0), 0);
  // The setting outlives this test, so it has to be restored. The checks above are EXPECTs, so a
  // failure there still reaches this line.
  cJSON* on = cJSON_Parse(R"({"ecs":true})");
  config.Parse(on);
  cJSON_Delete(on);
  EXPECT_EQ(zq_close_sdk(), 0);
  EXPECT_EQ(CountNetworkThreads(), 0);
}

TEST_F(Exports, ProxyListensOnLoopbackAndAnswersItsOwnPaths) {
  // Set up before the open, because the port is read from a line logged while opening;
  // zq_get_sdk_port always gives 0.
  LogCapture log(lm::kInfo);
  ASSERT_EQ(zq_open_sdk(nullptr), 0);
  int port = 0;
  for (const std::string& line : log.Lines()) {
    // Lines of another form convert nothing and are passed over. If none matches, port stays 0 and
    // the range check below stops the test.
    if (sscanf(line.c_str(), "[PM] Listen port: %d", &port) == 1) break;
  }
  ASSERT_GE(port, 20017);
  ASSERT_LT(port, 20017 + 200);
  // The body is discarded and only the status code printed, so the pipe carries just "200". The 5
  // second limit keeps a silent proxy from hanging the test.
  std::string command = "curl -s -o /dev/null -m 5 -w '%{http_code}' http://127.0.0.1:" +
                        std::to_string(port) + "/get_sdk_version";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char code[16] = {};
  size_t n = fread(code, 1, sizeof(code) - 1, pipe);
  pclose(pipe);
  EXPECT_EQ(std::string(code, n), "200");
  EXPECT_EQ(zq_close_sdk(), 0);
}

TEST_F(Exports, NoFreePortFailsWithMinus7AndLeavesTheLibraryClosed) {
  // Occupy the whole port range on the loopback address.
  std::vector<int> fds;
  for (int port = 20017; port < 20017 + 200; ++port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(fd, 1) == 0) {
      fds.push_back(fd);
    } else {
      close(fd);  // taken by someone else already: still unavailable to us
    }
  }
  EXPECT_EQ(zq_open_sdk(nullptr), -7);
  EXPECT_EQ(zq::WorkerThreads::Running(), 0u) << "lookups of the failed start are joined";
  EXPECT_EQ(CountNetworkThreads(), 0) << zq::test::ThreadNames();
  // -2 shows that the failed open left no Application behind to close.
  EXPECT_EQ(zq_close_sdk(), -2);
  // The ports must be released first, since the next open searches the same range.
  for (int fd : fds) close(fd);
  EXPECT_EQ(zq_open_sdk(nullptr), 0);  // from scratch
  EXPECT_EQ(zq_close_sdk(), 0);
}

TEST_F(Exports, VersionPointerOutlivesAddressSourceChanges) {
  const char* before = zq_get_version();
  ASSERT_EQ(zq_open_sdk(nullptr), 0);
  ASSERT_EQ(zq_set_ip_source("src7"), 0);
  const char* after = zq_get_version();
  // The network thread applies the source after zq_set_ip_source has returned, so the text is
  // polled for up to 400 x 5 ms, about 2 s.
  for (int i = 0; i < 400 && strcmp(after, "rv_3.0.36.7.src7") != 0; ++i) {
    usleep(5000);
    after = zq_get_version();
  }
  EXPECT_STREQ(after, "rv_3.0.36.7.src7");
  EXPECT_STREQ(before, "rv_3.0.36.7");  // the old pointer still reads its text
  ASSERT_EQ(zq_close_sdk(), 0);
  // The version text survives a close. It is reset only after the close, when the network thread
  // that appends the source has stopped.
  zq::Platform::Instance().SetVersion(zq::Platform::kBuildTag);
}

TEST_F(Exports, HundredOpenCloseCyclesLeaveNoThread) {
  // ASSERT stops at the first bad cycle, and the streamed index tells which one it was.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(zq_open_sdk(nullptr), 0) << i;
    ASSERT_EQ(CountNetworkThreads(), 1) << i;
    ASSERT_EQ(zq_close_sdk(), 0) << i;
  }
  EXPECT_EQ(CountNetworkThreads(), 0);
}

// Host threads opening, closing and calling at once: the API mutex lets at
// most one network thread exist, and every open that succeeded is matched by
// exactly one close that stopped it.
TEST_F(Exports, ManyHostThreadsSerialiseOnTheApiMutex) {
  std::atomic<bool> stop{false};
  std::atomic<int> max_network_threads{0};
  std::thread watcher([&] {
    while (!stop.load()) {
      int n = CountNetworkThreads();
      int seen = max_network_threads.load();
      // A failed exchange reloads seen, so the loop ends once the stored maximum is at least n.
      while (n > seen && !max_network_threads.compare_exchange_weak(seen, n)) {
      }
    }
  });
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> hosts;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop goes on changing it; the counters are shared by reference and
    // outlive the threads, which are joined below.
    hosts.emplace_back([&, t] {
      char buf[256];
      for (int i = 0; i < 25; ++i) {
        int r = zq_open_sdk(nullptr);
        // -1 only means that another host has the library open already.
        if (r == 0) ++opened; else if (r != -1) ++unexpected;
        r = zq_set_key_value("", 11, i);
        // Another host may close between the calls, so -3 is as valid as 0 here and for the
        // rewrite.
        if (r != 0 && r != -3) ++unexpected;
        r = zq_rewrite_url("http://h.example/a", buf, sizeof(buf), 2);
        if (r != 0 && r != -3) ++unexpected;
        if (zq_get_version() == nullptr) ++unexpected;
        // Adding t staggers the closes: thread 0 closes at i = 0, 3, 6, thread 1 at i = 2, 5, 8.
        if ((i + t) % 3 == 0) {
          r = zq_close_sdk();
          if (r == 0) ++closed; else if (r != -2) ++unexpected;
        }
      }
    });
  }
  for (std::thread& host : hosts) host.join();
  // With all hosts joined, at most one open is still unmatched; this close accounts for it, so the
  // two counts can be compared exactly.
  if (zq_close_sdk() == 0) ++closed;
  stop.store(true);
  watcher.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_GT(opened.load(), 0);
  EXPECT_EQ(opened.load(), closed.load());
  EXPECT_LE(max_network_threads.load(), 1);
  EXPECT_EQ(CountNetworkThreads(), 0);
}

}  // namespace
