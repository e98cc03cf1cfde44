#ifndef QUENDIX_SRC_CORE_DRIP_TESTS_MDRIP_FIXTURE_HELPER_H_
#define QUENDIX_SRC_CORE_DRIP_TESTS_MDRIP_FIXTURE_HELPER_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace zq_drip_test {

// The fake tracker service (quendix/src/core/tracker/tests/fake_tracker.py)
// as a child process on 127.0.0.1; stopped on destruction. An empty reply
// queue answers {"resultCode": 1}.
class FakeTrackerProc {
 public:
  FakeTrackerProc();
  ~FakeTrackerProc();
  FakeTrackerProc(const FakeTrackerProc&) = delete;
  FakeTrackerProc& operator=(const FakeTrackerProc&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path = "/psdk/getseeds_v3") const;
  // One reply object or a list of them, queued in order.
  void Queue(nlohmann::json replies);
  nlohmann::json Requests();
  void Reset();

 private:
  FILE* pipe_ = nullptr;
  int pid_ = -1;
  int port_ = 0;
};

// A tracker reply that names one file and its peers; peers added with Peer.
nlohmann::json TrackerAnswer(uint64_t file_size, uint16_t piece_size, uint16_t ppc);
void AddTrackerPeer(nlohmann::json* answer, const std::string& host, uint16_t cppc,
                    const std::string& ip, uint16_t port);

// SHA-256 of bytes, as hex.
std::string Sha256Hex(const void* data, size_t size);

}  // namespace zq_drip_test

#endif  // QUENDIX_SRC_CORE_DRIP_TESTS_MDRIP_FIXTURE_HELPER_H_
