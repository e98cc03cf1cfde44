// The server's bounds against clients that hold connections: a request that
// does not arrive in time, one that trickles in, a flood of idle
// connections, connections beyond the bound while all are being answered,
// and a process out of descriptors, while a normal request is still
// answered at once.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quendix/netlib/base/tests/thread_times.h"
#include "quendix/netlib/http/http_listener.h"
#include "quendix/netlib/http/http_responder.h"
#include "quendix/netlib/http/http_server.h"
#include "quendix/netlib/http/tests/http_server_test_helper.h"
#include "quendix/netlib/log/history_sinker.h"
#include "quendix/netlib/log/logger.h"

namespace zq {
namespace {

using Clock = std::chrono::steady_clock;
using zq_test::LoopServer;
using zq_test::RawClient;

constexpr char kRequest[] = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

int64_t LimitsMsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The log lines written while alive (message text only), at level and above.
class LogLines {
 public:
  explicit LogLines(int level)
      : saved_sinks_(lm::GetSinkers()),
        saved_level_(lm::GetLevel()),
        sink_(std::make_shared<lm::HistorySinker>(10000, "%v")) {
    sink_->enabled_ = true;
    lm::AddSinker(sink_);
    lm::SetLevel(level);
  }
  ~LogLines() {
    lm::SetSinkers(saved_sinks_);
    lm::SetLevel(saved_level_);
  }
  std::vector<std::string> With(const std::string& text) {
    std::vector<std::string> out;
    sink_->Dump([&](const lm::HistorySinker::Lines& lines) {
      for (const auto& entry : lines) {
        if (entry.second.find(text) != std::string::npos) out.push_back(entry.second);
      }
    });
    return out;
  }

 private:
  lm::SinkerList saved_sinks_;
  int saved_level_;
  std::shared_ptr<lm::HistorySinker> sink_;
};

// Waits up to 5 s for the bound's lines with marker to count `want` in all;
// each must name the limit of 3. The sum so far goes to *reported.
void SumBoundLines(LogLines* log, const std::string& marker, int want, int* reported) {
  const Clock::time_point start = Clock::now();
  *reported = 0;
  while (*reported < want && LimitsMsSince(start) < 5000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    *reported = 0;
    for (const std::string& line : log->With(marker)) {
      size_t at = line.find("reached: ");
      ASSERT_NE(at, std::string::npos) << line;
      EXPECT_NE(line.find("connection limit 3 "), std::string::npos) << line;
      *reported += atoi(line.c_str() + at + 9);
    }
  }
}

// A non-blocking connect to 127.0.0.1:port; the socket, or -1.
int ConnectNonBlocking(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class HttpServerLimitsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_.RunOnLoop([this] {
      loop_.server()->AddHandler("*", [](http::Request&&, http::Responder* r) { r->Send("ok"); });
    });
    port_ = loop_.Listen();
    ASSERT_GT(port_, 0);
  }
  size_t Held() {
    size_t n = 0;
    loop_.RunOnLoop([&] { n = loop_.server()->connection_count(); });
    return n;
  }

  LoopServer loop_;
  int port_ = 0;
};

// An unfinished head, a head sent one byte at a time and a connection that
// never sends: each is closed once the request timeout passes, counted from
// the accept, however the bytes trickle in.
TEST_F(HttpServerLimitsE2E, RequestNotWholeInTimeIsClosed) {
  constexpr int kTimeoutMs = 600;
  loop_.RunOnLoop([this] { loop_.server()->set_request_timeout_ms(kTimeoutMs); });
  struct Case {
    const char* name;
    std::string first;
    int trickle_ms;  // one more byte of the request every trickle_ms; 0: none
  };
  const Case cases[] = {
      {"silent", "", 0},
      {"unfinished head", "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n", 0},
      {"one byte at a time", "", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point start = Clock::now();
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    if (!c.first.empty()) {
      ASSERT_TRUE(client.Send(c.first));
    }
    bool closed = false;
    const std::string request = kRequest;
    for (size_t i = 0; !closed && LimitsMsSince(start) < 5000; ++i) {
      if (c.trickle_ms > 0 && i < request.size() && !client.Send(request.substr(i, 1))) break;
      closed = client.WaitClosed(c.trickle_ms > 0 ? c.trickle_ms : 100);
    }
    EXPECT_TRUE(closed || client.WaitClosed(100));
    const int64_t held_ms = LimitsMsSince(start);
    EXPECT_GE(held_ms, kTimeoutMs - 50);
    EXPECT_LT(held_ms, 2 * kTimeoutMs + 500);
    EXPECT_TRUE(loop_.WaitFor([this] { return loop_.server()->connection_count() == 0; }));
  }
}

// 2,000 idle connections at a server bounded to 64: it never holds more, and
// a normal request in the middle of them is answered at once.
TEST_F(HttpServerLimitsE2E, IdleFloodIsBoundedAndARequestStillAnswered) {
  constexpr size_t kBound = 64;
  constexpr int kIdle = 2000;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 8192) {
    limit.rlim_cur = std::min<rlim_t>(8192, limit.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  if (limit.rlim_cur < kIdle + 512) GTEST_SKIP() << "descriptor limit " << limit.rlim_cur;
  loop_.RunOnLoop([this] { loop_.server()->set_max_connections(kBound); });

  std::atomic<size_t> most_held{0};
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    while (watching) {
      const size_t n = Held();
      if (n > most_held) most_held = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<int> idle;
  idle.reserve(kIdle);
  int64_t answer_ms = -1;
  int64_t waited_ms = 0;  // of answer_ms, the loop thread waiting for a core
  std::string answer;
  pid_t loop_tid = 0;
  loop_.RunOnLoop([&loop_tid] { loop_tid = static_cast<pid_t>(syscall(SYS_gettid)); });
  for (int i = 0; i < kIdle; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The backlog may be full for a moment: the connection may then fail.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      continue;
    }
    idle.push_back(fd);
    if (i == kIdle / 2) {
      const Clock::time_point asked = Clock::now();
      const int64_t waited_before = zq_test::RunQueueMs(loop_tid);
      RawClient client(port_);
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.Send(kRequest));
      answer = client.ReadAll(3000);
      answer_ms = LimitsMsSince(asked);
      const int64_t waited_after = zq_test::RunQueueMs(loop_tid);
      if (waited_before >= 0 && waited_after >= waited_before) waited_ms = waited_after - waited_before;
    }
  }
  watching = false;
  watcher.join();
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  // The server's own time to answer: a machine busy with other work only
  // keeps its thread waiting for a core.
  EXPECT_LT(answer_ms - waited_ms, 1000) << "answered in " << answer_ms << " ms, " << waited_ms
                                         << " of them waiting for a core";
  EXPECT_GE(idle.size(), static_cast<size_t>(kIdle / 2));
  EXPECT_LE(most_held.load(), kBound);
  EXPECT_GT(most_held.load(), 0u);
  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(loop_.WaitFor([this] { return loop_.server()->connection_count() == 0; }, 5000));
}

// At the bound with every held connection being answered, a new connection
// is answered 503 and closed (nothing waits to make room), and one warning
// line a second says how many; once the answers end, requests are served
// again.
TEST(HttpServerBoundE2E, ConnectionsBeyondTheBoundWhileAllAreAnsweredGet503) {
  LoopServer loop;
  constexpr size_t kBound = 3;
  constexpr int kTurnedAway = 5;
  LogLines log(lm::kWarn);
  std::vector<http::Responder*> held;  // loop thread only
  loop.RunOnLoop([&] {
    loop.server()->set_max_connections(kBound);
    loop.server()->AddHandler("/hold", [&held](http::Request&&, http::Responder* r) { held.push_back(r); });
    loop.server()->AddHandler("*", [](http::Request&&, http::Responder* r) { r->Send("ok"); });
  });
  const int port = loop.Listen();
  ASSERT_GT(port, 0);
  std::vector<std::unique_ptr<RawClient>> holders;
  for (size_t i = 0; i < kBound; ++i) {
    holders.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(holders.back()->Send("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  ASSERT_TRUE(loop.WaitFor([&] { return held.size() == kBound; }));
  for (int i = 0; i < kTurnedAway; ++i) {
    SCOPED_TRACE(i);
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    client.Send(kRequest);  // may fail once the answer and close are in
    const std::string answer = client.ReadAll(3000);
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Content-Length: 0\r\n"), std::string::npos) << answer;
  }
  uint64_t turned_away = 0;
  loop.RunOnLoop([&] { turned_away = loop.server()->turned_away_count(); });
  EXPECT_EQ(turned_away, static_cast<uint64_t>(kTurnedAway));

  // The lines sum up what happened in their second, never one per client.
  const std::string marker = "new connections answered 503 in the last second";
  int reported = 0;
  ASSERT_NO_FATAL_FAILURE(SumBoundLines(&log, marker, kTurnedAway, &reported));
  EXPECT_EQ(reported, kTurnedAway);
  EXPECT_LE(log.With(marker).size(), 2u) << "one line per second, not per connection";

  loop.RunOnLoop([&] {
    for (http::Responder* r : held) r->Send("done");
    held.clear();
  });
  for (auto& holder : holders) EXPECT_NE(holder->ReadAll(3000).find("done"), std::string::npos);
  ASSERT_TRUE(loop.WaitFor([&] { return loop.server()->connection_count() == 0; }));
  RawClient client(port);
  ASSERT_TRUE(client.Send(kRequest));
  EXPECT_NE(client.ReadAll(3000).find("HTTP/1.1 200"), std::string::npos);
}

// At the bound with connections still waiting for their request, each new
// connection closes the oldest of those without an answer; the closes are
// counted, summed up in one warning line a second, never one per client.
TEST(HttpServerBoundE2E, WaitingConnectionsClosedForNewOnesAreCounted) {
  LoopServer loop;
  constexpr size_t kBound = 3;
  constexpr int kNew = 5;
  LogLines log(lm::kWarn);
  loop.RunOnLoop([&] {
    loop.server()->set_max_connections(kBound);
    loop.server()->AddHandler("*", [](http::Request&&, http::Responder* r) { r->Send("ok"); });
  });
  const int port = loop.Listen();
  ASSERT_GT(port, 0);
  std::vector<std::unique_ptr<RawClient>> waiting;
  auto connect_one = [&] {
    waiting.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(waiting.back()->connected());
    const size_t want = std::min(waiting.size(), kBound);
    ASSERT_TRUE(loop.WaitFor([&] { return loop.server()->receiver_count() == want; }));
  };
  for (size_t i = 0; i < kBound + kNew; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NO_FATAL_FAILURE(connect_one());
  }
  uint64_t evicted = 0;
  // The last accept may still be in the loop's turn.
  ASSERT_TRUE(loop.WaitFor([&] {
    evicted = loop.server()->evicted_count();
    return evicted == static_cast<uint64_t>(kNew);
  })) << evicted;
  // The oldest went, closed without a byte; the newest are still held.
  for (int i = 0; i < kNew; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(waiting[i]->WaitClosed(3000));
  }
  for (size_t i = kNew; i < waiting.size(); ++i) {
    ASSERT_TRUE(waiting[i]->Send(kRequest));
    EXPECT_NE(waiting[i]->ReadAll(3000).find("HTTP/1.1 200"), std::string::npos);
  }

  const std::string marker = "connections waiting for their request closed for new ones in the last second";
  int reported = 0;
  ASSERT_NO_FATAL_FAILURE(SumBoundLines(&log, marker, kNew, &reported));
  EXPECT_EQ(reported, kNew);
  EXPECT_LE(log.With(marker).size(), 2u) << "one line per second, not per connection";
  EXPECT_TRUE(log.With("answered 503").empty()) << "nobody was answered 503";
}

// What a server out of descriptors tells the test over the control socket.
struct ExhaustionReport {
  int port = -1;             // the listener's port now
  int accept_warnings = -1;  // "accept failed" warning lines so far
  int listen_failures = -1;  // "listen failed" lines so far
  long starved_accepts = -1;  // accepts that failed for want of descriptors so far
};

// Writes all of line to fd; false when the peer is gone. Never raises
// SIGPIPE, so a vanished peer is a test failure, not a killed process.
bool SendLine(int fd, const std::string& line) {
  return send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
}

// Under the sanitizers a polymorphic type is checked the first time it is
// met through a pipe the runtime opens for its probe of the vtable; in a
// process out of descriptors that probe fails and a sound object is reported
// with an invalid vptr. So the child meets the types of its paths once while
// descriptors are free: a warning line, an answered request and a client
// that leaves without one.
void MeetTheServersTypes(LoopServer* loop, int port) {
  ZLOG(lm::kWarn, "descriptor test: warm-up before running out");
  {
    RawClient answered(port);
    if (!answered.Send(kRequest) || answered.ReadAll(3000).find("ok") == std::string::npos) _exit(5);
  }
  {
    RawClient silent(port);
  }
  if (!loop->WaitFor([&] { return loop->server()->connection_count() == 0; }, 5000)) _exit(6);
}

// The server side, in a child process of its own with a lower descriptor
// limit: listens, sends its port, then answers each byte from
// ctl with a report line until ctl closes. SIGPIPE keeps its default
// action, as in a host that does not ignore it: every client that goes away
// must end in an error code inside the server, never in the signal.
[[noreturn]] void RunServerWithFewDescriptors(int ctl, rlim_t descriptors) {
  signal(SIGPIPE, SIG_DFL);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = descriptors;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
  {
    LogLines log(lm::kWarn);
    LoopServer loop;
    loop.RunOnLoop([&] {
      loop.server()->AddHandler("*", [](http::Request&&, http::Responder* r) { r->Send("ok"); });
    });
    const int port = loop.Listen();
    if (port <= 0) _exit(3);
    MeetTheServersTypes(&loop, port);
    std::string line = std::to_string(port) + "\n";
    if (!SendLine(ctl, line)) _exit(4);
    char ask;
    while (read(ctl, &ask, 1) == 1) {
      ExhaustionReport r;
      loop.RunOnLoop([&] {
        r.port = loop.server()->port();
        r.starved_accepts = static_cast<long>(loop.server()->starved_accept_count());
      });
      r.accept_warnings = static_cast<int>(log.With("accept failed").size());
      r.listen_failures = static_cast<int>(log.With("listen failed").size());
      line = std::to_string(r.port) + " " + std::to_string(r.accept_warnings) + " " +
             std::to_string(r.listen_failures) + " " + std::to_string(r.starved_accepts) + "\n";
      if (!SendLine(ctl, line)) break;
    }
  }
  _exit(0);
}

// One line from fd within timeout_ms; "" on timeout or end.
std::string ReadLine(int fd, int timeout_ms) {
  std::string line;
  const Clock::time_point start = Clock::now();
  char c;
  while (LimitsMsSince(start) < timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (read(fd, &c, 1) != 1) return "";
    if (c == '\n') return line;
    line += c;
  }
  return "";
}

// A server whose process runs out of descriptors stops accepting for a
// moment and keeps its socket: connections wait in the backlog, and once
// descriptors are free again a request to the same port is answered. The
// server runs in a child process so the lowered limit stays there.
TEST(HttpServerDescriptorsE2E, OutOfDescriptorsPausesAcceptAndKeepsThePort) {
  constexpr rlim_t kChildDescriptors = 64;
  constexpr int kClients = 200;  // well past the child's limit
  int ctl[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ctl), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ctl[0]);
    RunServerWithFewDescriptors(ctl[1], kChildDescriptors);
  }
  close(ctl[1]);
  // Ends the child once ctl closes (killing it after 5 s); its exit status.
  struct Reaper {
    pid_t pid;
    int fd;
    int status = -1;
    int Reap() {
      if (pid <= 0) return status;
      close(fd);
      for (int i = 0; i < 50 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(100000);
      if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
      pid = -1;
      return status;
    }
    ~Reaper() { Reap(); }
  } reaper{child, ctl[0]};
  const int port = atoi(ReadLine(ctl[0], 10000).c_str());
  ASSERT_GT(port, 0);
  auto report = [&] {
    ExhaustionReport r;
    if (!SendLine(ctl[0], "?")) return r;
    std::istringstream in(ReadLine(ctl[0], 10000));
    in >> r.port >> r.accept_warnings >> r.listen_failures >> r.starved_accepts;
    return r;
  };

  struct Clients {
    std::vector<int> fds;
    void CloseAll() {
      for (int fd : fds) ::close(fd);
      fds.clear();
    }
    ~Clients() { CloseAll(); }
  } clients;
  for (int i = 0; i < kClients; ++i) {
    int fd = ConnectNonBlocking(port);
    if (fd >= 0) clients.fds.push_back(fd);
  }
  ExhaustionReport during;
  const Clock::time_point start = Clock::now();
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    during = report();
  } while (during.accept_warnings < 1 && LimitsMsSince(start) < 10000);
  EXPECT_EQ(during.port, port);
  EXPECT_GE(during.accept_warnings, 1) << "the child never ran out of descriptors";
  EXPECT_EQ(during.listen_failures, 0);

  // Still out of descriptors (the clients wait in the backlog, well within
  // the request time-out of those held): the listener tries again once per
  // pause, not on every loop turn. A listener spinning on accept would
  // fail thousands of times in this window, while warning just as often.
  const ExhaustionReport window_start = report();
  const Clock::time_point window_from = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const ExhaustionReport window_end = report();
  const int64_t window_ms = LimitsMsSince(window_from);
  ASSERT_GE(window_start.starved_accepts, 1);
  const long attempts = window_end.starved_accepts - window_start.starved_accepts;
  EXPECT_GE(attempts, 1) << "accept was never tried again in " << window_ms << " ms";
  EXPECT_LE(attempts, window_ms / static_cast<int64_t>(http::HttpListener::kAcceptPauseMs) + 3)
      << "accept tried " << attempts << " times in " << window_ms << " ms";

  clients.CloseAll();
  // The closed clients are accepted and let go; then a request is served on
  // the port the server had from the start.
  std::string answer;
  for (int attempt = 0; attempt < 50 && answer.find("HTTP/1.1 200") == std::string::npos; ++attempt) {
    RawClient client(port);
    if (client.connected() && client.Send(kRequest)) answer = client.ReadAll(3000);
    if (answer.find("HTTP/1.1 200") == std::string::npos) usleep(100000);
  }
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  EXPECT_NE(answer.find("ok"), std::string::npos) << answer;
  const ExhaustionReport after = report();
  EXPECT_EQ(after.port, port);
  EXPECT_EQ(after.listen_failures, 0);
  // Every client went away under the server, which keeps SIGPIPE at its
  // default: it ends normally once told to.
  const int status = reaper.Reap();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                              : "exit status " + std::to_string(WEXITSTATUS(status)));
}

}  // namespace
}  // namespace zq
