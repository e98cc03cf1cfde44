// The edge-node range sources against nginx nodes on distinct loopback
// addresses and the fake seeds tracker (which decodes the real gzip+AES
// query): single-node failover, multi-URL racing, parallel pieces handed
// over in order, and the error codes an owner sees.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quendix/netlib/base/tests/rss_measurable.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/base/range_body.h"
#include "quendix/src/core/config/http_config.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/http/duz_multi_http_task.h"
#include "quendix/src/core/http/edge_node_sources.h"
#include "quendix/src/core/http/http_duz_peer.h"
#include "quendix/src/core/http/http_task.h"
#include "quendix/src/core/http/tests/edge_node_fixture_helper.h"
#include "quendix/src/core/report/tests/report_test_helper.h"
#include "quendix/src/core/report/report_manager.h"
#include "quendix/src/core/report/report_record.h"
#include "quendix/src/core/stats/stats_range_end.h"
#include "quendix/src/core/swarm/tests/swarm_fixture_helper.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace {

// The fake tracker service answers the seeds tracker too.
using FakeTracker = zq_drip_test::FakeTrackerProc;

using zq_conn_test::TestLoop;
using zq_edge_test::Answer;
using zq_edge_test::LogLine;
using zq_edge_test::Node;
using zq_edge_test::NodeEntry;
using zq_test::FreeLoopbackPort;
using zq_test::ScratchDir;
using zq_test::ShellOutput;

constexpr uint64_t kMiB = 1048576;

std::string Sha256(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  char hex[2 * SHA256_DIGEST_LENGTH + 1];
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 4) {
    const uint32_t v = gen();
    for (size_t k = 0; k < 4 && i + k < n; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

// SHA-256 of a stream, hex.
class Sha256Stream {
 public:
  Sha256Stream() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256Stream() { EVP_MD_CTX_free(ctx_); }
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Add(const char* data, size_t length) { EVP_DigestUpdate(ctx_, data, length); }
  std::string Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, digest, &n);
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    for (unsigned int i = 0; i < n; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return std::string(hex, 2 * n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// A large sparse file costs no disk and little time: zeros but for 32
// pseudo-random bytes every MiB, so bytes delivered in the wrong place
// change the hash.
constexpr uint64_t kMarkStride = 1048576;
constexpr size_t kMarkLength = 32;

void MarkOf(uint64_t block, char* out) {
  uint64_t x = block * 0x9E3779B97F4A7C15ull + 29;
  for (size_t k = 0; k < kMarkLength; k += 8) {
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    memcpy(out + k, &x, 8);
  }
}

// The sparse file's bytes [offset, offset + length).
void SparseBytes(uint64_t offset, size_t length, char* out) {
  memset(out, 0, length);
  char mark[kMarkLength];
  const uint64_t end = offset + length;
  for (uint64_t b = offset / kMarkStride; b * kMarkStride < end; ++b) {
    const uint64_t m0 = b * kMarkStride, m1 = m0 + kMarkLength;
    const uint64_t lo = std::max(m0, offset), hi = std::min(m1, end);
    if (lo >= hi) continue;
    MarkOf(b, mark);
    memcpy(out + (lo - offset), mark + (lo - m0), hi - lo);
  }
}

bool MakeSparseFile(const std::string& path, uint64_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
  char mark[kMarkLength];
  for (uint64_t b = 0; ok && b * kMarkStride < size; ++b) {
    MarkOf(b, mark);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kMarkLength, size - b * kMarkStride));
    ok = pwrite(fd, mark, n, static_cast<off_t>(b * kMarkStride)) == static_cast<ssize_t>(n);
  }
  return close(fd) == 0 && ok;
}

std::string SparseSha256(uint64_t start, uint64_t end) {  // inclusive end
  Sha256Stream sha;
  std::string buf(4 * kMiB, '\0');
  for (uint64_t pos = start; pos <= end;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), end - pos + 1));
    SparseBytes(pos, n, &buf[0]);
    sha.Add(buf.data(), n);
    pos += n;
  }
  return sha.Hex();
}

// This process's resident set size, or its peak since ResetPeakRss ("VmHWM"), in bytes.
uint64_t RssBytes(const char* key = "VmRSS:") {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(strlen(key))) * 1024;
  }
  return 0;
}
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

uint64_t RangeStart(const std::string& range) {  // "bytes=N-..." → N
  return std::stoull(range.substr(6));
}

// What an owner sees of a range source.
struct Owner {
  std::string got;
  uint64_t start = 0;
  int ready = 0, heads = 0, done = 0;
  std::vector<int> errors;
  bool in_order = true;
  std::function<void(const RangeBody&)> on_body;
  void Attach(RangeTask* t) {
    t->onReadyCallback_ = [this] { ++ready; };
    t->onHeadCallback_ = [this](const RangeHead&) {
      ++heads;
      return 0;
    };
    t->onBodyCallback_ = [this](const RangeBody& b) {
      if (b.offset != start + got.size()) in_order = false;
      got.append(b.data, b.length);
      if (on_body) on_body(b);
      return 0;
    };
    t->onErrorCallback_ = [this](int code) { errors.push_back(code); };
    t->onDoneCallback_ = [this] { ++done; };
  }
};

// An owner of a large range from `start`: hashes what arrives instead of
// keeping it.
struct StreamOwner {
  Sha256Stream sha;
  uint64_t start = 0, next = 0;
  int ready = 0, done = 0;
  std::vector<int> errors;
  bool in_order = true;
  void Attach(RangeTask* t) {
    next = start;
    t->onReadyCallback_ = [this] { ++ready; };
    t->onHeadCallback_ = [](const RangeHead&) { return 0; };
    t->onBodyCallback_ = [this](const RangeBody& b) {
      if (b.offset != next) in_order = false;
      sha.Add(b.data, b.length);
      next += b.length;
      return 0;
    };
    t->onErrorCallback_ = [this](int code) { errors.push_back(code); };
    t->onDoneCallback_ = [this] { ++done; };
  }
  uint64_t received() const { return next - start; }
  std::string Digest() { return sha.Hex(); }
};

DuzMultiHttpTask* MakeMulti(Context* context, std::shared_ptr<HttpConfig> config,
                            std::unique_ptr<DuzMultiHttpTask>* holder) {
  *holder = std::make_unique<DuzMultiHttpTask>(context, std::move(config), nullptr, "[E2E]");
  return holder->get();
}

class EdgeNodeE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tracker_ = new FakeTracker();
    dir_ = new ScratchDir("zqedge");
    file_ = RandomBytes(40 * kMiB, 29);
    mkdir(dir_->File("www").c_str(), 0755);
    mkdir(dir_->File("www/reuse").c_str(), 0755);
    mkdir(dir_->File("other").c_str(), 0755);
    ASSERT_TRUE(dir_->Write("www/file.bin", file_));
    ASSERT_TRUE(dir_->Write("www/reuse/file.bin", "x"));
    ASSERT_TRUE(dir_->Write("other/file.bin", RandomBytes(41 * kMiB, 5)));
    // nginx workers read the roots as the nobody user.
    ShellOutput("chmod -R a+rX '" + dir_->path() + "'");
  }
  static void TearDownTestSuite() {
    delete tracker_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_GT(tracker_->port(), 0);
    tracker_->Reset();
    test::HoldReports();
    saved_ = std::make_unique<TrackerConfig>(TrackerConfig::Instance());
    TrackerConfig::Instance().TrackerURL = tracker_->Url("/api/sdk/get_seeds");
    context_ = std::make_unique<Context>(loop_.base());
    config_ = std::make_shared<HttpConfig>("[E2E]");
  }
  void TearDown() override {
    task_.reset();
    context_.reset();
    TrackerConfig::Instance() = *saved_;
  }
  std::unique_ptr<Node> StartNode(const std::string& ip, const std::string& rate = "0",
                                  const std::string& root = "www", int ports = 1,
                                  std::set<int> refusing = {}) {
    Node::Options o;
    o.ip = ip;
    o.root = dir_->File(root);
    o.limit_rate = rate;
    o.ports = ports;
    o.refusing_ports = std::move(refusing);
    auto node = std::make_unique<Node>(o);
    EXPECT_TRUE(node->Start());
    return node;
  }
  // Nodes on 127.0.0.2 and up, one a rate, each named "node<i>" in *pl.
  std::vector<std::unique_ptr<Node>> StartNodes(const std::vector<std::string>& rates, nlohmann::json* pl,
                                                const std::string& root = "www") {
    std::vector<std::unique_ptr<Node>> nodes;
    for (size_t i = 0; i < rates.size(); ++i) {
      nodes.push_back(StartNode("127.0.0." + std::to_string(2 + i), rates[i], root));
      pl->push_back(NodeEntry("node" + std::to_string(i), nodes.back()->Url()));
    }
    return nodes;
  }
  // The node serving at the peer's address; nullptr when none.
  static Node* NodeOf(const std::vector<std::unique_ptr<Node>>& nodes, const HttpPeer* peer) {
    for (const auto& node : nodes) {
      if (node->ip() == peer->GetIp()) return node.get();
    }
    return nullptr;
  }
  // Root "big" holding file.bin, a sparse file of kBigSize bytes.
  static constexpr uint64_t kBigSize = 5 * 1024 * kMiB;
  void MakeBigRoot() {
    mkdir(dir_->File("big").c_str(), 0755);
    ASSERT_TRUE(MakeSparseFile(dir_->File("big/file.bin"), kBigSize));
    ShellOutput("chmod -R a+rX '" + dir_->File("big") + "'");
  }
  std::string Slice(uint64_t start, uint64_t end) const {  // inclusive end
    return file_.substr(start, end - start + 1);
  }
  int TrackerRequestCount() { return static_cast<int>(tracker_->Requests().size()); }
  template <typename AnyOwner>
  bool WaitReady(AnyOwner& o, int timeout_ms = 5000) {
    return loop_.RunUntil([&] { return o.ready > 0 || !o.errors.empty(); }, timeout_ms) &&
           o.ready > 0;
  }
  bool WaitDone(Owner& o, int done_before, int timeout_ms = 20000) {
    const bool ended = loop_.RunUntil([&] { return o.done > done_before || !o.errors.empty(); }, timeout_ms);
    return ended && o.done > done_before;
  }
  // The tracker queues `answer`; then a Task of the fixture's settings (held
  // in task_) with o attached, opened on the fixture's URL and ready, is
  // *task.
  template <typename Task, typename AnyOwner>
  ::testing::AssertionResult OpenTask(const nlohmann::json& answer, AnyOwner* o, Task** task,
                                      unsigned ready_timeout_ms = 0) {
    tracker_->Queue(answer);
    auto made = std::make_unique<Task>(context_.get(), config_, nullptr, "[E2E]");
    *task = made.get();
    task_ = std::move(made);
    o->Attach(*task);
    const int rc = (*task)->Open(url_, ready_timeout_ms);
    if (rc != 0) return ::testing::AssertionFailure() << "Open returned " << rc;
    if (!WaitReady(*o)) return ::testing::AssertionFailure() << "not ready, error " << FirstError(*o);
    return ::testing::AssertionSuccess();
  }
  template <typename AnyOwner>
  static int FirstError(const AnyOwner& o) {
    return o.errors.empty() ? 0 : o.errors[0];
  }
  int WaitError(Owner& o, int timeout_ms = 8000) {
    if (!loop_.RunUntil([&] { return !o.errors.empty(); }, timeout_ms)) return 0;
    return o.errors.front();
  }

  static FakeTracker* tracker_;
  static ScratchDir* dir_;
  static std::string file_;
  TestLoop loop_;
  std::unique_ptr<TrackerConfig> saved_;
  std::unique_ptr<Context> context_;
  std::shared_ptr<HttpConfig> config_;
  std::unique_ptr<RangeTask> task_;  // the task OpenTask made
  const std::string url_ = "http://origin.example/file.bin";
};

FakeTracker* EdgeNodeE2E::tracker_ = nullptr;
ScratchDir* EdgeNodeE2E::dir_ = nullptr;
std::string EdgeNodeE2E::file_;

// ---------------------------------------------------------------- HttpTask

// The whole file from one node over the connection made when the task
// pre-connected; the player's credentials never reach a node.
TEST_F(EdgeNodeE2E, HttpTaskServesWholeFileOverPreConnection) {
  nlohmann::json pl = nlohmann::json::array();
  std::vector<std::unique_ptr<Node>> nodes = StartNodes({"0", "0", "0"}, &pl);
  tracker_->Queue(Answer(pl, file_.size()));
  HttpTask task(context_.get(), config_, nullptr, "[E2E]");
  HeaderMap headers;
  headers["Cookie"] = "session=secret";
  headers["Authorization"] = "Bearer secret";
  task.SetRequestHeaders(headers);
  task.user_agent_ = "player/1";
  Owner o;
  o.Attach(&task);
  ASSERT_EQ(task.Open(url_, 0), 0);
  EXPECT_EQ(task.Open(url_, 0), kEdgeWrongState);
  EXPECT_EQ(task.Request(0, 10), kEdgeWrongState);
  ASSERT_TRUE(WaitReady(o));
  // Let every node's pre-connection finish.
  ASSERT_TRUE(loop_.RunUntil([&] { return task.formal_peer_count() == 3; }, 3000));
  EXPECT_EQ(task.Request(10, 5), kEdgeBadRange);
  EXPECT_EQ(task.Request(0, file_.size()), kEdgeBadRange);
  ASSERT_EQ(task.Request(0, UINT64_MAX), 0);
  ASSERT_TRUE(WaitDone(o, 0)) << FirstError(o);
  EXPECT_TRUE(o.in_order);
  EXPECT_EQ(Sha256(o.got), Sha256(file_));
  EXPECT_EQ(task.status_, kRangeTaskReady);
  // A second range on the same node and connection.
  o.got.clear();
  o.start = 1000;
  ASSERT_EQ(task.Request(1000, 1999), 0);
  ASSERT_TRUE(WaitDone(o, 1));
  EXPECT_EQ(o.got, Slice(1000, 1999));

  nlohmann::json reqs = tracker_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0]["errors"].empty()) << reqs[0].dump();
  EXPECT_EQ(reqs[0]["json"]["surl"], url_);
  EXPECT_EQ(reqs[0]["json"]["ofs"], 0);
  EXPECT_EQ(reqs[0]["json"]["rt"], 4);
  EXPECT_EQ(reqs[0]["json"]["ua"], "player/1");

  int served = 0;
  for (auto& node : nodes) {
    std::vector<LogLine> lines = node->Lines();
    if (lines.empty()) continue;
    ++served;
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].range, "bytes=0-" + std::to_string(file_.size() - 1));
    EXPECT_EQ(lines[0].status, 206);
    EXPECT_EQ(lines[1].range, "bytes=1000-1999");
    // One connection from pre-connect to the last request (the first one
    // nginx accepted after the readiness probe).
    EXPECT_EQ(lines[0].connection, lines[1].connection);
    EXPECT_EQ(lines[0].connection, 2);
    for (const LogLine& l : lines) {
      EXPECT_EQ(l.cookie, "-");
      EXPECT_EQ(l.auth, "-");
    }
  }
  EXPECT_EQ(served, 1);
}

// The serving node stops mid-range: the range goes on from the next missing
// byte on another node, each byte once.
TEST_F(EdgeNodeE2E, HttpTaskFailsOverMidRange) {
  nlohmann::json pl = nlohmann::json::array();
  std::vector<std::unique_ptr<Node>> nodes = StartNodes({"4m", "4m", "4m"}, &pl);
  Owner o;
  HttpTask* task = nullptr;
  ASSERT_TRUE(OpenTask(Answer(pl, file_.size()), &o, &task));
  ASSERT_TRUE(loop_.RunUntil([&] { return task->formal_peer_count() == 3; }, 3000));
  const uint64_t end = 8 * kMiB - 1;
  ASSERT_EQ(task->Request(0, end), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return o.got.size() >= 2 * kMiB; }, 10000));
  ASSERT_NE(task->current_peer(), nullptr);
  const std::string serving = task->current_peer()->GetIp();
  Node* stopped = nullptr;
  for (auto& node : nodes) {
    if (node->ip() == serving) stopped = node.get();
  }
  ASSERT_NE(stopped, nullptr) << serving;
  const uint64_t delivered_at_stop = o.got.size();
  stopped->Stop();
  ASSERT_TRUE(WaitDone(o, 0)) << FirstError(o);
  EXPECT_TRUE(o.in_order);
  EXPECT_EQ(o.got.size(), end + 1);
  EXPECT_EQ(Sha256(o.got), Sha256(Slice(0, end)));
  uint64_t resumed_at = 0;
  for (auto& node : nodes) {
    if (node.get() == stopped) continue;
    for (const LogLine& l : node->Lines()) {
      if (l.range.rfind("bytes=", 0) == 0) resumed_at = RangeStart(l.range);
    }
  }
  EXPECT_GE(resumed_at, delivered_at_stop);
  EXPECT_LT(resumed_at, end);
}

// What an owner sees when no node can serve.
TEST_F(EdgeNodeE2E, HttpTaskErrorCodes) {
  auto node = StartNode("127.0.0.2");
  struct Case {
    const char* name;
    nlohmann::json reply;
    unsigned ready_timeout_ms;
    int want;
  } cases[] = {
      {"tracker 500", {{"status", 500}, {"raw", "oops"}}, 0, kEdgeTrackerFailed},
      {"empty node list", Answer(nlohmann::json::array(), 0), 0, kEdgeNoNode},
      {"every pre-connect fails at once",
       Answer({NodeEntry("a", "ftp://127.0.0.2/x"), NodeEntry("b", "gopher://h/y")}, 0), 0,
       kEdgeNoNode},
      {"black-holed node", Answer({NodeEntry("bh", "http://127.0.0.9:81/file.bin")}, 0), 400,
       kEdgeReadyTimeout},
  };
  ShellOutput("nft add table ip zqedge && nft 'add chain ip zqedge out { type filter hook output "
              "priority 0; }' && nft add rule ip zqedge out ip daddr 127.0.0.9 drop");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tracker_->Queue(c.reply);
    HttpTask task(context_.get(), config_, nullptr, "[E2E]");
    Owner o;
    o.Attach(&task);
    ASSERT_EQ(task.Open(url_, c.ready_timeout_ms), 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitError(o), c.want);
    if (c.want == kEdgeReadyTimeout) {
      EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(380));
      EXPECT_EQ(task.status_, kRangeTaskClosed);
    }
    EXPECT_EQ(o.ready, 0);
  }
  ShellOutput("nft delete table ip zqedge");

  // A lone node answering a "bhc" status with no body: refused, then -21.
  config_->duz_http_code = {425};
  Owner o;
  HttpTask* task = nullptr;
  ASSERT_TRUE(
      OpenTask(Answer({NodeEntry("lone", node->Url("/reuse/file.bin"))}, file_.size()), &o, &task));
  ASSERT_EQ(task->Request(0, 99), 0);
  EXPECT_EQ(WaitError(o), kEdgeNoNode);
  EXPECT_EQ(o.heads, 0);
}

// With "pip" the IPv6 node is waited for and chosen first; its "bhc" answer
// with an empty body moves the range to the IPv4 node.
TEST_F(EdgeNodeE2E, HttpTaskMovesRangeOffReuseStatusNode) {
  auto v6 = StartNode("::1");
  auto v4 = StartNode("127.0.0.2");
  config_->duz_http_code = {425};
  config_->prefer_ipv6_peer = true;
  config_->max_wait_ipv6_time = 1000;
  Owner o;
  HttpTask* task = nullptr;
  ASSERT_TRUE(OpenTask(Answer({NodeEntry("v4", v4->Url()), NodeEntry("v6", v6->Url("/reuse/file.bin"))},
                              file_.size()),
                       &o, &task));
  EXPECT_EQ(task->formal_peer_count(), 2u);  // ready only once the IPv6 node connected
  ASSERT_EQ(task->Request(0, kMiB - 1), 0);
  ASSERT_TRUE(WaitDone(o, 0)) << FirstError(o);
  EXPECT_EQ(o.got, Slice(0, kMiB - 1));
  // Each nginx logs a request once its answer is out, on its own time.
  ASSERT_TRUE(loop_.RunUntil([&] { return !v6->Lines().empty() && !v4->Lines().empty(); }, 5000));
  ASSERT_EQ(v6->Lines().size(), 1u);
  EXPECT_EQ(v6->Lines()[0].status, 425);
  ASSERT_EQ(v4->Lines().size(), 1u);
  EXPECT_EQ(v4->Lines()[0].status, 206);
  EXPECT_EQ(task->formal_peer_count(), 1u);
}

// Close then Open is ready at the next turn without asking the tracker.
TEST_F(EdgeNodeE2E, HttpTaskReopensOnKeptConnections) {
  auto node = StartNode("127.0.0.2");
  Owner o;
  HttpTask* task = nullptr;
  ASSERT_TRUE(OpenTask(Answer({NodeEntry("n", node->Url())}, file_.size()), &o, &task));
  ASSERT_EQ(task->Request(0, 999), 0);
  ASSERT_TRUE(WaitDone(o, 0));
  task->Close(0);
  EXPECT_EQ(task->status_, kRangeTaskClosed);
  ASSERT_EQ(task->Open(url_, 0), 0);
  loop_.RunFor(20);
  EXPECT_EQ(o.ready, 2);
  EXPECT_EQ(TrackerRequestCount(), 1);
  o.got.clear();
  o.start = 5000;
  ASSERT_EQ(task->Request(5000, 5999), 0);
  ASSERT_TRUE(WaitDone(o, 1));
  EXPECT_EQ(o.got, Slice(5000, 5999));
  // nginx writes its log line just after the last byte.
  ASSERT_TRUE(loop_.RunUntil([&] { return node->Lines().size() >= 2; }, 2000));
  ASSERT_EQ(node->Lines().size(), 2u);
  EXPECT_EQ(node->Lines()[0].connection, node->Lines()[1].connection);
}

// A task destroyed mid-range reports that range with -21 and its attributes.
TEST_F(EdgeNodeE2E, HttpTaskDestroyedMidRangeReportsRange) {
  auto node = StartNode("127.0.0.2", "1m");
  Owner o;
  HttpTask* task = nullptr;
  ASSERT_TRUE(OpenTask(Answer({NodeEntry("n", node->Url())}, file_.size()), &o, &task));
  ASSERT_EQ(task->Request(0, 4 * kMiB - 1), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return o.got.size() >= 256 * 1024; }, 5000));
  task_.reset();
  loop_.RunFor(50);
  int found = 0;
  for (const ReportRecord& r : context_->report_manager_->records()) {
    if (r.kind != StatsRangeEnd::kKind) continue;
    nlohmann::json j = nlohmann::json::parse(r.payload, nullptr, false);
    if (!j.is_object() || j.value("r", 0) != kEdgeNoNode) continue;
    ++found;
    EXPECT_EQ(j.value("rso", -1), 0);
    EXPECT_NE(j.value("info", std::string()).find("\"ht\":\"0\""), std::string::npos) << r.payload;
  }
  EXPECT_EQ(found, 1);
  EXPECT_EQ(o.errors.size(), 0u);
}

// Owners destroy the source inside each callback the sources allow it in;
// run under ASan this shows no use after free.
TEST_F(EdgeNodeE2E, OwnerDestroysSourceInsideCallbacks) {
  auto node = StartNode("127.0.0.2", "8m");
  for (int mode : {kEdgeNodeSingleMode, kEdgeNodeParallelMode}) {
    for (const char* where : {"ready", "head", "done", "error"}) {
      SCOPED_TRACE(std::string(where) + " mode " + std::to_string(mode));
      tracker_->Reset();
      if (std::string(where) == "error") {
        tracker_->Queue({{"status", 500}, {"raw", "x"}});
      } else {
        tracker_->Queue(Answer({NodeEntry("n", node->Url())}, file_.size()));
      }
      PeerSourceArgs args;
      args.context = context_.get();
      args.p2p_mode = mode;
      args.owner_tag = "[E2E]";
      args.http_config = config_;
      std::unique_ptr<RangeTask> task = context_->peer_source_factory_->CreateRangeTask(args);
      ASSERT_NE(task, nullptr);
      bool fired = false;
      auto drop = [&] {
        fired = true;
        task.reset();
      };
      task->onReadyCallback_ = [&] {
        if (std::string(where) == "ready") {
          drop();
          return;
        }
        EXPECT_EQ(task->Request(0, 2 * kMiB - 1), 0);
      };
      task->onHeadCallback_ = [&](const RangeHead&) {
        if (std::string(where) == "head") drop();
        return 0;
      };
      task->onBodyCallback_ = [](const RangeBody&) { return 0; };
      task->onDoneCallback_ = [&] {
        if (std::string(where) == "done") drop();
      };
      task->onErrorCallback_ = [&](int) {
        if (std::string(where) == "error") drop();
      };
      ASSERT_EQ(task->Open(url_, 0), 0);
      ASSERT_TRUE(loop_.RunUntil([&] { return fired; }, 8000));
      loop_.RunFor(50);
      EXPECT_EQ(task, nullptr);
    }
  }
}

// ------------------------------------------------------------- HttpDuzPeer

// One node under three URLs (three virtual hosts): every link gets the range
// with the same serial, the first 206 carries it, the range is reported once.
TEST_F(EdgeNodeE2E, DuzPeerRacesLinks) {
  struct Case {
    const char* name;
    std::set<int> refusing;
    int want_error;
    std::vector<std::string> want_keys;
  } cases[] = {
      {"three 206", {}, 0, {"0_206_1"}},
      {"425, 425, 206", {0, 1}, 0, {"-10_425_1", "0_206_1"}},
      {"all refuse", {0, 1, 2}, HttpDuzPeer::kRefused, {"-10_425_1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = StartNode("127.0.0.5", "8m", "www", 3, c.refusing);
    PeerInfo info;
    info.type = PeerInfo::kHttpNode;
    info.host_name = "triple";
    for (int i = 0; i < 3; ++i) {
      info.url_list.push_back({node->Url("/file.bin?zq_rid=r42", i), "v" + std::to_string(i)});
    }
    info.request_url = info.url_list[0].url;
    auto peer = std::make_unique<HttpDuzPeer>("[E2E]", context_.get(), config_, url_, info);
    EXPECT_EQ(peer->request_id(), "r42");
    std::string got;
    bool in_order = true;
    int ready = 0, done = 0, error = 0;
    peer->onConnectReadyCallback_ = [&] { ++ready; };
    peer->onBodyCallback_ = [&](const RangeBody& b) {
      if (b.offset != got.size()) in_order = false;
      got.append(b.data, b.length);
      return 0;
    };
    peer->onDoneCallback_ = [&] { ++done; };
    peer->onErrorCallback_ = [&](int code) { error = code; };
    ASSERT_EQ(peer->PreConnect(), 0);
    EXPECT_EQ(peer->PreConnect(), HttpDuzPeer::kWrongState);
    ASSERT_TRUE(loop_.RunUntil([&] { return ready == 3; }, 3000));
    peer->url_serial_ = 1;
    const uint64_t end = 4 * kMiB - 1;
    ASSERT_EQ(peer->Request(0, end), 0);
    ASSERT_TRUE(loop_.RunUntil([&] { return done > 0 || error != 0; }, 10000));
    // Let the losing links' answers land.
    loop_.RunFor(200);
    EXPECT_EQ(error, c.want_error);
    if (c.want_error == 0) {
      EXPECT_EQ(done, 1);
      EXPECT_TRUE(in_order);
      EXPECT_EQ(Sha256(got), Sha256(Slice(0, end)));
      EXPECT_EQ(peer->node_status(), HttpDuzPeer::kNodeIdle);
    }
    for (int i = 0; i < 3; ++i) {
      std::vector<LogLine> lines = node->Lines(i);
      ASSERT_EQ(lines.size(), 1u) << i;
      EXPECT_EQ(lines[0].args, "zq_rid=r42&zqsrid=1");
      EXPECT_EQ(lines[0].status, c.refusing.count(i) ? 425 : 206);
    }
    const StatsRangeEnd& record = peer->range_report_;
    const std::string tail = "zq_rid=r42&zqsrid=1";
    EXPECT_EQ(record.u.substr(record.u.size() - tail.size()), tail) << record.u;
    nlohmann::json info_json = nlohmann::json::parse(record.info);
    std::set<std::string> keys;
    for (const auto& entry : info_json["PeersInfo"]) keys.insert(entry.begin().key());
    for (const std::string& key : c.want_keys) EXPECT_TRUE(keys.count(key)) << record.info;
    if (std::string(c.name) == "425, 425, 206") {
      for (const auto& entry : info_json["PeersInfo"]) {
        if (entry.begin().key() == "-10_425_1") {
          EXPECT_EQ(entry.begin().value(), 2);
        }
      }
    }
    peer.reset();
  }
}

// ------------------------------------------------------- DuzMultiHttpTask

// The node of the newest piece whose body is flowing (so a stop cuts it
// mid-piece rather than before its first byte), starting at min_start or
// later; null when there is none yet.
const HttpPeer* FlowingPiecePeer(const MultiHttpTask* task, uint64_t min_start) {
  const HttpPeer* found = nullptr;
  for (const MultiHttpTask::RangeInfo& piece : task->range_inflight()) {
    if (piece.status == MultiHttpTask::kRcvBody && piece.range_start >= min_start &&
        piece.http_peer != nullptr) {
      found = piece.http_peer;
    }
  }
  return found;
}

// Every range an access log shows: start → length.
std::map<uint64_t, uint64_t> LoggedPieces(const std::vector<std::unique_ptr<Node>>& nodes) {
  std::map<uint64_t, uint64_t> pieces;
  for (const auto& node : nodes) {
    for (const LogLine& l : node->Lines()) {
      if (l.range.empty()) continue;
      const uint64_t start = RangeStart(l.range);
      const uint64_t last = std::stoull(l.range.substr(l.range.find('-') + 1));
      pieces[start] = last - start + 1;
    }
  }
  return pieces;
}

// The pieces of a range the task ran from 0: the first, in single mode, is
// 10 MiB; at least `min_fives` later ones are multi mode's 5 MiB pieces.
void ExpectSingleThenMultiPieces(const std::map<uint64_t, uint64_t>& pieces, uint64_t min_fives) {
  ASSERT_FALSE(pieces.empty());
  EXPECT_EQ(pieces.begin()->first, 0u);
  EXPECT_EQ(pieces.begin()->second, 10 * kMiB);
  uint64_t five = 0;
  for (const auto& p : pieces) five += p.second == 5 * kMiB ? 1 : 0;
  EXPECT_GE(five, min_fives);
}

// Nodes of different speeds: pieces finish out of order and reach the owner
// in order; a 10 MiB single-mode piece first, then 5 MiB pieces two at a time.
TEST_F(EdgeNodeE2E, MultiTaskHandsOverPiecesInOrder) {
  nlohmann::json pl = nlohmann::json::array();
  std::vector<std::unique_ptr<Node>> nodes = StartNodes({"24m", "8m", "16m"}, &pl);
  Owner o;
  DuzMultiHttpTask* task = nullptr;
  ASSERT_TRUE(OpenTask(Answer(pl, file_.size()), &o, &task));
  ASSERT_EQ(task->Request(0, UINT64_MAX), 0);
  ASSERT_TRUE(WaitDone(o, 0, 30000)) << FirstError(o);
  EXPECT_TRUE(o.in_order);
  EXPECT_EQ(o.heads, 1);
  EXPECT_EQ(Sha256(o.got), Sha256(file_));
  EXPECT_EQ(task->multi_conn_max(), 2u);
  ASSERT_NO_FATAL_FAILURE(ExpectSingleThenMultiPieces(LoggedPieces(nodes), 5));
  // Bounded store: never more than the window ahead of the delivery point.
  EXPECT_LE(task->peak_stored_bytes(), 20 * kMiB);
}

// Text from the tracker reaches no log line and no record with its secrets:
// a tracker URL with user information, an answer written with JSON's
// escaped slashes whose nodes' URLs carry user information and tokens,
// extra URLs (one scheme-relative) and a line feed, and a player's headers
// that carry credentials under names no list knows.
TEST_F(EdgeNodeE2E, TrackerAnswerSecretsReachNoLogLineOrRecord) {
  const char* const secrets[] = {"TkPw0rd", "EdgePw0rd", "EdgeT0ken", "NextPw0rd", "NextT0ken", "NextFrag",
                                 "BackT0ken", "Back2T0ken", "AmzCr3d", "JwtAss3rt", "FwdT0ken"};
  test::LogCapture log(lm::kDebug);
  std::string tracker_url = tracker_->Url("/api/sdk/get_seeds");
  tracker_url.insert(tracker_url.find("://") + 3, "tk:TkPw0rd@");
  TrackerConfig::Instance().TrackerURL = tracker_url;
  nlohmann::json pl = nlohmann::json::array();
  std::vector<std::unique_ptr<Node>> nodes;
  for (int i = 0; i < 2; ++i) {
    nodes.push_back(StartNode("127.0.0." + std::to_string(2 + i)));
    std::string ru = nodes.back()->Url();
    ru.insert(ru.find("://") + 3, "eu:EdgePw0rd@");
    pl.push_back(NodeEntry("edge" + std::to_string(i) + ".test", ru + "?token=EdgeT0ken"));
  }
  nlohmann::json answer = Answer(pl, file_.size());
  answer["json"]["next"] = "http://nx:NextPw0rd@h.example/n?token=NextT0ken#NextFrag";
  answer["json"]["back"] = "//cdn.example/b?token=BackT0ken";
  answer["json"]["note"] = "ok\n[ERROR] forged tracker line";
  std::string raw = answer["json"].dump();
  std::string escaped;
  for (char c : raw) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
  escaped.insert(escaped.size() - 1, R"(,"back2":"//cdn2.example/c?token=Back2T0ken")");
  answer.erase("json");
  answer["raw"] = escaped;
  tracker_->Queue(answer);

  auto task = std::make_unique<DuzMultiHttpTask>(context_.get(), config_, nullptr, "[E2E]");
  HeaderMap headers;
  headers["X-Amz-Credential"] = "AmzCr3d/20260101/us-east-1/s3/aws4_request";
  headers["X-Jwt-Assertion"] = "eyJ.JwtAss3rt.sig";
  headers["X-Forwarded-Uri"] = "http://h.example/a?token=FwdT0ken";
  task->SetRequestHeaders(headers);
  Owner o;
  o.Attach(task.get());
  ASSERT_EQ(task->Open(url_, 0), 0);
  ASSERT_TRUE(WaitReady(o)) << FirstError(o);
  ASSERT_EQ(task->Request(0, kMiB - 1), 0);
  ASSERT_TRUE(WaitDone(o, 0)) << FirstError(o);
  EXPECT_EQ(o.got, Slice(0, kMiB - 1));

  EXPECT_GE(log.Find("tracker response is "), 0);
  EXPECT_GE(log.Find("\\/\\/***@127.0.0."), 0) << "the nodes' URLs, masked in their escaped form";
  EXPECT_GE(log.Find("//cdn2.example/c?token=***"), 0);
  EXPECT_GE(log.Find("OnRangeConnectReady, peer(***@127.0.0."), 0);
  EXPECT_GE(log.Find("forward request header: [X-Amz-Credential: <"), 0);
  for (const std::string& line : log.Lines()) {
    for (const char* secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
  // The tracker's record is made when its query is done with.
  task.reset();
  auto has_tracker_record = [&] {
    for (const ReportRecord& r : context_->report_manager_->records()) {
      if (r.payload.find("\"act\":\"tr\"") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(loop_.RunUntil(has_tracker_record, 3000));
  bool tracker_record = false;
  for (const ReportRecord& r : context_->report_manager_->records()) {
    for (const char* secret : secrets) EXPECT_EQ(r.payload.find(secret), std::string::npos) << r.payload;
    if (r.payload.find("\"act\":\"tr\"") == std::string::npos) continue;
    tracker_record = true;
    const nlohmann::json tr = nlohmann::json::parse(r.payload);
    EXPECT_EQ(tr["domain"], "***@127.0.0.1:" + std::to_string(tracker_->port())) << r.payload;
  }
  EXPECT_TRUE(tracker_record);
}

// A node stops mid-piece: the piece resumes from its first missing byte.
TEST_F(EdgeNodeE2E, MultiTaskResumesPieceOfStoppedNode) {
  nlohmann::json pl = nlohmann::json::array();
  std::vector<std::unique_ptr<Node>> nodes = StartNodes({"6m", "6m", "6m"}, &pl);
  Owner o;
  DuzMultiHttpTask* task = nullptr;
  ASSERT_TRUE(OpenTask(Answer(pl, file_.size()), &o, &task));
  const uint64_t end = 24 * kMiB - 1;
  ASSERT_EQ(task->Request(0, end), 0);
  // Stop the node of the newest piece with bytes flowing (most of it still
  // to come; an older one may sit whole in socket buffers already); the
  // spare node takes it.
  const HttpPeer* busy = nullptr;
  ASSERT_TRUE(loop_.RunUntil(
      [&] {
        busy = o.got.size() >= 13 * kMiB ? FlowingPiecePeer(task, 15 * kMiB) : nullptr;
        return busy != nullptr;
      },
      20000));
  Node* stopped = NodeOf(nodes, busy);
  ASSERT_NE(stopped, nullptr);
  stopped->Stop();
  ASSERT_TRUE(WaitDone(o, 0, 30000)) << FirstError(o);
  EXPECT_TRUE(o.in_order);
  EXPECT_EQ(o.got.size(), end + 1);
  EXPECT_EQ(Sha256(o.got), Sha256(Slice(0, end)));
  bool resumed_mid_piece = false;
  for (auto& node : nodes) {
    if (node.get() == stopped) continue;
    for (const LogLine& l : node->Lines()) {
      resumed_mid_piece = resumed_mid_piece || RangeStart(l.range) % (5 * kMiB) != 0;
    }
  }
  EXPECT_TRUE(resumed_mid_piece);
}

// A node that serves another file size is dropped; the others deliver.
TEST_F(EdgeNodeE2E, MultiTaskDropsNodeWithOtherSize) {
  auto good1 = StartNode("127.0.0.2", "16m");
  auto other = StartNode("127.0.0.3", "16m", "other");
  auto good2 = StartNode("127.0.0.4", "16m");
  Owner o;
  DuzMultiHttpTask* task = nullptr;
  ASSERT_TRUE(OpenTask(Answer({NodeEntry("other", other->Url()), NodeEntry("g1", good1->Url()),
                               NodeEntry("g2", good2->Url())},
                              file_.size()),
                       &o, &task));
  ASSERT_TRUE(loop_.RunUntil([&] { return task->inuse_peer_count() == 3; }, 3000));
  const uint64_t end = 20 * kMiB - 1;
  ASSERT_EQ(task->Request(0, end), 0);
  ASSERT_TRUE(WaitDone(o, 0, 30000)) << FirstError(o);
  EXPECT_EQ(Sha256(o.got), Sha256(Slice(0, end)));
  EXPECT_EQ(task->inuse_peer_count(), 2u);
}

// The node of the front piece stalls (SIGSTOP): after "ptm" the later-piece
// rule moves that piece, and the stalled piece holds the store to the window.
TEST_F(EdgeNodeE2E, MultiTaskMovesStalledFrontPiece) {
  nlohmann::json pl = nlohmann::json::array();
  std::vector<std::unique_ptr<Node>> nodes = StartNodes({"12m", "12m", "12m"}, &pl);
  config_->piece_timeout_ms = 800;
  config_->http_request_check_interval = 100;
  Owner o;
  DuzMultiHttpTask* task = nullptr;
  ASSERT_TRUE(OpenTask(Answer(pl, file_.size()), &o, &task));
  const uint64_t end = 30 * kMiB - 1;
  ASSERT_EQ(task->Request(0, end), 0);
  // Stall the node of the front piece once bytes flow.
  ASSERT_TRUE(loop_.RunUntil([&] { return o.got.size() >= kMiB; }, 10000));
  ASSERT_FALSE(task->range_inflight().empty());
  const HttpPeer* front = task->range_inflight().front().http_peer;
  ASSERT_NE(front, nullptr);
  Node* stalled = NodeOf(nodes, front);
  ASSERT_NE(stalled, nullptr);
  stalled->Pause();
  const bool done = WaitDone(o, 0, 30000);
  stalled->Resume();
  ASSERT_TRUE(done) << FirstError(o);
  EXPECT_TRUE(o.in_order);
  EXPECT_EQ(Sha256(o.got), Sha256(Slice(0, end)));
  // The window bounds what waits behind the stalled piece (plus one piece).
  EXPECT_LE(task->peak_stored_bytes(), 30 * kMiB);
}

// Every node capped once multi mode runs (one htb class for the three
// nodes, below 3 MiB/s in total): three slow intervals forbid multi mode.
TEST_F(EdgeNodeE2E, MultiTaskSlowIntervalsForbidMultiMode) {
  nlohmann::json pl = nlohmann::json::array();
  std::vector<std::unique_ptr<Node>> nodes = StartNodes({"6m", "6m", "6m"}, &pl);
  // Node traffic leaves lo through class 1:10 (nftables sets the priority).
  const int setup = system(
      "tc qdisc replace dev lo root handle 1: htb default 99 && "
      "tc class add dev lo parent 1: classid 1:10 htb rate 10gbit && "
      "tc class add dev lo parent 1: classid 1:99 htb rate 10gbit && "
      "nft add table inet zqcap && nft add chain inet zqcap out "
      "'{ type filter hook postrouting priority 0; }' && "
      "nft add rule inet zqcap out ip saddr '{ 127.0.0.2, 127.0.0.3, 127.0.0.4 }' "
      "meta priority set 1:10");
  ASSERT_EQ(setup, 0);
  config_->rate_update_interval = 300;
  Owner o;
  DuzMultiHttpTask* task = nullptr;
  ASSERT_TRUE(OpenTask(Answer(pl, file_.size()), &o, &task));
  ASSERT_EQ(task->Request(0, UINT64_MAX), 0);
  // Multi mode after the first (single-mode, 10 MiB) piece ran fast.
  ASSERT_TRUE(loop_.RunUntil(
      [&] { return o.got.size() > 10 * kMiB && task->multi_conn_max() == 2; }, 10000));
  EXPECT_FALSE(task->multi_forbidden());
  ASSERT_EQ(system("tc class change dev lo parent 1: classid 1:10 htb rate 16mbit"), 0);
  const size_t at_cap = o.got.size();
  const bool forbidden = loop_.RunUntil([&] { return task->multi_forbidden(); }, 8000);
  task_.reset();
  (void)system("tc qdisc del dev lo root; nft delete table inet zqcap");
  EXPECT_TRUE(forbidden) << "capped at " << at_cap << ", got " << o.got.size() << ", done " << o.done;
  EXPECT_TRUE(o.in_order);
  EXPECT_EQ(o.got, file_.substr(0, o.got.size()));
}

// Error codes of the parallel task while it opens.
TEST_F(EdgeNodeE2E, MultiTaskErrorCodes) {
  const int closed1 = FreeLoopbackPort(), closed2 = FreeLoopbackPort(),
            closed3 = FreeLoopbackPort();
  auto refusing = [](int port, const char* ip) {
    return std::string("http://") + ip + ":" + std::to_string(port) + "/file.bin";
  };
  struct Case {
    const char* name;
    nlohmann::json reply;
    int want;
  } cases[] = {
      {"tracker 500", {{"status", 500}, {"raw", "x"}}, kEdgeTrackerFailed},
      {"empty node list", Answer(nlohmann::json::array(), 0), kEdgeNoNode},
      {"three bad request URLs",
       Answer({NodeEntry("a", "ftp://h/x"), NodeEntry("b", "ftp://h/y"),
               NodeEntry("c", "ftp://h/z")}, 0),
       kEdgeConnectFailed},
      {"three refusing nodes",
       Answer({NodeEntry("a", refusing(closed1, "127.0.0.2")),
               NodeEntry("b", refusing(closed2, "127.0.0.3")),
               NodeEntry("c", refusing(closed3, "127.0.0.4"))}, 0),
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tracker_->Reset();
    tracker_->Queue(c.reply);
    std::unique_ptr<DuzMultiHttpTask> holder;
    DuzMultiHttpTask* task = MakeMulti(context_.get(), config_, &holder);
    Owner o;
    o.Attach(task);
    ASSERT_EQ(task->Open(url_, 5000), 0);
    const int code = WaitError(o);
    if (c.want == -1) {
      // The last refusing node's own connect error, not one of the task's codes.
      EXPECT_NE(code, 0);
      EXPECT_NE(code, kEdgeConnectFailed);
      EXPECT_NE(code, kEdgeReadyTimeout);
    } else {
      EXPECT_EQ(code, c.want);
    }
    EXPECT_EQ(o.errors.size(), 1u);
    EXPECT_EQ(o.ready, 0);
  }
}

// Close then Open pre-connects the nodes that were in use first and does
// not ask the tracker while they fill the pool.
TEST_F(EdgeNodeE2E, MultiTaskReopensSameNodes) {
  nlohmann::json pl = nlohmann::json::array();
  std::vector<std::unique_ptr<Node>> nodes = StartNodes({"0", "0", "0"}, &pl);
  Owner o;
  DuzMultiHttpTask* task = nullptr;
  ASSERT_TRUE(OpenTask(Answer(pl, file_.size()), &o, &task));
  ASSERT_TRUE(loop_.RunUntil([&] { return task->inuse_peer_count() == 3; }, 3000));
  ASSERT_EQ(task->Request(0, kMiB - 1), 0);
  ASSERT_TRUE(WaitDone(o, 0));
  task->Close(0);
  ASSERT_EQ(task->candidate_count(), 3u);
  std::set<std::string> names;
  for (const PeerInfo& p : task->candidates()) names.insert(p.host_name);
  EXPECT_EQ(names, (std::set<std::string>{"node0", "node1", "node2"}));
  const int asked = TrackerRequestCount();
  ASSERT_EQ(task->Open(url_, 0), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return o.ready == 2; }, 3000));
  loop_.RunFor(100);
  EXPECT_EQ(TrackerRequestCount(), asked);
  o.got.clear();
  o.start = 7 * kMiB;
  ASSERT_EQ(task->Request(7 * kMiB, 8 * kMiB - 1), 0);
  ASSERT_TRUE(WaitDone(o, 1));
  EXPECT_EQ(o.got, Slice(7 * kMiB, 8 * kMiB - 1));
}

// The pool short of nodes asks the tracker again when its candidates run
// out: never two asks closer than "mbrti", and once "mrpt" replenishments
// are spent with a node still in use, no more from that road. Each answer
// names one new node that refuses connections, so every answer empties the
// candidates again; answers come 400 ms after the ask.
TEST_F(EdgeNodeE2E, MultiTaskAsksTrackerAgainWithinLimits) {
  auto good = StartNode("127.0.0.2");
  struct Case {
    const char* name;
    int mbrti, mrpt, timer_ms;
    int min_asks, max_asks;
  } cases[] = {
      // Ask 1 at Open; the first answer empties the candidates (replenish
      // 0: ask 2); the refusing node fails at once (1: too soon); the second
      // answer's node (2: ask 3 when mrpt allows it).
      {"mrpt 1", 300, 1, 60000, 2, 2},
      {"mrpt 3", 300, 3, 60000, 3, 3},
      // Replenishment too soon after each ask; the tracker timer asks again
      // once "mbrti" has passed.
      {"mbrti 1000 with a 100 ms timer", 1000, 20, 100, 3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tracker_->Reset();
    nlohmann::json replies = nlohmann::json::array();
    for (int i = 0; i < 10; ++i) {
      nlohmann::json pl = nlohmann::json::array();
      if (i == 0) pl.push_back(NodeEntry("good", good->Url()));
      const std::string bad =
          "http://127.0.0.3:" + std::to_string(FreeLoopbackPort()) + "/file.bin";
      pl.push_back(NodeEntry("bad" + std::to_string(i), bad));
      nlohmann::json reply = Answer(pl, file_.size());
      reply["delay"] = 0.4;
      replies.push_back(reply);
    }
    config_->multi_duz_request_tracker_interval = c.mbrti;
    config_->max_replenish_peer_times = c.mrpt;
    config_->multi_duz_request_tracker_timer_interval = c.timer_ms;
    Owner o;
    DuzMultiHttpTask* task = nullptr;
    ASSERT_TRUE(OpenTask(replies, &o, &task, 3000));
    loop_.RunFor(2700);
    const nlohmann::json asks = tracker_->Requests();
    EXPECT_GE(static_cast<int>(asks.size()), c.min_asks);
    EXPECT_LE(static_cast<int>(asks.size()), c.max_asks);
    for (size_t i = 1; i < asks.size(); ++i) {
      const double gap_ms =
          (asks[i]["time"].get<double>() - asks[i - 1]["time"].get<double>()) * 1000;
      EXPECT_GE(gap_ms, c.mbrti - 20) << "between asks " << i << " and " << i + 1;
    }
    for (const auto& ask : asks) EXPECT_TRUE(ask["errors"].empty()) << ask["errors"].dump();
    EXPECT_TRUE(o.errors.empty());
    // The good node still serves.
    ASSERT_EQ(task->Request(0, kMiB - 1), 0);
    ASSERT_TRUE(WaitDone(o, 0));
    EXPECT_EQ(o.got, Slice(0, kMiB - 1));
    task_.reset();
  }
}

// ------------------------------------------------ Large files (sparse)

// A 1 GiB range from nodes of different speeds: pieces finish out of order
// and reach the owner in order, 10 MiB in single mode and 5 MiB two at a
// time after; what waits ahead of the delivery point stays within the
// window, and so does the process's memory.
TEST_F(EdgeNodeE2E, MultiTaskDeliversGibibyteInOrder) {
  MakeBigRoot();
  nlohmann::json pl = nlohmann::json::array();
  std::vector<std::unique_ptr<Node>> nodes = StartNodes({"300m", "100m", "200m"}, &pl, "big");
  StreamOwner o;
  DuzMultiHttpTask* task = nullptr;
  ASSERT_TRUE(OpenTask(Answer(pl, kBigSize), &o, &task));
  ASSERT_EQ(o.ready, 1);
  const uint64_t end = 1024 * kMiB - 1;
  const uint64_t rss_before = RssBytes();
  ResetPeakRss();
  ASSERT_EQ(task->Request(0, end), 0);
  EXPECT_TRUE(loop_.RunUntil([&] { return o.done > 0 || !o.errors.empty(); }, 50000));
  const uint64_t rss_peak = RssBytes("VmHWM:");
  ASSERT_EQ(o.done, 1) << "got " << o.received() << (o.errors.empty() ? "" : ", error ")
                       << FirstError(o);
  EXPECT_TRUE(o.in_order);
  EXPECT_EQ(o.received(), end + 1);
  EXPECT_EQ(o.Digest(), SparseSha256(0, end));
  EXPECT_EQ(task->multi_conn_max(), 2u);
  // Some piece finished ahead of the delivery point and waited in the store.
  EXPECT_GT(task->peak_stored_bytes(), 0u);
  EXPECT_LE(task->peak_stored_bytes(), 25 * kMiB);
  if (zq_test::kRssMeasurable) {
    EXPECT_LE(rss_peak - std::min(rss_peak, rss_before), 64 * kMiB)
        << "before " << rss_before << ", peak " << rss_peak;
  }
  ExpectSingleThenMultiPieces(LoggedPieces(nodes), 150);
}

// One node stalls (SIGSTOP) while a 1 GiB range runs: its piece moves to
// another node, and the bytes that arrive meanwhile ahead of it stop at the
// window instead of filling memory.
TEST_F(EdgeNodeE2E, MultiTaskStalledNodeKeepsMemoryBounded) {
  MakeBigRoot();
  nlohmann::json pl = nlohmann::json::array();
  std::vector<std::unique_ptr<Node>> nodes = StartNodes({"0", "0", "0"}, &pl, "big");
  config_->piece_timeout_ms = 1500;
  config_->http_request_check_interval = 100;
  StreamOwner o;
  DuzMultiHttpTask* task = nullptr;
  ASSERT_TRUE(OpenTask(Answer(pl, kBigSize), &o, &task));
  ASSERT_TRUE(loop_.RunUntil([&] { return task->inuse_peer_count() == 3; }, 3000));
  const uint64_t end = 1024 * kMiB - 1;
  const uint64_t rss_before = RssBytes();
  ResetPeakRss();
  ASSERT_EQ(task->Request(0, end), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return o.received() >= 100 * kMiB; }, 20000));
  ASSERT_FALSE(task->range_inflight().empty());
  const HttpPeer* front = task->range_inflight().front().http_peer;
  ASSERT_NE(front, nullptr);
  Node* stalled = NodeOf(nodes, front);
  ASSERT_NE(stalled, nullptr);
  stalled->Pause();
  const uint64_t at_stall = o.received();
  EXPECT_TRUE(loop_.RunUntil([&] { return o.done > 0 || !o.errors.empty(); }, 45000));
  const uint64_t rss_peak = RssBytes("VmHWM:");
  stalled->Resume();
  ASSERT_EQ(o.done, 1) << "stalled at " << at_stall << ", got " << o.received()
                       << (o.errors.empty() ? "" : ", error ")
                       << FirstError(o);
  EXPECT_TRUE(o.in_order);
  EXPECT_EQ(o.Digest(), SparseSha256(0, end));
  EXPECT_LE(task->peak_stored_bytes(), 30 * kMiB);
  if (zq_test::kRssMeasurable) {
    EXPECT_LE(rss_peak - std::min(rss_peak, rss_before), 64 * kMiB)
        << "before " << rss_before << ", peak " << rss_peak;
  }
}

// A range across 4 GiB of a sparse 5 GiB file, with the node of the newest
// piece stopped mid-piece: offsets past 32 bits resume exactly.
TEST_F(EdgeNodeE2E, MultiTaskRangeAcrossFourGiB) {
  MakeBigRoot();
  nlohmann::json pl = nlohmann::json::array();
  std::vector<std::unique_ptr<Node>> nodes = StartNodes({"8m", "8m", "8m"}, &pl, "big");
  const uint64_t start = 4096 * kMiB - 13 * kMiB - 12345, end = start + 26 * kMiB;
  StreamOwner o;
  o.start = start;
  DuzMultiHttpTask* task = nullptr;
  ASSERT_TRUE(OpenTask(Answer(pl, kBigSize), &o, &task));
  ASSERT_TRUE(loop_.RunUntil([&] { return task->inuse_peer_count() == 3; }, 3000));
  ASSERT_EQ(task->Request(start, end), 0);
  // Past the 4 GiB line, with a multi-mode piece there receiving.
  const HttpPeer* busy = nullptr;
  ASSERT_TRUE(loop_.RunUntil(
      [&] {
        busy = o.received() >= 14 * kMiB ? FlowingPiecePeer(task, 4096 * kMiB) : nullptr;
        return busy != nullptr;
      },
      20000));
  Node* stopped = NodeOf(nodes, busy);
  ASSERT_NE(stopped, nullptr);
  stopped->Stop();
  EXPECT_TRUE(loop_.RunUntil([&] { return o.done > 0 || !o.errors.empty(); }, 30000));
  ASSERT_EQ(o.done, 1) << "got " << o.received() << (o.errors.empty() ? "" : ", error ")
                       << FirstError(o);
  EXPECT_TRUE(o.in_order);
  EXPECT_EQ(o.received(), end - start + 1);
  EXPECT_EQ(o.Digest(), SparseSha256(start, end));
  bool resumed_mid_piece = false;
  for (auto& node : nodes) {
    if (node.get() == stopped) continue;
    for (const LogLine& l : node->Lines()) {
      if (l.range.empty()) continue;
      const uint64_t s = RangeStart(l.range);
      resumed_mid_piece = resumed_mid_piece || (s > 4096 * kMiB && (s - start) % (5 * kMiB) != 0);
    }
  }
  EXPECT_TRUE(resumed_mid_piece);
}

}  // namespace
}  // namespace zq
