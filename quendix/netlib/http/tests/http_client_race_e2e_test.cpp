// The connect race against real black holes: a private network namespace
// whose loopback carries answering and silent addresses of both families,
// the silent ones made so by an nftables rule that drops their SYNs.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "quendix/netlib/http/dns_manager.h"
#include "quendix/netlib/http/http_client.h"
#include "quendix/netlib/http/http_context.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"

namespace zq {
namespace {

// Checks how the client races connections to several addresses of one name when some of them never
// answer. The suite's setup builds one network namespace whose loopback holds every test address,
// plus firewall rules that drop and count connection attempts to the silent ones. Each case then
// runs on a thread inside that namespace, where a small server and a client meet. The outcome is
// judged from three sides: what the client reports, which local addresses the server saw, and how
// far the drop counters moved. The namespace and its counters are shared by all tests of the
// suite.
constexpr int kPort = 8080;
constexpr char kNsPrefix[] = "zqrace";
// Answering and black-holed addresses, all on the namespace's loopback.
const char* const kOpenIps[] = {"10.77.0.1", "fd77::1"};
// The server listens on every address, so these are silent only through the drop rules built from
// this list. Without the rules they would answer like the others.
const char* const kSilentIps[] = {"10.77.0.2", "fd77::2", "fd77::3"};

// Success means exit status 0. For a pipeline that is the status of its last command, and the
// redirections also apply to that command alone.
bool Shell(const std::string& command) {
  int status = -1;
  zq_test::ShellOutput(command + " >/dev/null 2>&1", &status);
  return status == 0;
}

DnsIPAddr Addr(const std::string& ip) {
  return DnsIPAddr{ip, static_cast<uint8_t>(ip.find(':') != std::string::npos ? 1 : 0)};
}

// An HTTP server on every address of the namespace's port: one short answer
// per connection, recording the local address each connection reached.
class AddressRecordingServer {
 public:
  // Must be called on a thread already inside the namespace: a socket belongs to the namespace of
  // the thread that creates it. If only one listener opens, the destructor closes it.
  bool Start() {
    fds_[0] = Listen(AF_INET);
    fds_[1] = Listen(AF_INET6);
    if (fds_[0] < 0 || fds_[1] < 0) return false;
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  ~AddressRecordingServer() {
    // The thread is joined before the listeners are closed, so Run never polls a closed
    // descriptor. Its 50 ms poll bounds how long an idle server takes to notice the flag.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  std::vector<std::string> served() {
    std::lock_guard<std::mutex> lock(mutex_);
    return served_;
  }

 private:
  static int Listen(int family) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Each race binds the same port again, and this server closes its connections first, so
    // sockets of the previous race may still be in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    int rc;
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kPort);
      rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    } else {
      // Without this the IPv6 wildcard socket would also claim IPv4, and clash with the IPv4
      // listener already bound to the port.
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(kPort);
      rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    if (rc != 0 || listen(fd, 16) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  void Run() {
    while (!stop_) {
      pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      for (const pollfd& one : p) {
        if (!(one.revents & POLLIN)) continue;
        int conn = accept4(one.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn >= 0) Serve(conn);
      }
    }
  }

  void Serve(int conn) {
    sockaddr_storage local{};
    socklen_t len = sizeof(local);
    // The listener is bound to the wildcard address, so only the accepted socket tells which
    // address the client dialled.
    getsockname(conn, reinterpret_cast<sockaddr*>(&local), &len);
    char text[INET6_ADDRSTRLEN] = {};
    if (local.ss_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, text, sizeof(text));
    } else {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, text, sizeof(text));
    }
    {
      // Recorded before the request is read, so a connection that never sends one is counted too.
      // The lock is released before the blocking read.
      std::lock_guard<std::mutex> lock(mutex_);
      served_.push_back(text);
    }
    std::string head = zq_conn_test::ReadUntil(conn, "\r\n\r\n", 3000);
    if (head.find("\r\n\r\n") != std::string::npos) {
      std::string body = text;
      zq_conn_test::WriteAll(conn, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    close(conn);
  }

  int fds_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> served_;
};

// Owns the namespace for the whole suite. A missing prerequisite fills skip_reason_ and skips the
// tests, while a failure after the namespace exists fills setup_error_ and fails them.
class RaceNamespaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) {
      skip_reason_ = "needs root for network namespaces";
      return;
    }
    if (!Shell("command -v ip") || !Shell("command -v nft")) {
      skip_reason_ = "ip or nft missing";
      return;
    }
    RemoveStaleNamespaces();
    name_ = kNsPrefix + std::to_string(getpid());
    // A dead process may have left a namespace under the pid this process now has.
    // RemoveStaleNamespaces keeps it, because that pid is alive again, so it is deleted here;
    // failure is the normal case and is ignored.
    Shell("ip netns del " + name_);
    if (!Shell("ip netns add " + name_)) {
      skip_reason_ = "ip netns unavailable";
      return;
    }
    // Set before the remaining steps, so that teardown deletes the namespace even when they fail.
    created_ = true;
    // Loopback starts down in a new namespace, and nothing could connect before it is up.
    bool ok = Ip("link set lo up");
    for (const char* ip : kOpenIps) ok = ok && AddAddress(ip);
    for (const char* ip : kSilentIps) ok = ok && AddAddress(ip);
    std::string rules = "table inet zqrace {\n chain in {\n  type filter hook input priority 0;\n";
    for (const char* ip : kSilentIps) {
      // For fd77::2 this yields "ip6 daddr fd77::2 tcp flags & (syn | ack) == syn counter drop".
      // Only opening SYNs match, and the counter is what DroppedSyns reads back.
      rules += std::string("  ") + (Addr(ip).family ? "ip6" : "ip") + " daddr " + ip +
               " tcp flags & (syn | ack) == syn counter drop\n";
    }
    rules += " }\n}\n";
    ok = ok && Shell("printf '%s' '" + rules + "' | ip netns exec " + name_ + " nft -f -");
    if (!ok) setup_error_ = "could not set up the namespace's addresses or nftables rules";
  }
  static void TearDownTestSuite() {
    if (created_) Shell("ip netns del " + name_);
    created_ = false;
  }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  }

  static bool Ip(const std::string& args) { return Shell("ip -n " + name_ + " " + args); }
  static bool AddAddress(const std::string& ip) {
    return Ip("addr add " + ip + (Addr(ip).family ? "/128" : "/32") + " dev lo");
  }
  // Namespaces of ours whose test process died without cleaning up.
  static void RemoveStaleNamespaces() {
    std::string list = zq_test::ShellOutput("ip netns list 2>/dev/null");
    std::regex re(std::string(kNsPrefix) + "([0-9]+)");
    for (std::sregex_iterator it(list.begin(), list.end(), re), end; it != end; ++it) {
      std::string pid = (*it)[1];
      // For "zqrace4242" the first group is 4242 and the whole match is the namespace name. A
      // namespace whose pid is still running is left alone, since another run may be using it.
      if (access(("/proc/" + pid).c_str(), F_OK) != 0) Shell("ip netns del " + (*it)[0].str());
    }
  }
  // SYNs the nftables rule has dropped for `ip` so far.
  static int DroppedSyns(const std::string& ip) {
    std::string rules = zq_test::ShellOutput("ip netns exec " + name_ + " nft list table inet zqrace");
    std::smatch m;
    // The dots are escaped, the space after the address stops a longer address from matching, and
    // [^\n]* keeps the search on that rule's own line. The result is -1 when no line matches.
    std::regex re("daddr " + std::regex_replace(ip, std::regex("[.]"), "\\.") +
                  " [^\\n]*packets ([0-9]+)");
    return std::regex_search(rules, m, re) ? std::stoi(m[1]) : -1;
  }

  // Runs fn on a thread that joined the namespace; the switch dies with the
  // thread, so the test process itself never moves.
  static void InNamespace(const std::function<void()>& fn) {
    // A failed ASSERT returns from this lambda only: fn is then not run, and the caller continues
    // with its outcome at the defaults. The join lets fn capture the caller's locals by reference.
    std::thread t([&] {
      const std::string path = "/var/run/netns/" + name_;
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << path;
      ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
      close(fd);
      fn();
    });
    t.join();
  }

  static std::string name_;
  static std::string skip_reason_;
  static std::string setup_error_;
  static bool created_;
};

std::string RaceNamespaceTest::name_;
std::string RaceNamespaceTest::skip_reason_;
std::string RaceNamespaceTest::setup_error_;
bool RaceNamespaceTest::created_ = false;

struct RaceOutcome {
  bool done = false;
  // -1 means that no error callback came; Race waits on this value, so it must stay distinct from
  // the client's codes.
  int error = -1;
  std::string body;
  std::string winner;
  std::string first_ip;
  size_t pending = 0;
  int64_t elapsed_ms = 0;
  std::vector<std::string> served;
};

// One request for a name pinned to `ips`, raced over IPv4 and IPv6.
RaceOutcome Race(const std::string& domain, const std::vector<std::string>& ips,
                 uint64_t delay_ms, uint64_t connect_timeout_ms) {
  RaceOutcome out;
  AddressRecordingServer server;
  if (!server.Start()) {
    ADD_FAILURE() << "server did not start";
    return out;
  }
  zq_conn_test::TestLoop loop;
  DnsManager dns(loop.base(), "", true, "");
  HttpContext context(&dns, "", true, "");
  std::vector<DnsIPAddr> pinned;
  for (const std::string& ip : ips) pinned.push_back(Addr(ip));
  dns.AddLocalHost(domain, pinned);

  auto client = std::make_unique<AsyncClient>(&context, "[Race]", true);
  client->SetIpType(2);
  client->multi_ip_connect = true;
  client->multi_ip_delay = delay_ms;
  client->multi_ip_count = 3;
  client->multi_ip_count_v4 = 1;
  client->connect_timeout_ms = connect_timeout_ms;
  client->OnDoneCallback = [&] { out.done = true; };
  client->OnErrorCallback = [&](int code) { out.error = code; };
  auto start = std::chrono::steady_clock::now();
  if (client->Get("http://" + domain + ":" + std::to_string(kPort) + "/") != 0) {
    ADD_FAILURE() << "Get refused";
    return out;
  }
  // The limit lies above both connect time-outs used here, 10000 and 700 ms, so the client's own
  // timer ends a silent race first.
  EXPECT_TRUE(loop.RunUntil([&] { return out.done || out.error != -1; }, 30000));
  out.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
  // Everything taken from the client has to be copied before the reset below.
  out.body = client->response().body;
  out.winner = client->target().address.ip;
  out.first_ip = client->first_conn_ip();
  out.pending = client->pending_connection_count();
  client.reset();
  // The server records an address before it replies, so a finished request is already in this
  // list.
  out.served = server.served();
  return out;
}

TEST_F(RaceNamespaceTest, FirstEstablishedWinsIpv6First) {
  struct Case {
    const char* name;
    std::vector<std::string> ips;  // as the name resolves, IPv4 listed first
    std::string want_first;        // the first candidate started
    std::string want_winner;
    std::vector<std::string> want_dropped;  // silent addresses that must have been tried
    std::vector<std::string> want_untried;
    int64_t min_ms;  // the race cannot end sooner (starts are staggered)
    int64_t max_ms;
  };
  // Long enough that a loaded machine still answers within one delay.
  constexpr uint64_t kDelayMs = 1000;
  // With starts 1000 ms apart, the second candidate begins at 1000 ms and the third at 2000 ms.
  // The lower bounds 980 and 1980 leave 20 ms of slack; the upper ones allow for a loaded machine.
  const Case cases[] = {
      {"silent IPv6 first, IPv4 wins after one delay",
       {"10.77.0.1", "fd77::2"}, "fd77::2", "10.77.0.1", {"fd77::2"}, {}, 980, 4000},
      {"answering IPv6 wins before IPv4 starts",
       {"10.77.0.2", "fd77::1"}, "fd77::1", "fd77::1", {}, {"10.77.0.2"}, 0, 1000},
      {"two silent IPv6, then IPv4 wins after two delays",
       {"10.77.0.1", "10.77.0.2", "fd77::2", "fd77::3"}, "fd77::2", "10.77.0.1",
       {"fd77::2", "fd77::3"}, {"10.77.0.2"}, 1980, 6000},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> dropped_before, untried_before;
    // The counters keep growing across cases, and fd77::2 is tried in two of them, so only the
    // change during this race counts.
    for (const auto& ip : c.want_dropped) dropped_before.push_back(DroppedSyns(ip));
    for (const auto& ip : c.want_untried) untried_before.push_back(DroppedSyns(ip));
    RaceOutcome out;
    InNamespace([&] { out = Race("race" + std::to_string(n++) + ".test", c.ips, kDelayMs, 10000); });
    ASSERT_TRUE(out.done) << "error " << out.error;
    EXPECT_EQ(out.first_ip, c.want_first);
    EXPECT_EQ(out.winner, c.want_winner);
    EXPECT_EQ(out.body, c.want_winner);  // the server saw the winner's address
    // Exactly one entry: no losing candidate reached the server, not even without sending a
    // request.
    EXPECT_EQ(out.served, std::vector<std::string>({c.want_winner}));
    EXPECT_EQ(out.pending, 0u);  // losers are gone once one connects
    EXPECT_GE(out.elapsed_ms, c.min_ms);
    EXPECT_LT(out.elapsed_ms, c.max_ms);
    for (size_t i = 0; i < c.want_dropped.size(); ++i) {
      // Greater, not one more, because the kernel may resend an unanswered SYN.
      EXPECT_GT(DroppedSyns(c.want_dropped[i]), dropped_before[i]) << c.want_dropped[i];
    }
    for (size_t i = 0; i < c.want_untried.size(); ++i) {
      EXPECT_EQ(DroppedSyns(c.want_untried[i]), untried_before[i]) << c.want_untried[i];
    }
  }
}

TEST_F(RaceNamespaceTest, AllSilentEndsAtTheOneConnectTimer) {
  RaceOutcome out;
  // Starts 100 ms apart put all three candidates under way well before the 700 ms time-out. The
  // 680 ms bound below then shows that the race did not give up early.
  InNamespace([&] { out = Race("silent.test", {"10.77.0.2", "fd77::2", "fd77::3"}, 100, 700); });
  EXPECT_FALSE(out.done);
  EXPECT_EQ(out.error, kClientConnectTimeout);
  EXPECT_GE(out.elapsed_ms, 680);
  EXPECT_LT(out.elapsed_ms, 5000);
  EXPECT_TRUE(out.served.empty());
}

}  // namespace
}  // namespace zq
