/*
 * Starts a group of drip_seed processes that serve the same file and describes them as the JSON
 * peer list a tracker answer carries. The constructor returns only after waiting on every seed's
 * port, so the port values PeerEntry and PeerList read are settled by then. Tests can pass that
 * list to TrackerAnswer and call Pump while the seeds run.
 */
#include "quendix/src/core/swarm/tests/swarm_fixture_helper.h"

#include <openssl/evp.h>

namespace zq_drip_test {

Swarm::Swarm(const std::string& file, uint16_t piece_size, uint16_t ppc, size_t count,
             const std::function<std::vector<std::string>(size_t)>& extra, bool zqp)
    : ppc_(ppc) {
  for (size_t i = 0; i < count; ++i) {
    // SeedProc puts its own --exit-after-ms 60000 in front, so the seed sees that option twice,
    // with 240000 second.
    std::vector<std::string> args = {"--file", file, "--piece-size", std::to_string(piece_size), "--ppc",
                                     std::to_string(ppc), "--seed-index", std::to_string(i), "--seed-count",
                                     std::to_string(count), "--exit-after-ms", "240000", "--cppc",
                                     std::to_string(ppc)};
    if (zqp) args.insert(args.end(), {"--zqp", "1", "--zqp-id", HostName(i)});
    if (extra) {
      std::vector<std::string> more = extra(i);
      args.insert(args.end(), more.begin(), more.end());
    }
    seeds_.push_back(std::make_unique<SeedProc>(args, false));
  }
  for (auto& s : seeds_) s->WaitForPort();
}

nlohmann::json Swarm::PeerList(size_t from, size_t count) const {
  nlohmann::json list = nlohmann::json::array();
  // The range is clipped to the swarm: of 3 seeds, from 2 with count 5 yields one entry.
  for (size_t i = from; i < from + count && i < seeds_.size(); ++i) list.push_back(PeerEntry(i));
  return list;
}

nlohmann::json Swarm::PeerEntry(size_t i) const {
  nlohmann::json e = {{"hostname", HostName(i)},
                      {"nt", 1},
                      {"cppc", ppc_},
                      {"t", "127.0.0.1:" + std::to_string(seeds_[i]->port())}};
  if (seeds_[i]->zqp_port() != 0) e["zqp"] = "127.0.0.1:" + std::to_string(seeds_[i]->zqp_port());
  return e;
}

void Swarm::Pump() {
  // Called for its side effect: Has drains the pipe before it searches, and the result is dropped.
  for (auto& s : seeds_) s->Has("\x01");
}

nlohmann::json TrackerAnswer(uint64_t file_size, uint16_t piece_size, uint16_t ppc, const nlohmann::json& peers,
                             const std::string& murl) {
  nlohmann::json answer = {{"resultCode", 0}, {"mUrl", murl}, {"fSize", file_size},
                           {"pSize", piece_size}, {"ppc", ppc}, {"peerList", peers}};
  return {{"json", answer}};
}

std::string Sha256Hex(const void* data, size_t size) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data, size, md, &len, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first: byte 0xaf becomes "af".
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

}  // namespace zq_drip_test
