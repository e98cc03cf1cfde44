#ifndef QUENDIX_SRC_CORE_PROXY_GURU_TESTS_SCRIPTED_CHUNK_TASK_HELPER_H_
#define QUENDIX_SRC_CORE_PROXY_GURU_TESTS_SCRIPTED_CHUNK_TASK_HELPER_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/event/weak_ref.h"
#include "quendix/src/core/swarm/chunk_task.h"
#include "quendix/src/core/swarm/tests/quiet_chunk_task.h"

struct event_base;

namespace zq {

class PeerSourceFactory;

namespace guru_test {

// What a scripted chunk source does; shared by every source the factory
// makes from it, so a test sets it once and reads the counters afterwards.
struct ChunkScript {
  std::string content;         // the file the chunks are cut from
  uint64_t reported_size = 0;  // 0: content.size()
  uint32_t chunk_size = 65536;
  int ready_delay_ms = 0;
  bool hold_ready = false;     // while set, the ready callback waits
  std::vector<uint64_t> part_lengths;  // handed over before ready (file list)
  int32_t open_rc = 0;
  int32_t request_rc = 0;
  enum class Order { kInOrder, kReversed, kDuplicated } order = Order::kInOrder;
  std::set<uint32_t> never;    // chunks never delivered
  int error_after = -1;        // deliveries before the error callback; -1 never
  int32_t error_code = -1;
  int chunk_delay_ms = 1;      // between two deliveries
  int late_ms = 0;             // extra delay before the first chunk of a run
  // Swarm figures offered as those of this mode (0: a Drip source's), with
  // figures_peers as the peer count ("pctotal"); -1 offers none.
  int32_t figures_mode = -1;
  uint32_t figures_peers = 0;

  // Counters.
  int created = 0;
  int opens = 0;
  int closes = 0;
  int delivered = 0;
  std::vector<std::pair<uint32_t, uint32_t>> requests;  // (first, count)
};

// A ChunkTask that plays a ChunkScript on the loop: ready after a delay,
// chunks of each request in the script's order, then done (or an error).
// Stops at Close; touches nothing of itself after a callback that closed it.
class ScriptedChunkTask : public test::QuietChunkTask {
 public:
  ScriptedChunkTask(event_base* base, ChunkScript* script);
  ~ScriptedChunkTask() override;

  int32_t Open(std::string url, uint32_t ready_time_ms, uint64_t cdn_file_size) override;
  void Close() override;
  int32_t Request(uint32_t start_chunk, uint32_t chunk_count) override;
  int32_t FiguresMode() const override { return script_->figures_mode; }
  void FillTaskInfo(ChunkTaskFigures* figures) override;

 private:
  void Step();

  ChunkScript* script_;  // not owned; outlives the task
  EventTimer timer_;
  bool readying_ = false;
  std::deque<uint32_t> plan_;
  WeakOwner weak_;  // last: dies first
};

// Installs a maker of ScriptedChunkTasks for every mode.
void InstallScriptedChunkSource(PeerSourceFactory* factory, event_base* base, ChunkScript* script);

}  // namespace guru_test
}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_GURU_TESTS_SCRIPTED_CHUNK_TASK_HELPER_H_
