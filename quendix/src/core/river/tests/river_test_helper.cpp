#include "quendix/src/core/river/tests/river_test_helper.h"

#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "quendix/netlib/log/logger.h"

namespace zq_river_test {
namespace {

std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// RIVER_LOG=1 turns the library's log (stderr) up to debug.
struct LogSwitch {
  LogSwitch() {
    if (getenv("RIVER_LOG") != nullptr) lm::SetLevel(4);
  }
} g_log_switch;

}  // namespace

FakeTracker::FakeTracker() {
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

FakeTracker::~FakeTracker() {
  if (pid_ > 0) kill(pid_, SIGTERM);
  if (pipe_ != nullptr) pclose(pipe_);
}

std::string FakeTracker::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FakeTracker::Queue(nlohmann::json replies) {
  if (replies.is_object()) replies = nlohmann::json::array({replies});
  const std::string file = ::testing::TempDir() + "river_tracker_replies_" + std::to_string(getpid()) + ".json";
  FILE* f = fopen(file.c_str(), "w");
  if (f == nullptr) return;
  fputs(replies.dump().c_str(), f);
  fclose(f);
  Run("curl -s -X POST --data-binary @" + file + " " + Url("/control/replies"));
  unlink(file.c_str());
}

nlohmann::json FakeTracker::Requests() {
  return nlohmann::json::parse(Run("curl -s " + Url("/control/requests")), nullptr, false);
}

void FakeTracker::Reset() { Run("curl -s -X POST --data x " + Url("/control/reset")); }

Swarm::Swarm(const zq_drip_test::TempData& file, uint32_t count, uint16_t piece_size, uint16_t ppc,
             std::map<uint32_t, std::vector<std::string>> behaviours, const std::vector<std::string>& all_extra,
             bool zqp) {
  for (uint32_t i = 0; i < count; ++i) {
    std::vector<std::string> args = {"--file",       file.path(),           "--piece-size", std::to_string(piece_size),
                                     "--ppc",        std::to_string(ppc),   "--seed-index", std::to_string(i),
                                     "--seed-count", std::to_string(count),
                                     "--cppc",       "4"};
    if (zqp) args.insert(args.end(), {"--zqp", "1", "--zqp-id", "seed-" + std::to_string(i)});
    args.insert(args.end(), all_extra.begin(), all_extra.end());
    auto it = behaviours.find(i);
    if (it != behaviours.end()) args.insert(args.end(), it->second.begin(), it->second.end());
    seeds_.push_back(std::make_unique<zq_drip_test::SeedProc>(args));
  }
}

nlohmann::json Swarm::PeerList() const {
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = 0; i < seeds_.size(); ++i) {
    nlohmann::json e = {{"hostname", "seed-" + std::to_string(i)},
                        {"nt", 1},
                        {"cppc", 4},
                        {"t", "127.0.0.1:" + std::to_string(seeds_[i]->port())}};
    if (seeds_[i]->zqp_port() != 0) e["zqp"] = "127.0.0.1:" + std::to_string(seeds_[i]->zqp_port());
    list.push_back(std::move(e));
  }
  return list;
}

void Swarm::Pump() {
  for (auto& s : seeds_) s->Has("\x01");
}

Owner::Owner(zq::ChunkTask* t) : task(t) {
  task->onReadyCallback_ = [this](uint64_t fs, uint32_t cs) {
    ++ready;
    file_size = fs;
    chunk_size = cs;
    return 0;
  };
  task->onBodyCallback_ = [this](uint32_t index, std::string& data) {
    order.push_back(index);
    chunks[index] = data;
    return 0;
  };
  task->onErrorCallback_ = [this](int32_t code) { errors.push_back(code); };
  task->onDoneCallback_ = [this] { ++done; };
  task->onTrackerCallback_ = [this](uint64_t, uint32_t) {
    ++trackers;
    return 0;
  };
}

std::string Owner::Assemble() const {
  std::string out;
  for (const auto& e : chunks) out += e.second;
  return out;
}

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

}  // namespace zq_river_test
