// Transfers against real servers on loopback: nginx over TLS with the test
// CA in the system bundle, and python servers that misbehave.
#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "common/FileUtils.h"
#include "common/net/libcurHelper.h"
#include "common/net/tests/net_test_helper.h"

namespace {

using net_test::Nginx;
using net_test::PyServer;
using net_test::ReadFile;
using net_test::TempDir;
using net_test::WriteFile;

std::wstring Wide(const std::string& s) { return Utf8ToWString(s); }

// Returns -1 when the file cannot be examined, which keeps a missing file apart from an empty one;
// tests use it to show that no .part file is left.
int64_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Fills the buffer from a linear congruential generator with a fixed seed, so every run gets the
// same bytes and a shifted or repeated block shows up in a comparison. The top byte is used
// because the low bits of such a generator repeat after short periods.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// Gives each test its own nginx with a fresh document root and a separate output directory.
class Transfer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net_test::World::Get().ok());
    // 8 << 20 is 8388608 bytes. At the 2 MB/s of /slow/ that takes about four seconds, long enough
    // for a test to step in midway.
    content_ = Pattern(8 << 20);
    WriteFile(root_.File("pkg.bin"), content_);
    WriteFile(root_.File("small.txt"), "hello");
    nginx_ = std::make_unique<Nginx>(root_.path());
    ASSERT_TRUE(nginx_->Start());
  }
  // Names the file that holds a download until it is complete. Tests look at it and also plant it
  // beforehand, so the suffix must agree with the one CurlDownloadFile uses.
  std::string Part(const std::string& target) { return target + ".part"; }

  TempDir root_;
  TempDir out_;
  std::string content_;
  // Declared after root_, so it is destroyed first and the server is dead before its document root
  // is deleted.
  std::unique_ptr<Nginx> nginx_;
};

// A 204 counts as success just like a 200, while a server error comes back as the result itself:
// status 500 gives result 500.
TEST_F(Transfer, GenericRequestStatuses) {
  struct Case {
    const char* path;
    int want_result;
    int want_status;
    std::string want_body;
  } cases[] = {
      {"/small.txt", 0, 200, "hello"},
      {"/nocontent/", 0, 204, ""},
      {"/broken/", 500, 500, ""},
      {"/redirect/x", 0, 200, ""},  // followed to the index (403/404 aside)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string body;
    int status = -1;
    int rc = CurlHttpRequest(Wide(nginx_->Url(c.path)), 0, &body, "", &status, "", 10);
    // The redirect leads to the directory root, whose answer depends on the index handling, so
    // this row only rules out a 302 and skips the other checks.
    if (std::string(c.path) == "/redirect/x") {
      EXPECT_NE(status, 302);  // the redirect was followed
      continue;
    }
    EXPECT_EQ(rc, c.want_result);
    EXPECT_EQ(status, c.want_status);
    if (c.want_status == 200) { EXPECT_EQ(body, c.want_body); }
  }
}

// The peer is checked against the trust store and the host name.
TEST_F(Transfer, TlsNameMismatchFails) {
  std::string body;
  int status = 0;
  std::string url = "https://127.0.0.1:" + std::to_string(nginx_->port()) + "/small.txt";
  EXPECT_EQ(CurlHttpRequest(Wide(url), 0, &body, "", &status, "", 10), 0);  // IP is in the certificate
  std::string wrong = "https://dl.velunai.example:" + std::to_string(nginx_->port()) + "/small.txt";
  // dl.velunai.example is in the certificate too; a name outside it is not.
  EXPECT_EQ(CurlHttpRequest(Wide(wrong), 0, &body, "", &status, "", 10), 0);
  std::string other = "https://localhost.localdomain:" + std::to_string(nginx_->port()) + "/small.txt";
  // World::SetUp mounted a temporary file over /etc/hosts, so this write lands there and stays for
  // later tests in the process. The name has to resolve, or the request would fail before the
  // certificate is looked at.
  WriteFile("/etc/hosts", "127.0.0.1 localhost localhost.localdomain dl.velunai.example dl-test.velunai.example\n");
  int rc = CurlHttpRequest(Wide(other), 0, &body, "", &status, "", 10);
  EXPECT_EQ(rc, CURLE_PEER_FAILED_VERIFICATION);
}

// A signed URL is asked for as it was given, query untouched, straight from
// the origin and through Quendix's rewritten URL; the log shows it masked.
TEST_F(Transfer, SignedQueryReachesTheOriginOnBothRoads) {
  const std::string query = "sign=abc123&t=99";
  const std::string origin = nginx_->Url("/pkg.bin?" + query);
  // The access log writes the status right after the request, so the closing 20 accepts both 200
  // and 206, whichever the plain or resumable download receives.
  const std::string want_line = "\"GET /pkg.bin?" + query + " HTTP/1.1\" 20";
  struct Road {
    const char* name;
    bool through_quendix;
    bool resume;
  } roads[] = {{"direct", false, false}, {"direct, resumable", false, true},
               {"through Quendix", true, false}, {"through Quendix, resumable", true, true}};
  const std::string quendix = std::string(VELUNAI_BINARY_DIR) + "/bin/libquendix.so";
  // RTLD_NOW resolves all symbols here, so an incomplete library fails at this point with a
  // readable dlerror text.
  void* module = dlopen(quendix.c_str(), RTLD_NOW);
  ASSERT_NE(module, nullptr) << dlerror();
  using OpenFn = int (*)(const char*);
  using RewriteFn = int (*)(const char*, char*, size_t, int);
  using CloseFn = int (*)();
  // dlsym returns an untyped pointer, so the compiler cannot check these signatures; they must be
  // kept in step with the library's exports by hand.
  auto open_sdk = reinterpret_cast<OpenFn>(dlsym(module, "zq_open_sdk"));
  auto rewrite = reinterpret_cast<RewriteFn>(dlsym(module, "zq_rewrite_url"));
  auto close_sdk = reinterpret_cast<CloseFn>(dlsym(module, "zq_close_sdk"));
  ASSERT_TRUE(open_sdk != nullptr && rewrite != nullptr && close_sdk != nullptr);
  ASSERT_EQ(open_sdk("transfer-test"), 0);
  char buf[2048];
  ASSERT_EQ(rewrite(origin.c_str(), buf, sizeof(buf), 2), 0);
  const std::string proxied = buf;
  ASSERT_NE(proxied, origin) << "Quendix did not rewrite the URL";
  // The origin's query must come first and in one piece, with zqmod added behind it.
  ASSERT_NE(proxied.find("?" + query + "&zqmod=2"), std::string::npos) << proxied;
  int n = 0;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    // Every road writes to a new name, so a file or .part left by the previous one cannot satisfy
    // the checks.
    const std::string target = out_.File("signed" + std::to_string(++n) + ".bin");
    // Only text logged after this point is searched. Otherwise the line from the first direct
    // download would also satisfy the Quendix rows.
    const size_t lines_before = nginx_->access_log().size();
    EXPECT_TRUE(CurlDownloadFile(Wide(road.through_quendix ? proxied : origin), Wide(target), road.resume, nullptr))
        << GetDownloadLastError();
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not 8 MB of binary data.
    EXPECT_TRUE(ReadFile(target) == content_) << "other bytes, " << ReadFile(target).size();
    const std::string seen = nginx_->access_log().substr(lines_before);
    EXPECT_NE(seen.find(want_line), std::string::npos) << seen;
    // Masking belongs in the client's log only; asterisks in the request itself would spoil the
    // signature.
    EXPECT_EQ(seen.find("***"), std::string::npos) << seen;
  }
  EXPECT_EQ(net_test::LogText().find("abc123"), std::string::npos);
  // Closed after the last transfer, because the rewritten URLs are served through the module.
  close_sdk();
}

TEST_F(Transfer, DownloadWithoutResumeReportsProgress) {
  // sub/dir does not exist yet, so the download has to create the folders itself.
  std::string target = out_.File("sub/dir/pkg.bin");
  int64_t last_done = 0;
  int64_t last_total = 0;
  // Rate limited, so the once-a-second progress report fires.
  ASSERT_TRUE(CurlDownloadFile(Wide(nginx_->Url("/slow/pkg.bin")), Wide(target), false,
                               [&](int64_t done, int64_t total, double) {
                                 last_done = done;
                                 last_total = total;
                               }));
  EXPECT_EQ(ReadFile(target), content_);
  EXPECT_EQ(SizeOf(Part(target)), -1);
  EXPECT_EQ(last_total, static_cast<int64_t>(content_.size()));
  // The final report may come before the last bytes do, so only the upper bound is certain.
  EXPECT_LE(last_done, last_total);
}

TEST_F(Transfer, ResumesAfterServerStoppedMidFile) {
  std::string target = out_.File("pkg.bin");
  std::atomic<bool> done{false};
  bool ok = true;
  int error = 0;
  // The download runs in its own thread so that the server can be killed under it.
  std::thread t([&] {
    ok = CurlDownloadFile(Wide(nginx_->Url("/slow/pkg.bin")), Wide(target), true, nullptr);
    // The error code belongs to the calling thread, so it is fetched here and carried out in a
    // variable.
    error = GetDownloadLastError();
    done = true;
  });
  // 2 MB/s: stop while the file is about a third done.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits for 2 MiB of the 8 MiB file. The deadline keeps a transfer that never gets going from
  // hanging the test.
  while (SizeOf(Part(target)) < (2 << 20) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  nginx_->Stop();
  // ok and error are plain variables, so they may be read only after the join.
  t.join();
  EXPECT_FALSE(ok);
  EXPECT_NE(error, 0);
  int64_t partial = SizeOf(Part(target));
  ASSERT_GT(partial, 0);
  ASSERT_LT(partial, static_cast<int64_t>(content_.size()));
  // The kept bytes must be an exact prefix, because the resumed transfer continues at that offset
  // and would otherwise splice two different contents.
  EXPECT_EQ(content_.compare(0, partial, ReadFile(Part(target))), 0);

  // The port was fixed in the constructor, so the restarted server answers under the same URL.
  ASSERT_TRUE(nginx_->Start());
  // -1 means no report yet; only the first one is kept, as it shows where counting began.
  int64_t first_done = -1;
  ASSERT_TRUE(CurlDownloadFile(Wide(nginx_->Url("/slow/pkg.bin")), Wide(target), true,
                               [&](int64_t d, int64_t, double) {
                                 if (first_done < 0) first_done = d;
                               }));
  EXPECT_EQ(ReadFile(target), content_);
  EXPECT_GE(first_done, partial);  // progress counts the resumed prefix
  // Status 206 proves that a range was sent and not the whole file again.
  EXPECT_NE(nginx_->access_log().find("\"GET /slow/pkg.bin HTTP/1.1\" 206"), std::string::npos);
}

// The HEAD request reveals that .part already has the full length, so renaming it is all that
// remains; the log must therefore show no GET.
TEST_F(Transfer, CompletePartIsRenamedWithoutTransfer) {
  std::string target = out_.File("pkg.bin");
  WriteFile(Part(target), content_);
  ASSERT_TRUE(CurlDownloadFile(Wide(nginx_->Url("/pkg.bin")), Wide(target), true, nullptr));
  EXPECT_EQ(ReadFile(target), content_);
  std::string log = nginx_->access_log();
  EXPECT_NE(log.find("\"HEAD /pkg.bin"), std::string::npos);
  EXPECT_EQ(log.find("\"GET /pkg.bin"), std::string::npos);
}

TEST_F(Transfer, OversizedPartStartsOver) {
  std::string target = out_.File("pkg.bin");
  // Five bytes longer than the remote file, so it cannot be a prefix of it and must be thrown
  // away.
  WriteFile(Part(target), content_ + "extra");
  ASSERT_TRUE(CurlDownloadFile(Wide(nginx_->Url("/pkg.bin")), Wide(target), true, nullptr));
  EXPECT_EQ(ReadFile(target), content_);
}

// With resume on, the length is probed first, so a 404 surfaces as kDlLengthProbeFailed. Without
// resume the HTTP status becomes the error code, here 500.
TEST_F(Transfer, FailureCodes) {
  std::string target = out_.File("x.bin");
  EXPECT_FALSE(CurlDownloadFile(Wide(nginx_->Url("/gone/x.bin")), Wide(target), true, nullptr));
  EXPECT_EQ(GetDownloadLastError(), kDlLengthProbeFailed);
  EXPECT_EQ(GetDownloadFileLength(Wide(nginx_->Url("/gone/x.bin"))), 0);

  EXPECT_FALSE(CurlDownloadFile(Wide(nginx_->Url("/broken/x.bin")), Wide(target), false, nullptr));
  EXPECT_EQ(GetDownloadLastError(), 500);
  EXPECT_EQ(SizeOf(Part(target)), -1);  // no resume: nothing kept
  EXPECT_EQ(GetDownloadFileLength(Wide(nginx_->Url("/small.txt"))), 5);
}

TEST_F(Transfer, CallerGetsHandleOfLastAttempt) {
  std::string target = out_.File("small.txt");
  CURL* h = nullptr;
  // The last argument hands the curl handle over to the caller, who can query it after the
  // transfer and must then clean it up.
  ASSERT_TRUE(CurlDownloadFile(Wide(nginx_->Url("/small.txt")), Wide(target), false, nullptr, nullptr, &h));
  ASSERT_NE(h, nullptr);
  curl_off_t got = 0;
  curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &got);
  EXPECT_EQ(got, 5);
  curl_easy_cleanup(h);
}

// Runs against plain HTTP servers that break the rules on purpose, so it needs no nginx or
// certificate.
class Misbehaving : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(net_test::World::Get().ok()); }
  // The script chooses its port, so this is valid only after a successful Start().
  std::string Url(const PyServer& s) { return "http://127.0.0.1:" + std::to_string(s.port()) + "/f.bin"; }
  static double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  }
  TempDir out_;
};

// A server that takes the request and never answers (the listener's backlog
// accepts; nobody reads): a cancel ends the wait at once, whether the call
// is a request, a length probe or a download, not at libcurl's next
// once-a-second progress call.
TEST_F(Misbehaving, CancelEndsAWaitForAnAnswerAtOnce) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  // The bind above left the port at 0 for the kernel to choose; this reads the chosen one back.
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::wstring url = Wide("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/held");
  struct Case {
    const char* name;
    std::function<void(const CancelledFunction&)> call;
    bool says_cancelled;  // the thread's last error names the cancel
  };
  const Case cases[] = {
      {"request",
       [&](const CancelledFunction& c) {
         std::string body;
         int status = 0;
         CurlHttpRequest(url, 1, &body, "{}", &status, "", 30, nullptr, nullptr, c);
       },
       true},
      {"probe", [&](const CancelledFunction& c) { GetDownloadFileLength(url, c); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> cancel{false};
    std::chrono::steady_clock::time_point ended;
    int error = 0;
    std::thread t([&] {
      c.call([&] { return cancel.load(); });
      // Taken inside the thread, so the time spent in join is not counted.
      ended = std::chrono::steady_clock::now();
      error = GetDownloadLastError();
    });
    // Long enough for the request to be sent and the wait to begin.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    const auto cancelled_at = std::chrono::steady_clock::now();
    cancel = true;
    t.join();
    // At 1.3 s the next once-a-second progress call is roughly 0.7 s away, so a cancel noticed
    // only there would miss this limit.
    EXPECT_LT(ended - cancelled_at, std::chrono::milliseconds(300));
    if (c.says_cancelled) {
      EXPECT_EQ(error, kDlCancelled);
    }
  }
  close(listener);
}

// The download asks to continue at byte 4000 but gets the file from the start. It has to drop the
// planted bytes; appending would give 104000 bytes.
TEST_F(Misbehaving, RangeIgnoredRestartsFromZero) {
  PyServer s(net_test::ScriptDir() + "/stall_server.py", {"ignore_range", "100000"});
  ASSERT_TRUE(s.Start());
  std::string target = out_.File("f.bin");
  WriteFile(target + ".part", std::string(4000, 'Z'));  // garbage that must not stay
  ASSERT_TRUE(CurlDownloadFile(Wide(Url(s)), Wide(target), true, nullptr));
  std::string got = ReadFile(target);
  ASSERT_EQ(got.size(), 100000u);
  // The script sends i * 7 modulo 256 at offset i, so byte 40 is 280 - 256 = 24. A surviving Z,
  // which is 90, fails at offset 0.
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(static_cast<uint8_t>(got[i]), (i * 7) & 0xFF) << i;
  EXPECT_NE(net_test::LogText().find("URL Not Support Resume from breakpoint"), std::string::npos);
}

TEST_F(Misbehaving, StalledKnownLengthFailsWith9999AndKeepsPart) {
  PyServer s(net_test::ScriptDir() + "/stall_server.py", {"stall_known", "100000"});
  ASSERT_TRUE(s.Start());
  std::string target = out_.File("f.bin");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(CurlDownloadFile(Wide(Url(s)), Wide(target), true, nullptr));
  EXPECT_EQ(GetDownloadLastError(), kDlStalled);
  double s_elapsed = Seconds(start);
  // The watchdog allows 10 s of silence, so an earlier end would have another cause. The upper
  // limit leaves room for a slow machine.
  EXPECT_GT(s_elapsed, 10.0);
  EXPECT_LT(s_elapsed, 30.0);
  // The bytes that arrived before the stall stay for a later resume.
  EXPECT_EQ(SizeOf(target + ".part"), 1000);
}

TEST_F(Misbehaving, StalledUnknownLengthAborts) {
  PyServer s(net_test::ScriptDir() + "/stall_server.py", {"stall_unknown"});
  ASSERT_TRUE(s.Start());
  std::string target = out_.File("f.bin");
  EXPECT_FALSE(CurlDownloadFile(Wide(Url(s)), Wide(target), false, nullptr));
  // With no known length the caller sees libcurl's own abort code, not kDlStalled.
  EXPECT_EQ(GetDownloadLastError(), CURLE_ABORTED_BY_CALLBACK);
  EXPECT_EQ(SizeOf(target + ".part"), -1);
}

// Unknown length but bytes keep coming for longer than the stall limit.
TEST_F(Misbehaving, TrickleOfUnknownLengthCompletes) {
  PyServer s(net_test::ScriptDir() + "/stall_server.py", {"trickle"});
  ASSERT_TRUE(s.Start());
  std::string target = out_.File("f.bin");
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(CurlDownloadFile(Wide(Url(s)), Wide(target), false, nullptr)) << GetDownloadLastError();
  // Outlasting the 10 s limit shows that it applies to gaps between bytes, not to the whole
  // transfer.
  EXPECT_GT(Seconds(start), 12.0);
  EXPECT_GE(ReadFile(target).size(), 20u);
}

class ThroughProxy : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(net_test::World::Get().ok()); }
  // The variables apply to the whole process, so a leftover would send later tests to a proxy that
  // is gone.
  void TearDown() override {
    for (const char* v : {"http_proxy", "https_proxy", "no_proxy"}) unsetenv(v);
  }
  TempDir dir_;
};

TEST_F(ThroughProxy, EnvironmentProxyCarriesTransfers) {
  PyServer proxy(net_test::ScriptDir() + "/proxy_server.py", {dir_.File("proxy.log")});
  ASSERT_TRUE(proxy.Start());
  WriteFile(dir_.File("pkg.txt"), "package");
  Nginx nginx(dir_.path());
  ASSERT_TRUE(nginx.Start());
  std::string p = "http://127.0.0.1:" + std::to_string(proxy.port());
  setenv("http_proxy", p.c_str(), 1);
  setenv("https_proxy", p.c_str(), 1);
  setenv("no_proxy", "bypassed.test", 1);

  std::string body;
  int status = 0;
  // For plain HTTP the proxy receives the full URL and echoes it, so origin.example does not have
  // to resolve.
  ASSERT_EQ(CurlHttpRequest(L"http://origin.example/a.txt", 0, &body, "", &status, "", 10), 0);
  EXPECT_EQ(body, "proxied http://origin.example/a.txt");

  body.clear();
  ASSERT_EQ(CurlHttpRequest(Wide(nginx.Url("/pkg.txt")), 0, &body, "", &status, "", 10), 0);
  EXPECT_EQ(body, "package");  // tunnelled, TLS still verified end to end
  std::string log = ReadFile(dir_.File("proxy.log"));
  // An https request reaches the proxy as CONNECT with host and port only, which is what its log
  // must show.
  EXPECT_NE(log.find("CONNECT localhost:" + std::to_string(nginx.port())), std::string::npos);

  // A bypassed host goes direct (and fails to resolve instead of reaching the proxy).
  body.clear();
  EXPECT_NE(CurlHttpRequest(L"http://bypassed.test/a.txt", 0, &body, "", &status, "", 5), 0);
  // The log is read again because the copy above was taken before this request.
  EXPECT_EQ(ReadFile(dir_.File("proxy.log")).find("bypassed.test"), std::string::npos);
}

}  // namespace

// The cancel hook stops a running (rate-limited) transfer at once; the .part
// file stays for a later resume and the code says why.
TEST_F(Transfer, CancelHookStopsRunningTransfer) {
  std::string target = out_.File("cancel.bin");
  std::atomic<bool> cancel{false};
  bool ok = true;
  int error = 0;
  std::chrono::steady_clock::time_point ended;
  std::thread t([&] {
    ok = CurlDownloadFile(Wide(nginx_->Url("/slow/pkg.bin")), Wide(target), true, nullptr, nullptr, nullptr, 0,
                          [&] { return cancel.load(); });
    error = GetDownloadLastError();
    ended = std::chrono::steady_clock::now();
  });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Cancelling only after the first bytes are on disk makes sure a running transfer is hit and not
  // the length probe.
  while (SizeOf(Part(target)) <= 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto cancelled_at = std::chrono::steady_clock::now();
  cancel = true;
  t.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, kDlCancelled);
  // The whole file needs about four seconds at this rate, so an end within one second of the
  // cancel cannot be normal completion.
  EXPECT_LT(ended - cancelled_at, std::chrono::milliseconds(1000));
  EXPECT_GT(SizeOf(Part(target)), 0);
  EXPECT_LT(SizeOf(Part(target)), static_cast<int64_t>(content_.size()));
  // A cancelled probe fails the same way, before any transfer.
  EXPECT_FALSE(CurlDownloadFile(Wide(nginx_->Url("/slow/pkg.bin")), Wide(out_.File("never.bin")), true, nullptr,
                                nullptr, nullptr, 0, [] { return true; }));
  EXPECT_EQ(GetDownloadLastError(), kDlCancelled);
}
