// A host that returns from main with the library open (the wizard does) while
// it works: downloads from a TLS origin run through the proxy, one new task
// after another, and each task asks its tracker with an encrypted request.
// Exit must not free OpenSSL or the library's state under the network
// thread. Each run is a child process of this program; rounds of them start
// at once, each returning at another moment of the work.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quendix/netlib/base/tests/sanitizer_reports.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/proxy/tests/proxy_c_host_helper.h"
#include "quendix/src/core/tracker/tests/fake_tracker_helper.h"

namespace {

const std::string kExitLibraryPath = std::string(VELUNAI_BINARY_DIR) + "/bin/libquendix.so";
// Children started at once, and rounds of them. Without the stop at exit,
// 7 of 440 such exits crashed (SIGSEGV): 200 of them meet a crash with a
// chance of about 96 %. A sanitizer build, several times slower, looks for
// its reports in fewer.
constexpr int kChildrenAtOnce = 20;
constexpr int kRounds = zq_proxy_test::kSanitizerBuild ? 2 : 10;
constexpr uint64_t kBigFileBytes = uint64_t{4} << 30;
// Players in each child, and what each reads of a task before the next.
constexpr int kPlayers = 2;
constexpr uint64_t kBytesPerTask = 256 << 10;

std::string SelfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class HostExitE2e : public zq_proxy_test::TlsOriginSuite<HostExitE2e> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(MakeScratchAndCa("zqhostexit"));
    // Far more than a task reads: every exit meets downloads running.
    // Sparse, so it costs no disk.
    const std::string big = dir_->File("www/big.bin");
    ASSERT_EQ(std::system(("truncate -s " + std::to_string(kBigFileBytes) + " '" + big + "'").c_str()), 0);
    StartOrigin(-1, "zqhostexit '$uri $status'", "origin.log");
  }
};

TEST_F(HostExitE2e, ReturnFromMainDuringTlsDownloadAndTrackerCycle) {
  zq_tracker_test::FakeTrackerProc tracker;
  ASSERT_GT(tracker.port(), 0);
  // The settings document of key 10: the trackers are the fake one (each
  // task asks it once and is told to go without peers) and nothing else
  // leaves loopback.
  nlohmann::json sections = {
      {"tkr", {{"tu", tracker.Url("/api/sdk/get_seeds")}, {"tgu", tracker.Url()}}},
      {"cfg", {{"ezqp", false}, {"client", {{"uhd", false}}}}},
      {"zqp", {{"ed", false}}},
  };
  ASSERT_TRUE(dir_->Write("key10.json", nlohmann::json{{"rv_3*", sections}}.dump()));
  const std::string key10 = zq_test::ShellOutput("base64 -w0 '" + dir_->File("key10.json") + "'");
  ASSERT_FALSE(key10.empty());
  const std::string origin = "https://127.0.0.1:" + std::to_string(nginx_->https_port()) + "/big.bin";

  int survived = 0;
  std::string failures;
  zq_test::ChildSanitizerReportsToStderr();  // read from their output below
  for (int round = 0; round < kRounds; ++round) {
    const std::string runs = dir_->File("round" + std::to_string(round));
    ASSERT_EQ(std::system(("mkdir -p '" + runs + "'").c_str()), 0);
    const std::string child = "ZQ_EXIT_CHILD_DIR=\"$PWD/cache.$RUN\" ZQ_EXIT_RUN=$RUN ZQ_EXIT_ORIGIN='" + origin +
                              "' ZQ_EXIT_KEY10='" + key10 + "' timeout 60 '" + SelfPath() +
                              "' --gtest_filter=HostExitChild.ReturnsDuringWork";
    const std::string script = "cd '" + runs + "' && for RUN in $(seq " + std::to_string(kChildrenAtOnce) +
                               "); do ( mkdir cache.$RUN; " + child +
                               " > out.$RUN 2>&1; echo $? > rc.$RUN ) & done; wait";
    ASSERT_EQ(std::system(script.c_str()), 0);
    for (int run = 1; run <= kChildrenAtOnce; ++run) {
      const std::string out = ReadWhole(runs + "/out." + std::to_string(run));
      const std::string rc = ReadWhole(runs + "/rc." + std::to_string(run));
      if (rc == "0\n" && out.find("child: returning") != std::string::npos &&
          out.find("Sanitizer") == std::string::npos) {
        ++survived;
      } else {
        failures += "round " + std::to_string(round) + " run " + std::to_string(run) + " exit " + rc +
                    out.substr(0, 3000) + "\n";
      }
    }
  }
  EXPECT_EQ(survived, kRounds * kChildrenAtOnce) << failures;
  // The work the exits met: the tracker was asked (each run's tasks ask
  // once each) and nginx served the big file.
  const nlohmann::json requests = tracker.Requests();
  ASSERT_TRUE(requests.is_array());
  EXPECT_GE(requests.size(), static_cast<size_t>(kRounds * kChildrenAtOnce));
  EXPECT_NE(ReadWhole(dir_->File("origin.log")).find("/big.bin"), std::string::npos);
}

// The child. It does nothing unless the parent above started it.
TEST(HostExitChild, ReturnsDuringWork) {
  const char* dir = getenv("ZQ_EXIT_CHILD_DIR");
  if (dir == nullptr) GTEST_SKIP() << "run by HostExitE2e in a child process";
  const int run = atoi(getenv("ZQ_EXIT_RUN"));
  void* lib = dlopen(kExitLibraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto set_config_path = reinterpret_cast<int (*)(const char*)>(dlsym(lib, "zq_set_config_path"));
  auto open_sdk = reinterpret_cast<int (*)(const char*)>(dlsym(lib, "zq_open_sdk"));
  auto set_str = reinterpret_cast<int (*)(const char*, int, const char*)>(dlsym(lib, "zq_set_str_value"));
  static int (*rewrite)(const char*, char*, size_t, int) = nullptr;
  rewrite = reinterpret_cast<int (*)(const char*, char*, size_t, int)>(dlsym(lib, "zq_rewrite_url"));
  ASSERT_TRUE(set_config_path && open_sdk && set_str && rewrite);
  ASSERT_EQ(set_config_path(dir), 0);
  ASSERT_EQ(open_sdk(nullptr), 0);
  ASSERT_EQ(set_str("", 10, getenv("ZQ_EXIT_KEY10")), 0);

  // Players: threads of the host that never stop. Each takes a new URL of
  // the big file at a time (a new task: a TLS connection to the origin and
  // an encrypted tracker request), reads part of it and moves on.
  static std::atomic<uint64_t> received{0};
  static std::atomic<int> tasks{0};
  // Nothing the players use is destroyed at exit.
  static const char* origin = getenv("ZQ_EXIT_ORIGIN");
  for (int player = 0; player < kPlayers; ++player) {
    std::thread([player] {
      for (int n = 0;; ++n) {
        char url[2048];
        const std::string asked = std::string(origin) + "?p=" + std::to_string(player) + "&n=" + std::to_string(n);
        if (rewrite(asked.c_str(), url, sizeof(url), 2) != 0) return;
        // "http://127.0.0.1:<port>/<target>"
        const std::string proxy_url = url;
        const int port = atoi(proxy_url.c_str() + proxy_url.find(':', 7) + 1);
        const std::string request = "GET " + proxy_url.substr(proxy_url.find('/', 7)) +
                                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nConnection: close\r\n\r\n";
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
          return;
        }
        char buf[1 << 16];
        uint64_t got = 0;
        for (ssize_t r; got < kBytesPerTask && (r = recv(fd, buf, sizeof(buf), 0)) > 0;) {
          got += static_cast<uint64_t>(r);
          received += static_cast<uint64_t>(r);
        }
        close(fd);
        ++tasks;
      }
    }).detach();
  }

  // Return once the players have gone through a few tasks, after a delay
  // that differs between runs so the exits meet the work at different points.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (tasks.load() < kPlayers) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "no body came through the proxy";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds((run * 37) % 200));
  printf("child: returning after %d tasks, %llu bytes\n", tasks.load(),
         static_cast<unsigned long long>(received.load()));
  fflush(stdout);
  // No close, no unload: the process's exit meets the running library.
}

}  // namespace
