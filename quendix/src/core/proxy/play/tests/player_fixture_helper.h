#ifndef QUENDIX_SRC_CORE_PROXY_PLAY_TESTS_PLAYER_FIXTURE_HELPER_H_
#define QUENDIX_SRC_CORE_PROXY_PLAY_TESTS_PLAYER_FIXTURE_HELPER_H_

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "quendix/netlib/http/http_request_record.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/http_server_test_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/proxy/media_info.h"
#include "quendix/src/core/proxy/proxy_manager.h"

namespace http {
class Responder;
}  // namespace http

namespace zq {

class Context;
class HttpServer;

namespace player_test {

// size bytes of a xorshift stream started at seed.
std::string Pattern(size_t size, uint32_t seed = 2463534242u);

// Starts `ranged` with `options`, and `whole` as the same origin ignoring
// Range (it answers 200 with the whole file); the failure names the nginx
// that did not start and its error log.
::testing::AssertionResult StartRangedAndWholeOrigins(zq_test::NginxServer::Options options,
                                                      zq_test::NginxServer* ranged, zq_test::NginxServer* whole);

// A player request and the part of the file its answer holds.
struct RangeCase {
  const char* name;
  std::string range;  // "" : no Range header
  int status;
  uint64_t first, last;
};

// An answer for bytes [first, last] of file: the status, Content-Length, a
// Content-Range on a 206 and none on a 200, and the bytes themselves.
void ExpectPart(zq_test::RawReply& r, int status, uint64_t first, uint64_t last, const std::string& file);

// How one player request is made and waited for.
struct FetchOptions {
  std::string query;             // after the task id in the path, e.g. "?pre"
  int idle_ms = 5000;            // the player gives up after this long without bytes
  int read_delay_ms = 0;         // a slow player: pause after every 16 KiB read
  std::function<void()> each_turn;  // runs between loop turns
  int timeout_ms = 15000;        // how long the loop runs at the most
};

// A Context on a test-thread loop with its own ProxyManager, and a
// player-facing HttpServer on 127.0.0.1 that hands every request to the
// create function the test gives.
class PlayerFixture : public ::testing::Test {
 protected:
  using CreateTask = std::function<void(http::Request&& request, http::Responder* responder)>;

  PlayerFixture();
  ~PlayerFixture() override;
  // keep_sources: the Context's own peer sources stay; otherwise the test
  // starts from an empty source factory and installs the fakes it needs.
  void StartProxy(bool keep_sources, CreateTask create);
  void StopProxy();
  // Points a player request at origin_url_ as task task_id_; the media
  // description of the task, with media_length_.
  MediaInfo Route(http::Request* request) const;
  // One GET of /task_id_ with an optional Range header.
  zq_test::RawReply Fetch(const std::string& range_header, const FetchOptions& options = {});
  // The same, the answer's bytes as they came.
  std::string FetchRaw(const std::string& range_header, const FetchOptions& options = {});
  // The first task of a kind registered under id, or null.
  template <typename Task>
  Task* FindTask(TaskKind kind, const std::string& id) const {
    const ProxyManager::TaskList* list = proxy_->FindTasks(kind, id);
    if (list == nullptr || list->empty()) return nullptr;
    return static_cast<Task*>(list->front().get());
  }

  zq_conn_test::TestLoop loop_;
  std::unique_ptr<Context> context_;
  ProxyManager* proxy_ = nullptr;
  std::unique_ptr<HttpServer> server_;
  std::string origin_url_;
  std::string task_id_ = "file.bin";
  uint64_t media_length_ = 0;
};

}  // namespace player_test
}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_PLAY_TESTS_PLAYER_FIXTURE_HELPER_H_
