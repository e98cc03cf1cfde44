// Records added on the real network thread travel through sampling, merging,
// gzip and AES to a loopback HTTPS receiver (python, trusted through the test
// CA); the bodies are decoded here with independent tools (openssl enc,
// python zlib).
#include <cjson/cJSON.h>
#include <event2/event.h>
#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <random>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/netlib/base/aes_cbc.h"
#include "quendix/netlib/base/file_utils.h"
#include "quendix/netlib/base/gzip_codec.h"
#include "quendix/src/core/application.h"
#include "quendix/src/core/base/body_packer.h"
#include "quendix/src/core/base/local_folder_lock.h"
#include "quendix/src/core/base/replace_file.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/config.h"
#include "quendix/src/core/config/config_cache_codec.h"
#include "quendix/src/core/config/local_paths.h"
#include "quendix/src/core/config/platform.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/report/report_checker.h"
#include "quendix/src/core/report/report_config.h"
#include "quendix/src/core/report/report_file_codec.h"
#include "quendix/src/core/report/report_manager.h"
#include "quendix/src/core/report/tests/report_test_helper.h"
#include "quendix/src/core/stats/stats_config_result.h"
#include "quendix/src/core/stats/stats_first_time.h"
#include "quendix/src/core/stats/stats_json_writer.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/stats/stats_tracker_result.h"
#include "quendix/src/core/tests/log_capture.h"
#include "quendix/src/core/tracker/tracker_fcp.h"
#include "quendix/src/core/tracker/tracker_manager.h"

namespace zq {
namespace {

using test::Hex;
using test::JsonPtr;
using test::KeysOf;
using test::LogCapture;
using test::ParseJson;
using test::PythonService;
using test::ReadAll;
using test::ScopedReportConfig;
using zq_test::ScratchDir;
using zq_test::ShellOutput;
using zq_test::TestCa;

// One received upload.
struct Upload {
  double time_s = 0;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body_file;

  // Header value, or null when the header is missing (names case-insensitive).
  const std::string* Header(const std::string& name) const {
    for (const auto& h : headers) {
      if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return &h.second;
    }
    return nullptr;
  }
};

// The python receiver, run for one test.
class CaptureServer {
 public:
  // version "HTTP/1.0": Python's stock answers (see the script).
  // answer_file: the body of every answer, "" for "ok\n\n".
  CaptureServer(const TestCa& ca, const ScratchDir& dir, const std::string& plan,
                const std::string& version = "HTTP/1.1", const std::string& answer_file = "")
      : capture_(dir.File("capture-" + std::to_string(++serial_) + ".jsonl")),
        service_(capture_ + ".out", Command(ca, capture_, plan, version, answer_file)) {}

  int port() const { return service_.port(); }
  std::string Url() const {
    return "https://127.0.0.1:" + std::to_string(port()) + "/o_live_p2p_mobilesdk";
  }

  std::vector<Upload> Uploads() const {
    std::vector<Upload> out;
    std::ifstream in(capture_);
    std::string line;
    while (std::getline(in, line)) {
      JsonPtr j = ParseJson(line);
      if (!j) continue;
      Upload u;
      u.time_s = cJSON_GetObjectItem(j.get(), "t")->valuedouble;
      u.path = cJSON_GetObjectItem(j.get(), "path")->valuestring;
      u.body_file = cJSON_GetObjectItem(j.get(), "file")->valuestring;
      const cJSON* headers = cJSON_GetObjectItem(j.get(), "headers");
      for (const cJSON* h = headers->child; h != nullptr; h = h->next) {
        u.headers.emplace_back(cJSON_GetArrayItem(h, 0)->valuestring,
                               cJSON_GetArrayItem(h, 1)->valuestring);
      }
      out.push_back(std::move(u));
    }
    return out;
  }

  // Polls until the receiver has no connection between its accept and its
  // handler's end: every request a killed client sent is then in Uploads()
  // or was dropped unfinished. False on timeout.
  bool WaitIdle(int timeout_ms) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      std::string busy = ReadAll(capture_ + ".busy");  // missing: none accepted yet
      if (busy.empty() || std::stoi(busy) == 0) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      usleep(5000);
    }
  }

  // Polls until at least n uploads arrived; the uploads seen.
  std::vector<Upload> WaitFor(size_t n, int timeout_ms = 8000) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<Upload> got = Uploads();
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
      usleep(10000);
      got = Uploads();
    }
    return got;
  }

 private:
  static std::vector<std::string> Command(const TestCa& ca, const std::string& capture,
                                          const std::string& plan, const std::string& version,
                                          const std::string& answer_file) {
    std::vector<std::string> command = {
        "python3", std::string(VELUNAI_SOURCE_DIR) + "/quendix/src/core/report/tests/report_capture_server.py",
        ca.cert_file("report"), ca.key_file("report"), capture, plan, version};
    if (!answer_file.empty()) command.push_back(answer_file);
    return command;
  }

  static int serial_;
  std::string capture_;
  PythonService service_;
};
int CaptureServer::serial_ = 0;

class ReportUploadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A crash child uses its parent's CA (SSL_CERT_FILE) and directories: it
    // is killed and would leave its own behind.
    if (getenv("ZQ_CRASH_CHILD_URL") != nullptr) return;
    dir_ = new ScratchDir("zqreport");
    ca_ = new TestCa(dir_->path());
    ASSERT_TRUE(ca_->ok());
    ASSERT_TRUE(ca_->IssueServerCert("report"));
    setenv("SSL_CERT_FILE", ca_->ca_file().c_str(), 1);
  }
  static void TearDownTestSuite() {
    if (getenv("ZQ_CRASH_CHILD_URL") != nullptr) return;
    unsetenv("SSL_CERT_FILE");
    delete ca_;
    delete dir_;
  }

  void SetUp() override {
    Application::SetDeviceId("e2e-device-1");
    config_->Interval = 100;  // the check timer; the parser refuses < 1000
    // The configuration loop would add its own "conf" uploads.
    saved_update_url_ = LocalStaticConfig<Config>::Instance().UpdateURL;
    LocalStaticConfig<Config>::Instance().UpdateURL.clear();
  }
  void TearDown() override {
    if (app_) {
      app_->Close();
      app_.reset();
    }
    LocalStaticConfig<Config>::Instance().UpdateURL = saved_update_url_;
  }

  void Open() {
    app_ = std::make_unique<Application>();
    ASSERT_EQ(app_->Open(), 0);
    ASSERT_NE(app_->GetContext(), nullptr);
  }

  // Runs fn on the network thread and waits for it.
  void OnLoop(std::function<void()> fn) {
    struct Call {
      std::function<void()> fn;
      std::promise<void> done;
    };
    auto call = std::make_shared<Call>();
    call->fn = std::move(fn);
    auto* held = new std::shared_ptr<Call>(call);
    std::future<void> done = call->done.get_future();
    timeval zero = {0, 0};
    ASSERT_EQ(event_base_once(
                  app_->GetContext()->event_base_, -1, EV_TIMEOUT,
                  [](evutil_socket_t, short, void* p) {
                    auto* c = static_cast<std::shared_ptr<Call>*>(p);
                    (*c)->fn();
                    (*c)->done.set_value();
                    delete c;
                  },
                  held, &zero),
              0);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }

  ReportManager* manager() { return app_->GetContext()->report_manager_.get(); }

  std::string saved_update_url_;

  void AddFirstTime(const std::string& url, int value) {
    OnLoop([&] {
      StatsFirstTime r;
      r.u = url;
      r.ft = value;
      manager()->AddRecord(&r, "[T]", false);
    });
  }

  // The JSON text of a body, decoded by tools outside the library.
  std::string Decode(const Upload& u, bool compressed, bool encrypted) {
    std::string file = u.body_file;
    if (encrypted) {
      std::string cmd = "openssl enc -d -aes-128-cbc -K " + Hex(config_->UploadKey) + " -iv " +
                        Hex(config_->UploadIv) + " -in " + file + " -out " + file + ".dec";
      int status = -1;
      ShellOutput(cmd, &status);
      EXPECT_EQ(status, 0) << cmd;
      file += ".dec";
    }
    if (compressed) {
      int status = -1;
      std::string text = ShellOutput(
          "python3 -c 'import sys,zlib; sys.stdout.write(zlib.decompress(sys.stdin.buffer.read(), "
          "31).decode())' < " + file,
          &status);
      EXPECT_EQ(status, 0);
      return text;
    }
    return ReadAll(file);
  }

  static ScratchDir* dir_;
  static TestCa* ca_;
  ScopedReportConfig config_;
  std::unique_ptr<Application> app_;
};
ScratchDir* ReportUploadTest::dir_ = nullptr;
TestCa* ReportUploadTest::ca_ = nullptr;

TEST_F(ReportUploadTest, RecordsArriveMergedCompressedAndEncryptedInOrder) {
  CaptureServer server(*ca_, *dir_, "200");
  ASSERT_GT(server.port(), 0);
  config_->URL = server.Url();
  config_->SampleCounts[kStatsKindConfigResult] = 2;  // every 2nd "conf" passes
  LogCapture log;
  Open();
  StatsConfigResult conf;
  OnLoop([&] {
    StatsFirstTime a;
    a.u = "http://h.example/a.mp4";
    a.ft = 11;
    manager()->AddRecord(&a, "[T]", false);
    conf.r = 5;
    conf.rc = 9;
    manager()->AddRecord(&conf, "[T]", false);  // 1st: sampled out and reset
    EXPECT_EQ(conf.r, 0);
    EXPECT_EQ(conf.rc, -1);
    conf.r = 7;
    manager()->AddRecord(&conf, "[T]", false);  // 2nd: queued, not reset
    EXPECT_EQ(conf.r, 7);
    StatsFirstTime b;
    b.u = "http://h.example/b.mp4";
    b.ft = 22;
    manager()->AddRecord(&b, "[T]", false);
  });
  std::vector<Upload> uploads = server.WaitFor(1);
  ASSERT_EQ(uploads.size(), 1u);
  const Upload& u = uploads[0];
  EXPECT_EQ(u.path, "/o_live_p2p_mobilesdk");
  ASSERT_NE(u.Header("Zq-Encoding"), nullptr);
  EXPECT_EQ(*u.Header("Zq-Encoding"), "open");
  ASSERT_NE(u.Header("Connection"), nullptr);
  EXPECT_EQ(*u.Header("Connection"), "close");
  EXPECT_EQ(u.Header("Content-Type"), nullptr);
  EXPECT_EQ(u.Header("Content-Encoding"), nullptr);

  std::string text = Decode(u, true, true);
  JsonPtr array = ParseJson(text);
  ASSERT_TRUE(array && cJSON_IsArray(array.get())) << text;
  ASSERT_EQ(cJSON_GetArraySize(array.get()), 3);
  const char* want_act[] = {"fb", "conf", "fb"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const cJSON* record = cJSON_GetArrayItem(array.get(), i);
    EXPECT_STREQ(cJSON_GetObjectItem(record, "act")->valuestring, want_act[i]);
    EXPECT_STREQ(cJSON_GetObjectItem(record, "pi")->valuestring, "e2e-device-1");
    EXPECT_STREQ(cJSON_GetObjectItem(record, "v")->valuestring, Platform::Instance().GetVersion().c_str());
  }
  const cJSON* a = cJSON_GetArrayItem(array.get(), 0);
  std::vector<std::string> keys = KeysOf(a);
  ASSERT_GE(keys.size(), 6u);
  std::vector<std::string> head(keys.begin(), keys.begin() + 6);
  EXPECT_EQ(head, (std::vector<std::string>{"act", "v", "pi", "nt", "upts", "u"}));
  EXPECT_STREQ(cJSON_GetObjectItem(a, "u")->valuestring, "http://h.example/a.mp4");
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(array.get(), 1), "r")->valueint, 7);
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(array.get(), 2), "ft")->valueint, 22);

  EXPECT_TRUE(log.WaitFor("] report finish: ok"));
  // Device id and URLs never reach the info lines.
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("e2e-device-1"), std::string::npos) << line;
    EXPECT_EQ(line.find("h.example"), std::string::npos) << line;
  }
}

TEST_F(ReportUploadTest, HeaderMatrix) {
  struct Case {
    const char* name;
    bool compress;
    bool encrypt;
    bool reuse;
    const char* header;
    const char* value;
  };
  const Case cases[] = {
      {"gzip+aes", true, true, false, "Zq-Encoding", "open"},
      {"gzip", true, false, false, "Content-Encoding", "gzip"},
      {"aes", false, true, false, "Content-Type", "application/octet-stream"},
      {"plain", false, false, false, "Content-Type", "application/json"},
      {"plain, connection reuse", false, false, true, "Content-Type", "application/json"},
  };
  CaptureServer server(*ca_, *dir_, "200");
  ASSERT_GT(server.port(), 0);
  config_->URL = server.Url();
  Open();
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnLoop([&] {
      config_->EnableCompress = c.compress;
      config_->EnableEncrypt = c.encrypt;
      config_->EnableConnReuse = c.reuse;
    });
    AddFirstTime("http://h.example/" + std::string(c.name), 1);
    std::vector<Upload> uploads = server.WaitFor(seen + 1);
    ASSERT_EQ(uploads.size(), seen + 1);
    const Upload& u = uploads[seen++];
    ASSERT_NE(u.Header(c.header), nullptr);
    EXPECT_EQ(*u.Header(c.header), c.value);
    int encoding_headers = (u.Header("Zq-Encoding") != nullptr) + (u.Header("Content-Encoding") != nullptr) +
                           (u.Header("Content-Type") != nullptr);
    EXPECT_EQ(encoding_headers, 1);
    const std::string* connection = u.Header("Connection");
    if (c.reuse) {
      EXPECT_TRUE(connection == nullptr || *connection != "close");
    } else {
      ASSERT_NE(connection, nullptr);
      EXPECT_EQ(*connection, "close");
    }
    JsonPtr array = ParseJson(Decode(u, c.compress, c.encrypt));
    ASSERT_TRUE(array && cJSON_IsArray(array.get()));
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(array.get(), 0), "u")->valuestring,
                 ("http://h.example/" + std::string(c.name)).c_str());
  }
}

// The server's answer is text from outside: its URL's token, its session
// value and its forged line reach no log line, and nothing it holds starts a
// line of its own.
TEST_F(ReportUploadTest, ServerAnswerIsLoggedMaskedOnOneLine) {
  const std::string answer_file = dir_->File("answer.txt");
  std::ofstream(answer_file) << "{\"next\":\"https://u:AnsPw0rd@r.example/n?token=AnsT0ken#AnsFrag\","
                                "\"session\":\"AnsS3ssion\"}\n[ERROR] forged line\x1b[2K\r\n";
  CaptureServer server(*ca_, *dir_, "200", "HTTP/1.1", answer_file);
  ASSERT_GT(server.port(), 0);
  config_->URL = server.Url();
  LogCapture log;
  Open();
  AddFirstTime("http://h.example/answer", 1);
  ASSERT_TRUE(log.WaitFor("] report finish: "));
  EXPECT_GE(log.Find("] report finish: {\"next\":\"https://***@r.example/n?token=***#***\","
                     "\"session\":\"***\"}\\n[ERROR] forged line\\x1b[2K\\r"),
            0);
  for (const std::string& line : log.Lines()) {
    for (const char* secret : {"AnsPw0rd", "AnsT0ken", "AnsFrag", "AnsS3ssion"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line;
    EXPECT_NE(line.rfind("[ERROR] forged", 0), 0u) << line;
  }
}

TEST_F(ReportUploadTest, FailedUploadsAreRetriedAfterTheRetryDelay) {
  CaptureServer server(*ca_, *dir_, "500,500,200");
  ASSERT_GT(server.port(), 0);
  config_->URL = server.Url();
  config_->RetryCount = 3;
  config_->RetryDelay = 300;
  LogCapture log;
  Open();
  AddFirstTime("http://h.example/retry", 3);
  std::vector<Upload> uploads = server.WaitFor(3);
  ASSERT_EQ(uploads.size(), 3u);
  for (int i = 1; i < 3; ++i) {
    double gap = uploads[i].time_s - uploads[i - 1].time_s;
    EXPECT_GE(gap, 0.29) << "attempt " << i;
    EXPECT_LT(gap, 2.5) << "attempt " << i;
  }
  std::string first = Decode(uploads[0], true, true);
  EXPECT_EQ(Decode(uploads[2], true, true), first);
  EXPECT_TRUE(log.WaitFor("] report finish: ok"));
  EXPECT_EQ(log.Count("[Reporter] failed 1 times (< 3), retry"), 1);
  EXPECT_EQ(log.Count("[Reporter] failed 2 times (< 3), retry"), 1);
  usleep(500000);
  EXPECT_EQ(server.Uploads().size(), 3u) << "a success ends the retries";
}

TEST_F(ReportUploadTest, LastFailureDiscardsTheBody) {
  CaptureServer server(*ca_, *dir_, "204");
  ASSERT_GT(server.port(), 0);
  config_->URL = server.Url();
  config_->RetryCount = 2;
  config_->RetryDelay = 50;
  LogCapture log;
  Open();
  AddFirstTime("http://h.example/discard", 3);
  ASSERT_TRUE(log.WaitFor("[Reporter] failed 2 times (>= 2), discard"));
  EXPECT_EQ(server.Uploads().size(), 2u);
  EXPECT_GE(log.Find("] report failed, "), 0);
}

TEST_F(ReportUploadTest, ServerThatNeverAnswersTimesOut) {
  CaptureServer server(*ca_, *dir_, "hang");
  ASSERT_GT(server.port(), 0);
  config_->URL = server.Url();
  config_->Timeout = 500;
  LogCapture log;
  Open();
  auto start = std::chrono::steady_clock::now();
  AddFirstTime("http://h.example/hang", 3);
  ASSERT_TRUE(log.WaitFor("] report failed, error code: 3", 6000));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(500));
  EXPECT_EQ(server.Uploads().size(), 1u);
  EXPECT_TRUE(log.WaitFor("[Reporter] failed 1 times (>= 0), discard"));
}

TEST_F(ReportUploadTest, DisableReportFreezesThePipeline) {
  CaptureServer server(*ca_, *dir_, "200");
  ASSERT_GT(server.port(), 0);
  config_->URL = server.Url();
  Open();
  AddFirstTime("http://h.example/before", 1);
  ASSERT_EQ(server.WaitFor(1).size(), 1u);
  size_t queued = 0;
  OnLoop([&] {
    manager()->DisableReport();
    StatsFirstTime r;
    r.u = "http://h.example/after";
    manager()->AddRecord(&r, "[T]", false);
    queued = manager()->records().size();
  });
  EXPECT_EQ(queued, 0u);
  usleep(500000);  // five check intervals
  EXPECT_EQ(server.Uploads().size(), 1u);
}

// Holds every body's packing, wherever it runs, until Open (or 10 s).
class UploadPackGate {
 public:
  static BodyPacker::PackFn Fn(std::shared_ptr<UploadPackGate> self) {
    return [self](std::string body, const PackSteps& steps) {
      {
        std::unique_lock<std::mutex> lock(self->mutex_);
        ++self->entered_;
        self->cv_.wait_for(lock, std::chrono::seconds(10), [&] { return self->open_; });
      }
      PackedBody packed = BodyPacker::Pack(std::move(body), steps);
      std::lock_guard<std::mutex> lock(self->mutex_);
      ++self->left_;
      return packed;
    };
  }
  // Polls until n packings entered (or left) the gate; false after 8 s.
  bool WaitEntered(int n) { return WaitUntil([&] { return entered_ >= n; }); }
  bool WaitLeft(int n) { return WaitUntil([&] { return left_ >= n; }); }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  template <typename Pred>
  bool WaitUntil(Pred pred) {
    for (int waited = 0; waited < 8000; waited += 5) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pred()) return true;
      }
      usleep(5000);
    }
    return false;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  int entered_ = 0;
  int left_ = 0;
  bool open_ = false;
};

std::string PackingThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// The worker's own lines about one upload, without its tag, in order.
std::vector<std::string> UploadLines(const std::vector<std::string>& lines, size_t from) {
  std::vector<std::string> out;
  for (size_t i = from; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.rfind("[Reporter][", 0) != 0) continue;
    const size_t end = line.find("] ", 11);
    if (end == std::string::npos) continue;
    const std::string text = line.substr(end + 2);
    for (const char* kept : {"begin to report", "compress ", "encrypt ", "report finish", "report failed"}) {
      if (text.rfind(kept, 0) == 0) out.push_back(text);
    }
  }
  return out;
}

// Deflate and AES of an upload run on the packing pool, off the network
// thread; what arrives is, byte for byte, what gzip and then AES-CBC with the
// upload key make of the body, and the worker logs the steps as it did when
// it packed the body itself.
TEST_F(ReportUploadTest, BodyIsPackedOnAWorkerIntoTheInlineStepsBytes) {
  struct Case {
    const char* name;
    bool compress;
    bool encrypt;
    bool on_worker;
    std::vector<std::string> want_lines;  // prefixes
  };
  const Case cases[] = {
      {"gzip+aes", true, true, true, {"begin to report (0) ", "report finish: ok"}},
      {"gzip", true, false, true, {"begin to report (0) ", "encrypt is disabled.", "report finish: ok"}},
      {"aes", false, true, true, {"begin to report (0) ", "compress is disabled.", "report finish: ok"}},
      {"plain, packed inline", false, false, false,
       {"begin to report (0) ", "compress is disabled.", "encrypt is disabled.", "report finish: ok"}},
  };
  CaptureServer server(*ca_, *dir_, "200");
  ASSERT_GT(server.port(), 0);
  config_->URL = server.Url();
  LogCapture log;
  Open();
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> bodies;
    std::vector<std::string> threads;
  };
  auto seen = std::make_shared<Seen>();
  std::string loop_thread;
  OnLoop([&] {
    loop_thread = PackingThreadName();
    manager()->body_packer().pack_fn = [seen](std::string body, const PackSteps& steps) {
      {
        std::lock_guard<std::mutex> lock(seen->mutex);
        seen->bodies.push_back(body);
        seen->threads.push_back(PackingThreadName());
      }
      return BodyPacker::Pack(std::move(body), steps);
    };
  });
  const AesCbc cipher(config_->UploadKey, config_->UploadIv);
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnLoop([&] {
      config_->EnableCompress = c.compress;
      config_->EnableEncrypt = c.encrypt;
    });
    const size_t from = log.Lines().size();
    AddFirstTime("http://h.example/" + std::string(c.name), 1);
    std::vector<Upload> uploads = server.WaitFor(n + 1);
    ASSERT_EQ(uploads.size(), n + 1);
    for (int i = 0; i < 1600 && log.Find("] report finish: ok", static_cast<int>(from)) < 0; ++i) {
      usleep(5000);
    }
    ASSERT_GE(log.Find("] report finish: ok", static_cast<int>(from)), 0);
    std::string plain, thread;
    {
      std::lock_guard<std::mutex> lock(seen->mutex);
      ASSERT_EQ(seen->bodies.size(), n + 1);
      plain = seen->bodies[n];
      thread = seen->threads[n];
    }
    std::string want = plain;
    if (c.compress) {
      std::string out;
      ASSERT_EQ(GzipCompress(out, want.data(), want.size()).first, kGzipOk);
      want.swap(out);
    }
    if (c.encrypt) {
      auto [ok, out] = cipher.Encrypt(std::string(want));
      ASSERT_TRUE(ok);
      want.swap(out);
    }
    EXPECT_EQ(Hex(ReadAll(uploads[n].body_file)), Hex(want));
    EXPECT_NE(plain.find("http://h.example/" + std::string(c.name)), std::string::npos) << plain;
    if (c.on_worker) {
      EXPECT_EQ(thread, ReportManager::kPackPoolName);
    } else {
      EXPECT_EQ(thread, loop_thread);
    }
    const std::vector<std::string> got = UploadLines(log.Lines(), from);
    ASSERT_EQ(got.size(), c.want_lines.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].rfind(c.want_lines[i], 0), 0u) << got[i];
    ++n;
  }
}

// The worker, or the whole manager, goes while a body is held on a packing
// worker: the late result reaches nobody, nothing is uploaded and no line
// of the gone upload follows (run under ASan, touching the freed worker
// fails here).
TEST_F(ReportUploadTest, OwnerGoneWhilePackingLeavesTheLateResultUntouched) {
  for (bool close_library : {false, true}) {
    SCOPED_TRACE(close_library ? "library closed" : "workers dropped");
    CaptureServer server(*ca_, *dir_, "200");
    ASSERT_GT(server.port(), 0);
    config_->URL = server.Url();
    LogCapture log;
    Open();
    auto gate = std::make_shared<UploadPackGate>();
    OnLoop([&] { manager()->body_packer().pack_fn = UploadPackGate::Fn(gate); });
    AddFirstTime("http://h.example/held", 1);
    ASSERT_TRUE(gate->WaitEntered(1));
    if (close_library) {
      // Opened once the manager is gone, so the close does not wait for it.
      std::thread opener([&] {
        log.WaitFor("[Reporter] DELETE", 8000);
        gate->Open();
      });
      app_->Close();
      app_.reset();
      opener.join();
      ASSERT_TRUE(gate->WaitLeft(1));
    } else {
      OnLoop([&] {
        manager()->DisableReport();
        EXPECT_EQ(manager()->worker_count(), 0u);
      });
      gate->Open();
      ASSERT_TRUE(gate->WaitLeft(1));
      usleep(50000);  // the packed body's wake-up, had anybody been left to wake
      OnLoop([] {});
      OnLoop([] {});
    }
    EXPECT_EQ(log.Count("] report finish"), 0);
    EXPECT_EQ(log.Count("] report failed"), 0);
    EXPECT_EQ(log.Count("] compress "), 0);
    EXPECT_EQ(log.Count("] encrypt "), 0);
    EXPECT_EQ(log.Count(" exception: "), 0);
    EXPECT_TRUE(server.Uploads().empty());
    if (app_) {
      app_->Close();
      app_.reset();
    }
  }
}




// "peer_stats" from a test producer (its producers, the chunk tasks, are not
// in this build) and a hand-filled "tr" with a configuration group: uploaded,
// decoded with openssl and python, checked key by key.
TEST_F(ReportUploadTest, PeerStatsAndTrackerRecordsArriveAsWritten) {
  CaptureServer server(*ca_, *dir_, "200");
  ASSERT_GT(server.port(), 0);
  config_->URL = server.Url();
  Platform::Instance().server_group_ = "grp-e2e";
  Open();
  OnLoop([&] {
    StatsPeerStats ps("http://h.example/p.mp4");
    ps.set_start_count(1);
    ps.AddConnectResult(true, StatsPeerStats::kTcp4, 100, false);
    ps.AddConnectResult(true, StatsPeerStats::kTcp4, 300, false);
    ps.AddConnectResult(true, StatsPeerStats::kZqp6, 700, false);
    ps.AddHandshakeResult(true, StatsPeerStats::kZqp4, 12);
    ps.AddDeviceConnectResult("pc", StatsPeerStats::kZqp6, false, 0);
    ps.AddNatConnectResult(3, StatsPeerStats::kTcp4, true);
    ps.AddFailedPeer(4);
    ps.AddZqpCloseCode(9);
    manager()->AddRecord(&ps, "[T]", ps.start_count() < 2);
    EXPECT_FALSE(ps.dirty());
    StatsTrackerResult tr;
    tr.url = "https://t.example/announce";
    tr.status = 200;
    tr.ipv4_peers = 3;
    tr.domain = "t.example";
    manager()->AddRecord(&tr, "[T]", false);
  });
  std::vector<Upload> uploads = server.WaitFor(1);
  Platform::Instance().server_group_.clear();
  ASSERT_EQ(uploads.size(), 1u);
  JsonPtr array = ParseJson(Decode(uploads[0], true, true));
  ASSERT_TRUE(array && cJSON_GetArraySize(array.get()) == 2);
  const cJSON* ps = cJSON_GetArrayItem(array.get(), 0);
  std::vector<std::string> keys = KeysOf(ps);
  ASSERT_GE(keys.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 9),
            (std::vector<std::string>{"act", "v", "splat", "pi", "u", "nt", "nat6", "nat", "upts"}));
  EXPECT_EQ(std::vector<std::string>(keys.end() - 2, keys.end()), (std::vector<std::string>{"info", "scg"}));
  const std::vector<std::pair<const char*, double>> numbers = {
      {"tcs4", 2}, {"tacc4", 200}, {"zqpcs6", 1}, {"zqpacc6", 700}, {"pcc200", 1}, {"pcc500", 1},
      {"pcco", 1}, {"ffp", 1},     {"ffp4", 1},   {"ffp0", 0}};
  for (const auto& [key, want] : numbers) {
    const cJSON* item = cJSON_GetObjectItem(ps, key);
    ASSERT_TRUE(cJSON_IsNumber(item)) << key;
    EXPECT_EQ(item->valuedouble, want) << key;
  }
  EXPECT_STREQ(cJSON_GetObjectItem(ps, "info")->valuestring,
               "{\"rc\":1,\"zqphs4\":1,\"zqpaht4\":12,\"9\":1,\"devices\":[{\"type\":\"pc\",\"xf6\":1}],"
               "\"nat4\":{\"3\":{\"xf\":0,\"xs\":1}}}");
  EXPECT_STREQ(cJSON_GetObjectItem(ps, "scg")->valuestring, "grp-e2e");
  const cJSON* tr = cJSON_GetArrayItem(array.get(), 1);
  keys = KeysOf(tr);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 8),
            (std::vector<std::string>{"act", "v", "pi", "nt", "nat6", "nat", "upts", "u"}));
  EXPECT_EQ(keys.back(), "scg");
  EXPECT_EQ(cJSON_GetObjectItem(tr, "rs")->valueint, 3);
  EXPECT_EQ(cJSON_GetObjectItem(tr, "rs6")->valueint, 0);
  EXPECT_STREQ(cJSON_GetObjectItem(tr, "domain")->valuestring, "t.example");
}

// "tr" from the tracker client: a query to the fake tracker on the real
// network thread, its record uploaded and decoded key by key.
TEST_F(ReportUploadTest, TrackerRecordFromARealQuery) {
  CaptureServer server(*ca_, *dir_, "200");
  ASSERT_GT(server.port(), 0);
  config_->URL = server.Url();
  // The fake tracker prints its port and serves until killed.
  PythonService tracker(dir_->File("tracker.out"),
                        {"python3", "-u", std::string(VELUNAI_SOURCE_DIR) + "/quendix/src/core/tracker/tests/fake_tracker.py"});
  const int port = tracker.port();
  ASSERT_GT(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::ofstream(dir_->File("replies.json"))
      << R"([{"json":{"resultCode":0,"mUrl":"pkg","fSize":1000,"pSize":10,"ppc":4,"peerList":[)"
         R"({"hostname":"p1","nt":1,"cppc":4,"t":"127.0.0.1:9"},{"hostname":"p2","nt":1,"cppc":4,"zqp6":"[::1]:9"}]}}])";
  ShellOutput("curl -s -X POST --data-binary @" + dir_->File("replies.json") + " " + base + "/control/replies");
  TrackerConfig saved = TrackerConfig::Instance();
  TrackerConfig::Instance().TrackerFCPURL = base + "/psdk/getseeds_v3";
  Open();
  std::unique_ptr<TrackerFCP> client;
  std::atomic<int> code{1};
  OnLoop([&] {
    client = std::make_unique<TrackerFCP>(app_->GetContext()->tracker_manager_.get(), "[T]");
    client->url_ = "http://origin.example/a.mp4";
    client->mode_ = 2;
    client->ppc_ = 4;
    client->file_index_ = "idx";
    client->result_callback_ = [&](int32_t c) { code = c; };
    EXPECT_EQ(client->Request(), 0);
  });
  for (int i = 0; i < 800 && code == 1; ++i) usleep(10000);
  EXPECT_EQ(code, 0);
  // The owner takes two IPv4 peers and one IPv6 peer; the record goes out.
  OnLoop([&] {
    client->SetValidPeerCount(2, 1);
    client.reset();
  });
  std::vector<Upload> uploads = server.WaitFor(1);
  TrackerConfig::Instance() = saved;
  ASSERT_EQ(uploads.size(), 1u);
  JsonPtr array = ParseJson(Decode(uploads[0], true, true));
  ASSERT_TRUE(array && cJSON_GetArraySize(array.get()) == 1);
  const cJSON* tr = cJSON_GetArrayItem(array.get(), 0);
  std::vector<std::string> keys = KeysOf(tr);
  EXPECT_EQ(keys, (std::vector<std::string>{"act", "v", "pi", "nt", "nat6", "nat", "upts", "u", "tqr", "cec", "hc",
                                            "fqt", "rs", "rs6", "rpc", "domain", "addr", "dt", "ct", "rt", "fs",
                                            "info"}));
  for (const std::string& key : keys) {
    const cJSON* item = cJSON_GetObjectItem(tr, key.c_str());
    bool text = key == "act" || key == "v" || key == "pi" || key == "u" || key == "domain" || key == "addr" ||
                key == "info";
    EXPECT_TRUE(text ? cJSON_IsString(item) : cJSON_IsNumber(item)) << key;
  }
  EXPECT_EQ(cJSON_GetObjectItem(tr, "tqr")->valueint, 0);
  EXPECT_EQ(cJSON_GetObjectItem(tr, "hc")->valueint, 200);
  EXPECT_EQ(cJSON_GetObjectItem(tr, "rs")->valueint, 2);
  EXPECT_EQ(cJSON_GetObjectItem(tr, "rs6")->valueint, 1);
  EXPECT_STREQ(cJSON_GetObjectItem(tr, "addr")->valuestring, "127.0.0.1");
  EXPECT_STREQ(cJSON_GetObjectItem(tr, "pi")->valuestring, "e2e-device-1");
  EXPECT_EQ(cJSON_GetObjectItem(tr, "scg"), nullptr) << "no configuration group";
  const cJSON* info = cJSON_GetObjectItem(tr, "info");
  ASSERT_TRUE(cJSON_IsString(info));
  EXPECT_TRUE(ParseJson(info->valuestring)) << info->valuestring;
  EXPECT_STREQ(info->valuestring, "{\"ppc\":4}");
  EXPECT_STREQ(cJSON_GetObjectItem(tr, "u")->valuestring, "http://origin.example/a.mp4");
}

// The edge schedule service (python), checking the signed query.
class EdgeService {
 public:
  EdgeService(const TestCa& ca, const ScratchDir& dir, const std::string& secret, const std::string& key,
              const std::string& iv, const std::string& answer, const std::string& version = "HTTP/1.1")
      : log_(dir.File("edge-" + std::to_string(++serial_) + ".jsonl")), answer_(log_ + ".answer") {
    std::ofstream(answer_) << answer;
    service_ = std::make_unique<PythonService>(
        log_ + ".out",
        std::vector<std::string>{"python3",
                                 std::string(VELUNAI_SOURCE_DIR) + "/quendix/src/core/report/tests/edge_schedule_server.py",
                                 ca.cert_file("report"), ca.key_file("report"), secret, Hex(key), Hex(iv), log_,
                                 answer_, version});
  }
  int port() const { return service_->port(); }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port()) + "/schedule"; }
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  static int serial_;
  std::string log_;
  std::string answer_;
  std::unique_ptr<PythonService> service_;
};
int EdgeService::serial_ = 0;

TEST_F(ReportUploadTest, UploadsGoToEdgeNodesFromTheSignedSchedule) {
  for (bool encoded : {false, true}) {
    SCOPED_TRACE(encoded ? "encoded answer, HTTP/1.0 services" : "plain answer");
    // The second round's services answer as Python's stock server does:
    // HTTP/1.0 closed without close_notify, which must read as any answer.
    const std::string version = encoded ? "HTTP/1.0" : "HTTP/1.1";
    CaptureServer report(*ca_, *dir_, "200", version);
    CaptureServer failing_node(*ca_, *dir_, "500", version);
    CaptureServer node(*ca_, *dir_, "200", version);
    ASSERT_GT(report.port(), 0);
    ASSERT_GT(failing_node.port(), 0);
    ASSERT_GT(node.port(), 0);
    const std::string answer = "{\"code\":0,\"data\":{\"invalid\":0,\"nodes\":[{\"lines\":[{\"addr\":\"https://127.0.0.1:" +
                               std::to_string(failing_node.port()) + "\"},{\"addr\":\"https://127.0.0.1:" +
                               std::to_string(node.port()) + "\"},{\"addr\":\"no url\"}]}]}}";
    EdgeService service(*ca_, *dir_, config_->EdgeScheduleSecret, config_->UploadKey, config_->UploadIv, answer,
                        version);
    ASSERT_GT(service.port(), 0);
    config_->URL = report.Url();
    config_->EnableReportToEdge = true;
    config_->EdgeScheduleURL = service.Url();
    config_->EnableEdgeScheduleEncryption = encoded;
    config_->NoEdgeKinds = {kStatsKindConfigResult};
    LogCapture log;
    Open();
    // An empty list: the upload goes to the report URL and the schedule is asked.
    AddFirstTime("http://h.example/edge0", 1);
    ASSERT_EQ(report.WaitFor(1).size(), 1u);
    size_t nodes = 0;
    for (int i = 0; i < 500 && nodes < 2; ++i) {
      OnLoop([&] { nodes = manager()->edge_nodes().size(); });
      usleep(10000);
    }
    ASSERT_EQ(nodes, 2u);
    std::vector<std::string> requests = service.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("\"ok\": true"), std::string::npos) << requests[0];
    EXPECT_NE(requests[0].find(encoded ? "\"encoded\": true" : "\"encoded\": false"), std::string::npos);
    // The front node fails and is dropped; the next upload uses the next node.
    AddFirstTime("http://h.example/edge1", 2);
    std::vector<Upload> failed = failing_node.WaitFor(1);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].path, "/o_live_p2p_mobilesdk");
    ASSERT_NE(failed[0].Header("Host"), nullptr);
    EXPECT_EQ(*failed[0].Header("Host"), "127.0.0.1");
    ASSERT_TRUE(log.WaitFor("[Reporter] failed 1 times (>= 0), discard"));
    AddFirstTime("http://h.example/edge2", 3);
    std::vector<Upload> taken = node.WaitFor(1);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(ParseJson(Decode(taken[0], true, true)).get(), 0), "u")
                     ->valuestring,
                 "http://h.example/edge2");
    // Kinds kept off the nodes go to the report URL.
    OnLoop([&] {
      StatsConfigResult conf;
      manager()->AddRecord(&conf, "[T]", true);
    });
    ASSERT_EQ(report.WaitFor(2).size(), 2u);
    EXPECT_EQ(node.Uploads().size(), 1u);
    EXPECT_EQ(service.Requests().size(), 1u);
    // The signing secret never reaches the log.
    for (const std::string& line : log.Lines()) {
      EXPECT_EQ(line.find(config_->EdgeScheduleSecret), std::string::npos) << line;
    }
    app_->Close();
    app_.reset();
  }
}

// The failed-report file as outside tools see it: openssl under the
// local-files key pair; one "time SP body LF" line per entry.
std::vector<std::pair<uint64_t, std::string>> OpensslLines(const std::string& file, int* status) {
  std::string cmd = "openssl enc -d -aes-128-cbc -K " + Hex(kDefaultLocalFilesKey) + " -iv " +
                    Hex(kDefaultLocalFilesIv) + " -in " + file;
  std::string text = ShellOutput(cmd, status);
  std::vector<std::pair<uint64_t, std::string>> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) break;
    size_t space = text.find(' ', pos);
    lines.emplace_back(std::stoull(text.substr(pos, space - pos)), text.substr(space + 1, end - space - 1));
    pos = end + 1;
  }
  return lines;
}

class ReportStoreTest : public ReportUploadTest {
 protected:
  void SetUp() override {
    ReportUploadTest::SetUp();
    if (getenv("ZQ_CRASH_CHILD_URL") != nullptr) return;
    store_ = std::make_unique<ScratchDir>("zqstore");
    LocalPaths::SetConfigPath(store_->path());
    LocalPaths::SetReportPath();
    config_->LocalEnable = true;
    config_->WriteInterval = 200;
    // A loaded test machine can take longer than the default 50 ms to read.
    config_->LocalReadTimout = 5000;
  }
  void TearDown() override {
    ReportUploadTest::TearDown();
    LocalPaths::ClearReportPath();
  }
  std::string Rfile() const { return store_->File("rfile"); }
  // The bodies the failed-report file holds now, in file order.
  std::vector<std::string> StoredBodies() const {
    std::string bytes;
    std::vector<std::string> out;
    if (!ReadFile(Rfile(), bytes, 0)) return out;
    for (FailReport& r : OpenReportFile(bytes, {}).reports) out.push_back(std::move(r.body));
    return out;
  }
  // Starts this program as a child running `test` on the store with `url`.
  pid_t StartChild(const std::string& test, const std::string& url) const {
    pid_t pid = fork();
    if (pid == 0) {
      setenv("ZQ_CRASH_CHILD_URL", url.c_str(), 1);
      setenv("ZQ_CRASH_CHILD_DIR", store_->path().c_str(), 1);
      int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      execl("/proc/self/exe", "child", ("--gtest_filter=ReportStoreTest." + test).c_str(), nullptr);
      _exit(127);
    }
    return pid;
  }
  // A stored file of plain bodies from an earlier run.
  std::vector<std::string> PlantBodies(size_t n) const {
    std::vector<std::string> bodies;
    std::string text;
    const uint64_t wall_now = StatsJsonWriter::WallClockMs();
    for (size_t i = 0; i < n; ++i) {
      bodies.push_back("[{\"act\":\"fb\",\"n\":" + std::to_string(i) + "}]");
      text += std::to_string(wall_now - 1000) + " " + bodies.back() + "\n";
    }
    std::string sealed;
    EXPECT_EQ(SealReportText(text, {}, &sealed), ReportCode::kSuccess);
    EXPECT_TRUE(ReplaceFileWhole(store_->path(), Rfile(), sealed));
    return bodies;
  }
  std::unique_ptr<ScratchDir> store_;
};

TEST_F(ReportStoreTest, RefusedBodiesReachTheFileAndAreResentOnceAfterARestart) {
  LogCapture log;
  std::vector<std::string> refused;
  {
    CaptureServer server(*ca_, *dir_, "500");
    ASSERT_GT(server.port(), 0);
    config_->URL = server.Url();
    Open();
    for (int i = 0; i < 3; ++i) {
      AddFirstTime("http://h.example/store" + std::to_string(i), i);
      ASSERT_EQ(server.WaitFor(i + 1).size(), static_cast<size_t>(i + 1));
    }
    for (const Upload& u : server.Uploads()) refused.push_back(Decode(u, true, true));
    // Within WriteInterval the file holds all three, as outside tools read it.
    std::vector<std::pair<uint64_t, std::string>> lines;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = -1;
    while (std::chrono::steady_clock::now() < until) {
      lines = OpensslLines(Rfile(), &status);
      if (status == 0 && lines.size() == 3) break;
      usleep(50000);
    }
    ASSERT_EQ(status, 0);
    ASSERT_EQ(lines.size(), 3u);
    uint64_t wall_now = StatsJsonWriter::WallClockMs();
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(lines[i].second, refused[i]);
      EXPECT_LE(lines[i].first, wall_now);
      EXPECT_GT(lines[i].first, wall_now - 60000) << "wall-clock milliseconds";
    }
    struct stat st;
    ASSERT_EQ(stat(Rfile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    app_->Close();
    app_.reset();
  }
  // A new run against a server that takes them: each body once, one per
  // FailReportInterval, and the file loses them.
  CaptureServer server(*ca_, *dir_, "200");
  ASSERT_GT(server.port(), 0);
  config_->URL = server.Url();
  config_->CheckInterval = 600;  // one check hands all three over
  config_->FailReportInterval = 150;
  Open();
  std::vector<Upload> uploads = server.WaitFor(3, 10000);
  ASSERT_EQ(uploads.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Decode(uploads[i], true, true), refused[i]);
  for (size_t i = 1; i < 3; ++i) EXPECT_GE(uploads[i].time_s - uploads[i - 1].time_s, 0.14);
  usleep(800000);
  EXPECT_EQ(server.Uploads().size(), 3u) << "sent once";
  int status = -1;
  EXPECT_TRUE(OpensslLines(Rfile(), &status).empty());
  EXPECT_EQ(status, 0);
  // Bodies never reach the log, only their sizes.
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("h.example"), std::string::npos) << line;
  }
}

// A child run of this program keeps failing large uploads into the file under
// a short WriteInterval; it is killed at random moments. After each kill the
// file is whole, and a restart re-sends every body it holds.
TEST_F(ReportStoreTest, CrashChildWriter) {
  const char* url = getenv("ZQ_CRASH_CHILD_URL");
  if (url == nullptr) GTEST_SKIP() << "run by CrashedWriterLeavesAWholeFile";
  config_->URL = url;
  config_->WriteInterval = 20;
  config_->LocalEnable = true;
  LocalPaths::SetConfigPath(getenv("ZQ_CRASH_CHILD_DIR"));
  LocalPaths::SetReportPath();
  Open();
  for (int i = 0;; ++i) {
    AddFirstTime("http://h.example/crash" + std::to_string(i) + "/" + std::string(20000, 'x'), i);
    usleep(5000);
  }
}

TEST_F(ReportStoreTest, CrashedWriterLeavesAWholeFile) {
  CaptureServer refusing(*ca_, *dir_, "500");
  ASSERT_GT(refusing.port(), 0);
  std::mt19937 rng(20);
  std::vector<std::string> held;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int kills = 0;
  for (; kills < 6 && std::chrono::steady_clock::now() < deadline; ++kills) {
    pid_t pid = fork();
    if (pid == 0) {
      setenv("ZQ_CRASH_CHILD_URL", refusing.Url().c_str(), 1);
      setenv("ZQ_CRASH_CHILD_DIR", store_->path().c_str(), 1);
      int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      execl("/proc/self/exe", "child", "--gtest_filter=ReportStoreTest.CrashChildWriter", nullptr);
      _exit(127);
    }
    if (kills == 0) {
      // The first child's start, upload and write take their own time (a
      // sanitizer build or a loaded machine stretches them): it is killed at
      // a random moment after its first write is in, so that the file exists
      // and its lines are checked; later kills may come before any write.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
      while (access(Rfile().c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until) usleep(5000);
      usleep(rng() % 700000);
    } else {
      usleep(300000 + rng() % 700000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    SCOPED_TRACE("kill " + std::to_string(kills));
    if (access(Rfile().c_str(), F_OK) != 0) continue;  // killed before the first write
    int status = -1;
    std::vector<std::pair<uint64_t, std::string>> lines = OpensslLines(Rfile(), &status);
    ASSERT_EQ(status, 0) << "the file decrypts after a kill";
    held.clear();
    for (const auto& line : lines) {
      ASSERT_EQ(line.second.rfind("[{\"act\":\"fb\"", 0), 0u) << "whole lines only";
      held.push_back(line.second);
    }
  }
  EXPECT_GE(kills, 3);
  ASSERT_FALSE(held.empty()) << "some write finished before a kill";
  // mkostemp names its temporary files rfile. and six letters or digits.
  EXPECT_EQ(zq_test::ShellOutput("ls " + store_->path() + " | grep -cE '^rfile\\.[A-Za-z0-9]{6}$'; true"), "0\n")
      << zq_test::ShellOutput("ls -l " + store_->path());
  // Restart against a server that takes everything.
  CaptureServer server(*ca_, *dir_, "200");
  ASSERT_GT(server.port(), 0);
  config_->URL = server.Url();
  config_->CheckInterval = 200;
  config_->FailReportInterval = 20;
  LogCapture log;
  Open();
  std::vector<Upload> uploads = server.WaitFor(held.size(), 15000);
  if (uploads.size() != held.size()) {
    for (const std::string& line : log.Lines()) {
      if (line.find("Report") != std::string::npos) ADD_FAILURE() << line;
    }
  }
  ASSERT_EQ(uploads.size(), held.size());
  std::vector<std::string> sent;
  for (const Upload& u : uploads) sent.push_back(Decode(u, true, true));
  for (const std::string& body : held) {
    EXPECT_NE(std::find(sent.begin(), sent.end(), body), sent.end());
  }
}

// A child run re-sends the file's bodies to a receiver that takes them.
TEST_F(ReportStoreTest, ResendChild) {
  const char* url = getenv("ZQ_CRASH_CHILD_URL");
  if (url == nullptr) GTEST_SKIP() << "run by KilledResendsLoseNothingAndRepeatOnlyTheUploadInFlight";
  config_->URL = url;
  config_->LocalEnable = true;
  config_->LocalReadTimout = 5000;
  config_->WriteInterval = 200;
  config_->CheckInterval = 100;     // hands over 5 at a time
  config_->FailReportInterval = 20;
  // Plain bodies: the parent reads them without a tool per upload.
  config_->EnableCompress = false;
  config_->EnableEncrypt = false;
  LocalPaths::SetConfigPath(getenv("ZQ_CRASH_CHILD_DIR"));
  LocalPaths::SetReportPath();
  Open();
  for (;;) pause();
}

// Child runs are killed at points spread over the re-send cycle: during the
// read, around a hand-over, just after the receiver got a body, a little
// later. After each kill every body is in the file or received, and a run
// leaves at most one body it delivered in the file (its upload in flight);
// a last run empties the file, and each body arrived once plus those repeats.
TEST_F(ReportStoreTest, KilledResendsLoseNothingAndRepeatOnlyTheUploadInFlight) {
  constexpr size_t kBodies = 20;
  std::vector<std::string> bodies;
  std::string text;
  const uint64_t wall_now = StatsJsonWriter::WallClockMs();
  for (size_t i = 0; i < kBodies; ++i) {
    bodies.push_back("[{\"act\":\"fb\",\"n\":" + std::to_string(i) + "}]");
    text += std::to_string(wall_now - 1000) + " " + bodies.back() + "\n";
  }
  std::string sealed;
  ASSERT_EQ(SealReportText(text, {}, &sealed), ReportCode::kSuccess);
  ASSERT_TRUE(ReplaceFileWhole(store_->path(), Rfile(), sealed));
  CaptureServer server(*ca_, *dir_, "200");
  ASSERT_GT(server.port(), 0);
  std::vector<std::string> got;  // decoded uploads, in arrival order
  auto count = [](const std::vector<std::string>& list, const std::string& body) {
    return static_cast<size_t>(std::count(list.begin(), list.end(), body));
  };
  auto file_bodies = [&] {
    std::vector<std::string> out;
    // A read that finds no bodies removes the file.
    if (access(Rfile().c_str(), F_OK) != 0) return out;
    int status = -1;
    std::vector<std::pair<uint64_t, std::string>> lines = OpensslLines(Rfile(), &status);
    EXPECT_EQ(status, 0) << "the file decrypts after a kill";
    for (const auto& line : lines) out.push_back(line.second);
    return out;
  };
  std::mt19937 rng(51);
  size_t repeats = 0;
  int kills = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (kills < 9 && std::chrono::steady_clock::now() < deadline) {
    const size_t before = server.Uploads().size();
    pid_t pid = fork();
    if (pid == 0) {
      setenv("ZQ_CRASH_CHILD_URL", server.Url().c_str(), 1);
      setenv("ZQ_CRASH_CHILD_DIR", store_->path().c_str(), 1);
      int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      execl("/proc/self/exe", "child", "--gtest_filter=ReportStoreTest.ResendChild", nullptr);
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    const int mode = kills % 3;
    if (mode == 0) {
      usleep(static_cast<useconds_t>(rng() % 300000));  // start-up, read, first hand-over
    } else {
      const size_t want = before + 1 + rng() % 2;
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (server.Uploads().size() < want && std::chrono::steady_clock::now() < until) usleep(1000);
      if (mode == 2) usleep(static_cast<useconds_t>(1000 + rng() % 15000));  // around the file write
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ++kills;
    SCOPED_TRACE("kill " + std::to_string(kills) + " mode " + std::to_string(mode));
    // The receiver may take a killed run's last upload after the kill: the
    // run's uploads are counted once the receiver is done with it.
    EXPECT_TRUE(server.WaitIdle(20000)) << "the receiver still holds a connection of the killed run";
    std::vector<Upload> uploads = server.Uploads();
    const std::vector<std::string> earlier = got;
    for (size_t i = got.size(); i < uploads.size(); ++i) got.push_back(Decode(uploads[i], false, false));
    const std::vector<std::string> in_file = file_bodies();
    size_t left_in_file = 0;
    for (const std::string& body : bodies) {
      EXPECT_GE(count(in_file, body) + count(got, body), 1u) << "lost " << body;
      EXPECT_LE(count(in_file, body), 1u) << body;
      if (count(got, body) > count(earlier, body) && count(in_file, body) == 1) ++left_in_file;
    }
    EXPECT_LE(left_in_file, 1u) << "delivered bodies still in the file";
    repeats += left_in_file;
    if (in_file.empty()) break;
  }
  EXPECT_GE(kills, 4);
  RecordProperty("kills", kills);
  RecordProperty("repeats", static_cast<int>(repeats));
  // A last run without a kill takes what is still owed.
  config_->URL = server.Url();
  config_->CheckInterval = 100;
  config_->FailReportInterval = 20;
  config_->EnableCompress = false;
  config_->EnableEncrypt = false;
  Open();
  const size_t want = kBodies + repeats;
  std::vector<Upload> uploads = server.WaitFor(want, 15000);
  usleep(400000);  // room for a repeat that should not come
  uploads = server.Uploads();
  for (size_t i = got.size(); i < uploads.size(); ++i) got.push_back(Decode(uploads[i], false, false));
  EXPECT_EQ(got.size(), want) << "each body once, plus the uploads in flight at the kills";
  for (const std::string& body : bodies) EXPECT_GE(count(got, body), 1u) << body;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!file_bodies().empty() && std::chrono::steady_clock::now() < until) usleep(50000);
  EXPECT_TRUE(file_bodies().empty());
}

// A child run whose every upload is refused for good, one record a check
// tick; refusals are written at once (the write tick is the default 5 s).
TEST_F(ReportStoreTest, RefusalChild) {
  const char* url = getenv("ZQ_CRASH_CHILD_URL");
  if (url == nullptr) GTEST_SKIP() << "run by KilledRightAfterARefusalLosesNoRefusedBody";
  config_->URL = url;
  config_->LocalEnable = true;
  config_->LocalReadTimout = 5000;
  config_->Interval = 300;
  config_->CheckInterval = 600000;  // no re-sends in this run
  // Plain bodies: the parent reads them without a tool per upload.
  config_->EnableCompress = false;
  config_->EnableEncrypt = false;
  LocalPaths::SetConfigPath(getenv("ZQ_CRASH_CHILD_DIR"));
  LocalPaths::SetReportPath();
  Open();
  for (int i = 0;; ++i) {
    AddFirstTime("http://h.example/refused" + std::to_string(getpid()) + "/" + std::to_string(i), i);
    usleep(300000);
  }
}

// Each child run is killed the moment its next upload arrives: every body
// refused before it is in the file then, and a run against a receiver that
// takes everything delivers each once.
TEST_F(ReportStoreTest, KilledRightAfterARefusalLosesNoRefusedBody) {
  CaptureServer refusing(*ca_, *dir_, "500");
  ASSERT_GT(refusing.port(), 0);
  std::mt19937 rng(59);
  std::vector<std::string> refused;
  for (int kill_no = 0; kill_no < 3; ++kill_no) {
    SCOPED_TRACE("kill " + std::to_string(kill_no));
    const size_t before = refusing.Uploads().size();
    const size_t want = before + 2 + rng() % 3;
    pid_t pid = StartChild("RefusalChild", refusing.Url());
    ASSERT_GT(pid, 0);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (refusing.Uploads().size() < want && std::chrono::steady_clock::now() < until) usleep(500);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::vector<Upload> uploads = refusing.Uploads();
    ASSERT_GE(uploads.size(), want);
    const std::vector<std::string> stored = StoredBodies();
    // The last upload may be killed before its answer was taken in.
    for (size_t i = before; i + 1 < uploads.size(); ++i) {
      std::string body = Decode(uploads[i], false, false);
      EXPECT_NE(std::find(stored.begin(), stored.end(), body), stored.end()) << "lost " << body;
      refused.push_back(body);
    }
  }
  const std::vector<std::string> owed = StoredBodies();
  CaptureServer server(*ca_, *dir_, "200");
  ASSERT_GT(server.port(), 0);
  config_->URL = server.Url();
  config_->CheckInterval = 200;
  config_->FailReportInterval = 20;
  config_->EnableCompress = false;
  config_->EnableEncrypt = false;
  Open();
  std::vector<Upload> uploads = server.WaitFor(owed.size(), 15000);
  usleep(300000);  // room for a repeat that should not come
  uploads = server.Uploads();
  std::vector<std::string> sent;
  for (const Upload& u : uploads) sent.push_back(Decode(u, false, false));
  EXPECT_EQ(sent.size(), owed.size()) << "each stored body once";
  for (const std::string& body : refused) {
    EXPECT_EQ(std::count(sent.begin(), sent.end(), body), 1) << body;
  }
}

// Refused bodies going round the re-send cycle when the library closes are
// in the file after the close; a close in the middle of a re-send loses
// nothing either and repeats at most the upload it cut off.
TEST_F(ReportStoreTest, CloseAfterRefusalsAndDuringAResendLosesNothing) {
  config_->WriteInterval = 5000;  // the default: no tick comes in time
  config_->CheckInterval = 300;
  config_->FailReportInterval = 50;
  // Plain bodies: read here without a tool per upload.
  config_->EnableCompress = false;
  config_->EnableEncrypt = false;
  std::vector<std::string> refused;
  {
    CaptureServer server(*ca_, *dir_, "500");
    ASSERT_GT(server.port(), 0);
    config_->URL = server.Url();
    Open();
    for (int i = 0; i < 4; ++i) {
      AddFirstTime("http://h.example/close" + std::to_string(i), i);
      // Its own upload before the next record (re-sends may come between):
      // two records waiting for one check would share a body.
      const std::string name = "close" + std::to_string(i);
      auto sent = [&] {
        for (const Upload& u : server.Uploads()) {
          if (Decode(u, false, false).find(name) != std::string::npos) return true;
        }
        return false;
      };
      for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
           !sent() && std::chrono::steady_clock::now() < until;) {
        usleep(10000);
      }
      ASSERT_TRUE(sent()) << name;
    }
    // Re-sends refused again, some bodies out in the re-send list.
    ASSERT_GE(server.WaitFor(8, 10000).size(), 8u);
    auto start = std::chrono::steady_clock::now();
    app_->Close();
    app_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    for (const Upload& u : server.Uploads()) {
      std::string body = Decode(u, false, false);
      if (std::find(refused.begin(), refused.end(), body) == refused.end()) refused.push_back(body);
    }
    ASSERT_EQ(refused.size(), 4u);
  }
  std::vector<std::string> stored = StoredBodies();
  std::sort(stored.begin(), stored.end());
  std::vector<std::string> want = refused;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(stored, want) << "every refused body is in the file after the close";
  config_->CheckInterval = 200;
  config_->FailReportInterval = 20;
  std::vector<std::string> delivered;
  {
    // The second re-send never gets an answer; the library closes meanwhile.
    CaptureServer server(*ca_, *dir_, "200,hang");
    ASSERT_GT(server.port(), 0);
    config_->URL = server.Url();
    Open();
    std::vector<Upload> uploads = server.WaitFor(2, 10000);
    ASSERT_EQ(uploads.size(), 2u);
    auto start = std::chrono::steady_clock::now();
    app_->Close();
    app_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    delivered.push_back(Decode(uploads[0], false, false));
  }
  CaptureServer server(*ca_, *dir_, "200");
  ASSERT_GT(server.port(), 0);
  config_->URL = server.Url();
  Open();
  server.WaitFor(3, 10000);
  usleep(300000);  // room for a repeat that should not come
  for (const Upload& u : server.Uploads()) delivered.push_back(Decode(u, false, false));
  std::sort(delivered.begin(), delivered.end());
  EXPECT_EQ(delivered, want) << "each once; the cut-off upload is sent again";
  EXPECT_TRUE(StoredBodies().empty());
}

// Two hosts opened on one folder at once: the first keeps the file, the
// second stays out of it; each stored body is delivered once.
TEST_F(ReportStoreTest, TwoHostsOnOneFolderDeliverEachStoredBodyOnce) {
  const std::vector<std::string> bodies = PlantBodies(10);
  CaptureServer server(*ca_, *dir_, "200");
  ASSERT_GT(server.port(), 0);
  pid_t first = StartChild("ResendChild", server.Url());
  pid_t second = StartChild("ResendChild", server.Url());
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while ((server.Uploads().size() < bodies.size() || !StoredBodies().empty()) &&
         std::chrono::steady_clock::now() < until) {
    usleep(10000);
  }
  usleep(500000);  // room for a second delivery that should not come
  kill(first, SIGKILL);
  kill(second, SIGKILL);
  waitpid(first, nullptr, 0);
  waitpid(second, nullptr, 0);
  std::vector<std::string> got;
  for (const Upload& u : server.Uploads()) got.push_back(Decode(u, false, false));
  EXPECT_EQ(got.size(), bodies.size());
  for (const std::string& body : bodies) EXPECT_EQ(std::count(got.begin(), got.end(), body), 1) << body;
  EXPECT_TRUE(StoredBodies().empty());
}

// A second process on a folder another one owns (the lock held here as that
// one would) keeps no failed bodies and touches neither file there, warns
// once, and reports otherwise as usual.
TEST_F(ReportStoreTest, SecondProcessOnTheFolderKeepsOutAndWarnsOnce) {
  const std::vector<std::string> bodies = PlantBodies(2);
  std::string rfile_before;
  ASSERT_TRUE(ReadFile(Rfile(), rfile_before, 0));
  // Not a cache this library could read: a read would delete it.
  ASSERT_TRUE(WriteFile(store_->File("localfile.cfg"), "their cache", false));
  int owner = open(store_->File(LocalFolderLock::kFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(owner, 0);
  ASSERT_EQ(flock(owner, LOCK_EX | LOCK_NB), 0);
  CaptureServer server(*ca_, *dir_, "500");
  ASSERT_GT(server.port(), 0);
  config_->URL = server.Url();
  config_->CheckInterval = 200;
  LogCapture log;
  Open();
  AddFirstTime("http://h.example/second", 1);
  ASSERT_EQ(server.WaitFor(1).size(), 1u) << "uploads go on";
  usleep(500000);
  EXPECT_EQ(server.Uploads().size(), 1u) << "the owner's bodies are not sent from here";
  app_->Close();
  app_.reset();
  std::string rfile_after;
  ASSERT_TRUE(ReadFile(Rfile(), rfile_after, 0));
  EXPECT_EQ(rfile_after, rfile_before);
  std::string cache;
  ASSERT_TRUE(ReadFile(store_->File("localfile.cfg"), cache, 0));
  EXPECT_EQ(cache, "their cache");
  EXPECT_EQ(log.Count("is in use by another process"), 1);
  EXPECT_LT(log.Find("[ConfigReader] CREATE"), 0);
  close(owner);
}

}  // namespace
}  // namespace zq
