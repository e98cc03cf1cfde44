// The README's C example, built against the public header and -lquendix, run
// against nginx over TLS; and the task-information read as a host with a
// small buffer makes it.
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/proxy/tests/proxy_c_host_helper.h"

namespace {

const std::string kExampleSource =
    std::string(VELUNAI_SOURCE_DIR) + "/quendix/src/host/example/download_example.c";
const std::string kLibraryPath = std::string(VELUNAI_BINARY_DIR) + "/bin/libquendix.so";
constexpr size_t kFileBytes = 3 << 20;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The first fenced C block of the README's "Using the library" section.
std::string ReadmeExample() {
  const std::string readme = ReadFile(std::string(VELUNAI_SOURCE_DIR) + "/README.md");
  const size_t section = readme.find("\n## Using the library\n");
  if (section == std::string::npos) return "";
  const std::string fence = "\n```c\n";
  const size_t start = readme.find(fence, section);
  if (start == std::string::npos) return "";
  const size_t body = start + fence.size();
  const size_t end = readme.find("\n```\n", body);
  if (end == std::string::npos) return "";
  return readme.substr(body, end + 1 - body);
}

TEST(DownloadExample, ReadmeShowsTheBuiltExampleAsItIs) {
  const std::string source = ReadFile(kExampleSource);
  ASSERT_FALSE(source.empty());
  EXPECT_EQ(ReadmeExample(), source) << "copy " << kExampleSource << " into README.md";
}

struct ExampleRun {
  int status = -1;  // exit status, -1 when it did not exit
  std::string out;
  std::string err;
};

class DownloadExampleE2e : public zq_proxy_test::TlsOriginSuite<DownloadExampleE2e> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(MakeScratchAndCa("zqexample"));
    std::string body(kFileBytes, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) >> 3);
    ASSERT_TRUE(dir_->Write("www/example.bin", body));
    StartOrigin(0, "zqexample '$uri $status'", "example.log");
    ASSERT_TRUE(dir_->Write("empty-bundle.pem", ""));
  }

  static std::string OriginUrl() {
    return "https://127.0.0.1:" + std::to_string(nginx_->https_port()) + "/example.bin";
  }

  // The example program with `trust` as its TLS trust store, bounded in time.
  static ExampleRun RunExample(const std::string& trust, const std::string& out_file) {
    const std::string err_file = out_file + ".err";
    const std::string command = "SSL_CERT_FILE='" + trust + "' timeout 120 '" + std::string(VELUNAI_BINARY_DIR) +
                                "/bin/quendix_download_example' '" + OriginUrl() + "' '" + out_file + "' '" +
                                dir_->File("cache") + "' 2>'" + err_file + "'";
    ExampleRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) run.out.append(buf, n);
    const int status = pclose(pipe);
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.err = ReadFile(err_file);
    return run;
  }
};

TEST_F(DownloadExampleE2e, DownloadsThroughTheProxyAndReadsTheFigures) {
  const std::string out_file = dir_->File("trusted.out");
  const ExampleRun run = RunExample(ca_->ca_file(), out_file);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("proxy url: http://127.0.0.1:"), std::string::npos) << run.out;
  // The figures came whole through a buffer that started too small.
  EXPECT_NE(run.out.find("info: {\"url\":\"" + OriginUrl() + "\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"down_cdn\":"), std::string::npos) << run.out;
  EXPECT_EQ(ReadFile(out_file), ReadFile(dir_->File("www/example.bin")));
  EXPECT_EQ(run.err.find("not accepted"), std::string::npos) << run.err;
}

// An origin whose CA the trust store lacks: the player gets the relay's 302,
// and the error lines name the refused certificate and its own code.
TEST_F(DownloadExampleE2e, UntrustedOriginIsNamedInTheLog) {
  const ExampleRun run = RunExample(dir_->File("empty-bundle.pem"), dir_->File("untrusted.out"));
  EXPECT_NE(run.err.find("certificate of '127.0.0.1' not accepted: unable to get local issuer certificate"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("http client on error:35"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("http client on error:8"), std::string::npos) << run.err;
  EXPECT_EQ(ReadFile(dir_->File("untrusted.out")), "");
}

// A host that asks with a buffer too small gets -6 and an empty string, and
// the figures stay: the reads with room add up to the whole file.
TEST_F(DownloadExampleE2e, TooSmallInfoBufferKeepsTheFigures) {
  void* lib = dlopen(kLibraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto open_sdk = reinterpret_cast<int (*)(const char*)>(dlsym(lib, "zq_open_sdk"));
  auto close_sdk = reinterpret_cast<int (*)()>(dlsym(lib, "zq_close_sdk"));
  auto rewrite = reinterpret_cast<int (*)(const char*, char*, size_t, int)>(dlsym(lib, "zq_rewrite_url"));
  auto get_info = reinterpret_cast<int (*)(const char*, char*, size_t)>(dlsym(lib, "zq_get_info"));
  ASSERT_TRUE(open_sdk && close_sdk && rewrite && get_info);
  ASSERT_EQ(open_sdk(nullptr), 0);
  char proxy_url[2048];
  ASSERT_EQ(rewrite(OriginUrl().c_str(), proxy_url, sizeof(proxy_url), 2), 0);
  const std::string out_file = dir_->File("small.out");
  pid_t curl = fork();
  if (curl == 0) {
    execlp("curl", "curl", "-s", "--max-time", "60", "--limit-rate", "2M", "-o", out_file.c_str(), proxy_url,
           static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(curl, 0);
  unsigned long long sum = 0;
  int too_small = 0;
  auto read_both = [&] {
    char small[8];
    memcpy(small, "KEEP", 5);
    const int rc = get_info(proxy_url, small, sizeof(small));
    EXPECT_TRUE(rc == 0 || rc == -6) << rc;
    EXPECT_STREQ(small, "");
    if (rc == -6) ++too_small;
    static char big[65536];
    ASSERT_EQ(get_info(proxy_url, big, sizeof(big)), 0);
    const char* at = strstr(big, "\"down_cdn\":");
    if (at != nullptr) sum += strtoull(at + 11, nullptr, 10);
  };
  int status = 0;
  while (waitpid(curl, &status, WNOHANG) == 0) {
    usleep(300 * 1000);
    read_both();
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The task's end leaves one more report.
  for (int i = 0; i < 100 && sum < kFileBytes; ++i) {
    usleep(100 * 1000);
    read_both();
  }
  EXPECT_GT(too_small, 0);
  EXPECT_EQ(sum, kFileBytes);
  EXPECT_EQ(ReadFile(out_file).size(), kFileBytes);
  EXPECT_EQ(close_sdk(), 0);
}

}  // namespace
