#ifndef QUENDIX_SRC_CORE_PROXY_PLAY_TESTS_STELLAR_GURU_TEST_HELPER_H_
#define QUENDIX_SRC_CORE_PROXY_PLAY_TESTS_STELLAR_GURU_TEST_HELPER_H_

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "quendix/src/core/proxy/play/tests/player_fixture_helper.h"
#include "quendix/src/core/proxy/play/tests/pure_task_test_helper.h"

namespace zq {

class PlayConfig;
class StellarGuruTask;

namespace sgt_test {

// A player fixture whose requests each go to
// ProxyManager::CreateStellarGuruTask with origin_url_ as the origin and
// task_id_ as the task id.
class StellarGuruFixture : public player_test::PlayerFixture {
 protected:
  StellarGuruFixture() { task_id_ = "h.example/v.mp4"; }
  // keep_sources as for PlayerFixture::StartProxy.
  void StartProxy(bool keep_sources);
  void StopProxy();
  // The first task registered under task_id_, or null.
  StellarGuruTask* FindTask() const;

  std::shared_ptr<PlayConfig> config_;  // the general entry
};

}  // namespace sgt_test
}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_PLAY_TESTS_STELLAR_GURU_TEST_HELPER_H_
