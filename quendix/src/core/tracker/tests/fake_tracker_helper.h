#ifndef QUENDIX_SRC_CORE_TRACKER_TESTS_FAKE_TRACKER_HELPER_H_
#define QUENDIX_SRC_CORE_TRACKER_TESTS_FAKE_TRACKER_HELPER_H_

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace zq_tracker_test {

// The fake tracker service (fcp and seeds trackers) as a child process,
// started in the calling thread's network namespace and stopped on
// destruction. Control calls use curl in that namespace too.
class FakeTrackerProc {
 public:
  FakeTrackerProc();
  ~FakeTrackerProc();
  FakeTrackerProc(const FakeTrackerProc&) = delete;
  FakeTrackerProc& operator=(const FakeTrackerProc&) = delete;
  int port() const { return port_; }
  std::string Url(const std::string& path = "/psdk/getseeds_v3") const;
  // One reply object or a list of them, answered in order.
  void Queue(nlohmann::json replies);
  // The requests seen so far; discarded (not an array) when unreadable.
  nlohmann::json Requests();
  void Reset();

 private:
  FILE* pipe_ = nullptr;
  int pid_ = -1;
  int port_ = 0;
};

}  // namespace zq_tracker_test

#endif  // QUENDIX_SRC_CORE_TRACKER_TESTS_FAKE_TRACKER_HELPER_H_
