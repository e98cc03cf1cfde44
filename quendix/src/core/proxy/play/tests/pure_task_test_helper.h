#ifndef QUENDIX_SRC_CORE_PROXY_PLAY_TESTS_PURE_TASK_TEST_HELPER_H_
#define QUENDIX_SRC_CORE_PROXY_PLAY_TESTS_PURE_TASK_TEST_HELPER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/http_server_test_helper.h"

namespace zq {

class Context;
class HttpServer;
class PlayConfig;
class ProxyManager;
class PureTask;

namespace pure_test {

using Reply = zq_test::RawReply;
inline Reply ParseReply(const std::string& raw) { return zq_test::ParseRawReply(raw); }

// Deterministic pseudo-random bytes.
std::string Pattern(size_t size);
// "HTTP/1.1 206" answer of body[start..end] out of a file of body.size().
std::string PartialAnswer(const std::string& body, uint64_t start, uint64_t end);

// A Context on a test-thread loop with a ProxyManager whose default kind is
// PureTask, and a player-facing HttpServer on 127.0.0.1 that hands every
// request to ProxyManager::CreatePureTask with origin_url_ as the origin.
class PureTaskFixture : public ::testing::Test {
 protected:
  PureTaskFixture();
  ~PureTaskFixture() override;
  void SetUp() override;
  void TearDown() override;
  // One player request; the loop runs on this thread meanwhile.
  Reply Fetch(const std::string& range_header);
  // The first task registered under task_id_, or null.
  PureTask* FindTask() const;

  zq_conn_test::TestLoop loop_;
  std::unique_ptr<Context> context_;
  ProxyManager* proxy_ = nullptr;
  std::shared_ptr<PlayConfig> config_;  // the general entry
  std::unique_ptr<HttpServer> server_;
  std::string origin_url_;
  std::string task_id_ = "file.bin";
  uint64_t media_length_ = 0;
};

}  // namespace pure_test
}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_PLAY_TESTS_PURE_TASK_TEST_HELPER_H_
