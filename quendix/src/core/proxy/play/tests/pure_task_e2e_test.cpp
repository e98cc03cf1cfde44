// The default task end to end: a loopback player asks the task for ranges,
// the task fetches them from nginx (or a scripted origin) and must hand back
// exactly the file's bytes with the right head, or the right failure answer.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/http/http_context.h"
#include "quendix/netlib/http/http_request_record.h"
#include "quendix/netlib/http/http_responder.h"
#include "quendix/netlib/http/http_server.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/http_server_test_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/config_updater.h"
#include "quendix/src/core/config/http_client_config.h"
#include "quendix/src/core/config/http_config.h"
#include "quendix/src/core/config/play_config.h"
#include "quendix/src/core/proxy/media_info.h"
#include "quendix/src/core/proxy/play/pure_task.h"
#include "quendix/src/core/proxy/play/tests/pure_task_test_helper.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/task_factory.h"
#include "quendix/src/core/report/report_config.h"
#include "quendix/src/core/report/report_manager.h"
#include "quendix/src/core/tests/log_capture.h"
#include "quendix/src/core/tests/loopback_socket.h"

namespace zq {
namespace {

using zq_test::NginxServer;
using zq_test::ScratchDir;
using test::LogCapture;
using pure_test::Reply;
using pure_test::ParseReply;

// A scripted origin on its own thread: answers each connection's ranged GET
// with 206, and on the first connection stops after cut_bytes body bytes and
// closes. Records the Range headers it saw.
class CuttingOrigin {
 public:
  CuttingOrigin(std::string body, size_t cut_bytes)
      : body_(std::move(body)), cut_bytes_(cut_bytes) {
    listen_fd_ = test::ListenLoopback(&port_, 8);
    thread_ = std::thread([this] { Run(); });
  }
  ~CuttingOrigin() {
    stop_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    close(listen_fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> ranges() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ranges_;
  }

 private:
  void Run() {
    for (int n = 0; !stop_ && n < 8; ++n) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) {
        --n;
        continue;
      }
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      Serve(fd, n == 0);
      close(fd);
    }
  }
  void Serve(int fd, bool cut) {
    std::string req = zq_conn_test::ReadUntil(fd, "\r\n\r\n", 3000);
    uint64_t start = 0;
    uint64_t end = 0;
    if (!pure_test::RequestedRange(req, body_.size(), &start, &end)) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ranges_.push_back(pure_test::RangeText(req));
    }
    end = std::min<uint64_t>(end, body_.size() - 1);
    std::string part = body_.substr(start, end - start + 1);
    if (cut) part.resize(std::min(part.size(), cut_bytes_));
    zq_conn_test::WriteAll(fd, pure_test::PartialAnswerHead(start, end, body_.size(), /*close=*/true) + part);
  }

  std::string body_;
  size_t cut_bytes_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> ranges_;
};

class PureTaskE2E : public pure_test::PureTaskFixture {
 protected:
  static constexpr size_t kFileSize = 1 << 20;
  static constexpr size_t kBigFileSize = 24 << 20;

  static void SetUpTestSuite() {
    dir_ = new ScratchDir("zqpure");
    body_ = new std::string(pure_test::Pattern(kFileSize));
    big_ = new std::string(pure_test::Pattern(kBigFileSize));
    ASSERT_EQ(mkdir(dir_->File("www").c_str(), 0700), 0);
    ASSERT_TRUE(dir_->Write("www/file.bin", *body_));
    ASSERT_TRUE(dir_->Write("www/big.bin", *big_));
    nginx_ = new NginxServer();
    no_range_ = new NginxServer();
    NginxServer::Options options;
    options.root_dir = dir_->File("www");
    ASSERT_TRUE(player_test::StartRangedAndWholeOrigins(options, nginx_, no_range_));
  }
  static void TearDownTestSuite() {
    delete no_range_;
    delete nginx_;
    delete big_;
    delete body_;
    delete dir_;
  }

  std::string NginxUrl(const std::string& name, NginxServer* server = nullptr) const {
    server = server ? server : nginx_;
    return "http://127.0.0.1:" + std::to_string(server->http_port()) + "/" + name;
  }

  // Sends GET /x from a player socket with a 32 KiB receive window that
  // reads nothing yet.
  void SendSmallWindowGet(int* fd) {
    const int port = server_->port();
    *fd = socket(AF_INET, SOCK_STREAM, 0);
    int rcvbuf = 32 << 10;
    setsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(*fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    const std::string req = "GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    ASSERT_EQ(send(*fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  }

  // Reads the player's socket to its end on a thread while the loop turns
  // (each_turn runs between turns); what was read.
  std::string ReadToEndWhileLooping(int fd, int timeout_ms,
                                    const std::function<void()>& each_turn = nullptr) {
    std::string raw;
    std::atomic<bool> done{false};
    std::thread reader([&] {
      char buf[65536];
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<size_t>(n));
      }
      done = true;
    });
    EXPECT_TRUE(loop_.RunUntil(
        [&] {
          if (each_turn) each_turn();
          return done.load();
        },
        timeout_ms));
    reader.join();
    return raw;
  }

  static ScratchDir* dir_;
  static std::string* body_;
  static std::string* big_;
  static NginxServer* nginx_;
  static NginxServer* no_range_;
};

ScratchDir* PureTaskE2E::dir_ = nullptr;
std::string* PureTaskE2E::body_ = nullptr;
std::string* PureTaskE2E::big_ = nullptr;
NginxServer* PureTaskE2E::nginx_ = nullptr;
NginxServer* PureTaskE2E::no_range_ = nullptr;

TEST_F(PureTaskE2E, RangesFromNginxAreByteIdentical) {
  const uint64_t n = kFileSize;
  const player_test::RangeCase cases[] = {
      {"open-ended", "bytes=100-", 206, 100, n - 1},
      {"closed", "bytes=1000-5999", 206, 1000, 5999},
      {"single byte", "bytes=0-0", 206, 0, 0},
      {"end past size clamped", "bytes=10-99999999", 206, 10, n - 1},
      {"last byte", "bytes=" + std::to_string(n - 1) + "-", 206, n - 1, n - 1},
      {"no range", "", 200, 0, n - 1},
  };
  origin_url_ = NginxUrl("file.bin");
  int i = 0;
  for (const player_test::RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    task_id_ = "range/" + std::to_string(i++);  // a fresh task per case
    Reply r = Fetch(c.range);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.headers["server"], "Quendix");
    EXPECT_EQ(r.headers["connection"], "close");
    player_test::ExpectPart(r, c.status, c.first, c.last, *body_);
  }
}

// "bytes=-N": the last N bytes. A fresh task asks the origin for the suffix
// itself; a reused one knows the size and resolves it at once. A suffix
// larger than the player's queue bound is served from that one answer too.
TEST_F(PureTaskE2E, SuffixRangesServeTheLastBytes) {
  const uint64_t n = kFileSize;
  config_->send_buffer_size = 256 << 10;
  // A stopped task waits for its next range however slowly the run goes
  // (the built-in keep time is a second).
  config_->delete_task_time = 600000;
  struct Case {
    const char* name;
    std::string task_id;  // a repeated id reuses the task
    std::string range;
    int status;
    uint64_t first, last;
    int peers;  // CDN peers the request made
  };
  const Case cases[] = {
      {"fresh, short", "sfx/a", "bytes=-500", 206, n - 500, n - 1, 1},
      {"reused, size known", "sfx/a", "bytes=-1", 206, n - 1, n - 1, 1},
      {"longer than the file", "sfx/b", "bytes=-" + std::to_string(n + 10), 206, 0, n - 1, 1},
      {"above the queue bound", "sfx/c", "bytes=-" + std::to_string(n - 7), 206, 7, n - 1, 1},
      {"reused, whole file", "sfx/c", "bytes=-" + std::to_string(n), 206, 0, n - 1, 1},
      {"empty suffix, size unknown", "sfx/d", "bytes=-0", 416, 0, 0, 0},
      {"empty suffix, size known", "sfx/a", "bytes=-0", 416, 0, 0, 0},
  };
  origin_url_ = NginxUrl("file.bin");
  std::set<std::string> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    task_id_ = c.task_id;
    PureTask* before = FindTask();
    if (!seen.insert(c.task_id).second) {
      ASSERT_NE(before, nullptr) << "the task went before its next range";
    }
    int peers_before = before ? before->cdn_peers_made() : 0;
    Reply r = Fetch(c.range);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers["server"], "Quendix");
    EXPECT_EQ(r.headers["connection"], "close");
    if (c.status == 416) {
      // Content-Range only when the size is known.
      EXPECT_EQ(r.headers.count("content-range"), before ? 1u : 0u);
      if (before) { EXPECT_EQ(r.headers["content-range"], "bytes */" + std::to_string(n)); }
      EXPECT_TRUE(r.body.empty());
      continue;
    }
    EXPECT_EQ(r.headers["content-range"], "bytes " + std::to_string(c.first) + "-" +
                                              std::to_string(c.last) + "/" + std::to_string(n));
    EXPECT_EQ(r.headers["content-length"], std::to_string(c.last - c.first + 1));
    EXPECT_TRUE(r.body == body_->substr(c.first, c.last - c.first + 1))
        << "body of " << r.body.size() << " bytes differs";
    PureTask* task = FindTask();
    ASSERT_NE(task, nullptr);
    if (before) { EXPECT_EQ(task, before); }
    EXPECT_EQ(task->cdn_peers_made() - peers_before, c.peers);
  }
}

TEST_F(PureTaskE2E, ReusedTaskServesNextRangeAnd416AtFileSize) {
  config_->delete_task_time = 600000;  // kept between the ranges on any machine
  origin_url_ = NginxUrl("file.bin");
  task_id_ = "reuse/file.bin";
  Reply first = Fetch("bytes=0-99");
  ASSERT_EQ(first.status, 206);
  PureTask* task = FindTask();
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->file_size(), kFileSize);

  // Same task id: the idle task is reused and now knows the size.
  Reply second = Fetch("bytes=500000-500099");
  EXPECT_EQ(second.status, 206);
  EXPECT_TRUE(second.body == body_->substr(500000, 100));
  EXPECT_EQ(FindTask(), task);

  Reply at_size = Fetch("bytes=" + std::to_string(kFileSize) + "-");
  EXPECT_EQ(at_size.status, 416);
  EXPECT_EQ(at_size.headers["content-range"], "bytes */" + std::to_string(kFileSize));
  EXPECT_EQ(at_size.headers["server"], "Quendix");
  EXPECT_TRUE(at_size.body.empty());
}

// A known size (zqfs) lets a never-started task refuse at once; that task
// must still go away by itself.
TEST_F(PureTaskE2E, Start416OnNeverStartedTaskIsDeleted) {
  config_->delete_task_time = 50;
  origin_url_ = NginxUrl("file.bin");
  task_id_ = "never/file.bin";
  media_length_ = kFileSize;
  Reply r = Fetch("bytes=" + std::to_string(kFileSize + 5) + "-");
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.headers["content-range"], "bytes */" + std::to_string(kFileSize));
  EXPECT_TRUE(loop_.RunUntil([&] { return FindTask() == nullptr; }, 3000));
}

TEST_F(PureTaskE2E, StartBeyondSizeBeforeSizeKnownPassesOriginStatus) {
  origin_url_ = NginxUrl("file.bin");
  task_id_ = "unknown/file.bin";
  Reply r = Fetch("bytes=" + std::to_string(kFileSize + 10) + "-");
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.headers["content-length"], "0");
  EXPECT_EQ(r.headers["server"], "Quendix");
  // An error answer deletes the task as soon as it is sent.
  EXPECT_TRUE(loop_.RunUntil([&] { return FindTask() == nullptr; }, 3000));
}

TEST_F(PureTaskE2E, OriginFailuresTable) {
  struct Case {
    const char* name;
    std::string url;
    int status;
    std::string location;
  };
  const Case cases[] = {
      {"200 to a range: 302 to origin", NginxUrl("file.bin", no_range_), 302,
       NginxUrl("file.bin", no_range_)},
      {"404 passed through", NginxUrl("missing.bin"), 404, ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    origin_url_ = c.url;
    task_id_ = "fail/" + std::to_string(i++);
    Reply r = Fetch("bytes=0-99");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers["content-length"], "0");
    EXPECT_EQ(r.headers["server"], "Quendix");
    EXPECT_EQ(r.headers["connection"], "close");
    if (!c.location.empty()) {
      EXPECT_EQ(r.headers["location"], c.location);
    }
    EXPECT_TRUE(r.body.empty());
  }
}

// The peer's line on a whole-file answer says what this task does with it:
// its player goes to the origin, nothing is taken from the file.
TEST_F(PureTaskE2E, WholeFileAnswerLineSaysThePlayerGoesToTheOrigin) {
  test::LogCapture log(lm::kInfo);
  origin_url_ = NginxUrl("file.bin", no_range_);
  task_id_ = "whole/file.bin";
  Reply r = Fetch("bytes=1000-1999");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers["location"], origin_url_);
  EXPECT_GE(log.FindAll({"range 1000-", "answered by the whole file (" + std::to_string(kFileSize) +
                                             " bytes), not taken: the player is sent to the origin"}),
            0);
  EXPECT_EQ(log.Count("the range is taken from it"), 0);
}

TEST_F(PureTaskE2E, OriginClosingMidBodyIsResumedFromReceiveOffset) {
  const size_t cut = 300000;
  CuttingOrigin origin(*body_, cut);
  origin_url_ = "http://127.0.0.1:" + std::to_string(origin.port()) + "/file.bin";
  task_id_ = "cut/file.bin";
  Reply r = Fetch("bytes=1000-");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.headers["content-length"], std::to_string(kFileSize - 1000));
  EXPECT_TRUE(r.body == body_->substr(1000)) << "got " << r.body.size() << " bytes";
  std::vector<std::string> ranges = origin.ranges();
  ASSERT_GE(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].substr(0, 5), "1000-");
  EXPECT_EQ(ranges[1].substr(0, ranges[1].find('-')), std::to_string(1000 + cut));
}

TEST_F(PureTaskE2E, CdnAlwaysFailingEndsIn302AfterRetryBudget) {
  int port = zq_test::FreeLoopbackPort();  // nothing listens
  origin_url_ = "http://127.0.0.1:" + std::to_string(port) + "/file.bin";
  task_id_ = "down/file.bin";
  Reply r = Fetch("bytes=0-99");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers["location"], origin_url_);
  EXPECT_EQ(r.headers["content-length"], "0");
}

// A player that stops reading: the task must stop pulling from the origin
// once it holds the bound, and deliver everything once it reads again. The
// origin's connection stays paused far longer than the CDN receive time-out
// without failing: the whole file is one request on one peer.
TEST_F(PureTaskE2E, SlowReaderKeepsTaskMemoryBounded) {
  const int64_t bound = 256 << 10;
  config_->send_buffer_size = bound;
  config_->socket_buffer = 32 << 10;
  config_->cdn->client()->recv_timeout_ms = 300;
  origin_url_ = NginxUrl("big.bin");
  task_id_ = "slow/big.bin";

  int fd = -1;
  ASSERT_NO_FATAL_FAILURE(SendSmallWindowGet(&fd));

  // Not reading for a while.
  uint64_t max_held = 0;
  loop_.RunFor(1500, [&] {
    if (PureTask* t = FindTask()) max_held = std::max(max_held, t->HeldBytes());
  });
  PureTask* task = FindTask();
  ASSERT_NE(task, nullptr);
  EXPECT_GT(max_held, 0u);
  // Without the bound the whole 24 MiB would sit in the task by now.
  EXPECT_LE(max_held, static_cast<uint64_t>(3 * bound)) << "held " << max_held;

  // A task that sent the whole file goes on the next loop turn, which may come
  // before the reader sees the end: keep what the task said while it lived.
  int peers_made = -1;
  int error_code = -1;
  std::string raw = ReadToEndWhileLooping(fd, 30000, [&] {
    if (PureTask* t = FindTask()) {
      max_held = std::max(max_held, t->HeldBytes());
      peers_made = t->cdn_peers_made();
      error_code = t->error_code();
    }
  });
  close(fd);
  Reply r = ParseReply(raw);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), kBigFileSize);
  EXPECT_TRUE(r.body == *big_);
  EXPECT_LE(max_held, static_cast<uint64_t>(3 * bound));
  EXPECT_EQ(peers_made, 1);
  EXPECT_EQ(error_code, 0);
}

// A player that stops reading: the CDN pauses once the task holds its bound
// and resumes below it when the player reads again. Each pause and resume
// line gives the held bytes and the bound of the body or send that decided
// it, so they must stand on the right sides of that bound.
TEST_F(PureTaskE2E, SlowReaderPausesTheCdnAtItsBoundAndResumesBelow) {
  const uint64_t bound = 256 << 10;
  config_->send_buffer_size = static_cast<int64_t>(bound);
  config_->socket_buffer = 32 << 10;
  origin_url_ = NginxUrl("big.bin");
  task_id_ = "pause/big.bin";
  LogCapture log(lm::kDebug);

  int fd = -1;
  ASSERT_NO_FATAL_FAILURE(SendSmallWindowGet(&fd));
  ASSERT_TRUE(loop_.RunUntil([&] { return log.Find("pause cdn:") >= 0; }, 5000));
  std::string raw = ReadToEndWhileLooping(fd, 30000);
  close(fd);
  Reply r = ParseReply(raw);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == *big_) << "got " << r.body.size() << " bytes";

  int pauses = 0;
  int resumes = 0;
  for (const std::string& line : log.Lines()) {
    const size_t at = line.find(" hold ");
    if (at == std::string::npos) continue;
    unsigned long long held = 0;
    unsigned long long over = 0;
    if (line.find("pause cdn:") != std::string::npos) {
      ASSERT_EQ(sscanf(line.c_str() + at, " hold %llu bytes over %llu,", &held, &over), 2) << line;
      EXPECT_EQ(over, bound) << line;  // the only download: the whole share
      EXPECT_GE(held, bound) << line;
      ++pauses;
    } else if (line.find("resume cdn:") != std::string::npos) {
      ASSERT_EQ(sscanf(line.c_str() + at, " hold %llu bytes,", &held), 1) << line;
      EXPECT_LT(held, bound) << line;
      ++resumes;
    }
  }
  EXPECT_GE(pauses, 1);
  EXPECT_GE(resumes, 1);
}

// Players that read nothing, arriving file by file or round-robin: what the
// downloads hold together stays under one bound in both orders, the budget
// plus, per download, the floor and the origin read that crosses it (the
// receive buffer, set small here so that the budget is most of it). File by
// file, the first files' downloads take large shares while there are few
// files; the later ones get what the budget has left, not a share on top.
TEST_F(PureTaskE2E, PlayersThatReadNothingStayUnderOneBoundInEitherOrder) {
  constexpr int kFiles = 6;
  constexpr int kPerFile = 2;
  constexpr uint64_t kBudget = 1 << 20;
  constexpr uint64_t kOriginRead = 32 << 10;  // the CDN peer's receive buffer
  constexpr uint64_t kBound = kBudget + kFiles * kPerFile * (PureTask::kMinHeldBytes + kOriginRead);
  proxy_->held_bytes()->set_budget_bytes(kBudget);
  config_->cdn->client()->connection_receive_buffer_size = kOriginRead;
  config_->socket_buffer = 32 << 10;
  config_->delete_task_time = 50;  // each order starts from nothing held
  origin_url_ = NginxUrl("big.bin");
  struct Order {
    const char* name;
    bool file_by_file;
  };
  for (const Order& order : {Order{"file by file", true}, Order{"round-robin", false}}) {
    SCOPED_TRACE(order.name);
    std::vector<std::string> ids;
    std::vector<int> players;
    auto held = [&] {
      uint64_t sum = 0;
      for (const std::string& id : ids) {
        const ProxyManager::TaskList* list = proxy_->FindTasks(TaskKind::kPure, id);
        if (list == nullptr) continue;
        for (const auto& task : *list) sum += static_cast<PureTask*>(task.get())->HeldBytes();
      }
      return sum;
    };
    uint64_t most = 0;
    // Each arrival gets its turns to fill what it may before the next one.
    auto arrive = [&](int file) {
      task_id_ = std::string(order.file_by_file ? "fbf/" : "rr/") + std::to_string(file);
      if (std::find(ids.begin(), ids.end(), task_id_) == ids.end()) ids.push_back(task_id_);
      int fd = -1;
      ASSERT_NO_FATAL_FAILURE(SendSmallWindowGet(&fd));
      players.push_back(fd);
      loop_.RunFor(150, [&] { most = std::max(most, held()); });
    };
    for (int outer = 0; outer < (order.file_by_file ? kFiles : kPerFile); ++outer) {
      for (int inner = 0; inner < (order.file_by_file ? kPerFile : kFiles); ++inner) {
        ASSERT_NO_FATAL_FAILURE(arrive(order.file_by_file ? outer : inner));
      }
    }
    loop_.RunFor(500, [&] { most = std::max(most, held()); });
    size_t tasks = 0;
    for (const std::string& id : ids) {
      const ProxyManager::TaskList* list = proxy_->FindTasks(TaskKind::kPure, id);
      tasks += list == nullptr ? 0 : list->size();
    }
    EXPECT_EQ(tasks, static_cast<size_t>(kFiles * kPerFile));
    // The budget is taken: the downloads stopped on it, not on their files.
    EXPECT_GE(most, kBudget);
    EXPECT_LE(most, kBound) << "held at most " << most;
    for (int fd : players) close(fd);
    ASSERT_TRUE(loop_.RunUntil([&] { return held() == 0 && proxy_->held_bytes()->total() == 0; }, 10000))
        << held() << " held, " << proxy_->held_bytes()->total() << " counted";
  }
}

// The keep time comes from a configuration document. A request within it
// reuses the task; after it the task goes; a player that holds unsent bytes
// keeps it past the keep time.
TEST_F(PureTaskE2E, TaskIsReusedWithinKeepTimeAndKeptForSlowReader) {
  ASSERT_TRUE(context_->config_manager_->updater()->ApplyConfig(
      R"({"play":{"delete_task_time":400,"re_delete_task_time":50}})"));
  ASSERT_EQ(config_->delete_task_time, 400);
  origin_url_ = NginxUrl("file.bin");
  task_id_ = "keep/file.bin";

  ASSERT_EQ(Fetch("bytes=0-99").status, 206);
  ASSERT_NE(FindTask(), nullptr);
  const std::string tag = FindTask()->log_tag();
  loop_.RunFor(150);
  Reply again = Fetch("bytes=100-199");
  EXPECT_TRUE(again.body == body_->substr(100, 100));
  ASSERT_NE(FindTask(), nullptr);
  EXPECT_EQ(FindTask()->log_tag(), tag);  // the same task, not a new one

  const auto idle_since = std::chrono::steady_clock::now();
  ASSERT_TRUE(loop_.RunUntil([&] { return FindTask() == nullptr; }, 3000));
  const auto kept_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - idle_since).count();
  EXPECT_GE(kept_ms, 350);

  // A player that reads nothing for well over the keep time.
  config_->socket_buffer = 32 << 10;
  int fd = -1;
  ASSERT_NO_FATAL_FAILURE(SendSmallWindowGet(&fd));
  loop_.RunFor(1200);
  PureTask* held = FindTask();
  ASSERT_NE(held, nullptr);
  EXPECT_GT(held->HeldBytes(), 0u);

  std::string raw = ReadToEndWhileLooping(fd, 15000);
  close(fd);
  Reply r = ParseReply(raw);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == *body_) << "got " << r.body.size() << " bytes";
  EXPECT_TRUE(loop_.RunUntil([&] { return FindTask() == nullptr; }, 3000));
}

// Each served request gives one "ti" record and, at its stop, the cycle's
// pending period; with reduce_cycle_report the cycle reports once, when the
// task is deleted. Byte counts are those of the ranges served.
TEST_F(PureTaskE2E, RequestsReportTaskInfoAndCycle) {
  auto records = [this](int kind) {
    std::vector<std::string> out;
    for (const ReportRecord& r : context_->report_manager_->records()) {
      if (r.kind == kind) out.push_back(r.payload);
    }
    return out;
  };
  auto num = [](const std::string& payload, const char* key) {
    cJSON* json = cJSON_Parse(payload.c_str());
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(json, key);
    double v = cJSON_IsNumber(item) ? item->valuedouble : -12345;
    cJSON_Delete(json);
    return v;
  };
  auto str = [](const std::string& payload, const char* key) {
    cJSON* json = cJSON_Parse(payload.c_str());
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(json, key);
    std::string v = cJSON_IsString(item) ? item->valuestring : "<missing>";
    cJSON_Delete(json);
    return v;
  };
  // The second range reuses the task however slowly the run goes (the
  // built-in keep time is a second).
  config_->delete_task_time = 600000;
  origin_url_ = NginxUrl("file.bin");
  task_id_ = "stats/file.bin";
  struct Case {
    std::string range;
    int64_t so, eo;
    double bytes, cdn_total, start_count;
  };
  const Case cases[] = {{"bytes=1000-5999", 1000, 5999, 5000, 5000, 1},
                        {"bytes=0-99", 0, 99, 100, 5100, 2}};
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    ++n;
    Reply r = Fetch(c.range);
    ASSERT_EQ(r.status, 206);
    ASSERT_TRUE(loop_.RunUntil([&] { return records(2).size() == n && records(0).size() == n; },
                               3000));
    const std::string ti = records(2).back();
    EXPECT_EQ(str(ti, "act"), "ti");
    EXPECT_EQ(str(ti, "u"), origin_url_);
    EXPECT_EQ(num(ti, "so"), c.so);
    EXPECT_EQ(num(ti, "eo"), c.eo);
    EXPECT_EQ(num(ti, "fs"), kFileSize);
    EXPECT_EQ(num(ti, "dc"), c.bytes);
    EXPECT_EQ(num(ti, "dskj"), 0);
    EXPECT_EQ(num(ti, "tt"), 11);
    EXPECT_EQ(num(ti, "ec"), 0);
    EXPECT_EQ(num(ti, "rc"), c.start_count);
    std::string info = str(ti, "info");
    EXPECT_EQ(num(info, "rn"), c.start_count);
    EXPECT_EQ(num(info, "stuck"), 0);
    const std::string cycle = records(0).back();
    EXPECT_EQ(str(cycle, "act"), "cycle");
    EXPECT_EQ(str(cycle, "u"), origin_url_);
    EXPECT_EQ(num(cycle, "dc"), c.bytes);
    EXPECT_EQ(num(cycle, "dc4"), c.bytes);
    EXPECT_EQ(num(cycle, "dca"), c.cdn_total);
    EXPECT_EQ(num(cycle, "sb"), c.bytes);
    EXPECT_EQ(num(cycle, "rc"), 1);
    EXPECT_EQ(num(cycle, "tt"), 11);
    EXPECT_EQ(num(cycle, "fs"), kFileSize);
  }

  // Reduced cycle reports: nothing at the stop, one report at deletion.
  config_->enable_reduce_cycle_report = true;
  config_->delete_task_time = 50;
  task_id_ = "stats/reduced.bin";
  Reply r = Fetch("bytes=10-2009");
  ASSERT_EQ(r.status, 206);
  ASSERT_TRUE(loop_.RunUntil([&] { return records(2).size() == 3; }, 3000));
  EXPECT_EQ(records(0).size(), 2u);
  ASSERT_TRUE(loop_.RunUntil([&] { return FindTask() == nullptr; }, 3000));
  loop_.RunFor(20);
  ASSERT_EQ(records(0).size(), 3u);
  EXPECT_EQ(num(records(0).back(), "dc"), 2000);
  EXPECT_EQ(num(records(0).back(), "sb"), 2000);
}

}  // namespace
}  // namespace zq
