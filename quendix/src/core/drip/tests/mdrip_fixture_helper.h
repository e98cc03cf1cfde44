#ifndef QUENDIX_SRC_CORE_DRIP_TESTS_MDRIP_FIXTURE_HELPER_H_
#define QUENDIX_SRC_CORE_DRIP_TESTS_MDRIP_FIXTURE_HELPER_H_

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

// The fake tracker process and the digest helper are the swarm fixture's.
#include "quendix/src/core/swarm/tests/swarm_fixture_helper.h"

namespace zq_drip_test {

// A tracker reply that names one file and no peers yet; peers added with
// AddTrackerPeer, each with its own CPPC.
nlohmann::json TrackerAnswer(uint64_t file_size, uint16_t piece_size, uint16_t ppc);
void AddTrackerPeer(nlohmann::json* answer, const std::string& host, uint16_t cppc,
                    const std::string& ip, uint16_t port);

}  // namespace zq_drip_test

#endif  // QUENDIX_SRC_CORE_DRIP_TESTS_MDRIP_FIXTURE_HELPER_H_
