// The shared library as a host sees it: its dynamic symbol table and the
// exports bound by name through dlopen/dlsym.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quendix/src/core/tests/thread_census.h"

namespace {

const std::string kLibraryPath = std::string(VELUNAI_BINARY_DIR) + "/bin/libquendix.so";

std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  *status = pclose(pipe);
  return out;
}

using zq::test::SettledThreadCount;
using zq::test::ThreadNames;
int CountThreads(const std::string& name = "") { return zq::test::CountLastingThreads(name); }

TEST(LibraryExports, DynamicSymbolsAreExactlyTheZqFunctions) {
  int status = -1;
  std::string out = RunCommand("nm -D --defined-only '" + kLibraryPath + "'", &status);
  ASSERT_EQ(status, 0) << out;
  std::set<std::string> got;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    // "<address> <type> <name>"
    size_t last = line.rfind(' ');
    std::string name = line.substr(last + 1);
    char type = line[last - 1];
    EXPECT_EQ(type, 'T') << line;  // functions only, no data or weak symbols
    got.insert(name);
  }
  const std::set<std::string> want = {
      "zq_open_sdk",        "zq_close_sdk",        "zq_rewrite_url",
      "zq_rewrite_url_ex",  "zq_rewrite_url_compact_parms", "zq_get_info",
      "zq_get_sdk_fd",      "zq_get_sdk_port",     "zq_get_str_value",
      "zq_get_version",     "zq_network_changed",  "zq_set_cdn_ip",
      "zq_set_config_path", "zq_set_ip_source",    "zq_set_key_value",
      "zq_set_log_level",   "zq_set_preload_url",  "zq_set_str_value",
      "zq_set_url_played",  "zq_stop_task"};
  EXPECT_EQ(got, want);
}

TEST(LibraryExports, CHostBindsTheSixExportsByName) {
  int status = -1;
  std::string host = std::string(VELUNAI_BINARY_DIR) + "/bin/quendix_c_host";
  std::string out = RunCommand("'" + host + "' '" + kLibraryPath + "' 2>&1", &status);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find("c_host: ok"), std::string::npos) << out;
}

class DlopenedLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = dlopen(kLibraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
  }
  // The library stays loaded, as in the installer: it is never unloaded.
  template <typename Fn>
  Fn Bind(const char* name) {
    return reinterpret_cast<Fn>(dlsym(lib_, name));
  }
  void* lib_ = nullptr;
};

TEST_F(DlopenedLibrary, OpenStartsExactlyOneNetworkThread) {
  auto open_sdk = Bind<int (*)(const char*)>("zq_open_sdk");
  auto close_sdk = Bind<int (*)()>("zq_close_sdk");
  auto version = Bind<const char* (*)()>("zq_get_version");
  ASSERT_TRUE(open_sdk && close_sdk && version);
  // One warm-up cycle: a sanitizer runtime starts its own helper thread with
  // the process's first extra thread.
  ASSERT_EQ(open_sdk(nullptr), 0);
  ASSERT_EQ(close_sdk(), 0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    int before = CountThreads();
    ASSERT_EQ(open_sdk(nullptr), 0);
    // Open returns only once the start result is published: the thread is
    // there at once, with no wait.
    EXPECT_EQ(CountThreads(), before + 1) << ThreadNames();
    EXPECT_EQ(CountThreads("ZQThread0"), 1) << ThreadNames();
    ASSERT_EQ(close_sdk(), 0);
    // Close joins the workers too: nothing of the library is left.
    EXPECT_EQ(SettledThreadCount(before), static_cast<size_t>(before)) << ThreadNames();
    EXPECT_EQ(CountThreads("ZQThread0"), 0);
  }
  EXPECT_STREQ(version(), "rv_3.0.36.7");
}

}  // namespace
