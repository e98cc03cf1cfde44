/*
 * Builds, as JSON, the replies that the fake tracker gives in the tests: TrackerAnswer makes one
 * with an empty peer list, and AddTrackerPeer then appends peers to that list, in call order.
 */
#include "quendix/src/core/drip/tests/mdrip_fixture_helper.h"

namespace zq_drip_test {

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

}  // namespace zq_drip_test
