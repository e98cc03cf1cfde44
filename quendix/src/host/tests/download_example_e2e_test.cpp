// The README's C example, built against the public header and -lquendix, run
// against nginx over TLS; the README's build-and-link lines run as written;
// and the task-information read as a host with a small buffer makes it.
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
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
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/proxy/tests/proxy_c_host_helper.h"
#include "quendix/src/core/proxy/tests/scripted_origin_helper.h"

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

// The fenced sh block that follows "**Build and link.**" in the README, its
// continued lines joined.
std::vector<std::string> ReadmeBuildLines() {
  const std::string readme = ReadFile(std::string(VELUNAI_SOURCE_DIR) + "/README.md");
  const size_t para = readme.find("**Build and link.**");
  if (para == std::string::npos) return {};
  const std::string fence = "\n```sh\n";
  const size_t start = readme.find(fence, para);
  if (start == std::string::npos) return {};
  const size_t body = start + fence.size();
  const size_t end = readme.find("\n```\n", body);
  if (end == std::string::npos) return {};
  std::vector<std::string> lines;
  std::istringstream in(readme.substr(body, end + 1 - body));
  std::string joined;
  for (std::string line; std::getline(in, line);) {
    joined += line;
    if (!joined.empty() && joined.back() == '\\') {
      joined.pop_back();
      continue;
    }
    lines.push_back(joined);
    joined.clear();
  }
  return lines;
}

size_t FindLine(const std::vector<std::string>& lines, const std::string& start) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(start, 0) == 0) return i;
  }
  return lines.size();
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
  static ExampleRun RunExample(const std::string& trust, const std::string& out_file,
                               const std::string& origin_url = OriginUrl(), const std::string& trust_dir = "") {
    const std::string err_file = out_file + ".err";
    const std::string dir_env = trust_dir.empty() ? "" : "SSL_CERT_DIR='" + trust_dir + "' ";
    const std::string command = dir_env + "SSL_CERT_FILE='" + trust + "' timeout 120 '" + std::string(VELUNAI_BINARY_DIR) +
                                "/bin/quendix_download_example' '" + origin_url + "' '" + out_file + "' '" +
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
  EXPECT_EQ(run.status, 1) << run.out << run.err;
}

// The exit status tells whether the whole file arrived: the proxy's 302 to
// the origin (origin down, certificate refused) is a failure that leaves no
// output file, not an empty download.
TEST_F(DownloadExampleE2e, ExitStatusSaysWhetherTheFileArrived) {
  const std::string down_url = "https://127.0.0.1:" + std::to_string(zq_test::FreeLoopbackPort()) + "/example.bin";
  struct Case {
    const char* name;
    std::string trust;
    std::string url;
    int status;
  };
  const Case cases[] = {
      {"good", ca_->ca_file(), OriginUrl(), 0},
      {"down", ca_->ca_file(), down_url, 1},
      {"refused", dir_->File("empty-bundle.pem"), OriginUrl(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out_file = dir_->File(std::string("status-") + c.name + ".out");
    const ExampleRun run = RunExample(c.trust, out_file, c.url);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    if (c.status == 0) {
      EXPECT_EQ(ReadFile(out_file), ReadFile(dir_->File("www/example.bin")));
    } else {
      EXPECT_NE(access(out_file.c_str(), F_OK), 0) << "a failed download left " << out_file;
      EXPECT_NE(run.err.find("the proxy sent the player to the origin"), std::string::npos) << run.err;
    }
  }
}

// A file already at the output name stays as it was on every failure, with
// no temporary left beside it, and a whole download replaces it. The failures
// come before the first body byte and, from an origin that cuts every answer
// halfway through the file, after half of the body reached the player.
TEST_F(DownloadExampleE2e, AFailureLeavesAnExistingOutputFileAsItWas) {
  const std::string base = "https://127.0.0.1:" + std::to_string(nginx_->https_port());
  const std::string down_url = "https://127.0.0.1:" + std::to_string(zq_test::FreeLoopbackPort()) + "/example.bin";
  const zq_proxy_test::ScriptedOrigin cutting(dir_->File("www/example.bin"), "cut-at", dir_->path());
  ASSERT_GT(cutting.port(), 0);
  struct Case {
    const char* name;
    std::string trust;
    std::string url;
    int status;
  };
  const Case cases[] = {
      {"down", ca_->ca_file(), down_url, 1},
      {"refused", dir_->File("empty-bundle.pem"), OriginUrl(), 1},
      {"404", ca_->ca_file(), base + "/missing.bin", 1},
      {"rewrite-refused", ca_->ca_file(), "ftp://127.0.0.1/example.bin", 1},
      {"cut-mid-body", ca_->ca_file(), cutting.Url("/example.bin"), 1},
      {"good", ca_->ca_file(), OriginUrl(), 0},
  };
  const std::string had = "data the user had\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(mkdir(dir_->File(std::string("keep-") + c.name).c_str(), 0700), 0);
    const std::string out_file = dir_->File(std::string("keep-") + c.name + "/keep.txt");
    {
      std::ofstream(out_file) << had;
    }
    const ExampleRun run = RunExample(c.trust, out_file, c.url);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    // Compared without printing megabytes of file when they differ.
    const std::string got = ReadFile(out_file);
    EXPECT_TRUE(got == (c.status == 0 ? ReadFile(dir_->File("www/example.bin")) : had))
        << "the output file holds " << got.size() << " bytes, starting \"" << got.substr(0, 32) << "\"";
    // Only the output file (and the run's error lines) are in the folder.
    std::string listing = zq_test::ShellOutput("ls -A '" + dir_->File(std::string("keep-") + c.name) + "'");
    EXPECT_EQ(listing, "keep.txt\nkeep.txt.err\n");
  }
}

// OpenSSL's default trust has a file and a folder half, and each variable
// replaces only its own: a CA in a folder named by SSL_CERT_DIR is trusted
// while SSL_CERT_FILE names an empty bundle, and the reverse.
TEST_F(DownloadExampleE2e, EachTrustVariableReplacesOnlyItsHalf) {
  int status = -1;
  const std::string hashed = dir_->File("hashed-ca");
  const std::string empty = dir_->File("empty-ca");
  zq_test::ShellOutput("mkdir -p '" + hashed + "' '" + empty + "' && cp '" + ca_->ca_file() + "' '" + hashed +
                           "/' && openssl rehash '" + hashed + "' 2>&1",
                       &status);
  ASSERT_EQ(status, 0);
  struct Case {
    const char* name;
    std::string file;
    std::string folder;
    int status;
  };
  const Case cases[] = {
      {"ca-in-folder", dir_->File("empty-bundle.pem"), hashed, 0},
      {"ca-in-file", ca_->ca_file(), empty, 0},
      {"neither", dir_->File("empty-bundle.pem"), empty, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out_file = dir_->File(std::string("trust-") + c.name + ".out");
    const ExampleRun run = RunExample(c.file, out_file, OriginUrl(), c.folder);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_EQ(run.err.find("not accepted") == std::string::npos, c.status == 0) << run.err;
  }
}

// The README's build-and-link lines as written, from a folder laid out like
// the clone (`quendix` the sources, `build` this build). The package and
// configure lines are what scripts/test already did for this build, as the
// README says; they must stand before the build line. From the build line on
// every line runs, the placeholder origin URL replaced by the test's own.
TEST_F(DownloadExampleE2e, ReadmeBuildAndLinkLinesWorkAsWritten) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a ThreadSanitizer library needs an instrumented program";
#endif
  const std::vector<std::string> lines = ReadmeBuildLines();
  const size_t setup = FindLine(lines, "scripts/setup");
  const size_t configure = FindLine(lines, "cmake -S . -B build");
  const size_t build = FindLine(lines, "cmake --build build");
  const size_t link = FindLine(lines, "cc ");
  ASSERT_LT(build, lines.size()) << "no build line";
  EXPECT_LT(setup, configure);
  EXPECT_LT(configure, build) << "the library is built before its build folder is configured";
  ASSERT_LT(link, lines.size()) << "no compile line";

  const std::string clone = dir_->File("clone");
  ASSERT_EQ(mkdir(clone.c_str(), 0700), 0);
  ASSERT_EQ(symlink((std::string(VELUNAI_SOURCE_DIR) + "/quendix").c_str(), (clone + "/quendix").c_str()), 0);
  ASSERT_EQ(symlink(VELUNAI_BINARY_DIR, (clone + "/build").c_str()), 0);
  std::string script = "set -e\n";
  const std::string placeholder = "https://origin.example/file.bin";
  for (size_t i = build; i < lines.size(); ++i) {
    std::string line = lines[i];
    const size_t at = line.find(placeholder);
    if (at != std::string::npos) line.replace(at, placeholder.size(), OriginUrl());
    script += line + "\n";
  }
  ASSERT_TRUE(dir_->Write("clone/run.sh", script));
  std::string env = "SSL_CERT_FILE='" + ca_->ca_file() + "'";
#if defined(__SANITIZE_ADDRESS__)
  // The program itself is not instrumented; the other options (the report
  // file scripts/test names) stay.
  env += " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\"";
#endif
  int status = -1;
  const std::string output =
      zq_test::ShellOutput("cd '" + clone + "' && " + env + " timeout 300 sh run.sh 2>&1", &status);
  EXPECT_EQ(status, 0) << script << output;
  EXPECT_EQ(ReadFile(clone + "/file.bin"), ReadFile(dir_->File("www/example.bin"))) << script << output;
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
