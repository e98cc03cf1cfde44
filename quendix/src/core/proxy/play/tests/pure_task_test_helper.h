#ifndef QUENDIX_SRC_CORE_PROXY_PLAY_TESTS_PURE_TASK_TEST_HELPER_H_
#define QUENDIX_SRC_CORE_PROXY_PLAY_TESTS_PURE_TASK_TEST_HELPER_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/http_server_test_helper.h"
#include "quendix/src/core/proxy/play/tests/partial_answer.h"
#include "quendix/src/core/proxy/play/tests/player_fixture_helper.h"

namespace zq {

class PlayConfig;
class PureTask;

namespace pure_test {

using Reply = zq_test::RawReply;
inline Reply ParseReply(const std::string& raw) { return zq_test::ParseRawReply(raw); }

using player_test::Pattern;
// Reads one request on fd; a range request is counted and answered from
// body. False when none came within read_timeout_ms or the answer could not
// be written.
bool AnswerRange(int fd, const std::string& body, std::atomic<int>* requests, int read_timeout_ms);

// A player fixture whose requests each go to ProxyManager::CreatePureTask
// with origin_url_ as the origin.
class PureTaskFixture : public player_test::PlayerFixture {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The first task registered under task_id_, or null.
  PureTask* FindTask() const;

  std::shared_ptr<PlayConfig> config_;  // the general entry
};

}  // namespace pure_test
}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_PLAY_TESTS_PURE_TASK_TEST_HELPER_H_
