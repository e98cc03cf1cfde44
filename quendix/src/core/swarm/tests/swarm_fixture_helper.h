#ifndef QUENDIX_SRC_CORE_SWARM_TESTS_SWARM_FIXTURE_HELPER_H_
#define QUENDIX_SRC_CORE_SWARM_TESTS_SWARM_FIXTURE_HELPER_H_

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quendix/src/core/swarm/tests/seed_proc_helper.h"
#include "quendix/src/core/tracker/tests/fake_tracker_helper.h"

namespace zq_drip_test {

using zq_tracker_test::FakeTrackerProc;

// A swarm of drip_seed processes on 127.0.0.1 serving one file, each with
// its own symbol id sequence (seed i of n), so no two send the same symbol.
class Swarm {
 public:
  // extra(i): further arguments of seed i (behaviour, rate, ...); may be empty.
  // zqp: every seed also accepts zqp sessions, as peer id HostName(i).
  Swarm(const std::string& file, uint16_t piece_size, uint16_t ppc, size_t count,
        const std::function<std::vector<std::string>(size_t)>& extra = nullptr, bool zqp = false);
  size_t size() const { return seeds_.size(); }
  SeedProc& seed(size_t i) { return *seeds_[i]; }
  static std::string HostName(size_t i) { return "seed-" + std::to_string(i); }
  // Peer list entries for seeds [from, from + count): "t" (TCP) and, for
  // seeds serving zqp, "zqp" (its direct address).
  nlohmann::json PeerList(size_t from, size_t count) const;
  // The entry of seed i alone, for tests that edit it.
  nlohmann::json PeerEntry(size_t i) const;
  // Reads every seed's pending output so none blocks on a full pipe.
  void Pump();

 private:
  uint16_t ppc_;  // also the CPPC the seeds answer and the tracker names
  std::vector<std::unique_ptr<SeedProc>> seeds_;
};

// A fake tracker reply (plain JSON) holding an fcp tracker answer that
// names `peers` for a file.
nlohmann::json TrackerAnswer(uint64_t file_size, uint16_t piece_size, uint16_t ppc,
                             const nlohmann::json& peers, const std::string& murl = "swarm-file");

// SHA-256 of bytes, lower-case hex.
std::string Sha256Hex(const void* data, size_t size);

}  // namespace zq_drip_test

#endif  // QUENDIX_SRC_CORE_SWARM_TESTS_SWARM_FIXTURE_HELPER_H_
