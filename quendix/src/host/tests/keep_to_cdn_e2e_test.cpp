// The README's recipe that keeps a host to its CDN, run as a host runs it:
// a cache folder before opening, the settings document as key 10 right
// after, the host's own settings service answering in the service's format,
// then a download through the proxy. Every packet the process sends beyond
// loopback, and every name lookup, is recorded by an nftables set in the
// test's own network namespace (a veth with a default route that leads
// nowhere), so a contact the recipe does not stop shows up whatever its kind.
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/config/config_cache_codec.h"
#include "quendix/src/core/proxy/tests/proxy_c_host_helper.h"
#include "quendix/src/core/tests/python_service.h"

namespace {

using zq::test::ReadAll;

constexpr size_t kCdnFileBytes = 1 << 20;

// The host's own services on one TLS port: every GET is the settings
// service, answering the document in doc.json as that service does
// (AES-128-CBC with the configuration key, "Content-Type:
// application/octet-stream"); every POST is the report collector. Each
// request's method and path go to requests.log.
constexpr char kServicesPy[] = R"PY(
import http.server, os, ssl, subprocess, sys
root, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
KEY, IV = sys.argv[4].encode().hex(), sys.argv[5].encode().hex()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def log_request_line(self):
        with open(os.path.join(root, "requests.log"), "a") as f:
            f.write(self.command + " " + self.path + "\n")
    def answer(self, body, content_type):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        self.log_request_line()
        body = open(os.path.join(root, "doc.json"), "rb").read()
        body = subprocess.run(["openssl", "enc", "-aes-128-cbc", "-K", KEY, "-iv", IV],
                              input=body, capture_output=True, check=True).stdout
        self.answer(body, "application/octet-stream")
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.log_request_line()
        self.answer(b"{}", "application/json")
)PY";

// Records (address, protocol, port) of every packet that leaves by another
// interface than loopback, and of every DNS query wherever it goes, and
// refuses them so nothing waits on them.
constexpr char kWatchRules[] = R"NFT(
table inet zqwatch {
  set seen4 { type ipv4_addr . inet_proto . inet_service; flags dynamic; }
  set seen6 { type ipv6_addr . inet_proto . inet_service; flags dynamic; }
  chain out {
    type filter hook output priority 0; policy accept;
    meta l4proto { tcp, udp } th dport 53 meta nfproto ipv4 add @seen4 { ip daddr . meta l4proto . th dport }
    meta l4proto { tcp, udp } th dport 53 meta nfproto ipv6 add @seen6 { ip6 daddr . meta l4proto . th dport }
    oifname "lo" accept
    meta nfproto ipv4 meta l4proto { tcp, udp } add @seen4 { ip daddr . meta l4proto . th dport }
    meta nfproto ipv6 meta l4proto { tcp, udp } add @seen6 { ip6 daddr . meta l4proto . th dport }
    meta l4proto tcp reject with tcp reset
    reject
  }
}
)NFT";

std::string Shell(const std::string& command, int* status = nullptr) {
  return zq_test::ShellOutput(command + " 2>&1", status);
}

// The elements of both sets; "" while nothing was recorded.
std::string Contacts() {
  std::string out;
  for (const char* set : {"seen4", "seen6"}) {
    const std::string listing = Shell(std::string("nft list set inet zqwatch ") + set);
    const size_t at = listing.find("elements = {");
    if (at == std::string::npos) continue;
    const size_t from = at + std::string("elements = {").size();
    out += listing.substr(from, listing.find('}', from) - from) + "\n";
  }
  return out;
}

// The elements of a Contacts() text, one string each ("198.51.100.7 . tcp . 443").
std::vector<std::string> Elements(const std::string& contacts) {
  std::vector<std::string> out;
  std::string current;
  for (char c : contacts + "\n") {
    if (c == ',' || c == '\n') {
      const size_t b = current.find_first_not_of(" \t");
      if (b != std::string::npos) out.push_back(current.substr(b, current.find_last_not_of(" \t") + 1 - b));
      current.clear();
    } else {
      current += c;
    }
  }
  return out;
}

// True in a namespace that has loopback alone, as the test runner makes one
// for each test: the links and rules below then go with it.
bool InLoopbackOnlyNamespace() {
  struct if_nameindex* links = if_nameindex();
  if (links == nullptr) return false;
  bool only_lo = true;
  for (struct if_nameindex* l = links; l->if_index != 0; ++l) {
    if (std::string(l->if_name) != "lo") only_lo = false;
  }
  if_freenameindex(links);
  return only_lo;
}

// The file's bytes in base64, on one line.
std::string Base64File(const std::string& path) { return Shell("base64 -w0 '" + path + "'"); }

class KeepToCdnE2e : public zq_proxy_test::TlsOriginSuite<KeepToCdnE2e> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(MakeScratchAndCa("zqkeep"));
    std::string body(kCdnFileBytes, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) >> 2);
    ASSERT_TRUE(dir_->Write("www/cdn.bin", body));
    StartOrigin(-1, "zqkeep '$uri $status'", "origin.log");
    ASSERT_TRUE(ca_->IssueServerCert("cfg", {"localhost"}, {"127.0.0.1"}));
  }

  void SetUp() override {
    if (!InLoopbackOnlyNamespace() || geteuid() != 0) {
      GTEST_SKIP() << "needs root in a network namespace of its own (loopback only)";
    }
    int status = -1;
    const std::string net = Shell(
        "ip link add zqw0 type veth peer name zqw1 && ip addr add 198.18.0.1/24 dev zqw0 && "
        "ip -6 addr add 2001:db8:5::1/64 dev zqw0 nodad && ip link set zqw0 up && ip link set zqw1 up && "
        "ip route add default via 198.18.0.2 dev zqw0 && ip -6 route add default via 2001:db8:5::2 dev zqw0",
        &status);
    ASSERT_EQ(status, 0) << net;
    ASSERT_TRUE(dir_->Write("watch.nft", kWatchRules));
    const std::string nft = Shell("nft -f '" + dir_->File("watch.nft") + "'", &status);
    ASSERT_EQ(status, 0) << nft;
    ASSERT_EQ(Contacts(), "");
  }

  void TearDown() override {
    Shell("nft delete table inet zqwatch; ip link del zqw0");
  }
};

// The README's recipe as written: the json block after "keeps the library
// to the CDN", its placeholder services replaced by the host's at
// `services` (scheme, host and port).
std::string ReadmeRecipe(const std::string& services) {
  std::string readme = ReadAll(std::string(VELUNAI_SOURCE_DIR) + "/README.md");
  const size_t para = readme.find("keeps the library to the CDN");
  const std::string fence = "\n```json\n";
  const size_t start = para == std::string::npos ? para : readme.find(fence, para);
  if (start == std::string::npos) return "";
  const size_t body = start + fence.size();
  std::string recipe = readme.substr(body, readme.find("\n```\n", body) + 1 - body);
  const std::pair<std::string, std::string> places[] = {
      {"https://settings.host.example/get?version=", services + "/settings?version="},
      {"https://reports.host.example/collect", services + "/report"}};
  for (const auto& [from, to] : places) {
    const size_t at = recipe.find(from);
    if (at == std::string::npos) return "";
    recipe.replace(at, from.size(), to);
  }
  return recipe;
}

struct RecipeRun {
  std::string open_contacts;      // from opening until the first settings request
  std::string download_contacts;  // from then until the task's report is out
  std::string requests;           // what the host's services received
  std::string log;                // the library's lines
};

// Opens the library as the recipe says, waits for its settings request at
// the host's service, then downloads the origin's file through the proxy.
RecipeRun RunRecipe(const zq_test::ScratchDir& dir, const zq_test::TestCa& ca, int origin_port,
                    const std::string& name, bool with_play_section) {
  RecipeRun run;
  const std::string service_dir = dir.File(name);
  EXPECT_EQ(mkdir(service_dir.c_str(), 0700), 0);
  std::ofstream(service_dir + "/server.py") << kServicesPy << zq::test::kServeOverTlsPy;
  zq::test::PythonService service(service_dir + "/server.out",
                                  {"python3", service_dir + "/server.py", service_dir, ca.cert_file("cfg"),
                                   ca.key_file("cfg"), zq::kDefaultLocalFilesKey, zq::kDefaultLocalFilesIv});
  EXPECT_GT(service.port(), 0);
  // A name, as hosts use: its lookup must not leave the machine either.
  const std::string recipe = ReadmeRecipe("https://localhost:" + std::to_string(service.port()));
  EXPECT_NE(recipe, "");
  std::ofstream(service_dir + "/recipe.json") << recipe;
  // The service answers the sections inside the version member; key 10
  // carries the recipe whole. The control drops the "play" section from both.
  const std::string drop = with_play_section ? "" : "v.pop('play'); ";
  Shell("python3 -c \"import json; d = json.load(open('" + service_dir + "/recipe.json')); v = list(d.values())[0]; " +
        drop + "open('" + service_dir + "/doc.json', 'w').write(json.dumps(v)); k = list(d)[0]; open('" +
        service_dir + "/key10.json', 'w').write(json.dumps({k: v}))\"");
  const std::string sections = ReadAll(service_dir + "/doc.json");
  EXPECT_NE(sections, "");
  const std::string requests_log = service_dir + "/requests.log";
  auto wait_for_request = [&](const std::string& start) {
    for (int i = 0; i < 300; ++i) {
      std::istringstream lines(ReadAll(requests_log));
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind(start, 0) == 0) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };

  const std::string cache = service_dir + "/cache";
  EXPECT_EQ(mkdir(cache.c_str(), 0700), 0);
  zq_proxy_test::ProxyCHost host("quendix_proxy_c_host", service_dir + "/host.err", ca.ca_file());
  EXPECT_EQ(host.Call("log 3"), "log 0");
  EXPECT_EQ(host.Call("path " + cache), "path 0");
  EXPECT_EQ(host.Call("open"), "open 0");
  EXPECT_EQ(host.Call("str 10 " + Base64File(service_dir + "/key10.json")), "str 0");
  // The version text follows "uu" as written.
  EXPECT_TRUE(wait_for_request("GET /settings?version=rv_3")) << ReadAll(requests_log);
  run.open_contacts = Contacts();
  Shell("nft flush set inet zqwatch seen4; nft flush set inet zqwatch seen6");

  const std::string origin = "https://127.0.0.1:" + std::to_string(origin_port) + "/cdn.bin";
  const std::string proxy_url = host.Rewrite(2, origin);
  const std::string out = service_dir + "/cdn.out";
  const zq_proxy_test::Download d = zq_proxy_test::CurlDownload("", proxy_url, out, 30);
  EXPECT_EQ(d.code, 200) << d;
  EXPECT_EQ(ReadAll(out), ReadAll(dir.File("www/cdn.bin"))) << d;
  // The task's records go out with the next report, to the host's collector.
  EXPECT_TRUE(wait_for_request("POST /report")) << ReadAll(requests_log);
  run.download_contacts = Contacts();
  EXPECT_EQ(host.Call("close"), "close 0");
  run.requests = ReadAll(requests_log);
  run.log = ReadAll(service_dir + "/host.err");
  return run;
}

// Only the first open of a process looks up the NAT server's name before
// key 10 can turn its detection off; during the download nothing leaves the
// machine, neither for a tracker or seed nor for a name lookup.
TEST_F(KeepToCdnE2e, DownloadContactsNothingBeyondTheHostsServices) {
  const RecipeRun run = RunRecipe(*dir_, *ca_, nginx_->https_port(), "recipe", true);
  // Each element is "address . protocol . port": only name lookups.
  for (const std::string& element : Elements(run.open_contacts)) {
    EXPECT_TRUE(element.size() > 5 && element.compare(element.size() - 5, 5, " . 53") == 0) << run.open_contacts;
  }
  EXPECT_NE(run.log.find("[ZQPDetector4] resolve 'nat.quendix.example'"), std::string::npos) << run.log;
  EXPECT_EQ(run.download_contacts, "") << run.requests << run.log;
  EXPECT_EQ(run.log.find("request peers"), std::string::npos) << run.log;
}

// Without the recipe's "play" section the same download asks a tracker for
// peers of the origin URL: the watch sees that lookup.
TEST_F(KeepToCdnE2e, WithoutThePlaySectionTheDownloadAsksATracker) {
  const RecipeRun run = RunRecipe(*dir_, *ca_, nginx_->https_port(), "no-play-line", false);
  EXPECT_NE(run.download_contacts, "") << run.log;
  EXPECT_NE(run.log.find("request peers for 'https://127.0.0.1:"), std::string::npos) << run.log;
}

}  // namespace
