// The network thread and its Context, driven through the Application as the
// exports drive it, observed through the log.
#include "quendix/src/core/application.h"

#include <event2/event.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/base/file_utils.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/exception_guard.h"
#include "quendix/src/core/config/config.h"
#include "quendix/src/core/config/local_paths.h"
#include "quendix/src/core/config/platform.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/tests/log_capture.h"
#include "quendix/zqp/config.h"

namespace zq {
namespace {

using test::LogCapture;

// Runs fn once on the loop of base, from any thread.
void RunOnLoop(struct event_base* base, void (*fn)(void*), void* arg) {
  struct Call {
    void (*fn)(void*);
    void* arg;
  };
  // The pair lives on the heap because this function can return before the loop runs the callback,
  // which frees it once fn has returned. arg is passed on as a bare pointer, so what it points to
  // must live until fn has run.
  auto* call = new Call{fn, arg};
  timeval zero = {0, 0};
  // With no descriptor (-1), EV_TIMEOUT and a zero delay, this is a one-shot timer that is due at
  // once, so fn runs on the thread that drives base.
  int r = event_base_once(
      base, -1, EV_TIMEOUT,
      [](evutil_socket_t, short, void* p) {
        auto* c = static_cast<Call*>(p);
        c->fn(c->arg);
        delete c;
      },
      call, &zero);
  ASSERT_EQ(r, 0);
}

// The capture is declared outside the block that holds the Application, so it also sees the lines
// the destructors write, up to "[APP] DELETE".
TEST(Context, BuildsManagersInOrderAndTearsThemDownInReverse) {
  LogCapture log;
  {
    Application app;
    ASSERT_EQ(app.Open(), 0);
    ASSERT_EQ(app.Close(), 0);
  }
  const std::vector<std::string> created = {
      "[Context] CREATE",          "[DnsMGR] CREATE",       "[Reporter] CREATE",     "[TrkMGR] CREATE",
      "[CfgMgr] CREATE",           "[RateSampler] CREATE",  "[CfgMgr] start, first delay 0 ms",
      "[ZQPManager] CREATE",       "[Context] zqp bind address:",
      "[Context] libevent version:", "[BXM] CREATE", "[PCT] CREATE",
      "[RaptorDecoder] CREATE",    "[PM] CREATE",           "[PM] Listen port: ",
      "[APP] sdk thread 0 did start."};
  const std::vector<std::string> deleted = {
      "[APP] sdk thread will stop", "[PM] DELETE",          "[CfgMgr] DELETE",
      "[Reporter] DELETE",          "[TrkMGR] DELETE",      "[RateSampler] DELETE",
      "[BXM] DELETE",               "[RaptorDecoder] DELETE", "[ZQPManager] DELETE",
      "[DnsMGR] DELETE",            "[Context] DELETE",           "[APP] thread_index[0] OnClose", "[APP] sdk thread exit.",
      "[APP] sdk thread did stop",  "[APP] DELETE"};
  for (const auto* steps : {&created, &deleted}) {
    int at = 0;
    for (const std::string& step : *steps) {
      SCOPED_TRACE(step);
      int found = log.Find(step, at);
      ASSERT_GE(found, at) << "missing or out of order";
      at = found + 1;
    }
  }
  EXPECT_EQ(LocalStaticConfig<Config>::Instance().context, nullptr);
}

// The preset 1048576 differs from the expected 2097152, so the test can't pass on a value that an
// earlier Context left in the shared zqp configuration.
TEST(Context, StartGivesTheTransportItsSocketReceiveBuffer) {
  zqp::Config::Instance().SetSockRcvBuf(1048576);
  Application app;
  ASSERT_EQ(app.Open(), 0);
  ASSERT_EQ(app.Close(), 0);
  EXPECT_EQ(zqp::Config::Instance().GetSockRcvBuf(), 2097152u);
}

// The second round shows that the link is set again after a Close has cleared it.
TEST(Context, SettingsLinkFollowsTheRunningContext) {
  for (int round = 0; round < 2; ++round) {
    Application app;
    ASSERT_EQ(app.Open(), 0);
    EXPECT_EQ(LocalStaticConfig<Config>::Instance().context, app.GetContext());
    ASSERT_EQ(app.Close(), 0);
    // Cleared with the Context, so new key material never reaches a freed pool.
    EXPECT_EQ(LocalStaticConfig<Config>::Instance().context, nullptr);
  }
}

TEST(ExceptionGuard, StopsAndLogsWhatAHandlerThrows) {
  LogCapture log;
  bool ok = RunGuarded("[Test]", [] { throw std::runtime_error("boom"); });
  EXPECT_FALSE(ok);
  EXPECT_GE(log.Find("[Test] exception: boom"), 0);
  EXPECT_TRUE(RunGuarded("[Test]", [] {}));
}

struct PostAll {
  Application* app;
};

// The bits are posted with close first and network change last, but handled as network change, CDN
// address, IP source, close. Close has to come last, or the other three would be lost with the
// thread.
TEST(Application, BitsPostedTogetherAreHandledInOrder2031) {
  LogCapture log;
  Application app;
  ASSERT_EQ(app.Open(), 0);
  PostAll post{&app};
  // Posted from the network thread itself, so one wake-up sees all four bits.
  RunOnLoop(
      app.GetContext()->event_base_,
      [](void* p) {
        Application* a = static_cast<PostAll*>(p)->app;
        a->PostEvent(Application::kCloseBit);
        a->SetIpSource("order");
        a->SetCdnIp("cdn.example", "192.0.2.7");
        a->NetworkChanged(1);
      },
      &post);
  // The close bit alone ends the network thread. Waiting for its last line means the log is
  // complete before it is searched, and post on this stack is no longer in use.
  ASSERT_TRUE(log.WaitFor("[APP] sdk thread exit."));
  // The four low bits in one mask, logged once, prove that a single wake-up took all the events.
  // Separate wake-ups would make the order checks below meaningless.
  EXPECT_EQ(log.Count("[APP] received extern async event [32:00000000000000000000000000001111]"),
            1);
  int network = log.Find("[Context] network changed to 1");
  int cdn = log.Find("[APP] ui set cdn ip both, domain cdn.example");
  // The search begins at the CDN line, so a stop logged earlier can't be mistaken for the restart
  // that the new IP source causes.
  int source_restart = log.Find("[CfgMgr] stop", cdn);
  int close = log.Find("[APP] thread_index[0] OnClose");
  EXPECT_GE(network, 0);
  EXPECT_GT(cdn, network);
  EXPECT_GT(source_restart, cdn);
  EXPECT_GT(close, source_restart);
  // The IP source "order" ends up as a suffix of the version string.
  EXPECT_STREQ(Platform::Instance().GetVersionCString(), "rv_3.0.36.7.order");
  EXPECT_EQ(app.Close(), 0);
  // The version belongs to the process-wide Platform, so the suffix would otherwise carry over
  // into later tests.
  Platform::Instance().SetVersion(Platform::kBuildTag);
}

TEST(Application, CdnAddressesAreSortedByFamilyAndWordsDropped) {
  LogCapture log;
  Application app;
  ASSERT_EQ(app.Open(), 0);
  app.SetCdnIp("mix.example", "192.0.2.8");
  app.SetCdnIp("mix.example", "2001:db8::8");
  app.SetCdnIp("mix.example", "not-an-ip");
  // The addresses are applied on the network thread, so the test waits for the ipv6 line before it
  // counts the others.
  ASSERT_TRUE(log.WaitFor("[APP] ui set cdn ip ipv6, domain mix.example"));
  EXPECT_EQ(log.Count("[APP] ui set cdn ip both, domain mix.example"), 1);
  EXPECT_EQ(log.Count("[APP] ui set cdn ip ipv4, domain mix.example"), 1);
  EXPECT_EQ(app.Close(), 0);
}

// Close on an Application that was never opened gives -3. A second Open reports success like the
// first and leaves the running state as it is.
TEST(Application, OpenTwiceStartsNothingAndCloseBeforeRunningIsRefused) {
  Application never_opened;
  EXPECT_EQ(never_opened.Close(), -3);
  Application app;
  ASSERT_EQ(app.Open(), 0);
  EXPECT_EQ(app.Open(), 0);
  EXPECT_EQ(app.state(), Application::kRunning);
  EXPECT_EQ(app.Close(), 0);
  EXPECT_EQ(app.state(), Application::kStopped);
}

TEST(Application, LocalConfigPathIsUnified) {
  struct Case {
    const char* name;
    const char* path;
    const char* want;
  } cases[] = {
      {"backslashes and trailing separators", "C:\\data\\quendix\\\\/", "C:/data/quendix"},
      {"plain", "/var/lib/q", "/var/lib/q"},
      {"only separators", "\\//", ""},
  };
  // In the first case C:\data\quendix\\/ turns into C:/data/quendix/// and then loses its trailing
  // slashes. A path of separators alone shrinks to the empty path, which passing "" directly can't
  // set, as the end of the test shows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalPaths::SetConfigPath(c.path);
    // Called without an argument, this makes the report path follow the configuration path just
    // set.
    LocalPaths::SetReportPath();
    EXPECT_EQ(LocalPaths::GetConfigPath(), c.want);
    EXPECT_EQ(LocalPaths::GetReportPath(), c.want);
  }
  LocalPaths::SetConfigPath("/kept");
  LocalPaths::SetConfigPath("");  // logged and ignored
  EXPECT_EQ(LocalPaths::GetConfigPath(), "/kept");
}

// A FIFO at the settings cache's name holds no worker: the library closes
// within a second, and the FIFO is moved aside.
TEST(Application, CloseIsPromptWithAFifoAtTheSettingsCache) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/zqcachefifo-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string cache = dir + "/localfile.cfg";
  // Opening a FIFO for reading normally blocks until a writer appears, and here none ever does. A
  // worker stuck in that open would hold up Close.
  ASSERT_EQ(mkfifo(cache.c_str(), 0600), 0);
  LocalPaths::SetConfigPath(dir);
  LocalPaths::SetReportPath();
  {
    Application app;
    ASSERT_EQ(app.Open(), 0);
    // The clock starts after Open, so only the shutdown counts towards the one second.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(app.Close(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
  struct stat st;
  // Finding a FIFO under the new name shows that the entry itself was moved, not deleted or
  // replaced by a regular file.
  ASSERT_EQ(lstat((cache + ".aside.1").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  RemoveDirectoryRecursive(dir.c_str());
}

// Host threads queue; the network thread applies. The thread id column of
// each applied line must be the network thread's.
TEST(HostQueues, ValuesAndRequestsCrossToTheNetworkThread) {
  // The pattern puts the thread id before the bar and the message after it, which is what the
  // substr calls below rely on.
  LogCapture log(lm::kDebug, "%t|%v");
  Application app;
  ASSERT_EQ(app.Open(), 0);
  Context* context = app.GetContext();
  ProxyManager* proxy = context->proxy_manager_.get();
  context->QueueUiValue("", kUiPreloadTaskCount, 5);
  context->QueueUiValue("", 20, 1);  // beyond the key table: dropped on the host
  context->QueueUiString("", kUiLocalIp, "192.0.2.50");
  // The task id in the expected line is h.example/v/a.mp4: the scheme and the query are not part
  // of it.
  proxy->StopTask("http://h.example/v/a.mp4?x=1");
  proxy->PreloadUrl("http://h.example/v/b.mp4", 0, -1);
  proxy->SetUrlPlayed("http://127.0.0.1:20017/h.example/v/c.mp4?zqmod=2");

  const std::vector<std::string> applied = {
      "[Context] ui set key 11, int value 5",
      "[Context] ui set key 9, string value 192.0.2.50",
      "enable task keep alive",
      "[PM] delete stellar guru task not exist, task id h.example/v/a.mp4",
      "[PM] preload url type 3, start 0, end -1",
  };
  ASSERT_TRUE(log.WaitFor("[APP] sdk thread 0 start."));
  std::vector<std::string> lines = log.Lines();
  // This line serves as the reference for the network thread's id. It is not the "did start" line,
  // which the search text doesn't match.
  std::string start_line = lines[log.Find("[APP] sdk thread 0 start.")];
  std::string network_tid = start_line.substr(0, start_line.find('|'));
  for (const std::string& text : applied) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(log.WaitFor(text));
    // The lines are fetched again because the earlier snapshot may predate this one.
    std::string line = log.Lines()[log.Find(text)];
    EXPECT_EQ(line.substr(0, line.find('|')), network_tid);
  }
  // Checked only after the other requests have been applied, which gives a wrongly queued key 20
  // time to show up.
  EXPECT_EQ(log.Count("ui set key 20"), 0);
  EXPECT_EQ(app.Close(), 0);
}

// ---- zqp socket fallback, checked in a child inside its own namespace ----

bool BringLoopbackUp() {
  // The socket carries no traffic; the interface ioctls just need a descriptor.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr = {};
  snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "lo");
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  // The flag is added to those just read, so the others survive. If the read failed, ok is false
  // and nothing is written back.
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

// What a kernel without IPv6 answers: socket(AF_INET6, ...) fails with
// EAFNOSUPPORT. Applies to this thread and the threads it starts.
bool RefuseIpv6Sockets() {
  // Jump offsets count from the next instruction. Calls from another architecture are allowed
  // first, since system call numbers differ between them. Any call but socket skips three
  // instructions to the final allow; socket with AF_INET skips one to the same place, and only
  // AF_INET6 falls through to the error.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  // Without privileges the kernel accepts a filter only after no_new_privs is set, so the order
  // matters. Neither can be undone, which is why this belongs in a child process.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Runs only as the child of the test below (QZ_ZQP_CHILD names its mode).
TEST(ZqpBindChild, DISABLED_InNamespace) {
  const char* mode = getenv("QZ_ZQP_CHILD");
  ASSERT_NE(mode, nullptr);
  // The new namespace applies to the calling thread and the threads it starts later, so this must
  // come before Open. Its loopback interface starts out down.
  ASSERT_EQ(unshare(CLONE_NEWNET), 0) << errno;
  ASSERT_TRUE(BringLoopbackUp());
  for (const char* key : {"all", "default", "lo"}) {
    std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + key + "/disable_ipv6") << "1";
  }
  // A failed write to an ofstream goes unnoticed here, so the setting is read back before anything
  // depends on it.
  std::ifstream check("/proc/sys/net/ipv6/conf/all/disable_ipv6");
  std::string value;
  check >> value;
  ASSERT_EQ(value, "1");
  bool no_ipv6 = std::string(mode) == "no-ipv6-sockets";
  if (no_ipv6) {
    ASSERT_TRUE(RefuseIpv6Sockets());
  }

  LogCapture log;
  Application app;
  ASSERT_EQ(app.Open(), 0);
  ASSERT_EQ(app.Close(), 0);
  int fallback = log.Find("[Context] zqp bind '[::]:0' failed, retry '0.0.0.0:0', code");
  int bound = log.Find("[Context] zqp bind address: ");
  EXPECT_GE(bound, 0);
  EXPECT_EQ(log.Find("[Context] zqp bind error"), -1);
  if (no_ipv6) {
    EXPECT_GE(fallback, 0);
    EXPECT_GT(bound, fallback);
  } else {
    // The sysctl alone leaves the IPv6 any-address bindable (dual-stack).
    EXPECT_EQ(fallback, -1);
  }
  // A failed ASSERT returns before this line, so the marker tells the parent that the body ran to
  // its end.
  printf("ZQP_CHILD_DONE %s\n", mode);
}

TEST(ZqpBind, FallsBackToIpv4InANamespaceWithoutIpv6) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  for (const char* mode : {"sysctl-only", "no-ipv6-sockets"}) {
    SCOPED_TRACE(mode);
    // The path names this process by its pid because the command runs through a shell, where
    // /proc/self/exe would not mean the test binary.
    std::string command = std::string("QZ_ZQP_CHILD=") + mode +
                          " /proc/" + std::to_string(getpid()) +
                          "/exe --gtest_also_run_disabled_tests"
                          " --gtest_filter=ZqpBindChild.DISABLED_InNamespace 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
    int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    // The exit status is not enough: gtest also exits with 0 when the filter matches no test.
    EXPECT_NE(out.find(std::string("ZQP_CHILD_DONE ") + mode), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace zq
