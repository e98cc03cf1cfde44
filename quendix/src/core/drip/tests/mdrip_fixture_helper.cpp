#include "quendix/src/core/drip/tests/mdrip_fixture_helper.h"

#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace zq_drip_test {
namespace {

std::string RunCmd(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace

FakeTrackerProc::FakeTrackerProc() {
  const std::string cmd = std::string("python3 -u ") + VELUNAI_SOURCE_DIR +
                          "/quendix/src/core/tracker/tests/fake_tracker.py";
  pipe_ = popen((cmd + " & echo PID $!; wait").c_str(), "r");
  char line[128];
  while (pipe_ != nullptr && fgets(line, sizeof(line), pipe_) != nullptr) {
    std::string s(line);
    if (s.rfind("PID ", 0) == 0) pid_ = std::stoi(s.substr(4));
    if (s.rfind("PORT ", 0) == 0) {
      port_ = std::stoi(s.substr(5));
      break;
    }
  }
}

FakeTrackerProc::~FakeTrackerProc() {
  if (pid_ > 0) kill(pid_, SIGTERM);
  if (pipe_ != nullptr) pclose(pipe_);
}

std::string FakeTrackerProc::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FakeTrackerProc::Queue(nlohmann::json replies) {
  if (replies.is_object()) replies = nlohmann::json::array({replies});
  const std::string file = "/tmp/mdrip_tracker_replies_" + std::to_string(getpid()) + ".json";
  FILE* f = fopen(file.c_str(), "w");
  if (f == nullptr) return;
  fputs(replies.dump().c_str(), f);
  fclose(f);
  RunCmd("curl -s -X POST --data-binary @" + file + " " + Url("/control/replies"));
  unlink(file.c_str());
}

nlohmann::json FakeTrackerProc::Requests() {
  nlohmann::json j = nlohmann::json::parse(RunCmd("curl -s " + Url("/control/requests")), nullptr,
                                           false);
  return j.is_discarded() ? nlohmann::json::array() : j;
}

void FakeTrackerProc::Reset() { RunCmd("curl -s -X POST --data x " + Url("/control/reset")); }

nlohmann::json TrackerAnswer(uint64_t file_size, uint16_t piece_size, uint16_t ppc) {
  return {{"json",
           {{"resultCode", 0},
            {"mUrl", "pkg"},
            {"fSize", file_size},
            {"pSize", piece_size},
            {"ppc", ppc},
            {"peerList", nlohmann::json::array()}}}};
}

void AddTrackerPeer(nlohmann::json* answer, const std::string& host, uint16_t cppc,
                    const std::string& ip, uint16_t port) {
  (*answer)["json"]["peerList"].push_back(
      {{"hostname", host}, {"nt", 1}, {"cppc", cppc}, {"t", ip + ":" + std::to_string(port)}});
}

std::string Sha256Hex(const void* data, size_t size) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data, size, md, &len, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

}  // namespace zq_drip_test
