// Records from their real producers in the real library: a C host loads
// libquendix.so, curl downloads through its proxy from nginx, and the
// uploads reach a loopback HTTPS receiver; the bodies are decoded with
// openssl enc and python zlib and checked key by key.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/base/tests/slow_build.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/config/config_cache_codec.h"
#include "quendix/src/core/config/platform.h"
#include "quendix/src/core/proxy/tests/proxy_c_host_helper.h"
#include "quendix/src/core/report/report_config.h"
#include "quendix/src/core/report/report_file_codec.h"
#include "quendix/src/core/report/tests/report_test_helper.h"

namespace zq {
namespace {

using test::Hex;
using test::JsonPtr;
using test::KeysOf;
using test::ParseJson;
using test::PythonService;
using test::ReadAll;
using zq_test::ScratchDir;
using zq_proxy_test::CurlDownload;
using zq_proxy_test::Download;
using zq_test::ShellOutput;
using zq_test::TestCa;

// A configuration service: every GET gets DOC encrypted with the local-files
// key pair, with the identity headers the library keeps. kServeOverTlsPy
// puts it behind TLS. It answers as Python's stock server does: HTTP/1.0,
// each connection closed after its answer without TLS close_notify.
constexpr char kConfigPy[] = R"PY(
import http.server, ssl, subprocess, sys
cert, key, doc, k, iv = sys.argv[1:6]
body = subprocess.run(["openssl", "enc", "-aes-128-cbc", "-K", k, "-iv", iv],
                      input=doc.encode(), capture_output=True, check=True).stdout
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Scg", "grp-e2e")
        self.send_header("Scid", "srv-device")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
)PY";

// An HTTP-DNS service: every domain asked for resolves to 127.0.0.1; each
// request body is appended to LOG.
constexpr char kHttpDnsPy[] = R"PY(
import http.server, json, sys
log = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        with open(log, "a") as f: f.write(body + "\n")
        domains = body[len("domain="):].split(",")
        out = json.dumps({"code": 0, "data": {"iplist": {d: ["127.0.0.1"] for d in domains}}}).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print("PORT %d" % s.server_address[1], flush=True)
s.serve_forever()
)PY";

// An origin that sends every GET on to LOCATION with a 302.
constexpr char kRedirectPy[] = R"PY(
import http.server, sys
location = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print("PORT %d" % s.server_address[1], flush=True)
s.serve_forever()
)PY";

// Text for a shell command inside single quotes.
std::string ShellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A shell command run beside the test, stopped at the latest when this goes.
class Background {
 public:
  explicit Background(const std::string& command) {
    pid_ = fork();
    if (pid_ == 0) {
      execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Background() { Stop(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // True once the command has ended; false while it still runs.
  bool Ended() {
    if (pid_ <= 0) return true;
    if (waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Every string of a record, with the strings of JSON texts held in its
// string fields ("info", "pinfos"), as "key: value" lines.
void CollectStrings(const cJSON* item, const std::string& key, std::vector<std::string>* out) {
  if (cJSON_IsString(item)) {
    out->push_back(key + ": " + item->valuestring);
    JsonPtr nested = ParseJson(item->valuestring);
    if (nested && (cJSON_IsObject(nested.get()) || cJSON_IsArray(nested.get()))) {
      CollectStrings(nested.get(), key, out);
    }
    return;
  }
  for (const cJSON* child = item != nullptr ? item->child : nullptr; child != nullptr; child = child->next) {
    const std::string name = child->string != nullptr ? child->string : "";
    CollectStrings(child, key.empty() ? name : key + "." + name, out);
  }
}

// Text with "old" replaced by "new" throughout.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The values of every name="..." attribute of an XML text, in order, with
// "&amp;" read back as '&'.
std::vector<std::string> AttributeValues(const std::string& xml, const std::string& name) {
  std::vector<std::string> out;
  const std::string open = " " + name + "=\"";
  for (size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1)) {
    const size_t start = at + open.size();
    const size_t end = xml.find('"', start);
    if (end == std::string::npos) break;
    out.push_back(ReplaceAll(xml.substr(start, end - start), "&amp;", "&"));
  }
  return out;
}

// url resolved against the URL of the document that named it (a proxy URL).
std::string Resolve(const std::string& document_url, const std::string& url) {
  if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) return url;
  return document_url.substr(0, document_url.rfind('/', document_url.find('?')) + 1) + url;
}

// The texts of a console log stream's frames (4 bytes length + 1, 8 bytes
// sequence number, the text, a line feed), each followed by a line feed. A
// frame cut off at the end (the reader stopped) is left out; *whole is false
// when a frame does not end where its length says.
std::string ConsoleFrameTexts(const std::string& stream, bool* whole) {
  std::string out;
  size_t at = 0;
  *whole = true;
  while (stream.size() - at >= 12) {
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(stream[at + i]);
    if (stream.size() - at - 12 < length) break;
    if (length == 0 || stream[at + 12 + length - 1] != '\n') {
      *whole = false;
      break;
    }
    out.append(stream, at + 12, length - 1);
    out += '\n';
    at += 12 + length;
  }
  return out;
}

using CHost = zq_proxy_test::ProxyCHost;

class ReportRecordsE2e : public ::testing::Test {
 protected:
  static constexpr size_t kFileSize = 8 << 20;

  void SetUp() override {
    ASSERT_TRUE(ca_.ok());
    ASSERT_TRUE(ca_.IssueServerCert("srv"));
    // The host process trusts the test CA and keeps its cache in the scratch dir.
    setenv("SSL_CERT_FILE", ca_.ca_file().c_str(), 1);
    setenv("XDG_CACHE_HOME", dir_.path().c_str(), 1);
    ASSERT_EQ(mkdir(dir_.File("www").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir_.File("cfg").c_str(), 0700), 0);
    std::string data(kFileSize, '\0');
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (char& c : data) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    std::ofstream(dir_.File("www/file.bin"), std::ios::binary) << data;
    zq_test::NginxServer::Options options;
    options.root_dir = dir_.File("www");
    options.http_port = -1;
    options.https_port = 0;
    options.tls_sites = {{"", ca_.cert_file("srv"), ca_.key_file("srv")}};
    // The origin sends at 4 MB/s: the download spans several cycle periods.
    options.extra_http_config = "limit_rate 4m;";
    ASSERT_TRUE(nginx_.Start(options)) << nginx_.error_log();
    capture_ = dir_.File("capture.jsonl");
    const std::string script =
        std::string(VELUNAI_SOURCE_DIR) + "/quendix/src/core/report/tests/report_capture_server.py";
    receiver_ = std::make_unique<PythonService>(
        capture_ + ".out", std::vector<std::string>{"python3", script, ca_.cert_file("srv"),
                                                    ca_.key_file("srv"), capture_, "200"});
    ASSERT_GT(receiver_->port(), 0);
  }

  // Starts the configuration service answering doc.
  void StartConfigService(const std::string& doc) {
    std::ofstream(dir_.File("config.py")) << kConfigPy << test::kServeOverTlsPy;
    config_ = std::make_unique<PythonService>(
        dir_.File("config.out"),
        std::vector<std::string>{"python3", dir_.File("config.py"), ca_.cert_file("srv"), ca_.key_file("srv"), doc,
                                 Hex(kDefaultLocalFilesKey), Hex(kDefaultLocalFilesIv)});
    ASSERT_GT(config_->port(), 0);
  }
  std::string ConfigUrl() const {
    return "https://127.0.0.1:" + std::to_string(config_->port()) + "/psdk_param?version=";
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    unsetenv("XDG_CACHE_HOME");
  }

  // The configuration the host reads at open from its folder.
  void WriteConfig(const std::string& doc) {
    LocalConfigRecord record;
    record.conf = doc;
    std::string file;
    ASSERT_EQ(ConfigCode::kOk, EncodeLocalConfig(record, Platform::kBuildTag, {}, &file));
    std::ofstream(dir_.File("cfg/localfile.cfg"), std::ios::binary) << file;
  }

  std::string ReportUrl() const {
    return "https://127.0.0.1:" + std::to_string(receiver_->port()) + "/o_live_p2p_mobilesdk";
  }
  std::string Origin() const { return "https://127.0.0.1:" + std::to_string(nginx_.https_port()) + "/file.bin"; }

  // Below www: dash/d.mpd, whose video templates are relative with a token
  // and whose audio templates are absolute with user information and a
  // signature, over dash/<id>/init.mp4 and seg-1..4.m4s; and hls/p.m3u8
  // naming s0.ts with a token and s1.ts by an absolute URL with user
  // information and a signature.
  void WriteStreams() {
    for (const char* folder : {"www/dash", "www/dash/video1", "www/dash/audio1", "www/hls"}) {
      ASSERT_EQ(mkdir(dir_.File(folder).c_str(), 0700), 0) << folder;
    }
    uint64_t x = 0x2545F4914F6CDD1Dull;
    auto bytes = [&x](size_t size) {
      std::string out(size, '\0');
      for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
      }
      return out;
    };
    for (const char* id : {"video1", "audio1"}) {
      ASSERT_TRUE(dir_.Write(std::string("www/dash/") + id + "/init.mp4", bytes(3000)));
      for (int n = 1; n <= 4; ++n) {
        ASSERT_TRUE(dir_.Write(std::string("www/dash/") + id + "/seg-" + std::to_string(n) + ".m4s", bytes(70000)));
      }
    }
    const std::string absolute = "https://dash:DashPw0rd@127.0.0.1:" + std::to_string(nginx_.https_port()) +
                                 "/dash/$RepresentationID$/";
    ASSERT_TRUE(dir_.Write(
        "www/dash/d.mpd",
        "<MPD mediaPresentationDuration=\"PT4S\"><Period>"
        "<AdaptationSet mimeType=\"video/mp4\"><SegmentTemplate initialization=\"$RepresentationID$/init.mp4?"
        "token=DashT0ken\" media=\"$RepresentationID$/seg-$Number$.m4s?token=DashT0ken\" startNumber=\"1\" "
        "duration=\"1000\"/><Representation id=\"video1\"/></AdaptationSet>"
        "<AdaptationSet mimeType=\"audio/mp4\"><SegmentTemplate initialization=\"" + absolute +
            "init.mp4?sig=DashS1g\" media=\"" + absolute + "seg-$Number$.m4s?sig=DashS1g\" startNumber=\"1\" "
            "duration=\"1000\"/><Representation id=\"audio1\"/></AdaptationSet></Period></MPD>"));
    ASSERT_TRUE(dir_.Write("www/hls/s0.ts", bytes(90000)));
    ASSERT_TRUE(dir_.Write("www/hls/s1.ts", bytes(90000)));
    ASSERT_TRUE(dir_.Write("www/hls/p.m3u8",
                           "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
                           "#EXTINF:1.0,\ns0.ts?token=HlsT0ken\n#EXTINF:1.0,\nhttps://hls:HlsPw0rd@127.0.0.1:" +
                               std::to_string(nginx_.https_port()) + "/hls/s1.ts?sign=HlsS1g\n#EXT-X-ENDLIST\n"));
  }

  // Every record uploaded so far, in upload order; bodies decoded with the
  // default upload key pair by openssl and python.
  std::vector<JsonPtr> Records() {
    std::vector<JsonPtr> out;
    std::ifstream in(capture_);
    for (std::string line; std::getline(in, line);) {
      JsonPtr entry = ParseJson(line);
      if (!entry) continue;
      std::string file = cJSON_GetObjectItem(entry.get(), "file")->valuestring;
      auto cached = decoded_.find(file);
      if (cached == decoded_.end()) cached = decoded_.emplace(file, Decode(file)).first;
      JsonPtr array = ParseJson(cached->second);
      EXPECT_TRUE(array && cJSON_IsArray(array.get())) << cached->second;
      if (!array) continue;
      while (cJSON_GetArraySize(array.get()) > 0) {
        out.emplace_back(cJSON_DetachItemFromArray(array.get(), 0), cJSON_Delete);
      }
    }
    return out;
  }

  // The JSON text of one body.
  static std::string Decode(const std::string& file) {
    const ReportConfig defaults;
    int status = -1;
    ShellOutput("openssl enc -d -aes-128-cbc -K " + Hex(defaults.UploadKey) + " -iv " +
                    Hex(defaults.UploadIv) + " -in " + file + " -out " + file + ".dec",
                &status);
    EXPECT_EQ(status, 0);
    std::string text = ShellOutput(
        "python3 -c 'import sys,zlib; sys.stdout.write(zlib.decompress(sys.stdin.buffer.read(), "
        "31).decode())' < " + file + ".dec",
        &status);
    EXPECT_EQ(status, 0);
    return text;
  }

  static std::string ConsoleLogStream(int console_port) {
    return "curl -s -N --max-time 300 --data-binary '{\"cmd\":\"GetLogs\"}' 'http://127.0.0.1:" +
           std::to_string(console_port) + "/jscmd' -o ";
  }

  // The console keeps its history from the first log stream on: one is held
  // until its first lines arrive (started again while the console does not
  // listen yet).
  void HoldFirstConsoleStream(int console_port) {
    const std::string first = dir_.File("first-stream.bin");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ReadAll(first).empty() && std::chrono::steady_clock::now() < until) {
      Background stream(ConsoleLogStream(console_port) + first);
      while (!stream.Ended() && ReadAll(first).empty() && std::chrono::steady_clock::now() < until) usleep(20000);
    }
    ASSERT_FALSE(ReadAll(first).empty()) << "the console never streamed";
  }

  // A log stream starts with the history: it is read into history.bin until
  // a line logged just before it started (kHistoryEnd) has come, so it holds
  // every earlier line.
  static constexpr const char* kHistoryEnd = "https://127.0.0.1:1/end-of-history.bin";
  void ReadConsoleHistory(CHost* host, int console_port) {
    host->Call(std::string("info ") + kHistoryEnd);
    const std::string path = dir_.File("history.bin");
    Background stream(ConsoleLogStream(console_port) + path);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ReadAll(path).find(kHistoryEnd) == std::string::npos && !stream.Ended() &&
           std::chrono::steady_clock::now() < until) {
      usleep(20000);
    }
  }

  // Polls until a record of each kind arrived.
  std::vector<JsonPtr> WaitForKinds(const std::vector<std::string>& kinds, int timeout_ms = 15000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      std::vector<JsonPtr> got = Records();
      bool all = true;
      for (const std::string& kind : kinds) all = all && Find(got, kind) != nullptr;
      if (all || std::chrono::steady_clock::now() > until) return got;
      usleep(100000);
    }
  }

  // Polls until every check holds for the records uploaded so far; returns
  // them, with the names of the checks that never held.
  using Check = std::pair<std::string, std::function<bool(const std::vector<JsonPtr>&)>>;
  std::vector<JsonPtr> WaitFor(const std::vector<Check>& checks, std::string* missing, int timeout_ms = 60000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      std::vector<JsonPtr> got = Records();
      missing->clear();
      for (const auto& [name, holds] : checks) {
        if (!holds(got)) *missing += name + "; ";
      }
      if (missing->empty() || std::chrono::steady_clock::now() > until) return got;
      usleep(100000);
    }
  }

  static const cJSON* Find(const std::vector<JsonPtr>& records, const std::string& act) {
    for (const JsonPtr& r : records) {
      const cJSON* a = cJSON_GetObjectItem(r.get(), "act");
      if (cJSON_IsString(a) && act == a->valuestring) return r.get();
    }
    return nullptr;
  }
  static int Count(const std::vector<JsonPtr>& records, const std::string& act) {
    int n = 0;
    for (const JsonPtr& r : records) {
      const cJSON* a = cJSON_GetObjectItem(r.get(), "act");
      n += cJSON_IsString(a) && act == a->valuestring;
    }
    return n;
  }

  ScratchDir dir_{"zqrecords"};
  TestCa ca_{dir_.path()};
  zq_test::NginxServer nginx_;
  std::string capture_;
  std::unique_ptr<PythonService> receiver_;
  std::unique_ptr<PythonService> config_;
  std::map<std::string, std::string> decoded_;
};

// Every key of a record in order with its JSON type: 's' string, 'n' number.
using Shape = std::vector<std::pair<std::string, char>>;

// "a b c" -> keys of one type, in order.
Shape Of(char type, const std::string& keys) {
  Shape out;
  std::istringstream in(keys);
  for (std::string k; in >> k;) out.emplace_back(k, type);
  return out;
}
Shape operator+(Shape a, const Shape& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void ExpectShape(const cJSON* record, const Shape& want) {
  ASSERT_NE(record, nullptr);
  std::vector<std::string> keys = KeysOf(record);
  std::vector<std::string> want_keys;
  for (const auto& k : want) want_keys.push_back(k.first);
  EXPECT_EQ(keys, want_keys);
  for (const auto& [key, type] : want) {
    const cJSON* item = cJSON_GetObjectItem(record, key.c_str());
    if (item == nullptr) continue;
    EXPECT_TRUE(type == 's' ? cJSON_IsString(item) : cJSON_IsNumber(item)) << key;
  }
}

double Number(const cJSON* record, const char* key) {
  const cJSON* item = cJSON_GetObjectItem(record, key);
  return cJSON_IsNumber(item) ? item->valuedouble : -1e18;
}
std::string Text(const cJSON* record, const char* key) {
  const cJSON* item = cJSON_GetObjectItem(record, key);
  return cJSON_IsString(item) ? item->valuestring : "<missing>";
}

// "conf" from the configuration loop, then "cycle", "ti" and "re" from a
// curl download through the proxy and "fb" from the host's key 5.
TEST_F(ReportRecordsE2e, ConfigDownloadAndFirstTimeRecordsFromTheLibrary) {
  // A cycle record every 700 ms: the 2 s download spans several.
  const std::string rpt = "\"rpt\":{\"uu\":\"" + ReportUrl() + "\",\"ui\":1000,\"dis\":true},"
                          "\"play\":{\"upload_interval\":700}";
  StartConfigService("{" + rpt + "}");
  WriteConfig("{\"cfg\":{\"uu\":\"" + ConfigUrl() + "\"}," + rpt + "}");
  CHost host;
  ASSERT_EQ(host.Call("path " + dir_.File("cfg")), "path 0");
  ASSERT_EQ(host.Call("open"), "open 0");
  // The first exchange (2 s after the cache read) sets the group and the
  // device id that later records carry.
  std::vector<JsonPtr> first = WaitForKinds({"conf"});
  const cJSON* conf = Find(first, "conf");
  ExpectShape(conf, Of('s', "act v splat pi") + Of('n', "nt nat6 nat upts r cec hc rl") + Of('s', "addr") +
                        Of('n', "qt dt ct rt rc wc qc") + Of('s', "scg info"));
  EXPECT_EQ(Text(conf, "pi"), "srv-device");
  EXPECT_EQ(Number(conf, "r"), 0);
  EXPECT_EQ(Number(conf, "hc"), 200);
  EXPECT_EQ(Number(conf, "cec"), 0);
  EXPECT_EQ(Number(conf, "qc"), 1);
  EXPECT_EQ(Text(conf, "addr"), "127.0.0.1");
  EXPECT_EQ(Text(conf, "scg"), "grp-e2e");
  JsonPtr conf_info = ParseJson(Text(conf, "info"));
  ASSERT_TRUE(conf_info) << Text(conf, "info");
  EXPECT_EQ(Text(conf_info.get(), "path"), dir_.File("cfg"));
  std::string answer = host.Call("rewrite 2 " + Origin());
  ASSERT_EQ(answer.rfind("rewrite 0 ", 0), 0u) << answer;
  const std::string proxy_url = answer.substr(10);
  const Download d = CurlDownload("", proxy_url, dir_.File("out.bin"), 20);
  EXPECT_EQ(d.code, 200) << d;
  EXPECT_EQ(ReadAll(dir_.File("out.bin")).size(), kFileSize) << d;
  EXPECT_EQ(host.Call("key 5 321 " + Origin()), "key 0");
  EXPECT_EQ(host.Call("stop " + proxy_url), "stop 0");
  std::vector<JsonPtr> records = WaitForKinds({"cycle", "ti", "re", "fb"});
  // The later periods' cycle records may come after the first of each kind.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
       Count(records, "cycle") < 2 && std::chrono::steady_clock::now() < until;) {
    usleep(100000);
    records = Records();
  }
  EXPECT_EQ(host.Call("close"), "close 0");
  const double size = static_cast<double>(kFileSize);
  const std::string version = "rv_3.0.36.7";

  // The download: one range from the CDN source, the whole file.
  EXPECT_EQ(Count(records, "re"), 1);
  const cJSON* re = Find(records, "re");
  ExpectShape(re, Of('s', "act v splat pi") + Of('n', "nt nat6 nat upts") + Of('s', "u") + Of('n', "r prc crc") +
                      Of('s', "pri") + Of('n', "pt pro") + Of('s', "pid") + Of('n', "rc prt tt") +
                      Of('s', "rid tcid") + Of('n', "rso rs fs ds fhb hc cec dt ct rt rdt fut") +
                      Of('s', "info scg"));
  EXPECT_EQ(Text(re, "v"), version);
  EXPECT_EQ(Text(re, "splat"), "win");
  EXPECT_EQ(Text(re, "u"), Origin());
  EXPECT_EQ(Number(re, "r"), 0);
  EXPECT_EQ(Text(re, "pri"), "127.0.0.1");
  EXPECT_EQ(Text(re, "pid"), "CDN");
  EXPECT_EQ(Number(re, "pt"), 0);
  EXPECT_EQ(Number(re, "rso"), 0);
  EXPECT_EQ(Number(re, "rs"), size);
  EXPECT_EQ(Number(re, "fs"), size);
  EXPECT_EQ(Number(re, "ds"), size);
  EXPECT_EQ(Number(re, "cec"), 0);
  EXPECT_TRUE(Number(re, "hc") == 200 || Number(re, "hc") == 206) << Number(re, "hc");
  EXPECT_TRUE(ParseJson(Text(re, "info"))) << Text(re, "info");
  EXPECT_EQ(Text(re, "scg"), "grp-e2e");

  EXPECT_EQ(Count(records, "ti"), 1);
  const cJSON* ti = Find(records, "ti");
  ExpectShape(ti, Of('s', "act v splat pi") + Of('n', "nt nat6 nat upts") + Of('s', "u") +
                      Of('n', "fs so eo dl dc dskj dsdk us mtr atr mcr acr msr avr msdkr asdkr mur aur ec ts "
                              "tt rc td") +
                      Of('s', "info scg"));
  EXPECT_EQ(Text(ti, "u"), Origin());
  EXPECT_EQ(Number(ti, "fs"), size);
  EXPECT_EQ(Number(ti, "dc"), size);
  EXPECT_EQ(Number(ti, "ec"), 0);
  EXPECT_EQ(Text(ti, "scg"), "grp-e2e");
  JsonPtr ti_info = ParseJson(Text(ti, "info"));
  ASSERT_TRUE(ti_info && cJSON_IsObject(ti_info.get())) << Text(ti, "info");
  for (const char* key : {"stuck", "stuck_time", "tt", "suc", "fac", "rn"}) {
    EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(ti_info.get(), key))) << key;
  }
  EXPECT_EQ(Number(ti_info.get(), "stuck"), 0);

  // One cycle record per period while the task runs: the period counters
  // ("dc", "dc4", "sb") start again after each report (their sums are the
  // file once), "dca" keeps the total.
  std::vector<const cJSON*> cycles;
  for (const JsonPtr& r : records) {
    if (Text(r.get(), "act") == "cycle") cycles.push_back(r.get());
  }
  ASSERT_GE(cycles.size(), 2u) << "the 2 s download spans several 700 ms periods";
  double dc = 0, dc4 = 0, sb = 0, dca = 0;
  for (const cJSON* cycle : cycles) {
    ExpectShape(cycle, Of('s', "act v pi") + Of('n', "nt upts nat6 nat") + Of('s', "u") +
                           Of('n', "so eo ec ts tt dc ds dp db ub dca dsa dpa uba dc0 dc1 dp1 dc4 dc6 ds0 ds1 ds3 "
                                   "wb0 wb1 wb2 wb3 scs0 scs1 scs2 scf0 scf1 scf2 tcc50 tcc200 tcc0 ucc200 ucc500 "
                                   "ucc0 dsc0 dsc100 dsc300 dsc500 dsc1000 dsc2000 sb rc fs fd ui stc stt") +
                           Of('s', "pinfos"));
    EXPECT_EQ(Text(cycle, "u"), Origin());
    EXPECT_EQ(Number(cycle, "fs"), size);
    // The period is 700 ms; a busy or instrumented loop fires its timer late.
    EXPECT_LE(Number(cycle, "ui"), 1500 * zq_test::kSlowBuildScale) << "each record covers one period";
    for (const char* key : {"ds", "dp", "ub", "dc6", "wb0", "wb3"}) EXPECT_EQ(Number(cycle, key), 0) << key;
    EXPECT_GE(Number(cycle, "dca"), dca) << "the total never drops";
    dca = Number(cycle, "dca");
    dc += Number(cycle, "dc");
    dc4 += Number(cycle, "dc4");
    sb += Number(cycle, "sb");
    EXPECT_TRUE(ParseJson(Text(cycle, "pinfos"))) << Text(cycle, "pinfos");
  }
  EXPECT_EQ(dc, size);
  EXPECT_EQ(dc4, size);
  EXPECT_EQ(sb, size);
  EXPECT_EQ(dca, size);

  // The host's first-frame time for the URL.
  EXPECT_EQ(Count(records, "fb"), 1);
  const cJSON* fb = Find(records, "fb");
  ExpectShape(fb, Of('s', "act v pi") + Of('n', "nt upts") + Of('s', "u") +
                      Of('n', "ft r fb dt ct rt rc hc") + Of('s', "ci"));
  EXPECT_EQ(Text(fb, "u"), Origin());
  EXPECT_EQ(Number(fb, "ft"), 321);

  // Every record carries the service's device id and an upload time near now.
  for (const JsonPtr& r : records) {
    EXPECT_EQ(Text(r.get(), "pi"), "srv-device");
    EXPECT_EQ(Text(r.get(), "v"), version);
    EXPECT_GT(Number(r.get(), "upts"), 1.6e12);
  }
}

// The play tasks through the library with settings from a document: the
// phased task's play report in "ti" (keys in order, the MP4 header parsed,
// the duration within one frame of ffprobe), the HEAD relay ("rto": false)
// and the package task's CDN road ("po": 0).
TEST_F(ReportRecordsE2e, PlayTasksWithDocumentSettings) {
  const std::string mp4 = dir_.File("www/fast.mp4");
  ASSERT_EQ(0, std::system(("ffmpeg -loglevel error -y -f lavfi -i "
                            "testsrc=size=160x120:rate=25:duration=6 -c:v libx264 -preset ultrafast "
                            "-movflags +faststart " + mp4).c_str()));
  int status = -1;
  const double probe_ms =
      atof(ShellOutput("ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 " + mp4,
                       &status).c_str()) * 1000;
  const std::string media = ReadAll(mp4);
  const std::string rpt = "\"rpt\":{\"uu\":\"" + ReportUrl() + "\",\"ui\":1000,\"dis\":true}";
  WriteConfig("{" + rpt + ",\"head\":{\"rto\":false},\"pct\":{\"po\":0}}");
  CHost host;
  ASSERT_EQ(host.Call("path " + dir_.File("cfg")), "path 0");
  ASSERT_EQ(host.Call("open"), "open 0");
  const std::string origin = "https://127.0.0.1:" + std::to_string(nginx_.https_port()) + "/fast.mp4";
  std::string answer = host.Call("rewrite 2 " + origin);
  ASSERT_EQ(answer.rfind("rewrite 0 ", 0), 0u) << answer;
  const std::string proxy_url = answer.substr(10);

  // Phased play of the whole file, then its play report.
  Download d = CurlDownload("", proxy_url + "&zqtt=10", dir_.File("out.mp4"), 20);
  EXPECT_EQ(d.code, 200) << d;
  EXPECT_TRUE(ReadAll(dir_.File("out.mp4")) == media) << d;

  // HEAD relayed: the origin's status and length, the connection closed.
  std::string head = ShellOutput("curl -sS --max-time 10 -I '" + proxy_url + "'", &status);
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(media.size()) + "\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;

  // Package play without peers, p2p_only off: served from the CDN.
  d = CurlDownload("-r 100-9999", proxy_url + "&zqtt=12", dir_.File("pkg.mp4"), 20);
  EXPECT_EQ(d.code, 206) << d;
  EXPECT_TRUE(ReadAll(dir_.File("pkg.mp4")) == media.substr(100, 9900)) << d;

  std::vector<JsonPtr> records;
  const cJSON* play_ti = nullptr;
  for (int i = 0; i < 150 && play_ti == nullptr; ++i) {
    records = Records();
    for (const JsonPtr& r : records) {
      if (Text(r.get(), "act") == "ti" && Number(r.get(), "tt") == 10) play_ti = r.get();
    }
    if (play_ti == nullptr) usleep(100000);
  }
  EXPECT_EQ(host.Call("close"), "close 0");
  ASSERT_NE(play_ti, nullptr) << "no play report";
  const std::string info = Text(play_ti, "info");
  const char* keys[] = {"media_header", "file_duration", "stuck", "stuck_time", "suc", "fac", "tt", "mode"};
  size_t at = 0;
  for (const char* key : keys) {
    size_t found = info.find("\"" + std::string(key) + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " in " << info;
    at = found;
  }
  JsonPtr report = ParseJson(info);
  ASSERT_TRUE(report) << info;
  EXPECT_EQ(Number(report.get(), "media_header"), 2);
  EXPECT_NEAR(Number(report.get(), "file_duration"), probe_ms, 40.0);
  EXPECT_EQ(Number(report.get(), "mode"), 1);
  EXPECT_EQ(Number(play_ti, "ec"), 0);
  int play_reports = 0;
  for (const JsonPtr& r : records) play_reports += Text(r.get(), "act") == "ti" && Number(r.get(), "tt") == 10;
  EXPECT_EQ(play_reports, 1) << "one report per stop";
}

// The seekable-play task through the library (request mode 1): one "ti" per
// player request with its end code, range and info keys, and "cycle"
// records of task type 3 every "cri".
TEST_F(ReportRecordsE2e, SeekablePlayRecordsFromTheLibrary) {
  const std::string rpt = "\"rpt\":{\"uu\":\"" + ReportUrl() + "\",\"ui\":1000,\"dis\":true}";
  // No peer source: the records carry the CDN road only.
  WriteConfig("{" + rpt + ",\"gpt\":{\"cri\":700,\"ptkt\":3000,\"dp\":true}}");
  CHost host;
  ASSERT_EQ(host.Call("path " + dir_.File("cfg")), "path 0");
  ASSERT_EQ(host.Call("open"), "open 0");
  std::string answer = host.Call("rewrite 1 " + Origin());
  ASSERT_EQ(answer.rfind("rewrite 0 ", 0), 0u) << answer;
  const std::string play = answer.substr(10);
  const std::string size = std::to_string(kFileSize);
  auto curl = [&](const std::string& args) {
    int status = -1;
    return ShellOutput("curl -sS --max-time 20 -o /dev/null -w '%{http_code}' " + args + " '" + play + "'",
                       &status);
  };
  // A range (ends 0), a start at the now known size (416), then a player
  // that leaves early (-16), all on one task.
  EXPECT_EQ(curl("-r 0-999999"), "206");
  EXPECT_EQ(curl("-r " + size + "-"), "416");
  int status = -1;
  ShellOutput("curl -s --max-time 20 -r 1000000- '" + play + "' | head -c 100000 > /dev/null", &status);
  // An origin that refuses every connection: four failures close the task (-14).
  answer = host.Call("rewrite 1 https://127.0.0.1:1/gone.mp4");
  ASSERT_EQ(answer.rfind("rewrite 0 ", 0), 0u) << answer;
  ShellOutput("curl -s --max-time 20 -o /dev/null '" + answer.substr(10) + "'", &status);

  std::vector<const cJSON*> tis;
  std::vector<JsonPtr> records;
  // Each body is decoded by a python process: a loaded machine takes long.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (tis.size() < 4 && std::chrono::steady_clock::now() < until) {
    usleep(100000);
    records = Records();
    tis.clear();
    for (const JsonPtr& r : records) {
      if (Text(r.get(), "act") == "ti" && Number(r.get(), "tt") == 3) tis.push_back(r.get());
    }
  }
  // Room for a late second report of one request, which must not come.
  usleep(1500000);
  records = Records();
  tis.clear();
  std::vector<const cJSON*> cycles;
  for (const JsonPtr& r : records) {
    if (Text(r.get(), "act") == "ti" && Number(r.get(), "tt") == 3) tis.push_back(r.get());
    if (Text(r.get(), "act") == "cycle" && Number(r.get(), "tt") == 3) cycles.push_back(r.get());
  }
  EXPECT_EQ(host.Call("close"), "close 0");
  ASSERT_EQ(tis.size(), 4u) << "one report per request";
  std::map<int, const cJSON*> by_code;
  for (const cJSON* ti : tis) by_code[static_cast<int>(Number(ti, "ec"))] = ti;
  for (int code : {0, 416, -16, -14}) {
    SCOPED_TRACE(code);
    ASSERT_EQ(by_code.count(code), 1u);
    const cJSON* ti = by_code[code];
    JsonPtr info = ParseJson(Text(ti, "info"));
    ASSERT_TRUE(info && cJSON_IsObject(info.get())) << Text(ti, "info");
    for (const char* key : {"tt", "pr", "pec"}) {
      EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(info.get(), key))) << key;
    }
    EXPECT_EQ(Number(info.get(), "tt"), 0) << "the task's peer mode";
    EXPECT_EQ(Number(info.get(), "pr"), 0);
    // Report numbers go under decimal keys and only when not 0.
    for (const cJSON* item = info->child; item != nullptr; item = item->next) {
      const std::string key = item->string;
      if (key.find_first_not_of("0123456789") != std::string::npos) continue;
      EXPECT_TRUE(cJSON_IsNumber(item) && item->valuedouble != 0) << key;
    }
  }
  const cJSON* ranged = by_code[0];
  EXPECT_EQ(Text(ranged, "u"), Origin());
  EXPECT_EQ(Number(ranged, "so"), 0);
  EXPECT_EQ(Number(ranged, "eo"), 999999);
  EXPECT_EQ(Number(ranged, "fs"), static_cast<double>(kFileSize));
  EXPECT_EQ(Number(by_code[416], "so"), static_cast<double>(kFileSize));
  EXPECT_EQ(Number(by_code[-16], "so"), 1000000);
  EXPECT_EQ(Text(by_code[-14], "u"), "https://127.0.0.1:1/gone.mp4");
  // The task lived past several 700 ms periods.
  EXPECT_GE(cycles.size(), 1u);
}

// "hd" from the HTTP-DNS query the report client makes for its host name.
// Text from outside through the whole library, at the most verbose level:
// a report server's answer with a URL and a token (JSON-escaped and
// scheme-relative too), a session value, a line feed and an escape
// character; an HTTP-DNS answer with a URL, a session value and a line feed
// in a listed string (the report client's HTTP-DNS queries are quiet: the
// answer must not show at all); and a tracker URL with user information and
// a token. No planted secret reaches stderr, the log file or a record, and
// no line of those sinks starts with planted text. The console's log stream
// and the failed-report file (every upload after the first is refused) are
// scanned the same way; the tracker's record there shows its host masked.
TEST_F(ReportRecordsE2e, TextFromOutsideReachesNoSinkMaskedOrOnALineOfItsOwn) {
  const char* const secrets[] = {"AnsPw0rd", "AnsT0ken", "AnsS3ss", "DnsPw0rd", "DnsT0ken", "DnsS3ss",
                                 "TkPw0rd",  "TkT0ken"};
  const int console_port = zq_test::FreeLoopbackPort();
  ASSERT_GT(console_port, 0);
  std::ofstream(dir_.File("answer.txt"))
      << "{\"next\":\"http:\\/\\/u:AnsPw0rd@r.example\\/n?token=AnsT0ken\",\"back\":\"//r.example/b?token=AnsT0ken\","
         "\"session\":\"AnsS3ss\"}\n[ERROR] forged report line\x1b[2K\r\n";
  const std::string script =
      std::string(VELUNAI_SOURCE_DIR) + "/quendix/src/core/report/tests/report_capture_server.py";
  // The first upload is taken with the planted answer; the later ones are
  // refused (with it too) and go to the failed-report file.
  PythonService answering(capture_ + ".answering.out",
                          {"python3", script, ca_.cert_file("srv"), ca_.key_file("srv"), capture_, "200,500",
                           "HTTP/1.1", dir_.File("answer.txt")});
  ASSERT_GT(answering.port(), 0);
  constexpr char kPlantedDnsPy[] = R"PY(
import http.server, json
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        domains = body[len("domain="):].split(",")
        listed = ["127.0.0.1", "http://u:DnsPw0rd@h.example/x?token=DnsT0ken\n[ERROR] forged dns line"]
        out = json.dumps({"code": 0, "session": "DnsS3ss", "data": {"iplist": {d: listed for d in domains}}})
        out = out.replace("\\n", "\n").encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print("PORT %d" % s.server_address[1], flush=True)
s.serve_forever()
)PY";
  std::ofstream(dir_.File("planted_dns.py")) << kPlantedDnsPy;
  PythonService dns(dir_.File("planted_dns.out"), {"python3", dir_.File("planted_dns.py")});
  ASSERT_GT(dns.port(), 0);
  // The report client finds "localhost" through the HTTP-DNS service.
  WriteConfig("{\"cfg\":{\"uu\":\"https://127.0.0.1:1/psdk_param?version=\",\"hdclient\":{\"hdu\":"
              "\"http://127.0.0.1:" + std::to_string(dns.port()) + "/multiDnsQuery\",\"epp\":false}},"
              "\"tkr\":{\"tu\":\"https://tkuser:TkPw0rd@127.0.0.1:1/api/get_seeds?token=TkT0ken\"},"
              "\"rpt\":{\"uu\":\"https://localhost:" + std::to_string(answering.port()) +
              "/o_live_p2p_mobilesdk\",\"ui\":1000,\"dis\":true,\"le\":true,\"client\":{\"uhd\":true}},"
              "\"log\":{\"lvl\":4,\"dir\":\"logs\",\"fn\":\"zq\"},"
              "\"bxc\":{\"cons\":{\"ce\":true,\"cu\":\"http://console.test.example/c.html?host=\",\"clp\":" +
              std::to_string(console_port) + ",\"cbtc\":1,\"chlmc\":100000}}}");
  const std::string stderr_path = dir_.File("planted_stderr.log");
  auto host = std::make_unique<CHost>("quendix_proxy_c_host", stderr_path, ca_.ca_file());
  ASSERT_EQ(host->Call("log 4"), "log 0");
  ASSERT_EQ(host->Call("path " + dir_.File("cfg")), "path 0");
  ASSERT_EQ(host->Call("open"), "open 0");
  // The console keeps its history from the first log stream on.
  ASSERT_NO_FATAL_FAILURE(HoldFirstConsoleStream(console_port));
  std::vector<JsonPtr> records = WaitForKinds({"hd"});
  ASSERT_NE(Find(records, "hd"), nullptr);
  // The first upload got the planted answer.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ReadAll(stderr_path).find("] report finish: ") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    usleep(50000);
  }
  // Then a download whose edge-node source asks the tracker (nothing listens
  // there): its "tr" record, naming the tracker's host, goes in a refused
  // upload.
  const std::string download = host->Rewrite(2, Origin());
  ASSERT_FALSE(download.empty());
  int status = -1;
  ShellOutput("curl -s --max-time 20 -o /dev/null '" + download + "&zqtt=4&zqgdt=2'", &status);
  records = WaitForKinds({"hd", "tr"});
  ASSERT_NE(Find(records, "tr"), nullptr);
  // The records the failed-report file holds, from the bodies of its entries.
  const std::string rfile = dir_.File("cfg/rfile");
  auto stored = [&rfile](std::string* bodies) {
    std::vector<JsonPtr> out;
    bodies->clear();
    for (const FailReport& entry : OpenReportFile(ReadAll(rfile), {}).reports) {
      *bodies += entry.body + "\n";
      JsonPtr array = ParseJson(entry.body);
      EXPECT_TRUE(array && cJSON_IsArray(array.get())) << entry.body.substr(0, 400);
      if (!array) continue;
      while (cJSON_GetArraySize(array.get()) > 0) {
        out.emplace_back(cJSON_DetachItemFromArray(array.get(), 0), cJSON_Delete);
      }
    }
    return out;
  };
  std::string stored_bodies;
  {
    const auto file_until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Find(stored(&stored_bodies), "tr") == nullptr && std::chrono::steady_clock::now() < file_until) {
      usleep(100000);
    }
  }
  const std::string history_end = kHistoryEnd;
  ReadConsoleHistory(host.get(), console_port);
  bool whole_frames = false;
  const std::string history = ConsoleFrameTexts(ReadAll(dir_.File("history.bin")), &whole_frames);
  EXPECT_NE(history.find(history_end), std::string::npos) << "history cut short";
  EXPECT_EQ(host->Call("close"), "close 0");
  host.reset();
  // After the close: its last write is in the file.
  const std::vector<JsonPtr> stored_records = stored(&stored_bodies);
  const cJSON* stored_tr = Find(stored_records, "tr");
  ASSERT_NE(stored_tr, nullptr) << "no tracker record in the failed-report file";
  for (const JsonPtr& record : stored_records) {
    if (Text(record.get(), "act") == "tr") {
      EXPECT_EQ(Text(record.get(), "domain"), "***@127.0.0.1:1");
    }
  }

  std::map<std::string, std::string> sinks = {{"stderr", ReadAll(stderr_path)},
                                              {"console history", history},
                                              {"failed-report file", stored_bodies}};
  std::istringstream files(ShellOutput("ls " + dir_.File("cfg/logs"), &status));
  for (std::string name; std::getline(files, name);) {
    sinks["log file " + name] = ReadAll(dir_.File("cfg/logs/" + name));
  }
  ASSERT_GE(sinks.size(), 4u) << "no log file";
  std::string reports;
  for (const auto& [file, text] : decoded_) reports += text + "\n";
  sinks["report bodies"] = reports;
  for (const auto& [name, text] : sinks) {
    SCOPED_TRACE(name);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      for (const char* secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line.substr(0, 400);
      EXPECT_NE(line.rfind("[ERROR] forged", 0), 0u) << line.substr(0, 400);
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << line.substr(0, 400);
    }
    if (name == "report bodies" || name == "failed-report file") continue;
    EXPECT_NE(text.find("] report finish: {\"next\":\"http:\\/\\/***@r.example\\/n?token=***\","
                        "\"back\":\"//r.example/b?token=***\",\"session\":\"***\"}\\n[ERROR] forged report line"
                        "\\x1b[2K\\r"),
              std::string::npos);
  }
  EXPECT_TRUE(whole_frames) << "the console's stream is not whole frames";
  const std::vector<JsonPtr>* const lists[] = {&records, &stored_records};
  for (const std::vector<JsonPtr>* list : lists) {
    for (const JsonPtr& record : *list) {
      std::vector<std::string> fields;
      CollectStrings(record.get(), "", &fields);
      for (const std::string& field : fields) {
        for (const char* secret : secrets) {
          EXPECT_EQ(field.find(secret), std::string::npos) << Text(record.get(), "act") << " " << field;
        }
      }
    }
  }
}

TEST_F(ReportRecordsE2e, HttpDnsRecordFromTheReportClientsQuery) {
  std::ofstream(dir_.File("httpdns.py")) << kHttpDnsPy;
  PythonService dns(dir_.File("httpdns.out"),
                    {"python3", dir_.File("httpdns.py"), dir_.File("httpdns.log")});
  ASSERT_GT(dns.port(), 0);
  // Nothing listens for the configuration: its failed exchanges give the
  // report client something to upload.
  WriteConfig("{\"cfg\":{\"uu\":\"https://127.0.0.1:1/psdk_param?version=\",\"hdclient\":{\"hdu\":"
              "\"http://127.0.0.1:" + std::to_string(dns.port()) + "/multiDnsQuery\",\"epp\":false}},"
              "\"rpt\":{\"uu\":\"https://localhost:" + std::to_string(receiver_->port()) +
              "/o_live_p2p_mobilesdk\",\"ui\":1000,\"dis\":true,\"client\":{\"uhd\":true}}}");
  CHost host;
  ASSERT_EQ(host.Call("path " + dir_.File("cfg")), "path 0");
  ASSERT_EQ(host.Call("open"), "open 0");
  std::vector<JsonPtr> records = WaitForKinds({"hd"});
  EXPECT_EQ(host.Call("close"), "close 0");
  EXPECT_EQ(ReadAll(dir_.File("httpdns.log")).rfind("domain=localhost\n", 0), 0u);
  const cJSON* hd = Find(records, "hd");
  ExpectShape(hd, Of('s', "act v pi") + Of('n', "nt upts") + Of('s', "dm") + Of('n', "hdqr hdqt cec hc rs") +
                      Of('s', "addr") + Of('n', "dt ct rt"));
  EXPECT_EQ(Text(hd, "dm"), "localhost");
  EXPECT_EQ(Number(hd, "hdqr"), 0);
  EXPECT_EQ(Number(hd, "cec"), 0);
  EXPECT_EQ(Number(hd, "hc"), 200);
  EXPECT_EQ(Number(hd, "rs"), 1);
  EXPECT_EQ(Text(hd, "addr"), "127.0.0.1");
  EXPECT_GE(Number(hd, "hdqt"), 0);
  EXPECT_FALSE(Text(hd, "pi").empty());
}

// Every line a most verbose library writes, to each of its sinks (stderr,
// the log file a document asks for, the console's history), and every
// field of every report record: a download from an origin URL with user
// information and signed query values, a player's Referer with a token and
// an API key header, an origin whose 302 names a URL with user information
// and a token, a query value holding an apostrophe, a 302 to an origin that
// refuses connections, and task-information reads show host and path, never
// the secrets; nor do the settings URL, tracker URLs and report URLs of a
// settings document (cached and fetched), nor the templates and segment URLs
// of a DASH manifest and an HLS playlist played through their sessions.
TEST_F(ReportRecordsE2e, CredentialsInUrlsReachNoLogSinkAndNoReport) {
  const char* const secrets[] = {"Pw0SECRET", "T0kenV4lue", "AuthK3y77", "S1gnB33f",  "R3fT0ken",  "ApiK3y55",
                                 "B0bPw0rd",  "Ap0sTail",   "CfgPw0rd",  "CfgT0ken",  "TkPw0rd",   "TkT0ken",
                                 "FcpS1gn",   "SdkK3y",     "ClT0ken",   "SkjS1g",    "RptPw0rd",  "RptT0ken",
                                 "EsPw0rd",   "EsS1gn",     "MpdT0ken",  "DashT0ken", "DashPw0rd", "DashS1g",
                                 "M3uT0ken",  "HlsT0ken",   "HlsPw0rd",  "HlsS1g"};
  const std::string query = "?token=T0kenV4lue&auth_key=AuthK3y77&sign=S1gnB33f";
  const std::string masked_query = "?token=***&auth_key=***&sign=***";
  const std::string origin =
      "https://alice:Pw0SECRET@127.0.0.1:" + std::to_string(nginx_.https_port()) + "/file.bin" + query;
  const std::string refusing = "https://alice:Pw0SECRET@127.0.0.1:1/gone.bin" + query;
  const int console_port = zq_test::FreeLoopbackPort();
  ASSERT_GT(console_port, 0);
  // Settings URLs with user information and tokens: the report URL is the
  // receiver's, the settings URL the configuration service's, whose answer
  // (applied once the console streams) names them again.
  const std::string tkr =
      "\"tkr\":{\"tu\":\"https://tkuser:TkPw0rd@127.0.0.1:1/api/get_seeds?token=TkT0ken\","
      "\"tgu\":\"https://127.0.0.1:1/psdk/getseeds_v3?sign=FcpS1gn\","
      "\"tgusdk\":\"https://127.0.0.1:1/psdk/getseeds_sdk?key=SdkK3y\","
      "\"tcu\":\"https://cl:ClT0ken@127.0.0.1:1/cluster\",\"tsu\":\"https://127.0.0.1:1/skj?s=SkjS1g#SkjS1g\"}";
  const std::string rpt = "\"rpt\":{\"uu\":\"https://rptuser:RptPw0rd@127.0.0.1:" +
                          std::to_string(receiver_->port()) + "/o_live_p2p_mobilesdk?token=RptT0ken\"," +
                          "\"esu\":\"https://esuser:EsPw0rd@127.0.0.1:1/edge_schedule?sign=EsS1gn\",\"ui\":1000,"
                          "\"dis\":true}";
  const std::string update_path = "/psdk_param?token=CfgT0ken&version=";
  StartConfigService("{\"cfg\":{\"uu\":\"https://cfguser:CfgPw0rd@127.0.0.1:1" + update_path + "\"}," + tkr + "," +
                     rpt + "}");
  WriteConfig("{\"cfg\":{\"uu\":\"https://cfguser:CfgPw0rd@127.0.0.1:" + std::to_string(config_->port()) +
              update_path + "\"}," + tkr + "," + rpt +
              ",\"log\":{\"lvl\":4,\"dir\":\"logs\",\"fn\":\"zq\"},\"pxys\":{\"svl\":true}," +
              "\"bxc\":{\"cons\":{\"ce\":true,\"cu\":\"http://console.test.example/c.html?host=\",\"clp\":" +
              std::to_string(console_port) + ",\"cbtc\":1,\"chlmc\":100000}}}");
  ASSERT_NO_FATAL_FAILURE(WriteStreams());
  const std::string stderr_path = dir_.File("stderr.log");
  int status = -1;
  auto host = std::make_unique<CHost>("quendix_proxy_c_host", stderr_path, ca_.ca_file());
  ASSERT_EQ(host->Call("log 4"), "log 0");
  ASSERT_EQ(host->Call("path " + dir_.File("cfg")), "path 0");
  ASSERT_EQ(host->Call("open"), "open 0");
  // The console keeps its history from the first log stream on.
  ASSERT_NO_FATAL_FAILURE(HoldFirstConsoleStream(console_port));

  const std::string proxy_url = host->Rewrite(2, origin);
  ASSERT_FALSE(proxy_url.empty());
  // The default task, then the download and the seekable-play tasks.
  for (const char* type : {"", "&zqtt=4", "&zqtt=3"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(ShellOutput("curl -sS --max-time 20 -o " + dir_.File("out.bin") + " -w '%{http_code}' '" + proxy_url +
                              type + "'",
                          &status),
              "200");
    EXPECT_TRUE(ReadAll(dir_.File("out.bin")) == ReadAll(dir_.File("www/file.bin")));
  }
  // A player's Referer and key header, and an origin that redirects to a URL
  // with user information and a token, from a URL whose query value holds
  // an apostrophe.
  const std::string moved_to = "https://bob:B0bPw0rd@127.0.0.1:" + std::to_string(nginx_.https_port()) +
                               "/file.bin?token=T0kenV4lue";
  std::ofstream(dir_.File("redirect.py")) << kRedirectPy;
  PythonService redirector(dir_.File("redirect.out"), {"python3", dir_.File("redirect.py"), moved_to});
  ASSERT_GT(redirector.port(), 0);
  const std::string moved = host->Rewrite(
      2, "http://127.0.0.1:" + std::to_string(redirector.port()) + "/moved.bin?q=ab'Ap0sTail&token=T0kenV4lue");
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(ShellOutput("curl -sS --max-time 20 -o " + dir_.File("out.bin") + " -w '%{http_code}'" +
                            " -H 'Referer: http://ref.example/p?token=R3fT0ken' -H 'X-Api-Key: ApiK3y55' " +
                            ShellQuoted(moved),
                        &status),
            "200");
  EXPECT_TRUE(ReadAll(dir_.File("out.bin")) == ReadAll(dir_.File("www/file.bin")));
  // The player is sent to the origin itself: the Location keeps its secrets.
  const std::string fallback = host->Rewrite(2, refusing);
  ASSERT_FALSE(fallback.empty());
  std::string head = ShellOutput("curl -sS --max-time 20 -o /dev/null -D - '" + fallback + "'", &status);
  EXPECT_EQ(head.rfind("HTTP/1.1 302", 0), 0u) << head;
  EXPECT_NE(head.find("Location: " + refusing + "\r\n"), std::string::npos) << head;
  // A DASH manifest and an HLS playlist through their sessions: each
  // template's init and first media file, and each segment, arrive whole.
  const std::string https = "https://127.0.0.1:" + std::to_string(nginx_.https_port());
  const std::string mpd_url = host->Rewrite(9, https + "/dash/d.mpd?token=MpdT0ken");
  Download got = CurlDownload("", mpd_url, dir_.File("d.mpd"), 20);
  EXPECT_EQ(got.code, 200) << got;
  const std::string manifest = ReadAll(dir_.File("d.mpd"));
  const std::vector<std::string> inits = AttributeValues(manifest, "initialization");
  const std::vector<std::string> media = AttributeValues(manifest, "media");
  ASSERT_EQ(inits.size(), 2u) << manifest;
  ASSERT_EQ(media.size(), 2u) << manifest;
  for (size_t i = 0; i < 2; ++i) {
    const std::string id = i == 0 ? "video1" : "audio1";
    for (const auto& [value, file] : {std::make_pair(inits[i], "init.mp4"), std::make_pair(media[i], "seg-1.m4s")}) {
      const std::string url =
          Resolve(mpd_url, ReplaceAll(ReplaceAll(value, "$RepresentationID$", id), "$Number$", "1"));
      got = CurlDownload("", url, dir_.File("out.bin"), 20);
      EXPECT_EQ(got.code, 200) << url << " " << got;
      EXPECT_TRUE(ReadAll(dir_.File("out.bin")) == ReadAll(dir_.File("www/dash/" + id + "/" + file))) << url;
    }
  }
  const std::string m3u8_url = host->Rewrite(3, https + "/hls/p.m3u8?token=M3uT0ken");
  got = CurlDownload("", m3u8_url, dir_.File("p.m3u8"), 20);
  EXPECT_EQ(got.code, 200) << got;
  std::istringstream playlist(ReadAll(dir_.File("p.m3u8")));
  int segments = 0;
  for (std::string line; std::getline(playlist, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::string url = Resolve(m3u8_url, line);
    got = CurlDownload("", url, dir_.File("out.bin"), 20);
    EXPECT_EQ(got.code, 200) << url << " " << got;
    EXPECT_TRUE(ReadAll(dir_.File("out.bin")) == ReadAll(dir_.File("www/hls/s" + std::to_string(segments) + ".ts")))
        << url << " " << got;
    ++segments;
  }
  EXPECT_EQ(segments, 2);
  for (const std::string& command : {"info " + origin, "info " + proxy_url, std::string("info"),
                                     "info ZQ#" + origin}) {
    host->Call(command);
  }
  EXPECT_EQ(host->Call("stop " + proxy_url), "stop 0");
  const std::string masked_origin =
      "https://***@127.0.0.1:" + std::to_string(nginx_.https_port()) + "/file.bin" + masked_query;
  const std::string redirect_field =
      "info.redirect_url: https://***@127.0.0.1:" + std::to_string(nginx_.https_port()) + "/file.bin?token=***";
  // A record of act whose "u" holds url.
  auto has = [](const std::string& act, const std::string& url) {
    return std::make_pair(act + " of " + url, [act, url](const std::vector<JsonPtr>& got) {
      for (const JsonPtr& r : got) {
        if (Text(r.get(), "act") == act && Text(r.get(), "u").find(url) != std::string::npos) return true;
      }
      return false;
    });
  };
  // The records of every step before the scan: the first downloads, the
  // redirected and the refused one, each DASH and HLS file read from the
  // origin, and "conf" (the configuration service's answer was applied).
  std::string missing;
  WaitFor({{"conf", [](const std::vector<JsonPtr>& got) { return Find(got, "conf") != nullptr; }},
           has("re", masked_origin),
           has("ti", masked_origin),
           {"the redirected download's range record",
            [&redirect_field](const std::vector<JsonPtr>& got) {
              for (const JsonPtr& r : got) {
                std::vector<std::string> fields;
                CollectStrings(r.get(), "", &fields);
                for (const std::string& field : fields) {
                  if (field == redirect_field) return true;
                }
              }
              return false;
            }},
           has("re", "/moved.bin?"),
           has("re", "127.0.0.1:1/gone.bin?"),
           has("re", "/dash/d.mpd?"),
           has("re", "/dash/video1/seg-1.m4s?"),
           has("re", "/dash/audio1/seg-1.m4s?"),
           has("re", "/hls/p.m3u8?"),
           has("re", "/hls/s0.ts?"),
           has("re", "/hls/s1.ts?")},
          &missing);
  EXPECT_EQ(missing, "") << "records never uploaded";
  const std::string history_end = kHistoryEnd;
  ReadConsoleHistory(host.get(), console_port);
  EXPECT_NE(ReadAll(dir_.File("history.bin")).find(history_end), std::string::npos) << "history cut short";
  EXPECT_EQ(host->Call("close"), "close 0");
  host.reset();
  // Every body uploaded, those that came after the wait included.
  const std::vector<JsonPtr> records = Records();

  std::map<std::string, std::string> sinks = {{"stderr", ReadAll(stderr_path)},
                                              {"console history", ReadAll(dir_.File("history.bin"))}};
  std::istringstream files(ShellOutput("ls " + dir_.File("cfg/logs"), &status));
  for (std::string name; std::getline(files, name);) {
    sinks["log file " + name] = ReadAll(dir_.File("cfg/logs/" + name));
  }
  ASSERT_GE(sinks.size(), 3u) << "no log file";
  std::string reports;
  for (const auto& [file, text] : decoded_) reports += text + "\n";
  sinks["report bodies"] = reports;
  for (const auto& [name, text] : sinks) {
    SCOPED_TRACE(name);
    std::string leaks;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      for (const char* secret : secrets) {
        if (line.find(secret) != std::string::npos) {
          leaks += line.substr(0, 400) + "\n";
          break;
        }
      }
    }
    EXPECT_EQ(leaks, "");
    // The lines are there, with what they may show.
    EXPECT_NE(text.find("***@127.0.0.1:"), std::string::npos);
    EXPECT_NE(text.find("/file.bin" + masked_query), std::string::npos);
    if (name == "report bodies") continue;
    for (const char* shown :
         {"[Config] UpdateURL = https://***@127.0.0.1:1/psdk_param?token=***&version=",
          "[TrackerConfig] TrackerURL = https://***@127.0.0.1:1/api/get_seeds?token=***",
          "[TrackerConfig] TrackerFCPURL = https://127.0.0.1:1/psdk/getseeds_v3?sign=***",
          "[ReportConfig] URL = https://***@127.0.0.1:",
          "[MPD] {SegmentTemplate}{initialization}: $RepresentationID$/init.mp4?token=***",
          "[MPD] {SegmentTemplate}{media}: https://***@127.0.0.1:"}) {
      EXPECT_NE(text.find(shown), std::string::npos) << shown;
    }
  }
  for (const char* kind : {"re", "ti"}) {
    EXPECT_EQ(Text(Find(records, kind), "u"), masked_origin) << kind;
  }
  // Field by field, nested JSON texts included: no secret anywhere, and the
  // redirect is there, masked as "u" is.
  bool redirect_seen = false;
  for (const JsonPtr& record : records) {
    std::vector<std::string> fields;
    CollectStrings(record.get(), "", &fields);
    for (const std::string& field : fields) {
      for (const char* secret : secrets) {
        EXPECT_EQ(field.find(secret), std::string::npos) << Text(record.get(), "act") << " " << field;
      }
      redirect_seen = redirect_seen || field == redirect_field;
    }
  }
  EXPECT_TRUE(redirect_seen) << "no range record of the redirected download";
}

}  // namespace
}  // namespace zq
