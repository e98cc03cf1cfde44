/*
 * Serves one player request at a time for a file, taking bytes from a peer source first and from
 * the CDN once the peer budget is spent or a rule forbids peers. Start checks the range, sets the
 * budgets and arms either the peer timer or the CDN timer; from then on each finished piece, error
 * or drained player queue leads to the next request. Both roads fill the same buffer_, whose
 * receive offset and gap decide what is asked next, and the writer sends from it to the player.
 * p2p_budget_ is the switch between the roads: zero or more means peers, negative means CDN. Stop
 * reports, closes the sources and arms the delete timer, so a later Start can reuse the task with
 * its buffer and an open source.
 */
#include "quendix/src/core/proxy/play/pure_task.h"

#include <algorithm>
#include <utility>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/http/http_responder.h"
#include "quendix/netlib/http/http_stream.h"
#include "quendix/netlib/log/header_for_log.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/mixed_buffer.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/base/range_body.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/play_config.h"
#include "quendix/src/core/http/http_peer.h"
#include "quendix/src/core/http/range_head.h"
#include "quendix/src/core/http/range_task.h"
#include "quendix/src/core/proxy/media_info.h"
#include "quendix/src/core/proxy/play/play_numbers.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/proxy_stats_task_info.h"
#include "quendix/src/core/proxy/snapshot.h"
#include "quendix/src/core/proxy/snapshot_manager.h"
#include "quendix/src/core/proxy/task_factory.h"
#include "quendix/src/core/report/report_manager.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/swarm/chunk_task.h"

namespace zq {
namespace {

constexpr PlayTaskCodes kPureCodes{kPureOk,         kPureReplaced, kPureSendTimeout,
                               kPurePlayerGone, kPureCdnError, kPureForbidden};

// How the default task names itself to the snapshot store.
constexpr int kPureSnapshotMode = 2;

using play::U;

}  // namespace

// config_ must be loaded before the lines after it: the retry budgets, the buffer type and the
// writer limits all come from it. A negative args.p2p_type leaves p2p_mode_ alone, and Start then
// picks the mode from the config.
PureTask::PureTask(const TaskArgs& args)
    : ByteTaskShell(args, TaskKind::kPure, NumberedTag<PureTask>("PT"), kTaskType, kPureCodes, 0,
                    lm::kError) {
  ZLOG(lm::kInfo, "%s PureTask create new task:%s", tag_.c_str(), lm::UrlForLog(args.url).c_str());
  ZLOG(lm::kInfo, "%s CREATE %p", tag_.c_str(), static_cast<void*>(this));
  event_base* base = context_->event_base_;
  rate_timer_.Init(base, [this] { OnRateTick(); });
  config_ = context_->config_manager_->GetPlayConfig(domain_, false);
  p2p_timer_.Init(base, [this] { TryP2P(); });
  cdn_.ResetBudget(config_->cdn_retry_count);
  p2p_budget_ = config_->p2p_retry_count;
  reduce_cycle_report_ = config_->enable_reduce_cycle_report;
  buffer_ = std::make_unique<MixedBuffer>(&context_->block_pool_, config_->buffer_type, tag_);
  ConfigureWriter();
  if (args.p2p_type >= 0) p2p_mode_ = args.p2p_type;
  chunk_send_mode_ = args.use_pct;
}

// Stop comes first, while the sources and the task info it closes and reports still exist. With
// reduce_cycle_report_ set, Start never starts the periodic cycle, so the cycle record goes out
// here, after the bytes still held have been counted as waste.
PureTask::~PureTask() {
  Stop(kPurePlayerGone);
  DropChunkTask();
  DropRangeTask();
  if (reduce_cycle_report_) {
    RecordHeldWaste();
    ReportCycle();
  }
  ClosePlayerOnDelete();
  // Gives this task's bytes back to the shared ledger; a leftover entry would keep shrinking the
  // SendBound of the other tasks.
  if (proxy_ != nullptr) proxy_->held_bytes()->Set(&held_counted_, 0);
  ZLOG(lm::kInfo, "%s TASK DELETE:%s", tag_.c_str(), lm::UrlForLog(request_.target).c_str());
}

PlayShellSettings PureTask::Settings() const { return PlayShellSettings::Of(*config_); }

void PureTask::RemoveFromProxy() {
  if (proxy_ != nullptr) proxy_->RemoveTask(this);
}

// Both values come from config_, so this has to run again whenever config_ is replaced, as
// InitFileSize does.
void PureTask::ConfigureWriter() {
  writer_.set_bound(FileShare());
  writer_.set_send_timeout_ms(config_->send_data_timeout);
}

// The url is copied out before SetRequest moves the request away. The request goes before the
// media info because InitFileSize clips the range that the request set, and the responder goes
// before Start because Start may answer 416 or 302 at once.
void PureTask::Start(TaskRequest&& request, const MediaInfo& media) {
  std::string url = request.request.target;
  SetUrl(url, url);
  SetRequest(std::move(request.request));
  user_agent_ = media.cdn_trace_tag;
  SetMediaInfo(media);
  if (request.responder != nullptr) SetResponder(request.responder);
  Start();
}

void PureTask::SetRequest(http::Request request) { ApplyRequest(std::move(request)); }

// A suffix range names only a length, so its start and end exist once the size is known: the last
// 500 bytes of a 2000-byte file become [1500, 1999]. Start tries with the size known so far, and
// OnCdnRange tries again with the size from the CDN head.
void PureTask::ResolveSuffixLogged(uint64_t size) {
  if (!ResolveSuffix(size)) return;
  ZLOG(lm::kInfo, "%s suffix range %llu of file size %llu is [%llu, %llu]", tag_.c_str(),
       U(suffix_length_), U(size), U(range_start_), U(range_end_));
}

void PureTask::SetMediaInfo(const MediaInfo& info) {
  if (info.media_length != 0) InitFileSize(info.media_length);
}

// Returns true when the request should skip the peers. The file size and domain rules apply only
// while p2p_mode_ is negative, so a mode given at construction overrides them; the range size rule
// applies in either case.
bool PureTask::CdnOnlyByRules() {
  const PlayConfig& c = *config_;
  bool skip_rest = false;
  if (c.task_choice_filesize && file_size_ != 0 && p2p_mode_ < 0 &&
      (file_size_ < c.task_choice_filesize_min || file_size_ > c.task_choice_filesize_max)) {
    ZLOG(lm::kDebug, "%s file size invalid use cdn, filesize %llu, min %llu, max %llu",
         tag_.c_str(), U(file_size_), U(c.task_choice_filesize_min), U(c.task_choice_filesize_max));
    return true;
  }
  if (!c.black_domains.empty() && p2p_mode_ < 0 && !domain_.empty() &&
      c.black_domains.count(domain_) != 0) {
    ZLOG(lm::kDebug, "%s url domain in black set use cdn, domain %s", tag_.c_str(),
         lm::UrlForLog(domain_).c_str());
    return true;
  }
  // An open range has no size to judge, so it passes. While chunk_size_ is still 0 the waste test
  // is left out here, and OnTracker makes it once the chunk size is known.
  if (!skip_rest && c.task_choice_rangesize && range_end_ != kOpenEnd) {
    uint64_t range_size = range_end_ - range_start_ + 1;
    if (range_size <= c.min_support_range) {
      ZLOG(lm::kDebug, "%s range size too small, range_size %llu, min support %llu", tag_.c_str(),
           U(range_size), U(c.min_support_range));
      return true;
    }
    if (chunk_size_ != 0) {
      uint64_t count = range_end_ / chunk_size_ - range_start_ / chunk_size_ + 1;
      // 64-bit: a 32-bit product wraps for large ranges and can reach 0.
      uint64_t covered = uint64_t{chunk_size_} * count;
      // Waste is in thousandths of the bytes the touched chunks cover. With 8192-byte chunks,
      // range 8000-8999 touches chunks 0 and 1: covered is 16384, range_size 1000, and waste 15384
      // * 1000 / 16384 = 938.
      uint64_t waste = (covered - range_size) * 1000 / covered;
      if (waste > static_cast<uint64_t>(std::max(c.waste_range_ratio, 0))) {
        ZLOG(lm::kDebug,
             "%s range size waste too much, range_size %llu, chunk size %u, chunk cnt %u, waste "
             "percent %llu, waste ratio %d",
             tag_.c_str(), U(range_size), chunk_size_, static_cast<unsigned>(count), U(waste),
             c.waste_range_ratio);
        return true;
      }
    }
  }
  return false;
}

// Begins or renews a request. The suffix is resolved before the range is checked, and the range is
// clipped to the file before the rules measure it and the buffer takes it over. Budgets are
// refilled each time, so errors of an earlier request don't count against this one.
void PureTask::Start() {
  ++cycle_.rc_;
  ResolveSuffixLogged(file_size_);
  if (RangeInvalid()) {
    Answer416();
    return;
  }
  cdn_.ResetBudget(config_->cdn_retry_count);
  p2p_budget_ = config_->p2p_retry_count;
  if (file_size_ != 0 && range_end_ > file_size_ - 1) range_end_ = file_size_ - 1;

  if (p2p_budget_ >= 0 && CdnOnlyByRules()) p2p_budget_ = -1;
  // Looks at how earlier peer opens of this task id ended, as recorded by OpenP2P, OnChunkReady
  // and OnP2PError. The ratio is in thousandths: 3 successes and 7 failures give 700, and a
  // task_choice_fail_ratio below that sends the request to the CDN.
  if (p2p_budget_ >= 0 && config_->task_choice_fail_cnt && p2p_mode_ < 0 && proxy_ != nullptr) {
    int32_t success = 0;
    int32_t fail = 0;
    proxy_->GetUrlOpenCount(task_id(), &success, &fail);
    int64_t total = int64_t{success} + fail;
    // The parse keeps task_choice_min_cnt >= 0, so total is never 0 here.
    if (total > config_->task_choice_min_cnt && total > 0) {
      int64_t percent = int64_t{fail} * 1000 / total;
      if (percent > config_->task_choice_fail_ratio) {
        p2p_budget_ = -1;
        ZLOG(lm::kDebug,
             "%s task fail too much, min cnt %d, succ %d, fail %d, fail percent %d, fail ratio %d",
             tag_.c_str(), config_->task_choice_min_cnt, success, fail, static_cast<int>(percent),
             config_->task_choice_fail_ratio);
      }
    }
  }
  // The rules have ruled out peers and the config rules out the CDN, so no road is left but a
  // redirect. This returns before the buffer range and the timers are touched.
  if (p2p_budget_ == -1 && config_->p2p_only) {
    ZLOG(lm::kError, "%s p2p only error, return 302 to player", tag_.c_str());
    Answer302();
    return;
  }

  uint64_t dropped = buffer_->SetRange(range_start_, range_end_);
  if (dropped != 0) {
    ZLOG(lm::kDebug, "%s record buffer waste size: %llu, by reset range", tag_.c_str(), U(dropped));
    cycle_.AddWasteBytes(static_cast<uint32_t>(std::min<uint64_t>(dropped, UINT32_MAX)), 3);
    CountHeld();
  }
  // Stop sets this flag and TryP2P gives up while it is set, so a reused task must clear it before
  // its timer fires.
  download_end_ = false;
  ZLOG(lm::kInfo, "%s get data,start:%llu,end:%llu", tag_.c_str(), U(range_start_), U(range_end_));
  // Config type 1 means mode 0, while other types are used as the mode unchanged: 1 gives 0, 5
  // gives 5.
  if (p2p_mode_ < 0) p2p_mode_ = config_->chunk_type == 1 ? 0 : config_->chunk_type;
  ZLOG(lm::kDebug, "%s start download, state %d", tag_.c_str(), state_);
  // A task that is already running takes the new range and budgets from above but keeps its
  // timers, rates and task info; the rest is for a task coming from the stopped state.
  if (state_ == 1) return;
  state_ = 1;
  rates_.Restart(GetSteadyTimeMs());
  rate_timer_.Start(1000, 1000);
  if (!reduce_cycle_report_) {
    cycle_.Start(static_cast<uint64_t>(std::max(config_->upload_interval, 1)));
  }
  if (!task_info_) {
    task_info_ = std::make_unique<ProxyStatsTaskInfo>(context_, url_, tag_);
    stats_info_ = task_info_.get();
  }
  task_info_->file_size_ = file_size_;
  task_info_->SetRange(static_cast<int64_t>(range_start_), static_cast<int64_t>(range_end_),
                       file_size_);
  StartTaskInfo(task_info_.get());
  // Stop armed this timer. Left running, it would fire in the middle of the new request.
  delete_timer_.Stop();
  // Bytes kept from an earlier request may already cover the start of this range, so the player
  // can be served before a source answers.
  if (buffer_->GetBufferedSize() != 0 && writer_.has_player()) writer_.ScheduleSend();
  if (p2p_budget_ >= 0 || config_->p2p_only) {
    p2p_timer_.Start(0);
  } else {
    cdn_timer_.Start(0);
  }
}

// The first non-zero size wins and later calls change nothing, which is why callers compare their
// size with file_size_ afterwards. An open range becomes a closed one here: with size 1000 its end
// is 999. The size may also select another config section, and the writer limits are then set
// again from it.
void PureTask::InitFileSize(uint64_t size) {
  if (file_size_ != 0 || size == 0) return;
  file_size_ = size;
  cycle_.file_size_ = size;
  if (task_info_) task_info_->file_size_ = size;
  if (range_end_ >= size) range_end_ = size - 1;
  buffer_->SetFileSize(size);
  ZLOG(lm::kInfo, "%s init file size:%llu", tag_.c_str(), U(size));
  const char* suffix = play::FileSizeSection(*config_, size);
  if (suffix != nullptr) {
    config_ = context_->config_manager_->GetPlayConfig(domain_ + suffix, false);
    ConfigureWriter();
  }
}

// Opening and asking are separate steps. A source that is still connecting makes RequestP2P do
// nothing, and its ready callback asks later; a source left open by CloseP2P can be asked right
// away.
void PureTask::TryP2P() {
  if (download_end_) return;
  OpenP2P();
  RequestP2P();
}

void PureTask::SetPeerError(int64_t value) {
  if (task_info_) task_info_->info_numbers_["perr"] = value;
}

// Makes the source if there is none and opens it if it is new or closed; in other states it is
// left as it is. Without a factory, or when the factory makes nothing, the attempt counts as a
// peer error and uses up budget.
void PureTask::OpenP2P() {
  MakePeerStats();
  PeerSourceArgs args = PeerArgs(p2p_mode_, kPeerModes, config_->peer_sources());
  PeerSourceFactory* factory = context_->peer_source_factory_.get();
  int rc = 0;
  if (!IsRangeMode()) {
    if (!chunk_task_) {
      if (factory != nullptr) chunk_task_ = factory->CreateChunkTask(args);
      if (!chunk_task_) {
        // No source of this kind in the library: a failed open.
        ZLOG(lm::kError, "%s chunk open failed: %d", tag_.c_str(), kPurePeerMissing);
        SetPeerError(1);
        OnP2PError(kPurePeerMissing);
        return;
      }
      chunk_task_->ordered_delivery_ = config_->enable_chunk_ordered;
      WireChunkTask();
    }
    ChunkTask::Status status = chunk_task_->status();
    if (status != ChunkTask::Status::Init && status != ChunkTask::Status::Closed) return;
    if (!user_agent_.empty()) chunk_task_->user_agent_ = user_agent_;
    rc = chunk_task_->Open(p2p_url_, 0, 0);
    if (rc != 0) {
      ZLOG(lm::kError, "%s chunk open failed: %d", tag_.c_str(), rc);
      // The open result is recorded once per task, whichever outcome comes first, so retries don't
      // inflate the counts that Start turns into a failure ratio.
      if (!open_result_recorded_) {
        open_result_recorded_ = true;
        if (proxy_ != nullptr) proxy_->AddUrlOpenResult(task_id(), 0);
      }
      DropChunkTask();
    }
  } else {
    if (!range_task_) {
      args.http_config = p2p_mode_ == 2 ? config_->duz : config_->mbkj;
      if (factory != nullptr) range_task_ = factory->CreateRangeTask(args);
      if (!range_task_) {
        ZLOG(lm::kError, "duz open failed: %d", kPurePeerMissing);
        SetPeerError(1);
        OnP2PError(kPurePeerMissing);
        return;
      }
      WireRangeTask();
    }
    if (range_task_->status_ != kRangeTaskInit && range_task_->status_ != kRangeTaskClosed) return;
    if (!user_agent_.empty()) range_task_->user_agent_ = user_agent_;
    rc = range_task_->Open(url_, 0);
    if (rc != 0) {
      ZLOG(lm::kError, "duz open failed: %d", rc);
      DropRangeTask();
    }
  }
  p2p_open_ms_ = GetSteadyTimeMs();
  // The value 1 stands from the open until the source is ready or fails. It is written before the
  // error call below, which replaces it with the actual code.
  SetPeerError(1);
  // A failed open takes the peer-error road (retry, then the CDN) rather
  // than leaving the request waiting for nothing.
  if (rc != 0) OnP2PError(rc < 0 ? rc : kPurePeerMissing);
}

bool PureTask::RequestP2P() {
  if (IsRangeMode()) {
    if (range_task_ && range_task_->status_ == kRangeTaskReady) return AllocDuzRange() != 0;
    return false;
  }
  if (chunk_task_ && chunk_task_->status() == ChunkTask::Status::Ready) {
    return AllocChunkRange() != 0;
  }
  return false;
}

void PureTask::RequestP2PIfNotEnd() {
  if (!IsDownloadEnd()) RequestP2P();
}

// How many more bytes may be asked of peers. Without a player there is no limit; with 3 MiB held
// under a 4 MiB bound it is 1 MiB. At the bound it returns 0, and OnDrained resumes the requests.
uint64_t PureTask::PeerRequestRoom() {
  if (!writer_.has_player()) return UINT64_MAX;
  uint64_t held = HeldBytes();
  uint64_t bound = SendBound();
  if (held >= bound) {
    // Asked again once the player's queue drains.
    writer_.WaitForDrain();
    return 0;
  }
  return bound - held;
}

uint64_t PureTask::NextPeerRange(uint64_t open_length, uint64_t* from, uint64_t* room) {
  *room = PeerRequestRoom();
  if (*room == 0) return 0;
  SetPeerError(0);
  return NextRangeSize(open_length, from);
}

uint64_t PureTask::AllocChunkRange() {
  // chunk_size_ is 0 until the tracker or the ready source reports it, and the rounding below
  // divides by it.
  if (IsDownloadEnd() || !chunk_task_ || chunk_size_ == 0) return 0;
  if (chunk_task_->status() != ChunkTask::Status::Ready) {
    ZLOG(lm::kError, "%s [illegal] send request to p2p error: check status %d", tag_.c_str(),
         static_cast<int>(chunk_task_->status()));
    return 0;
  }
  uint64_t from = 0;
  uint64_t room = 0;
  // 64-bit: the 32-bit product wraps for large chunks.
  const uint64_t open_length =
      static_cast<uint64_t>(std::max(config_->chunk_req_count, 1)) * chunk_size_;
  uint64_t size = NextPeerRange(open_length, &from, &room);
  // No more than the room under the bound, but always one whole chunk.
  size = std::min(size, std::max<uint64_t>(room / chunk_size_ * chunk_size_, chunk_size_));
  if (size == 0) return 0;
  uint64_t to = RangeLast(from, size);
  ZLOG(lm::kDebug, "%s alloc range chunk [%llu-%llu]", tag_.c_str(), U(from), U(to));
  return RequestChunks(from, to, size, -1);
}

uint64_t PureTask::AllocDuzRange() {
  if (!range_task_) {
    ZLOG(lm::kError, "[illegal] send request to duz error: duz is null");
    OnP2PError(kPurePeerMissing);
    return 0;
  }
  if (range_task_->status_ != kRangeTaskReady) {
    ZLOG(lm::kError, "[illegal] send request to duz error: check status %lld",
         static_cast<long long>(range_task_->status_));
    OnP2PError(kPurePeerMissing);
    return 0;
  }
  uint64_t from = 0;
  uint64_t room = 0;
  const uint64_t open_length =
      static_cast<uint64_t>(std::max<int64_t>(config_->p2p_range_length, 1));
  uint64_t size = NextPeerRange(open_length, &from, &room);
  // This source takes byte ranges, so the size is cut to the exact room with no rounding to
  // chunks.
  size = std::min(size, room);
  if (size == 0) return 0;
  uint64_t to = RangeLast(from, size);
  ZLOG(lm::kDebug, "%s alloc range duz [%llu-%llu]", tag_.c_str(), U(from), U(to));
  int rc = range_task_->Request(from, to);
  if (rc != 0) {
    ZLOG(lm::kDebug, "%s duz request failed: %d", tag_.c_str(), rc);
    OnP2PError(-1);
    return 0;
  }
  return size;
}

// A complete file needs no source any more, so it is dropped whatever the config says. Otherwise
// the source is kept closed, and after a normal end (code 0) it is opened again at once so that
// the next request finds it connecting or ready. After an error it stays closed until OpenP2P
// opens it.
void PureTask::CloseP2P(int code) {
  const bool whole_file = buffer_->IsComplete();
  if (range_task_) {
    if (config_->enable_duz_error_delete || whole_file) {
      DropRangeTask();
    } else {
      range_task_->Close(-21);
      if (code == 0 && range_task_->Open(url_, 0) == 0) {
        p2p_open_ms_ = GetSteadyTimeMs();
        SetPeerError(1);
      }
    }
  }
  if (chunk_task_) {
    if (config_->enable_chunk_error_delete || whole_file) {
      DropChunkTask();
    } else {
      chunk_task_->Close();
      if (code == 0 && chunk_task_->Open(p2p_url_, 0, 0) == 0) {
        p2p_open_ms_ = GetSteadyTimeMs();
        SetPeerError(1);
      }
    }
  }
}

// Decides, as soon as the tracker names the sizes, whether peers still suit this request. It
// returns 0 to go on. It returns -1 once the request has been answered with 416, stopped, or
// handed to OnP2PError, which may already have dropped the chunk task.
int PureTask::OnTracker(uint64_t file_size, uint32_t chunk_size) {
  ZLOG(lm::kInfo, "%s OnTracker, filesize %llu, chunk_size %u", tag_.c_str(), U(file_size),
       chunk_size);
  const PlayConfig& c = *config_;
  bool cdn_only = false;
  if (c.task_choice_filesize && file_size != 0 &&
      (file_size < c.task_choice_filesize_min || file_size > c.task_choice_filesize_max)) {
    ZLOG(lm::kDebug, "%s chunk ready, file size invalid use cdn, filesize %llu, min %llu, max %llu",
         tag_.c_str(), U(file_size), U(c.task_choice_filesize_min), U(c.task_choice_filesize_max));
    cdn_only = true;
  }
  if (!cdn_only && has_range_ && (range_end_ < range_start_ || range_start_ >= file_size)) {
    ZLOG(lm::kError, "%s on tracker request range [%llu, %llu] is not valid, return 416 to player.",
         tag_.c_str(), U(range_start_), U(range_end_));
    // As on a ready source: the peer error says the range was refused.
    SetPeerError(-3);
    if (!writer_.has_player()) {
      Stop(kPureOk);
    } else {
      if (task_info_) task_info_->SetError(-3, 0);
      writer_.Answer416(file_size);
      cdn_.Retire();
    }
    return -1;
  }
  if (!cdn_only) {
    if (file_size_ == 0) InitFileSize(file_size);
    if (file_size != file_size_) {
      OnP2PError(kPureOtherSize);
      return -1;
    }
    if (range_end_ >= file_size) range_end_ = file_size - 1;
    if (chunk_size == 0) {
      // Nothing can be asked in chunks of no bytes.
      OnP2PError(-1);
      return -1;
    }
    chunk_size_ = chunk_size;
    if (!c.task_choice_rangesize) return 0;
    uint64_t range_size = range_end_ - range_start_ + 1;
    std::pair<uint32_t, uint32_t> chunks = ConvertRangeToIndex(range_start_, range_end_);
    uint64_t covered = uint64_t{chunk_size} * chunks.second;
    // The values are unsigned, so a covered size below range_size would wrap to a huge waste; that
    // case and a zero divisor count as no waste.
    uint64_t waste = covered == 0 || covered < range_size ? 0 : (covered - range_size) * 1000 / covered;
    if (waste <= static_cast<uint64_t>(std::max(c.waste_range_ratio, 0))) return 0;
    ZLOG(lm::kDebug,
         "%s range size waste too much, range_size %llu, chunk size %u, chunk cnt %u, waste "
         "percent %llu, waste ratio %d",
         tag_.c_str(), U(range_size), chunk_size, chunks.second, U(waste), c.waste_range_ratio);
  }
  // OnP2PError lowers this further to -2, so no peer retry is armed and the request goes to the
  // CDN, or fails if the config or the CDN budget forbids that.
  p2p_budget_ = -1;
  OnP2PError(-13);
  return -1;
}

// The chunk source can now be asked. chunk_size_ has to be stored before the request at the end,
// since AllocChunkRange asks for nothing without it. A start at or beyond the file's end gets 416,
// or ends the task when no player is attached.
int PureTask::OnChunkReady(uint64_t file_size, uint32_t chunk_size) {
  if (file_size_ == 0) InitFileSize(file_size);
  if (chunk_send_mode_) buffer_->SetMode(2);
  if (file_size_ == 0 || range_start_ < file_size_) {
    if (file_size != file_size_) {
      OnP2PError(kPureOtherSize);
      return -1;
    }
    if (chunk_size == 0) {
      OnP2PError(-1);
      return -1;
    }
    if (!open_result_recorded_) {
      open_result_recorded_ = true;
      if (proxy_ != nullptr) proxy_->AddUrlOpenResult(task_id(), 1);
    }
    if (task_info_) task_info_->swarm_.rc = GetSteadyTimeMs() - p2p_open_ms_;
    SetPeerError(0);
    chunk_size_ = chunk_size;
    buffer_->SetChunkSize(chunk_size);
    RequestP2PIfNotEnd();
    return 0;
  }
  ZLOG(lm::kError,
       "%s invalid range request, start:%llu, end:%llu, file size:%llu, return 416 to player.",
       tag_.c_str(), U(range_start_), U(range_end_), U(file_size_));
  if (writer_.has_player()) {
    writer_.Answer416(file_size_);
  } else {
    Stop(kPureOk);
  }
  SetPeerError(-3);
  return 0;
}

void PureTask::AfterPeerBody(uint64_t saved) {
  CountHeld();
  if (saved != 0 && writer_.has_player()) writer_.ScheduleSend();
  // Any peer body refills the budget, even one that saved nothing new, so only errors with no body
  // between them add up. With a retry count of 3, two errors leave 1 and the next body restores 3.
  if (p2p_budget_ < config_->p2p_retry_count) p2p_budget_ = config_->p2p_retry_count;
}

int PureTask::OnChunkBody(uint32_t index, std::string& data) {
  AfterPeerBody(SaveChunkBody(index, data, chunk_send_mode_));
  return 0;
}

void PureTask::OnChunkDone() {
  ZLOG(lm::kInfo, "%s OnChunkDone", tag_.c_str());
  if (chunk_task_ && (p2p_mode_ == 0 || p2p_mode_ == 5)) {
    std::pair<uint32_t, uint32_t> counts = chunk_task_->TakeDecodeCounts();
    // Summed over all finished requests until ReportTaskInfo sends the totals and sets them back
    // to zero.
    decoded_fast_ += counts.first;
    decoded_slow_ += counts.second;
  }
  RequestP2PIfNotEnd();
}

void PureTask::OnRangeReady() {
  ZLOG(lm::kInfo, "%s OnDUZReady", tag_.c_str());
  if (task_info_) task_info_->swarm_.rc = GetSteadyTimeMs() - p2p_open_ms_;
  SetPeerError(0);
  RequestP2PIfNotEnd();
}

int PureTask::OnRangeHead(const RangeHead& head) {
  for (const auto& h : head.headers) {
    ZLOG(lm::kInfo, "%s OnDUZHead: [%s: %s]", tag_.c_str(), h.first.c_str(),
         lm::HeaderForLog(h.first, h.second).c_str());
  }
  if (file_size_ == 0) InitFileSize(head.file_size);
  if (head.file_size == file_size_) return 0;
  OnP2PError(kPureOtherSize);
  return kPureOtherSize;
}

int PureTask::OnRangeBody(const RangeBody& body) {
  AfterPeerBody(SaveRangeBody(body));
  return 0;
}

void PureTask::OnRangeDone() {
  ZLOG(lm::kInfo, "%s OnDUZDone", tag_.c_str());
  RequestP2PIfNotEnd();
}

// Common end of peer failures: the source is closed or dropped, one try is taken from the budget,
// and the next road is chosen. With p2p_retry_count 1 the first error leaves 0 and retries after
// peer_check_interval; the second leaves -1 and moves to the CDN. With p2p_only set or no CDN
// retry left, the failure timer is armed instead.
void PureTask::OnP2PError(int code) {
  SetPeerError(code);
  if (range_task_) {
    ZLOG(lm::kError, "%s OnRangeTaskError:%d", tag_.c_str(), code);
    if (config_->enable_duz_error_delete) {
      DropRangeTask();
    } else {
      range_task_->Close(-21);
    }
  } else {
    ZLOG(lm::kError, "%s OnChunkTaskError:%d", tag_.c_str(), code);
  }
  if (chunk_task_) {
    // Opened but not yet ready counts as a failed open. The status must be read before the task is
    // dropped or closed below.
    if (chunk_task_->status() == ChunkTask::Status::Opened && !open_result_recorded_) {
      open_result_recorded_ = true;
      if (proxy_ != nullptr) proxy_->AddUrlOpenResult(task_id(), 0);
    }
    if (config_->enable_chunk_error_delete) {
      DropChunkTask();
    } else {
      chunk_task_->Close();
    }
  }
  p2p_budget_ -= 1;
  if (p2p_budget_ >= 0) {
    p2p_timer_.Start(static_cast<uint64_t>(std::max(config_->peer_check_interval, 0)));
  } else if (!config_->p2p_only && cdn_.HasRetry()) {
    cdn_timer_.Start(0);
  } else {
    error_code_ = code;
    fail_timer_.Start(0);
  }
}

// A hole in the buffer is filled first and sets the size exactly. Without one, an open range asks
// for open_length bytes and a closed one for its full length, counted from range_start_ even if
// from lies further on; RangeLast then cuts the end to the range.
uint64_t PureTask::NextRangeSize(uint64_t open_length, uint64_t* from) const {
  uint64_t gap = buffer_->GetChunkGap();
  *from = buffer_->GetRecvOffset();
  if (gap != 0) {
    ZLOG(lm::kDebug, "%s gap size: %llu, range start:%llu", tag_.c_str(), U(gap), U(*from));
    return gap;
  }
  return range_end_ == kOpenEnd ? open_length : range_end_ - range_start_ + 1;
}

// The last byte is inclusive: from 100 with size 50 gives 149. Size must not be 0, and the callers
// return before that.
uint64_t PureTask::RangeLast(uint64_t from, uint64_t size) const {
  uint64_t to = from + (size - 1);
  if (to < from) to = kOpenEnd;  // wrapped
  return std::min(range_end_, to);
}

// The budget is split evenly among the files being served, but a share never falls below
// kMinHeldBytes nor rises above the configured buffer size. A count of 0 is taken as 1 to keep the
// division valid.
uint64_t PureTask::FileShare() const {
  const uint64_t configured = static_cast<uint64_t>(std::max<int64_t>(config_->send_buffer_size, 1));
  if (proxy_ == nullptr) return std::min(configured, HeldBytesLedger::kDefaultBudgetBytes);
  const uint64_t files = std::max<uint64_t>(proxy_->TaskIdCount(TaskKind::kPure), 1);
  return std::min(configured, std::max(kMinHeldBytes, proxy_->held_bytes()->budget_bytes() / files));
}

void PureTask::CountHeld(uint64_t held) {
  if (proxy_ != nullptr) proxy_->held_bytes()->Set(&held_counted_, held);
}

uint64_t PureTask::SendBound() const {
  const uint64_t share = FileShare();
  if (proxy_ == nullptr) return share;
  // A file's share shrinks as files are added, but what a download took
  // while there were fewer stays until its player reads it; so the budget
  // goes first to what the downloads hold, whatever order they came in.
  // The others' part is exact however old this task's own entry is.
  const HeldBytesLedger& ledger = *proxy_->held_bytes();
  const uint64_t others = ledger.total() - held_counted_;
  const uint64_t left = others < ledger.budget_bytes() ? ledger.budget_bytes() - others : 0;
  // With a budget of 100 units, a share of 25 and 90 held by others, left is 10 and becomes the
  // bound, unless kMinHeldBytes is larger. That floor keeps a late task moving when the budget is
  // already used up.
  return std::min(share, std::max(kMinHeldBytes, left));
}

uint64_t PureTask::RequestCdnRange() {
  if (IsDownloadEnd()) return 0;
  // One CDN request at a time; a busy stream is left to finish.
  if (!cdn_.IsIdle()) return 0;
  // A slow player: ask the source for nothing more until its queue drains.
  if (AboveBound()) {
    writer_.WaitForDrain();
    return 0;
  }
  cdn_.Prepare(url_, *config_, request_.headers);
  // Start and end are unknown while the suffix is pending, so no offsets can be computed and the
  // suffix itself is sent to the CDN.
  if (suffix_pending_) return RequestCdnSuffix(kPureCdnRefused);
  uint64_t from = 0;
  const uint64_t open_length = static_cast<uint64_t>(std::max(config_->cdn_range_length, 1));
  uint64_t size = NextRangeSize(open_length, &from);
  if (size == 0) return 0;
  uint64_t to = RangeLast(from, size);
  return RequestCdnBytes(from, to, size, kPureCdnRefused);
}

void PureTask::BeforeCdnHead(const RangeHead& head) {
  if (chunk_send_mode_) buffer_->SetMode(1);
}

int PureTask::OnCdnRange(const RangeHead& head, HeaderMap headers) {
  if (suffix_pending_) {
    ResolveSuffixLogged(head.file_size);
    // Start gave the buffer its range before the suffix had real offsets, so it is set again
    // before the head is accepted and body bytes arrive.
    buffer_->SetRange(range_start_, range_end_);
  }
  return AcceptCdnRange(head, std::move(headers), kPureOtherSize);
}

void PureTask::SendData(bool force) {
  SendPlayerData(force, SendBound(), 0, chunk_send_mode_);
}

void PureTask::OnWritable() {
  // A send moves only this task's own entry, which the bound leaves out: the
  // bound after it is the one before.
  const uint64_t bound = SendBound();
  SendPlayerData(false, bound, 0, chunk_send_mode_);
  AfterHeldChange(bound);
}

void PureTask::OnDrained() {
  CountHeld();  // the player took what was queued
  // A stopped task, or one whose failure is already on its way, must not start new requests.
  if (state_ != 1 || fail_timer_.IsActive()) return;
  // Resume the CDN when it stopped on the bound between two ranges.
  if (p2p_budget_ < 0 && cdn_.IsIdle()) {
    // A retry waiting out its delay keeps it.
    if (!cdn_timer_.IsActive()) cdn_timer_.Start(0);
    return;
  }
  // A ready, idle peer source waited on the bound for its next request.
  RequestP2PIfNotEnd();
}

// Final rates and the task info are reported before CloseP2P, because reopening a source there
// writes a new peer error value into that info. LeaveRunning guards the whole body, so when it
// refuses, nothing is reported or closed.
void PureTask::Stop(int code) {
  if (!LeaveRunning(code)) return;
  download_end_ = true;
  p2p_timer_.Stop();
  rate_timer_.Stop();
  cdn_timer_.Stop();
  OnRateTick();
  ReportTaskInfo(code);
  cdn_.Retire();
  CloseP2P(code);
  if (!reduce_cycle_report_) cycle_.Stop();
  CountHeld();
  delete_timer_.Start(static_cast<uint64_t>(std::max(config_->delete_task_time, 0)));
  LogPlayStop(true);
  if (proxy_ != nullptr) proxy_->OnTaskStopped();
}

void PureTask::ReportTaskInfo(int code) {
  if (!task_info_) return;
  FillTaskInfoHead(task_info_.get(), p2p_mode_);
  // The mode is widened with its sign before the unsigned cast, so -1 is sent as
  // 18446744073709551615.
  task_info_->SetInfoNumber("tt", static_cast<uint64_t>(static_cast<int64_t>(p2p_mode_)));
  task_info_->SetInfoNumber("suc", decoded_fast_);
  task_info_->SetInfoNumber("fac", decoded_slow_);
  decoded_fast_ = decoded_slow_ = 0;
  if (peer_stats_) peer_stats_->set_start_count(task_info_->start_count_);
  task_info_->error_code_ = code;
  task_info_->Report();
  ReportPeerStats();
}

void PureTask::ReportCycle() {
  if (context_->report_manager_) context_->report_manager_->AddRecord(&cycle_, tag_, false);
}

// Runs each second from rate_timer_ and once more from Stop, which covers the part of a second
// since the last tick.
void PureTask::OnRateTick() { ReportRates(kPureSnapshotMode); }

}  // namespace zq
