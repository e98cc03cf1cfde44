/*
 * Supplies the scripted peer sources and the fixture that the guru play tests run against. A test
 * installs a chunk or range source for a mode and keeps the returned script, which sets what the
 * source serves and counts what the task does to it. The sources never do their work inside
 * Request: one-shot timers on the event loop report readiness and then hand out one piece per
 * turn, re-arming after each. Fetch drives a request through the proxy, whose handler creates the
 * play task under test.
 */
#include "quendix/src/core/proxy/guru/tests/guru_play_test_helper.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "quendix/netlib/http/http_request_record.h"
#include "quendix/netlib/http/http_server.h"
#include "quendix/netlib/http/tests/http_server_test_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/base/range_body.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/guru_play_config.h"
#include "quendix/src/core/http/range_head.h"
#include "quendix/src/core/proxy/guru/guru_play_task.h"
#include "quendix/src/core/proxy/guru/tests/guru_fixture_helper.h"
#include "quendix/src/core/proxy/media_info.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/request_mode.h"
#include "quendix/src/core/report/report_config.h"

namespace zq {
namespace gpt_test {

// ---------------------------------------------------------------------------
// Scripted sources

FakeChunkTask::FakeChunkTask(event_base* base, std::shared_ptr<SourceScript> script)
    : QuietChunkTask(99), script_(std::move(script)) {
  ++script_->made;
  ready_timer_.Init(base, [this] {
    status_ = Status::Ready;
    const uint64_t size = script_->body.size();
    if (onReadyCallback_) onReadyCallback_(size, script_->chunk_size);
  });
  deliver_timer_.Init(base, [this] { Deliver(); });
}

// Both timers capture this, so they are stopped before the object goes. The counters live in the
// shared script, so a test can still compare made with destroyed afterwards.
FakeChunkTask::~FakeChunkTask() {
  ready_timer_.Stop();
  deliver_timer_.Stop();
  ++script_->destroyed;
}

int32_t FakeChunkTask::Open(std::string, uint32_t, uint64_t) {
  ++script_->opens;
  // The call is counted before this check, so refused opens show up in the script too. Only a new
  // or closed source may be opened.
  if (status_ != Status::Init && status_ != Status::Closed) return -2;
  if (script_->open_result != 0) return script_->open_result;
  status_ = Status::Opened;
  // opens belongs to the script, not to this object, so a second source built from the same script
  // also takes this path on its first Open. The ready callback then runs before Open returns, and
  // the caller must cope with that re-entry.
  if (script_->ready_in_open && script_->opens > 1) {
    // A reopened source that knows its file already.
    status_ = Status::Ready;
    if (onReadyCallback_) onReadyCallback_(script_->body.size(), script_->chunk_size);
    return 0;
  }
  ready_timer_.Start(1);
  return 0;
}

void FakeChunkTask::Close() {
  ++script_->closes;
  ready_timer_.Stop();
  deliver_timer_.Stop();
  status_ = Status::Closed;
}

int32_t FakeChunkTask::Request(uint32_t start_chunk, uint32_t chunk_count) {
  // Recorded before any check, so the list also holds requests that were refused.
  script_->requests.emplace_back(start_chunk, chunk_count);
  if (status_ != Status::Ready) return -2;
  if (script_->request_result != 0) return script_->request_result;
  status_ = Status::Request;
  next_ = start_chunk;
  // Rounds up so a short last chunk counts, and end_ is exclusive. With a 2500-byte body and
  // 1000-byte chunks total is 3, so Request(2, 5) gives end_ = min(3, 7) = 3 and delivers only
  // chunk 2, with 500 bytes.
  const uint32_t total =
      static_cast<uint32_t>((script_->body.size() + script_->chunk_size - 1) / script_->chunk_size);
  end_ = std::min(total, start_chunk + chunk_count);
  deliver_timer_.Start(script_->turn_ms);
  return 0;
}

void FakeChunkTask::Deliver() {
  SourceScript* s = script_.get();
  // Tested before the end of the range, so a scripted failure wins over completion. delivered_ is
  // not reset by Open, Request or Close, so the limit spans requests; a negative fail_after turns
  // failures off.
  if (s->fail_after >= 0 && delivered_ >= s->fail_after) {
    // Set before the callback so that the handler may call Request on this source straight away.
    status_ = Status::Ready;
    const int code = s->fail_code;
    // Calling a local copy keeps the function alive even if the handler replaces or clears the
    // member while it runs.
    ErrorCallback on_error = onErrorCallback_;
    on_error(code);
    // A released source may still be running: what it calls now must be dropped.
    if (s->late_done_after_error && onDoneCallback_) onDoneCallback_();
    ++s->touched_after_callback;
    return;
  }
  if (next_ >= end_) {
    status_ = Status::Ready;
    DoneCallback done = onDoneCallback_;
    if (done) done();
    return;
  }
  const uint64_t from = uint64_t{next_} * s->chunk_size;
  std::string chunk = s->body.substr(from, s->chunk_size);
  const uint32_t index = next_++;
  ++delivered_;
  BodyCallback body = onBodyCallback_;
  int rc = body ? body(index, chunk) : 0;
  // The task released or closed us from inside the callback: stop here.
  ++s->touched_after_callback;
  // A nonzero result ends delivery without touching status_. Otherwise the status check keeps a
  // Close made inside the callback from being undone by re-arming the timer.
  if (rc != 0 || status_ != Status::Request) return;
  deliver_timer_.Start(s->turn_ms);
}

FakeRangeTask::FakeRangeTask(event_base* base, std::shared_ptr<SourceScript> script)
    : script_(std::move(script)) {
  ++script_->made;
  ready_timer_.Init(base, [this] {
    status_ = kRangeTaskReady;
    if (onReadyCallback_) onReadyCallback_();
  });
  deliver_timer_.Init(base, [this] { Deliver(); });
}

FakeRangeTask::~FakeRangeTask() {
  ready_timer_.Stop();
  deliver_timer_.Stop();
  ++script_->destroyed;
}

int FakeRangeTask::Open(std::string, unsigned) {
  ++script_->opens;
  if (status_ != kRangeTaskInit && status_ != kRangeTaskClosed) return -3;
  if (script_->open_result != 0) return script_->open_result;
  status_ = kRangeTaskOpening;
  ready_timer_.Start(1);
  return 0;
}

int FakeRangeTask::Request(uint64_t start, uint64_t end) {
  script_->requests.emplace_back(start, end);
  if (status_ != kRangeTaskReady) return -3;
  if (script_->request_result != 0) return script_->request_result;
  status_ = kRangeTaskRequesting;
  next_ = start;
  // Unlike in the chunk source, end_ is inclusive here, so it is capped at the last byte's index.
  end_ = std::min<uint64_t>(end, script_->body.size() - 1);
  head_sent_ = false;
  deliver_timer_.Start(script_->turn_ms);
  return 0;
}

void FakeRangeTask::Close(int) {
  ++script_->closes;
  ready_timer_.Stop();
  deliver_timer_.Stop();
  status_ = kRangeTaskClosed;
}

void FakeRangeTask::Deliver() {
  SourceScript* s = script_.get();
  if (s->fail_after >= 0 && delivered_ >= s->fail_after) {
    status_ = kRangeTaskReady;
    auto on_error = onErrorCallback_;
    on_error(s->fail_code);
    if (s->late_done_after_error && onDoneCallback_) onDoneCallback_();
    ++s->touched_after_callback;
    return;
  }
  // The head goes out once per request, in the same turn as the first piece. If its callback
  // returns nonzero the timer is not re-armed, and the source stays in the requesting state until
  // it is closed.
  if (!head_sent_) {
    head_sent_ = true;
    RangeHead head;
    head.status_code = 206;
    head.file_size = s->body.size();
    head.partial = true;
    head.range_start = next_;
    head.range_end = end_;
    auto on_head = onHeadCallback_;
    if (on_head && on_head(head) != 0) return;
  }
  if (next_ > end_) {
    status_ = kRangeTaskReady;
    auto done = onDoneCallback_;
    if (done) done();
    return;
  }
  // The +1 follows from the inclusive end. With a 1000-byte body and piece_bytes 400, Request(100,
  // 5000) delivers 400 bytes at 100, 400 at 500 and 100 at 900; next_ is then 1000, past end_ 999,
  // so the following turn reports done.
  const uint64_t n = std::min<uint64_t>(s->piece_bytes, end_ - next_ + 1);
  RangeBody body;
  // Points into the script's own string without copying, so the body must not be changed while a
  // callback uses the piece.
  body.data = s->body.data() + next_;
  body.length = static_cast<size_t>(n);
  // Lets a test announce an offset one byte too high for a single piece, while the data itself
  // stays correct.
  body.offset = delivered_ == static_cast<int>(s->bad_offset_at) ? next_ + 1 : next_;
  body.peer_type = 1;
  next_ += n;
  ++delivered_;
  auto on_body = onBodyCallback_;
  int rc = on_body ? on_body(body) : 0;
  // Like the parallel source, it goes on using its members after the call.
  ++s->touched_after_callback;
  if (rc != 0 || status_ != kRangeTaskRequesting) return;
  deliver_timer_.Start(s->turn_ms);
}

// ---------------------------------------------------------------------------
// Replies

std::string Pattern(size_t size) { return guru_test::Pattern(size, 2463534242u); }

// ---------------------------------------------------------------------------
// Fixture

void GuruPlayFixture::SetUp() {
  StartProxy(/*keep_sources=*/false, [this](http::Request&& request, http::Responder* responder) {
    // Read before the request is handed to Route and then moved into the task. The key matches the
    // "?pre" query that Fetch adds for preloads.
    const bool preload = request.query.count("pre") != 0;
    const MediaInfo media = Route(&request);
    proxy_->CreateGuruPlayTask(std::move(request), responder, preload ? kRequestModePreload : 1,
                               media);
  });
  config_ = context_->config_manager_->GetGuruPlayConfig("", false);
}

void GuruPlayFixture::TearDown() {
  StopProxy();
  config_.reset();
}

Reply GuruPlayFixture::Fetch(const std::string& range_header, bool preload, int read_delay_ms,
                             const std::function<void()>& on_turn, int timeout_ms) {
  player_test::FetchOptions options;
  options.query = preload ? "?pre" : "";
  options.read_delay_ms = read_delay_ms;
  options.each_turn = on_turn;
  options.timeout_ms = timeout_ms;
  return PlayerFixture::Fetch(range_header, options);
}

GuruPlayTask* GuruPlayFixture::FindTask() const {
  return PlayerFixture::FindTask<GuruPlayTask>(TaskKind::kGuruPlay, task_id_);
}

size_t GuruPlayFixture::TaskCount() const {
  const ProxyManager::TaskList* list = proxy_->FindTasks(TaskKind::kGuruPlay, task_id_);
  return list == nullptr ? 0 : list->size();
}

std::shared_ptr<SourceScript> GuruPlayFixture::InstallChunkSource(int mode,
                                                                  const std::string& body) {
  auto script = std::make_shared<SourceScript>();
  script->body = body;
  event_base* base = loop_.base();
  // The maker holds its own reference to the script, so every source it builds for this mode
  // shares one set of settings and counters with the test.
  context_->peer_source_factory_->SetChunkMaker(mode, [base, script](const PeerSourceArgs&) {
    return std::make_unique<FakeChunkTask>(base, script);
  });
  return script;
}

std::shared_ptr<SourceScript> GuruPlayFixture::InstallRangeSource(int mode,
                                                                  const std::string& body) {
  auto script = std::make_shared<SourceScript>();
  script->body = body;
  event_base* base = loop_.base();
  context_->peer_source_factory_->SetRangeMaker(mode, [base, script](const PeerSourceArgs&) {
    return std::make_unique<FakeRangeTask>(base, script);
  });
  return script;
}

}  // namespace gpt_test
}  // namespace zq
