// What a host may do around the library's lifetime: unload it right after a
// close that let a lookup run on, or leave without closing at all. Each case
// runs in child processes of this program (20 at once), which report through
// their exit status and output.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quendix/netlib/base/tests/sanitizer_reports.h"
#include "quendix/src/core/tests/thread_census.h"

namespace {

const std::string kHostLibraryPath = std::string(VELUNAI_BINARY_DIR) + "/bin/libquendix.so";
constexpr int kRuns = 20;

std::string SelfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Runs {
  int survived = 0;
  std::string failures;  // the output of those that did not
};

// Starts `kRuns` copies of `command` (a shell line; $RUN is the run's number)
// at once and counts those that exited with 0 and printed `ok_line`.
Runs RunAtOnce(const std::string& scratch, const std::string& command, const std::string& ok_line) {
  zq_test::ChildSanitizerReportsToStderr();  // read from their output below
  const std::string script = "cd '" + scratch + "' && for RUN in $(seq " + std::to_string(kRuns) +
                             "); do ( " + command + " > out.$RUN 2>&1; echo $? > rc.$RUN ) & done; wait";
  EXPECT_EQ(std::system(script.c_str()), 0);
  Runs runs;
  for (int run = 1; run <= kRuns; ++run) {
    const std::string out = ReadWhole(scratch + "/out." + std::to_string(run));
    const std::string rc = ReadWhole(scratch + "/rc." + std::to_string(run));
    if (rc == "0\n" && out.find(ok_line) != std::string::npos && out.find("Sanitizer") == std::string::npos) {
      ++runs.survived;
    } else {
      runs.failures += "run " + std::to_string(run) + " exit " + rc + out.substr(0, 3000) + "\n";
    }
  }
  return runs;
}

class HostLifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zqhostlife-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    scratch_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + scratch_ + "'").c_str()); }
  // The child test `name` of this program, with the library's folder in
  // the run's own scratch folder.
  std::string Child(const std::string& name) const {
    return "ZQ_HOST_CHILD_DIR=\"$PWD/cache.$RUN\" '" + SelfPath() + "' --gtest_filter=HostLifetimeChild." + name;
  }
  std::string scratch_;
};

// A resolver that never answers: in its own network and mount namespaces
// the child's /etc/resolv.conf names 127.0.0.1, where the child keeps a UDP
// socket that reads nothing. A lookup then outlasts the close's wait and
// ends (7 s) after the unload, past anything the unload itself waits for.
TEST_F(HostLifetime, UnloadRightAfterACloseThatLeftALookupRunning) {
  if (geteuid() != 0 || std::system("command -v unshare >/dev/null && command -v ip >/dev/null") != 0) {
    GTEST_SKIP() << "needs root, unshare and ip for a namespace with a silent resolver";
  }
  std::ofstream(scratch_ + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:7 attempts:1\n";
  const std::string command = "unshare -mn sh -c 'ip link set lo up && mount --bind resolv.conf /etc/resolv.conf && "
                              "exec \"$0\" \"$@\"' env " +
                              Child("UnloadsAfterClose");
  const Runs runs = RunAtOnce(scratch_, command, "child: unloaded and the lookup ended");
  EXPECT_EQ(runs.survived, kRuns) << runs.failures;
}

// A host that returns from main without closing: exit runs while the
// network thread and its workers still run.
TEST_F(HostLifetime, ReturnFromMainWithoutClosing) {
  const Runs runs = RunAtOnce(scratch_, Child("ReturnsWithoutClosing"), "child: returning");
  EXPECT_EQ(runs.survived, kRuns) << runs.failures;
}

// The children. They do nothing unless a parent above started them.
class HostLifetimeChild : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = getenv("ZQ_HOST_CHILD_DIR");
    if (dir == nullptr) GTEST_SKIP() << "run by HostLifetime in a child process";
    dir_ = dir;
    lib_ = dlopen(kHostLibraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    auto set_config_path = Bind<int (*)(const char*)>("zq_set_config_path");
    ASSERT_NE(set_config_path, nullptr);
    ASSERT_EQ(set_config_path(dir_.c_str()), 0);
  }
  template <typename Fn>
  Fn Bind(const char* name) {
    return reinterpret_cast<Fn>(dlsym(lib_, name));
  }
  std::string dir_;
  void* lib_ = nullptr;
};

TEST_F(HostLifetimeChild, UnloadsAfterClose) {
  // The resolver's address: queries arrive and are never answered.
  int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  auto open_sdk = Bind<int (*)(const char*)>("zq_open_sdk");
  auto close_sdk = Bind<int (*)()>("zq_close_sdk");
  ASSERT_TRUE(open_sdk && close_sdk);
  ASSERT_EQ(open_sdk(nullptr), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(close_sdk(), 0);
  // The close let the lookup go; without one the run proves nothing.
  ASSERT_GE(zq::test::Threads().size(), 2u) << zq::test::ThreadNames();
  bool lookup_left = false;
  for (const auto& [tid, name] : zq::test::Threads()) lookup_left |= name == "ZQThread-DNS";
  ASSERT_TRUE(lookup_left) << zq::test::ThreadNames();
  ASSERT_EQ(dlclose(lib_), 0);
  // The lookup ends and its thread runs the library's code on its way out.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    bool running = false;
    for (const auto& [tid, name] : zq::test::Threads()) running |= name == "ZQThread-DNS";
    if (!running) break;
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the lookup never ended";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  printf("child: unloaded and the lookup ended\n");
  close(silent);
}

TEST_F(HostLifetimeChild, ReturnsWithoutClosing) {
  auto open_sdk = Bind<int (*)(const char*)>("zq_open_sdk");
  auto rewrite = Bind<int (*)(const char*, char*, size_t, int)>("zq_rewrite_url");
  auto get_info = Bind<int (*)(const char*, char*, size_t)>("zq_get_info");
  ASSERT_TRUE(open_sdk && rewrite && get_info);
  ASSERT_EQ(open_sdk(nullptr), 0);
  char url[2048];
  ASSERT_EQ(rewrite("https://origin.example/pkg/setup.bin", url, sizeof(url), 2), 0);
  char info[4096];
  get_info("", info, sizeof(info));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  printf("child: returning\n");
  fflush(stdout);
  // No close, no unload: the process's exit meets the running library.
}

}  // namespace
