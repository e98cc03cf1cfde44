/*
 * Runs the life cycle of a River task and works out its peer targets. The constructor wires the
 * timers, estimators and shared decode pool; Open starts the tracker cycle and the ready timer,
 * OnEmpty brings a finished request back to Ready, and Close drops request state and stops the
 * timers. peers_ owns the peers, while the prepare, backup, formal and completed pools hold plain
 * pointers to them. Owner callbacks can delete the task, so they come last or are followed by a
 * weak reference check.
 */
#include "quendix/src/core/river/river_task.h"

#include <algorithm>
#include <thread>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/river_config.h"
#include "quendix/src/core/stats/stats_cycle.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/swarm/raptor_decoder.h"
#include "quendix/src/core/tracker/tracker_fcp.h"
#include "quendix/src/core/tracker/tracker_manager.h"

namespace zq {
namespace {

// Network thread only: a plain counter, the tasks' ids at the decode pool.
int32_t g_task_counter = 0;

// Tasks registered with each decode pool: a task with parallel decoding off
// un-initialises the shared pool only while no other task is registered.
// Never destroyed: tasks the network thread deletes while exit runs use it.
std::unordered_map<const RaptorDecoder*, int>& Registrations() {
  static auto* m = new std::unordered_map<const RaptorDecoder*, int>();
  return *m;
}

BandwidthEstimator::Window TaskWindow(const RiverConfig& c) {
  BandwidthEstimator::Window w;
  w.min_elements = static_cast<uint32_t>(std::max(c.bwe_min_elements, 0));
  w.max_window_ms = static_cast<uint32_t>(std::max(c.bwe_max_window_duration_ms, 0));
  w.min_window_ms = static_cast<uint32_t>(std::max(c.bwe_min_window_duration_ms, 0));
  return w;
}

}  // namespace

RiverTask::RiverTask(Context* context, std::shared_ptr<RiverConfig> config, StatsCycle* cycle,
                     std::string owner_tag)
    : context_(context),
      config_(std::move(config)),
      cycle_(cycle),
      tracker_cycle_(config_.get(), TrackerCycle::kRiver),
      bwe_(config_, TaskWindow(*config_)),
      loss_(100, 50, 250),
      rtt_(config_),
      disorder_(config_),
      rcc_(config_) {
  ordered_delivery_ = true;
  peer_request_interval_ = config_->peer_request_interval;
  peer_request_group_ = static_cast<uint32_t>(std::max(config_->peer_request_group, 1));
  // The first task gets number 1. The number is also the key under which UnbindDecoder takes the
  // task out of the shared decode pool.
  task_number_ = ++g_task_counter;
  tag_ = owner_tag + "[River " + std::to_string(task_number_) + "]";
  bwe_.tag = tag_;
  loss_.tag = tag_;
  rtt_.tag = tag_;
  disorder_.tag = tag_;
  rcc_.tag = tag_;
  ZLOG(lm::kInfo, "%s fec use protocol version %d", tag_.c_str(), config_->protocol_version);
  if (context_->tracker_manager_) report_peer_statuses_ = context_->tracker_manager_->ShouldReportTaskStatus();
  struct event_base* base = context_->event_base_;
  tracker_timer_.Init(base, [this] { RequestTracker(); });
  // The cycle decides when to ask the tracker but has no timer of its own; it drives
  // tracker_timer_ through these two callbacks.
  tracker_cycle_.Bind(tag_, {[this](uint64_t delay, uint64_t period) { tracker_timer_.Start(delay, period); },
                             [this] { tracker_timer_.Stop(); }});
  ready_timer_.Init(base, [this] { OnReadyTimeout(); });
  chunk_receive_timer_.Init(base, [this] { OnChunkTimeout(); });
  request_timer_.Init(base, [this] { TryRequest(); });
  rate_check_timer_.Init(base, [this] { FireSlowPeer(); });
  on_empty_timer_.Init(base, [this] { OnEmpty(); });
  paral_decode_timer_.Init(base, [this] { OnParalDecode(); });
  graveyard_.Init(base);
  RegisterDecoder();
  ZLOG(lm::kInfo, "%s CREATE", tag_.c_str());
}

RiverTask::~RiverTask() {
  // Close keeps no peer once the pools are empty.
  prepare_.clear();
  backup_.clear();
  formal_.clear();
  completed_.clear();
  Close();
  // Close unbinds the task but keeps its registration. The count taken in RegisterDecoder is given
  // back only here, so a closed task that still exists keeps others from un-initialising the pool.
  if (decoder_registered_) {
    UnbindDecoder();
    int& n = Registrations()[context_->raptor_decoder_.get()];
    if (n > 0) --n;
    decoder_registered_ = false;
  }
  ZLOG(lm::kInfo, "%s DELETE", tag_.c_str());
  tracker_timer_.Stop();
  ready_timer_.Stop();
  chunk_receive_timer_.Stop();
  request_timer_.Stop();
  rate_check_timer_.Stop();
  on_empty_timer_.Stop();
  paral_decode_timer_.Stop();
  // Buried peers were retired when they were buried.
  for (auto& e : peers_) e.second->Retire();
  if (peer_callback_depth_ > 0) {
    // Deleted from inside a peer's callback: that peer's frames are still on
    // the stack, so every peer waits for the next loop turn.
    for (auto& e : peers_) graveyard_.Bury(std::move(e.second));
    graveyard_.Bury(std::move(tracker_));
    graveyard_.HandToLoop();
    peers_.clear();
  }
}

uint64_t RiverTask::Now() const { return now_ms_ ? now_ms_() : GetSteadyTimeMs(); }

bool RiverTask::Verbose() const { return config_->task_verbose_log; }

// The weak reference is taken before the call because the callback may delete this object;
// afterwards only the local may be read. A caller that gets false must return without touching a
// member. With no callback set the result is true.
bool RiverTask::Fail(int32_t code) {
  if (!onErrorCallback_) return true;
  WeakRef self = weak_.Ref();
  onErrorCallback_(code);
  return static_cast<bool>(self);
}

void RiverTask::RegisterDecoder() {
  RaptorDecoder* pool = context_->raptor_decoder_.get();
  if (pool == nullptr) return;
  const RiverConfig& c = *config_;
  if (c.enable_paral_decode) {
    decoder_registered_ = true;
    ++Registrations()[pool];
    if (context_->raptor_ready_) {
      // The pool is shared, so the threshold of the task created last replaces the earlier one for
      // every task using it.
      if (pool->min_chunk_num() != static_cast<size_t>(c.min_decode_chunk_count)) {
        ZLOG(lm::kInfo, "%s RaptorDecoder, raptor_decoder_min_task_cnt_:%zu, config's min_decode_chunk_count:%zu, about to adjust min decode task",
             tag_.c_str(), pool->min_chunk_num(), static_cast<size_t>(c.min_decode_chunk_count));
        pool->UpdateMinChunkNum(static_cast<size_t>(c.min_decode_chunk_count));
      }
      return;
    }
    ZLOG(lm::kInfo, "%s RaptorDecoder is not initialized, about to Initialize", tag_.c_str());
    // More workers than cores only queue behind each other.
    int32_t threads = c.decode_thread_count;
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown, and then the setting stands.
    // With 8 configured on 4 cores, 4 threads are used.
    if (cores != 0 && threads > static_cast<int32_t>(cores)) threads = static_cast<int32_t>(cores);
    context_->raptor_threads_ = threads;
    Context* ctx = context_;
    const std::string tag = tag_;
    // The callback captures the context and a copy of the tag, not this, so it does not depend on
    // the task still being alive when initialisation ends.
    pool->Initialize(
        [ctx, tag] {
          ctx->raptor_ready_ = true;
          ZLOG(lm::kInfo, "%s RaptorDecoder is initialized", tag.c_str());
        },
        0, threads, static_cast<size_t>(c.min_decode_chunk_count), c.decoder_uninit_retry_interval,
        c.decoder_uninit_retry_times);
    return;
  }
  // Parallel decoding off: the shared pool goes down only when no other task
  // uses it.
  if (context_->raptor_ready_ && Registrations()[pool] == 0) {
    ZLOG(lm::kInfo, "%s RaptorDecoder is initialized, about to UnInitialize", tag_.c_str());
    pool->UnInitialize();
    context_->raptor_ready_ = false;
  }
}

// A registered task still gets false while the pool is initialising, until the callback sets
// raptor_ready_.
bool RiverTask::ParalActive() const {
  return decoder_registered_ && context_->raptor_ready_ && context_->raptor_decoder_ != nullptr;
}

// Runs twice for a registered task, in Close and again in the destructor, so it leaves
// decoder_registered_ set.
void RiverTask::UnbindDecoder() {
  RaptorDecoder* pool = context_->raptor_decoder_.get();
  if (pool == nullptr || !decoder_registered_) return;
  pool->SetTask(task_number_, nullptr);
  pool->RemoveFileInfo(task_number_);
}

int32_t RiverTask::Open(std::string url, uint32_t ready_time_ms, uint64_t cdn_file_size) {
  const int32_t r = CheckOpenAllowed(tag_);
  if (r != 0) return r;
  TakeOpenUrl(tag_, std::move(url), ready_time_ms, cdn_file_size);
  open_time_ = Now();
  tracker_cycle_.OnOpen();
  tracker_cycle_.Start();
  // The caller's time wins over the setting. With 0 from the caller and 3000 configured the limit
  // is 3000 ms; if the setting is 0 or negative too, no timer starts and the wait has no limit.
  const uint32_t ready =
      ready_time_ms != 0 ? ready_time_ms : static_cast<uint32_t>(std::max(config_->task_ready_timeout, 0));
  ready_timeout_ = ready;
  if (ready != 0) ready_timer_.Start(ready);
  status_ = Status::Opened;
  ready_cost_ = tracker_cost_ = first_piece_cost_ = first_chunk_cost_ = 0;
  avg_connect_cost_ = avg_handshake_cost_ = 0;
  // The file size can be known from before this Open. Peers still in the backup and completed
  // pools may then meet the target, and the task is ready without waiting for the tracker.
  if (file_info_.FileSize != 0) {
    const size_t have = backup_.size() + completed_.size();
    if (have >= ReadyTarget()) {
      ZLOG(lm::kDebug, "%s ready no cost, expect peers: %u, ready peers: %zu, completed peers: %zu",
           tag_.c_str(), ReadyTarget(), backup_.size(), completed_.size());
      status_ = Status::Ready;
      ready_timer_.Stop();
      // Last step on this path: the owner may delete the task here, and only a constant is
      // returned afterwards.
      if (onReadyCallback_) onReadyCallback_(file_info_.FileSize, file_info_.GetChunkSize());
    } else {
      ZLOG(lm::kDebug, "%s expect peers: %u, ready peers: %zu, completed peers: %zu", tag_.c_str(),
           ReadyTarget(), backup_.size(), completed_.size());
    }
  }
  return 0;
}

void RiverTask::OnReadyTimeout() {
  ZLOG(lm::kDebug, "%s task ready timeout: %u", tag_.c_str(), ready_timeout_);
  Fail(kErrReadyTimeout);
}

// The status, timers and request list are settled before the done callback, so the owner finds the
// task Ready inside it. Peers are left in place.
void RiverTask::OnEmpty() {
  ZLOG(lm::kInfo, "%s chunk requests is empty, reset status to 'Ready'", tag_.c_str());
  status_ = Status::Ready;
  ready_timer_.Stop();
  request_timer_.Stop();
  chunk_receive_timer_.Stop();
  rate_check_timer_.Stop();
  chunk_requests_.clear();
  if (onDoneCallback_) onDoneCallback_();
}

void RiverTask::Close() {
  ZLOG(lm::kDebug, "%s river close", tag_.c_str());
  // Set before ClosePeers, so code reached while the peers close already sees the task as Closed.
  status_ = Status::Closed;
  ClosePeers();
  chunk_cache_.clear();
  chunk_requests_.clear();
  replenish_.clear();
  sent_bits_.clear();
  recv_bits_.clear();
  paral_decode_.clear();
  on_empty_timer_.Stop();
  tracker_timer_.Stop();
  BuryTracker();
  ready_timer_.Stop();
  request_timer_.Stop();
  chunk_receive_timer_.Stop();
  rate_check_timer_.Stop();
  UnbindDecoder();
  paral_decode_timer_.Stop();
  ZLOG(lm::kInfo, "%s CLOSE", tag_.c_str());
}

void RiverTask::BuryTracker() {
  if (!tracker_) return;
  // A buried tracker lives until the next loop turn; clearing its callback keeps a late result
  // from reaching the task.
  tracker_->result_callback_ = nullptr;
  graveyard_.Bury(std::move(tracker_));
}

RiverPeer* RiverTask::FindPeer(const std::string& name) const {
  auto it = peers_.find(name);
  return it == peers_.end() ? nullptr : it->second.get();
}

uint32_t RiverTask::ExpectPeerCount() const { return file_info_.PPC + redundancy_; }

uint32_t RiverTask::FormalPeerTarget() const { return file_info_.PPC + horsing_peer_count_ + redundancy_; }

uint32_t RiverTask::ReadyTarget() const { return horsing_enabled_ ? FormalPeerTarget() : ExpectPeerCount(); }

// With PPC 10 and the initial values of redundancy 1, horsing 5 and backup 6, ExpectPeerCount is
// 11, FormalPeerTarget 16 and this target 22.
uint32_t RiverTask::TrackerPeerTarget() const {
  return file_info_.PPC + horsing_peer_count_ + backup_peer_count_ + redundancy_;
}

uint32_t RiverTask::TotalPeerCount() const {
  // Unconnected peers count only at the configured success ratio. With 4 formal, 3 backup, 2
  // preparing, 3 unused and a ratio of 0.5 this is 7 + 2.5 = 9.5, cut to 9. A negative ratio can
  // push the sum below 0, which must not be cast to unsigned.
  const double v = static_cast<double>(completed_.size() + formal_.size() + backup_.size()) +
                   config_->connect_success_ratio * static_cast<double>(prepare_.size() + unused_.size());
  return v <= 0 ? 0 : static_cast<uint32_t>(v);
}

uint64_t RiverTask::GetRecvSpeed() { return static_cast<uint64_t>(bwe_.Rate()) * 1024; }

}  // namespace zq
