#ifndef QUENDIX_SRC_CORE_PROXY_PLAY_TESTS_STELLAR_GURU_TEST_HELPER_H_
#define QUENDIX_SRC_CORE_PROXY_PLAY_TESTS_STELLAR_GURU_TEST_HELPER_H_

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/src/core/proxy/play/tests/pure_task_test_helper.h"

namespace zq {

class Context;
class HttpServer;
class PlayConfig;
class ProxyManager;
class StellarGuruTask;

namespace sgt_test {

// A Context on a test-thread loop with a ProxyManager, and a player-facing
// HttpServer on 127.0.0.1 that hands every request to
// ProxyManager::CreateStellarGuruTask with origin_url_ as the origin and
// task_id_ as the task id. Report sampling is off.
class StellarGuruFixture : public ::testing::Test {
 protected:
  StellarGuruFixture();
  ~StellarGuruFixture() override;
  // keep_sources: the Context's own peer sources stay; otherwise the test
  // starts from an empty source factory and installs the fakes it needs.
  void StartProxy(bool keep_sources);
  void StopProxy();
  // One player request, read with the client's idle time-out; the loop
  // runs on this thread meanwhile.
  pure_test::Reply Fetch(const std::string& range_header);
  // The first task registered under task_id_, or null.
  StellarGuruTask* FindTask() const;

  zq_conn_test::TestLoop loop_;
  std::unique_ptr<Context> context_;
  ProxyManager* proxy_ = nullptr;
  std::shared_ptr<PlayConfig> config_;  // the general entry
  std::unique_ptr<HttpServer> server_;
  std::string origin_url_;
  std::string task_id_ = "h.example/v.mp4";
};

}  // namespace sgt_test
}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_PLAY_TESTS_STELLAR_GURU_TEST_HELPER_H_
