#ifndef QUENDIX_SRC_CORE_PROXY_GURU_TESTS_GURU_PLAY_TEST_HELPER_H_
#define QUENDIX_SRC_CORE_PROXY_GURU_TESTS_GURU_PLAY_TEST_HELPER_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/http/http_server.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/http_server_test_helper.h"
#include "quendix/src/core/http/range_task.h"
#include "quendix/src/core/proxy/play/tests/player_fixture_helper.h"
#include "quendix/src/core/swarm/chunk_task.h"
#include "quendix/src/core/swarm/tests/quiet_chunk_task.h"

namespace zq {

class GuruPlayConfig;
class GuruPlayTask;

namespace gpt_test {

// What a scripted P2P source does, shared by every source one maker makes,
// and what the sources saw. Loop thread only.
struct SourceScript {
  std::string body;              // the whole file the source serves
  uint32_t chunk_size = 262144;  // chunk sources
  int open_result = 0;
  int request_result = 0;
  uint64_t speed = 100000000;           // GetRecvSpeed / GetSpeed
  uint64_t piece_bytes = 65536;         // range sources: bytes per body call
  uint64_t turn_ms = 1;                 // delay between deliveries
  uint64_t bad_offset_at = UINT64_MAX;  // range sources: skew this piece's offset
  // Once this many deliveries were made, report this error instead.
  int fail_after = -1;
  int fail_code = -2;
  bool late_done_after_error = false;  // call done right after error (a released source)
  bool ready_in_open = false;          // chunk sources: a reopen is ready at once

  int opens = 0;
  int closes = 0;
  int made = 0;
  int destroyed = 0;
  int touched_after_callback = 0;
  std::vector<std::pair<uint64_t, uint64_t>>
      requests;  // chunk: (first, count); range: (start, end)
};

// A chunk source that serves chunks of script->body, one per turn.
class FakeChunkTask : public test::QuietChunkTask {
 public:
  FakeChunkTask(event_base* base, std::shared_ptr<SourceScript> script);
  ~FakeChunkTask() override;
  int32_t Open(std::string url, uint32_t ready_time_ms, uint64_t cdn_file_size) override;
  void Close() override;
  int32_t Request(uint32_t start_chunk, uint32_t chunk_count) override;
  uint64_t GetRecvSpeed() override { return script_->speed; }

 private:
  void Deliver();
  std::shared_ptr<SourceScript> script_;
  EventTimer ready_timer_;
  EventTimer deliver_timer_;
  uint32_t next_ = 0;
  uint32_t end_ = 0;
  int delivered_ = 0;
};

// A range source that serves script->body in pieces, one per turn.
class FakeRangeTask : public RangeTask {
 public:
  FakeRangeTask(event_base* base, std::shared_ptr<SourceScript> script);
  ~FakeRangeTask() override;
  int Open(std::string url, unsigned ready_timeout_ms) override;
  int Request(uint64_t start, uint64_t end) override;
  void Close(int code) override;
  uint64_t GetSpeed() override { return script_->speed; }

 private:
  void Deliver();
  std::shared_ptr<SourceScript> script_;
  EventTimer ready_timer_;
  EventTimer deliver_timer_;
  uint64_t next_ = 0;
  uint64_t end_ = 0;
  bool head_sent_ = false;
  int delivered_ = 0;
};

using Reply = zq_test::RawReply;
inline Reply ParseReply(const std::string& raw) { return zq_test::ParseRawReply(raw); }

std::string Pattern(size_t size);

// A player fixture whose requests each go to CreateGuruPlayTask with
// origin_url_ as origin (mode 4 when the path carries "?pre").
class GuruPlayFixture : public player_test::PlayerFixture {
 protected:
  void SetUp() override;
  void TearDown() override;
  // One player request. read_delay_ms slows the reader per 16 KiB read;
  // on_turn runs between loop turns.
  Reply Fetch(const std::string& range_header, bool preload = false, int read_delay_ms = 0,
              const std::function<void()>& on_turn = nullptr, int timeout_ms = 20000);
  GuruPlayTask* FindTask() const;
  size_t TaskCount() const;
  // Installs a scripted source for a P2P mode (chunk or range kind).
  std::shared_ptr<SourceScript> InstallChunkSource(int mode, const std::string& body);
  std::shared_ptr<SourceScript> InstallRangeSource(int mode, const std::string& body);

  std::shared_ptr<GuruPlayConfig> config_;  // the general entry
};

}  // namespace gpt_test
}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_GURU_TESTS_GURU_PLAY_TEST_HELPER_H_
