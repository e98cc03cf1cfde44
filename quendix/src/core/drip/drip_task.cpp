// The lifecycle of a Drip task: creation, opening, readiness and closing,
// and its registration as a chunk source.
#include "quendix/src/core/drip/drip_task.h"

#include <event2/event.h>

#include <algorithm>
#include <utility>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/base/uniform_random.h"
#include "quendix/src/core/config/drip_config.h"
#include "quendix/src/core/drip/drip_peer.h"
#include "quendix/src/core/stats/stats_cycle.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/swarm/peer_status_code.h"
#include "quendix/src/core/swarm/raptor_decoder.h"
#include "quendix/src/core/swarm/raptorq/decoder.h"
#include "quendix/src/core/tracker/tracker_fcp.h"
#include "quendix/src/core/tracker/tracker_manager.h"

namespace zq {
namespace {

// Network thread only.
uint32_t g_drip_task_counter = 0;

}  // namespace

// Connects each timer to its handler, brings the Context's decoder pool in line with this config
// and notes which transports the config names. Both context and config are dereferenced here, so
// neither may be null. The context is kept as a plain pointer that Close still uses, so it must
// outlive the task.
DripTask::DripTask(Context* context, std::shared_ptr<DripConfig> config, StatsCycle* owner_stats,
                   std::string owner_tag)
    : context_(context),
      config_(std::move(config)),
      owner_stats_(owner_stats),
      tracker_cycle_(config_.get(), TrackerCycle::kDrip) {
  // The number also identifies the task in the decoder pool, where Close uses it to unbind.
  task_number_ = ++g_drip_task_counter;
  tag_ = owner_tag + "[Drip " + std::to_string(task_number_) + "]";
  const DripConfig& c = *config_;
  // Negative settings are raised to 0 before the cast; -1 would otherwise turn into about 4.29
  // billion.
  peer_request_interval_ = static_cast<uint32_t>(std::max(c.peer_request_interval, 0));
  // A group of 0 would divide by zero below and in the request spread.
  peer_request_group_ = static_cast<uint32_t>(std::max(c.peer_request_group, 1));
  replenish_timeout_ = static_cast<uint32_t>(std::max(c.chunk_replenish_piece_timeout, 0));
  replenish_piece_mode_ = c.replenish_piece_mode;
  ZLOG(lm::kInfo, "%s fec use protocol version %d", tag_.c_str(), c.protocol_version);

  struct event_base* base = context_->event_base_;
  ready_check_timer_.Init(base, [this] { CheckReadyOnOpen(); });
  empty_timer_.Init(base, [this] { OnEmpty(); });
  delay_ready_timer_.Init(base, [this] { OnDelayReady(); });
  ready_timeout_timer_.Init(base, [this] { OnReadyTimeout(); });
  tracker_timer_.Init(base, [this] { RequestPeers(); });
  // The cycle decides when to ask for peers but owns no timer; it drives tracker_timer_ through
  // these two functions.
  tracker_cycle_.Bind(tag_, {[this](uint64_t delay, uint64_t period) { tracker_timer_.Start(delay, period); },
                             [this] { tracker_timer_.Stop(); }});
  chunk_receive_timer_.Init(base, [this] { OnReceiveChunkTimeout(); });
  request_timer_.Init(base, [this] { TryRequest(); });
  replenish_timer_.Init(base, [this] { OnReplenishTimer(); });
  decode_timer_.Init(base, [this] { DecodeSequential(); });
  paral_decode_timer_.Init(base, [this] { OnParalDecode(); });
  rate_timer_.Init(base, [this] { OnRateTimer(); });
  graveyard_.Init(base);

  if (context_->tracker_manager_) report_peer_status_ = context_->tracker_manager_->ShouldReportTaskStatus();

  // The pool belongs to the Context, not to this task, so the config of the newest task applies to
  // it. If parallel decoding is enabled, a ready pool gets its minimum chunk count adjusted and an
  // unready one is initialized; if disabled, a ready pool is shut down.
  RaptorDecoder* pool = context_->raptor_decoder_.get();
  if (pool != nullptr) {
    if (c.enable_paral_decode) {
      if (context_->raptor_ready_) {
        if (pool->min_chunk_num() != static_cast<size_t>(c.min_decode_chunk_count)) {
          ZLOG(lm::kInfo,
               "%s RaptorDecoder, raptor_decoder_min_task_cnt_:%zu, config's min_decode_chunk_count:%zu, about to adjust min decode task",
               tag_.c_str(), pool->min_chunk_num(), static_cast<size_t>(c.min_decode_chunk_count));
          pool->UpdateMinChunkNum(static_cast<size_t>(c.min_decode_chunk_count));
        }
      } else {
        ZLOG(lm::kInfo, "%s RaptorDecoder is not initialized, about to Initialize", tag_.c_str());
        context_->raptor_threads_ = c.decode_thread_count;
        // Refers only to the Context and a copy of the tag: the task may be
        // gone before the workers run.
        Context* ctx = context_;
        std::string tag = tag_;
        pool->Initialize(
            [ctx, tag] {
              ctx->raptor_ready_ = true;
              ZLOG(lm::kInfo, "%s RaptorDecoder is initialized", tag.c_str());
            },
            0, c.decode_thread_count, static_cast<size_t>(c.min_decode_chunk_count),
            c.decoder_uninit_retry_interval, c.decoder_uninit_retry_times);
      }
    } else if (context_->raptor_ready_) {
      ZLOG(lm::kInfo, "%s RaptorDecoder is initialized, about to UnInitialize", tag_.c_str());
      pool->UnInitialize();
      context_->raptor_ready_ = false;
    }
    pool->set_detach_get_symbol(c.enable_detach_chunk_xxh32_get_symbol);
  }

  // Each transport has two ids, and one of them is enough: an order of 5, 1 turns on zqp and tcp.
  // Other ids set nothing.
  for (int32_t id : c.connect_order) {
    if (id == 1 || id == 2) use_tcp_ = true;
    if (id == 3 || id == 4) use_rtmfp_ = true;
    if (id == 5 || id == 6) use_zqp_ = true;
    if (id == 7 || id == 8) use_zqtp_ = true;
  }
  // Held by shared pointer so that copies of the function draw from one generator instead of each
  // repeating its sequence.
  auto gen = std::make_shared<UniformRandom>(0, 32767);
  draw_0_32767_ = [gen] { return static_cast<uint32_t>(gen->Draw()); };
  ZLOG(lm::kInfo, "%s CREATE", tag_.c_str());
}

// Retirement is reported first and the sets are emptied, so Close finds no peers to sort and
// reports none twice. The peers themselves are freed only after Close.
DripTask::~DripTask() {
  for (DripPeer* p : formal_peers_) ReportPeerStatus(p, kPeerStatusRetired);
  for (DripPeer* p : backup_peers_) ReportPeerStatus(p, kPeerStatusRetired);
  formal_peers_.clear();
  backup_peers_.clear();
  prepare_peers_.clear();
  peer_stats_ = nullptr;
  FlushSlowPeers();
  Close();
  ZLOG(lm::kInfo, "%s DELETE", tag_.c_str());
  // Peer destructors run no callbacks.
  peers_.clear();
  graveyard_.Clear();
  tracker_.reset();
}

uint64_t DripTask::Now() const { return now_ms_ ? now_ms_() : GetSteadyTimeMs(); }

// Returns false if the callback deleted the task; the caller must then touch no member. The
// callback is copied first because deleting the task would destroy the stored one while it runs.
bool DripTask::RaiseError(int32_t code) {
  WeakRef self = weak_.Ref();
  ErrorCallback cb = onErrorCallback_;
  if (cb) cb(code);
  return static_cast<bool>(self);
}

// A refused open returns before anything changes. The caller's ready time wins over the configured
// one: 0 with a configured 5000 waits 5000 ms, and if both are 0 no timeout is armed.
int32_t DripTask::Open(std::string url, uint32_t ready_time_ms, uint64_t cdn_file_size) {
  int32_t r = CheckOpenAllowed(tag_);
  if (r != 0) return r;
  TakeOpenUrl(tag_, std::move(url), ready_time_ms, cdn_file_size);
  // Even with no delay the check runs from the event loop, after Open has set the status and the
  // open time.
  ready_check_timer_.Start(0);
  uint32_t timeout = ready_time_ms != 0 ? ready_time_ms
                                         : static_cast<uint32_t>(std::max(config_->task_ready_timeout, 0));
  ready_timeout_ms_ = timeout;
  if (timeout != 0) ready_timeout_timer_.Start(timeout);
  status_ = Status::Opened;
  tracker_cycle_.OnOpen();
  open_time_ms_ = Now();
  std::fill(std::begin(time_stats_), std::end(time_stats_), 0u);
  return 0;
}

// Status and timers are settled before the callback, so the owner sees a Ready task. Returns false
// if the callback deleted the task; refused reports a nonzero answer either way. The cost is
// stored once: opened at 1000 and ready at 1350 gives 350.
bool DripTask::BecomeReady(bool set_cost, bool* refused) {
  if (set_cost && time_stats_[0] == 0) {
    time_stats_[0] = static_cast<uint32_t>(Now() - open_time_ms_);
    ZLOG(lm::kInfo, "%s task is ready, cost time: %llu", tag_.c_str(),
         static_cast<unsigned long long>(time_stats_[0]));
  }
  status_ = Status::Ready;
  ready_timeout_timer_.Stop();
  delay_ready_timer_.Stop();
  WeakRef self = weak_.Ref();
  ReadyCallback cb = onReadyCallback_;
  int r = cb ? cb(file_info_.FileSize, file_info_.GetChunkSize()) : 0;
  if (refused != nullptr) *refused = r != 0;
  return static_cast<bool>(self);
}

// The tracker cycle starts whatever follows. The task becomes ready here only if the file size is
// known and enough backup peers exist, for example those a previous Close kept.
void DripTask::CheckReadyOnOpen() {
  tracker_cycle_.Start();
  if (file_info_.FileSize == 0) return;
  const uint32_t expect = ExpectPeerCount();
  if (backup_peers_.size() < expect) {
    ZLOG(lm::kDebug, "%s expect peers: %u, backup peers: %zu", tag_.c_str(), expect, backup_peers_.size());
    return;
  }
  (void)BecomeReady(false, nullptr);
}

// Goes ready when the time is up, without counting backup peers as CheckReadyOnOpen does.
void DripTask::OnDelayReady() {
  ZLOG(lm::kDebug, "%s time to on ready, timeout: %u", tag_.c_str(), config_->start_peer_mode_time);
  (void)BecomeReady(true, nullptr);
}

// Only reports the error; status is left to the owner. The result can be ignored because nothing
// follows the call.
void DripTask::OnReadyTimeout() {
  ZLOG(lm::kDebug, "%s task ready timeout: %u", tag_.c_str(), ready_timeout_ms_);
  (void)RaiseError(kErrReadyTimeout);
}

// Ends the current work but may keep lightly loaded peers connected as backups for a later open.
// Peers are sorted first, then decoding, timers and the tracker are released, and the final status
// is chosen last.
void DripTask::Close() {
  ZLOG(lm::kDebug, "%s drip close", tag_.c_str());
  // Works on a merged copy, because the loop puts the kept peers back into backup_peers_.
  PeerSet working = formal_peers_;
  working.insert(backup_peers_.begin(), backup_peers_.end());
  formal_peers_.clear();
  backup_peers_.clear();
  MarkPeerStatsBackup();
  const uint32_t threshold = static_cast<uint32_t>(std::max(config_->formal_to_backup_threshold, 0));
  for (DripPeer* p : working) {
    const uint32_t count = static_cast<uint32_t>(p->outstanding_chunks_.size());
    // With a threshold of 3, a peer with 2 outstanding chunks is cancelled and kept, while one
    // with 3 is destroyed. A threshold of 0 keeps none.
    if (count < threshold) {
      if (config_->task_verbose_log) {
        ZLOG(lm::kDebug, "%s peer '%s' request count: %u < %u, turn to 'Backup'.", tag_.c_str(),
             p->peer_info_.hostname.c_str(), count, threshold);
      }
      p->CancelRequests();
      backup_peers_.insert(p);
      MarkPeerStatsBackup();
    } else {
      // Everything needed from the peer is read before DestroyPeer, including the info copied to
      // unused_peers_.
      RecordWaste(p->outstanding_chunks_, p->peer_info_.hostname);
      if (config_->task_verbose_log) {
        ZLOG(lm::kDebug, "%s peer '%s' request count: %u >= %u, delete.", tag_.c_str(),
             p->peer_info_.hostname.c_str(), count, threshold);
      }
      ReportPeerStatus(p, kPeerStatusRetired);
      unused_peers_.push_back(p->peer_info_);
      DestroyPeer(p);
    }
  }
  formal_start_ = -1;
  if (config_->close_del_prepare_peers) {
    PeerSet prepare = prepare_peers_;
    for (DripPeer* p : prepare) {
      unused_peers_.push_back(p->peer_info_);
      DestroyPeer(p);
    }
    prepare_peers_.clear();
  }
  unordered_chunks_.clear();
  // The pool can outlive the task, so it must drop its entry for this number. Clearing the flag
  // makes a second Close skip this.
  if (pool_bound_ && context_->raptor_decoder_) {
    context_->raptor_decoder_->SetTask(static_cast<int32_t>(task_number_), nullptr);
    context_->raptor_decoder_->RemoveFileInfo(static_cast<int32_t>(task_number_));
  }
  pool_bound_ = false;
  paral_decode_timer_.Stop();
  chunk_requests_.clear();
  // Run by hand once more before the rate windows are cleared and the timer is stopped.
  OnRateTimer();
  recv_rate_window_.clear();
  send_rate_window_.clear();
  ready_check_timer_.Stop();
  empty_timer_.Stop();
  delay_ready_timer_.Stop();
  ready_timeout_timer_.Stop();
  tracker_timer_.Stop();
  chunk_receive_timer_.Stop();
  request_timer_.Stop();
  replenish_timer_.Stop();
  decode_timer_.Stop();
  rate_timer_.Stop();
  ReleaseTracker();
  const Status was = status_;
  // Only a task closed while requesting adds its rate to the Context's history, which remains
  // after the task is gone.
  if (was == Status::Request) {
    const uint64_t rate = GetRecvSpeed();
    ZLOG(lm::kDebug, "%s set drip task rate: %llu", tag_.c_str(), static_cast<unsigned long long>(rate));
    context_->AddDripRate(file_info_.PPC, static_cast<uint32_t>(rate),
                          static_cast<uint32_t>(std::max(config_->history_rate_samples, 0)));
    drip_recv_rate_ = rate;
  }
  // With fast ready, a task that was Ready stays Ready, so callers can't assume Closed afterwards.
  // One closed while requesting still ends up Closed.
  if (config_->use_fast_ready && was == Status::Ready) {
    ZLOG(lm::kDebug, "%s fast ready: task close => ready. expect peers: %u, backup peers: %zu", tag_.c_str(),
         ExpectPeerCount(), backup_peers_.size());
  } else {
    status_ = Status::Closed;
  }
  ZLOG(lm::kInfo, "%s CLOSE", tag_.c_str());
}

// Registers one maker for every mode. It returns null without a context or config, since the
// constructor dereferences both.
void RegisterDripSource(PeerSourceFactory& factory) {
  factory.SetChunkMaker(PeerSourceFactory::kAnyMode, [](const PeerSourceArgs& args) -> std::unique_ptr<ChunkTask> {
    if (args.context == nullptr || !args.drip_config) return nullptr;
    return std::make_unique<DripTask>(args.context, args.drip_config, args.stats_cycle, args.owner_tag);
  });
}

}  // namespace zq
