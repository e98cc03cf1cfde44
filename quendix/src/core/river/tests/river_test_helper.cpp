/*
 * Runs the seed processes for river tests and records what a chunk task reports. A swarm starts
 * its seeds, waits until they have ports, and can then describe them as a tracker's peer list. An
 * owner binds itself to a task's callbacks and files each delivered chunk both by arrival and by
 * index, so a test can check order and content separately.
 */
#include "quendix/src/core/river/tests/river_test_helper.h"

#include <cstdlib>

#include "quendix/netlib/log/logger.h"

namespace zq_river_test {
namespace {

// RIVER_LOG=1 turns the library's log (stderr) up to debug.
struct LogSwitch {
  // Runs during static initialization, before main. Only the presence of the variable counts, so
  // RIVER_LOG=0 raises the level too.
  LogSwitch() {
    if (getenv("RIVER_LOG") != nullptr) lm::SetLevel(4);
  }
} g_log_switch;

}  // namespace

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
    // Added last, after the arguments common to all seeds.
    if (it != behaviours.end()) args.insert(args.end(), it->second.begin(), it->second.end());
    seeds_.push_back(std::make_unique<zq_drip_test::SeedProc>(args, false));
  }
  // Waiting starts only after every process is launched, so the seeds start up side by side.
  // PeerList needs the ports found here.
  for (auto& s : seeds_) s->WaitForPort();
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
  // The result is ignored; the call is made for the output it reads on the way.
  for (auto& s : seeds_) s->Has("\x01");
}

// The callbacks capture this, so the owner must stay at its address and outlive the last callback
// of the task.
Owner::Owner(zq::ChunkTask* t) : task(t) {
  task->onReadyCallback_ = [this](uint64_t fs, uint32_t cs) {
    ++ready;
    file_size = fs;
    chunk_size = cs;
    return 0;
  };
  task->onBodyCallback_ = [this](uint32_t index, std::string& data) {
    order.push_back(index);
    // A chunk delivered twice is overwritten here but appears twice in order, which is where a
    // test can see the duplicate.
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

// The map iterates by rising index whatever the arrival order. A missing chunk leaves no gap: with
// only 0 and 2 present, their bytes are joined directly.
std::string Owner::Assemble() const {
  std::string out;
  for (const auto& e : chunks) out += e.second;
  return out;
}

}  // namespace zq_river_test
