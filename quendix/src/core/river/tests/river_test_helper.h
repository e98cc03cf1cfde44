#ifndef QUENDIX_SRC_CORE_RIVER_TESTS_RIVER_TEST_HELPER_H_
#define QUENDIX_SRC_CORE_RIVER_TESTS_RIVER_TEST_HELPER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quendix/src/core/swarm/chunk_task.h"
#include "quendix/src/core/swarm/tests/seed_proc_helper.h"
#include "quendix/src/core/swarm/tests/swarm_fixture_helper.h"

namespace zq_river_test {

// The fake fcp tracker service of the swarm fixture.
using FakeTracker = zq_drip_test::FakeTrackerProc;

// Seeds of one file on loopback, each a drip_seed process.
class Swarm {
 public:
  // behaviours: seed index -> extra seed arguments (e.g. {"--behaviour", "piece-miss"}).
  // zqp: the seeds also accept zqp sessions for the peer id "seed-<i>".
  Swarm(const zq_drip_test::TempData& file, uint32_t count, uint16_t piece_size, uint16_t ppc,
        std::map<uint32_t, std::vector<std::string>> behaviours = {},
        const std::vector<std::string>& all_extra = {}, bool zqp = false);
  // The tracker's peer list: "seed-<i>" with a TCP IPv4 address, and its zqp
  // address when the seed has one.
  nlohmann::json PeerList() const;
  // Reads every seed's pending output so none blocks on a full pipe.
  void Pump();
  zq_drip_test::SeedProc& seed(uint32_t i) { return *seeds_[i]; }
  size_t size() const { return seeds_.size(); }

 private:
  std::vector<std::unique_ptr<zq_drip_test::SeedProc>> seeds_;
};

// The owner of a chunk task as the play and download tasks drive it: binds
// the five callbacks, collects chunks and counts the events.
struct Owner {
  explicit Owner(zq::ChunkTask* task);
  zq::ChunkTask* task;
  int ready = 0;
  uint64_t file_size = 0;
  uint32_t chunk_size = 0;
  int trackers = 0;
  int done = 0;
  std::vector<int32_t> errors;
  std::vector<uint32_t> order;
  std::map<uint32_t, std::string> chunks;
  // The delivered bytes in chunk order.
  std::string Assemble() const;
};

inline std::string Sha256Hex(const std::string& data) { return zq_drip_test::Sha256Hex(data.data(), data.size()); }

}  // namespace zq_river_test

#endif  // QUENDIX_SRC_CORE_RIVER_TESTS_RIVER_TEST_HELPER_H_
