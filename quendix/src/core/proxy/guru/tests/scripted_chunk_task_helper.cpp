/*
 * Plays a scripted chunk source on the event loop with a single timer. Open and Request only
 * change state and arm the timer; readiness, chunks, errors and completion are all reported later
 * from the timer step. A request becomes a queue of chunk indexes, and each step delivers one.
 * Counters and the one-time error live in the shared script, so they carry over from one task to
 * the next.
 */
#include "quendix/src/core/proxy/guru/tests/scripted_chunk_task_helper.h"

#include <algorithm>

#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/swarm/chunk_task_figures.h"

namespace zq {
namespace guru_test {

ScriptedChunkTask::ScriptedChunkTask(event_base* base, ChunkScript* script)
    : QuietChunkTask(99), script_(script) {
  ++script_->created;
  timer_.Init(base, [this] { Step(); });
}

ScriptedChunkTask::~ScriptedChunkTask() {
  timer_.Release();
}

int32_t ScriptedChunkTask::Open(std::string, uint32_t, uint64_t) {
  int32_t rc = CheckOpenAllowed("[FAKE]");
  if (rc != 0) return rc;
  // A refused open is not counted, but one that fails with open_rc is.
  ++script_->opens;
  if (script_->open_rc != 0) return script_->open_rc;
  status_ = Status::Opened;
  readying_ = true;
  timer_.Start(static_cast<uint64_t>(script_->ready_delay_ms));
  return 0;
}

void ScriptedChunkTask::FillTaskInfo(ChunkTaskFigures* figures) { figures->pctotal = script_->figures_peers; }

void ScriptedChunkTask::Close() {
  ++script_->closes;
  status_ = Status::Closed;
  readying_ = false;
  plan_.clear();
  timer_.Stop();
}

int32_t ScriptedChunkTask::Request(uint32_t start_chunk, uint32_t chunk_count) {
  // Requests made before readiness or during a run are refused and not recorded.
  if (status_ != Status::Ready) return -3;
  script_->requests.emplace_back(start_chunk, chunk_count);
  if (script_->request_rc != 0) return script_->request_rc;
  status_ = Status::Request;
  plan_.clear();
  // With chunk 5 in never, a request for (4, 3) plans 4, 6; duplicated it is 4, 4, 6, 6, and
  // reversed 6, 4.
  for (uint32_t i = 0; i < chunk_count; ++i) {
    const uint32_t index = start_chunk + i;
    if (script_->never.count(index) != 0) continue;
    plan_.push_back(index);
    if (script_->order == ChunkScript::Order::kDuplicated) plan_.push_back(index);
  }
  if (script_->order == ChunkScript::Order::kReversed) std::reverse(plan_.begin(), plan_.end());
  timer_.Start(static_cast<uint64_t>(script_->late_ms + script_->chunk_delay_ms));
  return 0;
}

void ScriptedChunkTask::Step() {
  WeakRef self = weak_.Ref();
  if (readying_) {
    // Polls every millisecond, so a test can clear the flag while the loop runs.
    if (script_->hold_ready) {
      timer_.Start(1);
      return;
    }
    readying_ = false;
    status_ = Status::Ready;
    part_lengths_ = script_->part_lengths;
    const uint64_t size = script_->reported_size != 0 ? script_->reported_size : script_->content.size();
    if (onReadyCallback_) onReadyCallback_(size, script_->chunk_size);
    return;
  }
  if (status_ != Status::Request) return;
  // The count spans all tasks of the script; 0 fails before the first chunk.
  if (script_->error_after >= 0 && script_->delivered >= script_->error_after) {
    script_->error_after = -1;  // once
    status_ = Status::Closed;
    if (onErrorCallback_) onErrorCallback_(script_->error_code);
    return;
  }
  if (plan_.empty()) {
    // Set before the callback, so the owner can make its next Request from inside it.
    status_ = Status::Ready;
    if (onDoneCallback_) onDoneCallback_();
    return;
  }
  const uint32_t index = plan_.front();
  plan_.pop_front();
  // Widened first, because an index of 70000 times 65536 exceeds 32 bits. A chunk starting past
  // the content is delivered empty.
  const uint64_t start = uint64_t{index} * script_->chunk_size;
  std::string data;
  if (start < script_->content.size()) {
    data = script_->content.substr(static_cast<size_t>(start), script_->chunk_size);
  }
  ++script_->delivered;
  if (onBodyCallback_) onBodyCallback_(index, data);
  // The owner may have closed (and let go of) this task in the callback.
  if (!self || status_ != Status::Request) return;
  timer_.Start(static_cast<uint64_t>(script_->chunk_delay_ms));
}

void InstallScriptedChunkSource(PeerSourceFactory* factory, event_base* base, ChunkScript* script) {
  // Only the script serves, whatever sources the build registers.
  factory->Clear();
  factory->SetChunkMaker(PeerSourceFactory::kAnyMode, [base, script](const PeerSourceArgs&) {
    return std::make_unique<ScriptedChunkTask>(base, script);
  });
}

}  // namespace guru_test
}  // namespace zq
