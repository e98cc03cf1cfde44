/*
 * Downloads a byte range as pieces spread over several connected peers and hands the bytes to the
 * owner in order. Open starts the connections, the first ready peer allows Request, and TryRequest
 * then cuts pieces at curr_range_pos_ while the window and the connection limit permit. Bytes at
 * recv_offset_ go straight to the owner; bytes ahead of it wait in piece_recv_ for
 * DeliverReadyData. Failed, late and timed-out pieces meet in DealWithRangeError, which resumes
 * them on another peer. Done and error callbacks may delete the task, so the functions that make
 * them return straight afterwards.
 */
#include "quendix/src/core/http/multi_http_task.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <utility>
#include <vector>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/http_config.h"
#include "quendix/src/core/http/http_peer.h"
#include "quendix/src/core/http/http_task.h"
#include "quendix/src/core/http/multi_http_rules.h"
#include "quendix/src/core/stats/rate_sampler.h"
#include "quendix/src/core/stats/stats_cycle.h"
#include "quendix/src/core/stats/stats_peer_stats.h"

namespace zq {
namespace {

// Numbers the tasks of the process from 1, so that log lines of two tasks with the same owner tag
// can be told apart.
std::atomic<uint32_t> g_multi_task_counter{0};

using ull = unsigned long long;

// A missing header counts as a miss. The values are compared exactly, including case, and a stale
// copy counts as a hit.
bool IsMultiCacheHit(const HeaderMap& headers) {
  auto it = headers.find("x-cache-status");
  if (it == headers.end()) return false;
  const std::string& v = it->second;
  return v == "DISK_HIT" || v == "SSD_HIT" || v == "MEM_HIT" || v == "STALE";
}

// A label that only names a peer (rate samples and rated hosts are keyed by it).
std::string MakeRandomHostLabel(int count) {
  // Seeded once and shared by later calls. The generator has no locking, so calls must not run at
  // the same time on two threads.
  static std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> letter(65, 90);
  std::string out;
  // Appends the number's two decimal digits, not a character: a draw of 65 adds "65", so a count
  // of 20 yields 40 digits.
  for (int i = 0; i < count; ++i) out += std::to_string(letter(generator));
  return out;
}

// Settings are signed; a plain cast would turn -1 into a huge interval or window, while this makes
// it 0.
uint64_t NonNegative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

// Saturates instead of wrapping: 2^32 + 5 becomes 4294967295, not 5.
uint32_t ClampU32(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)); }

}  // namespace

// Copies the starting limits out of the config and binds each timer to its handler. No timer runs
// and no connection exists until Open.
MultiHttpTask::MultiHttpTask(Context* context, std::shared_ptr<HttpConfig> config,
                             StatsCycle* stats_cycle, std::string owner_tag)
    : context_(context),
      config_(std::move(config)),
      stats_cycle_(stats_cycle),
      piece_recv_(context != nullptr ? &context->piece_buffer_pool_ : nullptr) {
  tag_ = std::move(owner_tag) + "[MultiHttpTask " + std::to_string(++g_multi_task_counter) + "]";
  if (!config_) config_ = std::make_shared<HttpConfig>(tag_);
  clock_ = [] { return GetSteadyTimeMs(); };
  range_chunk_size_ = NonNegative(config_->range_chunk_size);
  // At least 1, since TryRequest sends nothing when the limit is 0.
  http_multi_conn_max_ = std::max<uint64_t>(1, config_->http_multi_conn_max);
  max_connect_retry_times_ = config_->max_http_connect_retry_times;
  // Looks at the configured maximum, not at http_multi_conn_max_, so a later DegradeToSingleTask
  // does not switch this on.
  force_same_peer_ =
      config_->enable_force_request_with_same_peer && config_->http_multi_conn_max == 1;
  SetAttribute("ht", "2");
  struct event_base* base = context_->event_base_;
  request_timer_.Init(base, [this] { TryRequest(); });
  check_timer_.Init(base, [this] { CheckRangeRequest(); });
  deliver_timer_.Init(base, [this] { (void)DeliverReadyData(); });
  rate_update_timer_.Init(base, [this] { UpdateRate(); });
  ready_timeout_timer_.Init(base, [this] { OnReadyTimeout(); });
  pre_connect_timer_.Init(base, [this] { (void)PeerPreConnect(); });
  graveyard_.Init(base);
  ZLOG(lm::kInfo, "%s CREATE", tag_.c_str());
}

MultiHttpTask::~MultiHttpTask() {
  // Goes first, so that nothing set off by the closing below can reach an owner that is in the
  // middle of destroying the task.
  DropCallbacks();
  // Does nothing when the owner has already closed the task; otherwise the peers still in use
  // report this code as the end of their range.
  CloseCommon(kEdgeNoNode);
  rated_hosts_.clear();
  ZLOG(lm::kInfo, "%s MultiHttpTask DELETE", tag_.c_str());
}

int MultiHttpTask::Open(std::string url, unsigned ready_timeout_ms) {
  // A closed task may be opened again. file_size_ is not reset below, so nodes reached after a
  // second Open must still announce the size learned before.
  if (status_ != kRangeTaskInit && status_ != kRangeTaskClosed) {
    ZLOG(lm::kError, "%s can not open when status is %d", tag_.c_str(), status_);
    return kEdgeWrongState;
  }
  ZLOG(lm::kInfo, "%s open task, status:%d, url:%s", tag_.c_str(), status_, lm::UrlForLog(url).c_str());
  url_ = std::move(url);
  // The zero delay runs PeerPreConnect from the event loop after Open has returned, so a
  // connection that fails at once cannot call the owner back from inside Open. Other modes start
  // no connection here.
  if (duz_mode_ == 0) pre_connect_timer_.Start(0);
  ready_timeout_timer_.Start(ready_timeout_ms != 0 ? ready_timeout_ms
                                                   : config_->task_ready_timeout);
  status_ = kRangeTaskOpening;
  curr_range_pos_ = 0;
  range_length_ = 0;
  range_inflight_.clear();
  piece_recv_.Clear();
  http_connect_retry_times_ = 0;
  head_sent_ = false;
  later_piece_retry_times_ = 0;
  return 0;
}

int MultiHttpTask::Request(uint64_t start, uint64_t end) {
  // One request runs at a time: the status returns to Ready in OnMultiHttpTaskDone, and until then
  // a second call is refused.
  if (status_ != kRangeTaskReady) {
    ZLOG(lm::kError, "%s Request status is not 'Ready': %d", tag_.c_str(), status_);
    return kEdgeWrongState;
  }
  if (end < start) {
    ZLOG(lm::kError, "%s Request out of range, start:%llu end:%llu", tag_.c_str(),
         static_cast<ull>(start), static_cast<ull>(end));
    return kEdgeBadRange;
  }
  // Before the first head the size is 0 and the end stays as asked. With a known size of 1000, a
  // request for 900 to 2000 becomes 900 to 999.
  if (file_size_ != 0 && end >= file_size_) end = file_size_ - 1;
  range_start_ = start;
  range_end_ = end;
  recv_offset_ = start;
  curr_range_pos_ = start;
  ZLOG(lm::kInfo, "%s request range start:%llu, rang end:%llu", tag_.c_str(),
       static_cast<ull>(start), static_cast<ull>(end));
  // Fires from the event loop, so the status and counters set below are in place before TryRequest
  // reads them.
  request_timer_.Start(0);
  const uint64_t check_ms = NonNegative(config_->http_request_check_interval);
  // Repeats even when no data arrives, which is how a silent peer and a stalled delivery point get
  // noticed.
  check_timer_.Start(check_ms, check_ms);
  range_inflight_.clear();
  piece_recv_.Clear();
  status_ = kRangeTaskRequesting;
  send_bytes_ = 0;
  last_send_bytes_ = 0;
  single_http_task_speed_ = 0;
  // Lets RecordHistorySpeed take one new sample for this request, either when it finishes or when
  // the task closes.
  has_got_task_history_speed_ = false;
  // The ban set by UpdateRate lasts for one request; a new one may try several connections again.
  forbid_multi_http_task_ = false;
  request_start_time_ = Now();
  // Read once per request. MultiHttpTaskStrategy uses it as early evidence while the task has no
  // speed of its own; without a sampler it is 0 and counts for nothing.
  cdn_speed_ = context_->rate_sampler_ ? context_->rate_sampler_->GetCdnAvgSpeed() : 0;
  return 0;
}

// Bytes planned past the delivery point, whether still in flight or already stored. With
// curr_range_pos_ 500 and recv_offset_ 200 it is 300; it is 0 when delivery has caught up.
uint64_t MultiHttpTask::WindowFill() const {
  return curr_range_pos_ > recv_offset_ ? curr_range_pos_ - recv_offset_ : 0;
}

// Fills the window. May delete this (through an empty pool's tracker
// request, which only schedules; and OnError's owner callback).
void MultiHttpTask::TryRequest() {
  // A pass scheduled just before the range finished can still fire, because OnMultiHttpTaskDone
  // leaves request_timer_ alone. This check drops it.
  if (status_ != kRangeTaskRequesting) return;
  // Has to run before the loop, since it may change both range_chunk_size_ and
  // http_multi_conn_max_, which the loop reads.
  MultiHttpTaskStrategy();
  size_t n = range_inflight_.size();
  const uint64_t window = NonNegative(config_->range_slide_window_size);
  while (n < http_multi_conn_max_) {
    // The window is tested before a piece is added, so the last one may overshoot it. With a
    // window of 1000 and pieces of 400, fills of 0, 400 and 800 pass and 1200 stops the loop.
    if ((file_size_ != 0 && curr_range_pos_ >= file_size_) || curr_range_pos_ > range_end_ ||
        WindowFill() > window) {
      if (config_->verbose_log) {
        ZLOG(lm::kDebug,
             "%s TryRequest, curr_range_pos_=%llu, range_end_=%llu, range_length_=%llu, "
             "file_size_:%llu, return...",
             tag_.c_str(), static_cast<ull>(curr_range_pos_), static_cast<ull>(range_end_),
             static_cast<ull>(range_length_), static_cast<ull>(file_size_));
      }
      return;
    }
    HttpPeer* peer = SelectOptimalPeers(nullptr);
    // Either no connection is in use or all of them are busy. The position has not moved, so a
    // later pass starts with the same bytes.
    if (peer == nullptr) {
      ZLOG(lm::kDebug, "%s TryRequest, select peer failed, return", tag_.c_str());
      return;
    }
    const uint64_t now = Now();
    // Both ends are inclusive, hence the + 1. The check above guarantees curr_range_pos_ <=
    // range_end_, so this is at least 1.
    const uint64_t left = range_end_ - curr_range_pos_ + 1;
    uint64_t size = std::min(range_chunk_size_, left);
    if (config_->enable_change_range_size_via_speed) {
      auto it = peer_req_info_map_.find(peer);
      if (it != peer_req_info_map_.end()) {
        // A tuned length stops at the range end like the default one.
        size = std::min<uint64_t>(std::max<uint32_t>(it->second.range_size, 1), left);
        it->second.request_ts = now;
      } else {
        // The first piece sent to a peer records its own length, which is the starting point that
        // ChangeRangeSizeViaSpeed scales later.
        PeerReqInfo info;
        info.range_size = ClampU32(size);
        info.request_ts = now;
        peer_req_info_map_[peer] = info;
      }
    }
    const uint64_t pos = curr_range_pos_;
    const uint64_t last = pos + size - 1;
    peer->AssumeFileSize(file_size_);  // every node must announce the known size
    const int rc = peer->Request(pos, last);
    if (rc != 0) {
      ZLOG(lm::kError, "%s TryRequest peer(%s) Request [%llu, %llu] failed(%d)", tag_.c_str(),
           peer->tag().c_str(), static_cast<ull>(pos), static_cast<ull>(last), rc);
      // The peer is dropped but curr_range_pos_ stays, so the next round of the loop offers the
      // same bytes to another peer.
      ReleaseHttpPeer(inuse_conn_, peer);
      pre_connect_timer_.Start(0);
    } else {
      if (force_same_peer_) last_peer_ = peer;
      RangeInfo piece;
      piece.range_start = pos;
      piece.range_end = last;
      // The allowance covers one extra chunk: a piece of 1,000,000 bytes with the same chunk size
      // at 500,000 bytes/s gets 4,000 ms, not 2,000.
      piece.timeout_ts = multi_http::PieceDeadline(now, size, range_chunk_size_,
                                                   config_->http_dl_speed);
      piece.http_peer = peer;
      piece.status = kReqSent;
      piece.request_start_ts = now;
      range_inflight_.push_back(piece);
      // The store takes an exclusive end, while RangeInfo keeps the inclusive one: a piece of 100
      // bytes at 0 is 0 to 99 in flight and 0 to 100 here.
      piece_recv_.Add(pos, pos + size, peer);
      curr_range_pos_ += size;
      range_length_ += size;
    }
    // Refused sends count as well, so a pass makes a bounded number of attempts even when every
    // peer refuses.
    ++n;
  }
}

// Removes the first match and gives the caller its copy, which must be pushed back for the piece
// to stay in flight. Pointers to the removed element are invalid afterwards; out is left untouched
// when nothing matches.
bool MultiHttpTask::TakePiece(const std::function<bool(const RangeInfo&)>& pred,
                              RangeInfo* out) {
  for (auto it = range_inflight_.begin(); it != range_inflight_.end(); ++it) {
    if (pred(*it)) {
      *out = *it;
      range_inflight_.erase(it);
      return true;
    }
  }
  return false;
}

// May delete this.
int MultiHttpTask::OnRangeHead(HttpPeer* peer, const RangeHead& head) {
  if (config_->verbose_log) {
    ZLOG(lm::kDebug, "%s peer:%s OnRangeHead: status code %u, file_size:%llu, peer:%s",
         tag_.c_str(), peer->tag().c_str(), static_cast<unsigned>(head.status_code),
         static_cast<ull>(head.file_size), peer->GetIp().c_str());
  }
  const uint64_t peer_start = peer->GetRangeStart();
  // Matched by peer and start together. It stays null when the piece was taken from this peer in
  // the meantime; the head is still checked and may still supply the file size, but there is
  // nothing to retry.
  RangeInfo* found = nullptr;
  for (RangeInfo& piece : range_inflight_) {
    if (piece.http_peer == peer && piece.range_start == peer_start) {
      found = &piece;
      break;
    }
  }
  if (found != nullptr) found->status = kRcvHead;
  // DealWithRangeError may delete the task, so after it this returns its own copy of the code and
  // reads no member. Without a matching piece the code is returned and no retry begins.
  auto fail = [&](int code, const char* what) {
    if (found == nullptr) return code;
    RangeInfo piece;
    TakePiece([peer](const RangeInfo& p) { return p.http_peer == peer; }, &piece);
    ZLOG(lm::kInfo, "%s OnRangeHead call DealWithRangeError with %s", tag_.c_str(), what);
    (void)DealWithRangeError(piece, code);
    return code;
  };
  if (head.status_code == 206 && head.file_size == 0) {
    // "bytes a-b/*": the pieces cannot be planned without the total.
    ZLOG(lm::kError, "%s %s OnRangeHead: no total in the answer", tag_.c_str(), peer->tag().c_str());
    return fail(kEdgeOtherSize, "HttpError::FileSizeDiffer(-20)");
  }
  if (head.status_code == 206) {
    // The first accepted head fixes the total. Later heads must agree with it, otherwise pieces of
    // two different files would be joined into one range.
    if (file_size_ == 0) {
      file_size_ = head.file_size;
      media_size_ = head.file_size;
    } else if (head.file_size != file_size_) {
      ZLOG(lm::kError, "%s %s OnRangeHead: header file size(%llu) diff with file_size_(%llu)",
           tag_.c_str(), peer->tag().c_str(), static_cast<ull>(head.file_size),
           static_cast<ull>(file_size_));
      return fail(kEdgeOtherSize, "HttpError::FileSizeDiffer(-20)");
    }
    hit_cache_ = IsMultiCacheHit(head.headers);
    if (config_->verbose_log) {
      ZLOG(lm::kDebug, "%s hit cache: %s", tag_.c_str(), hit_cache_ ? "true" : "false");
    }
    // The flag is cleared in Open, not in Request, so the owner gets one head per Open however
    // many pieces or requests follow.
    if (head_sent_) return 0;
    head_sent_ = true;
    RangeHead out;
    out.status_code = head.status_code;
    out.headers = head.headers;
    out.file_size = head.file_size;
    out.partial = head.partial;
    // The owner sees the bounds of its whole request, although the headers are those of whichever
    // piece was answered first.
    out.range_start = range_start_;
    out.range_end = range_end_;
    // A local copy keeps the callable alive if the owner deletes the task while it runs.
    auto callback = onHeadCallback_;
    return callback ? callback(out) : 0;
  }
  ZLOG(lm::kError, "%s %s OnRangeHead: header status code(%d)", tag_.c_str(),
       peer->tag().c_str(), head.status_code);
  return fail(kEdgeHeadRefused, "HttpError::HttpCodeError(-4)");
}

// Sorts a body three ways: bytes already delivered are waste, bytes ahead of recv_offset_ are
// stored, and bytes at it go to the owner at once. A negative return passes the owner's abort on
// to the peer.
int MultiHttpTask::OnRangeBody(HttpPeer* peer, const RangeBody& body) {
  if (config_->verbose_log) {
    ZLOG(lm::kDebug, "%s peer:%s, OnRangeBody: off:%llu len:%zu, status:%d", tag_.c_str(),
         peer->tag().c_str(), static_cast<ull>(body.offset), body.length, status_);
  }
  const int type = peer->peer_info_.type;
  // Counted before any sorting, so the waste recorded further down is a part of this total and not
  // an addition to it.
  if (stats_cycle_ != nullptr) {
    stats_cycle_->AddDownloadBytes(ClampU32(body.length), type, peer->GetIpFamily());
  }
  auto waste = [&](uint64_t bytes) {
    if (stats_cycle_ != nullptr && bytes != 0) stats_cycle_->AddWasteBytes(ClampU32(bytes), type);
  };
  // With recv_offset_ at 500, a body at 400 of 100 bytes ends exactly there and is all waste; one
  // of 150 bytes goes on, and 50 of its bytes are new.
  if (status_ != kRangeTaskRequesting || body.offset + body.length <= recv_offset_) {
    ZLOG(lm::kDebug, "%s OnRangeBody peer:%s status is %d, recode waste bytes off:%llu len:%zu",
         tag_.c_str(), peer->tag().c_str(), status_, static_cast<ull>(body.offset), body.length);
    waste(body.length);
    return 0;
  }
  for (RangeInfo& piece : range_inflight_) {
    if (piece.range_start > body.offset || body.offset > piece.range_end) continue;
    if (piece.status == kRcvHead) {
      piece.status = kRcvBody;
      break;
    }
    if (piece.status == kRcvBody) continue;
    // The piece covering this offset has had no head for its current request, so the bytes come
    // from an earlier sender. Taking them would mix two senders in one piece.
    ZLOG(lm::kDebug, "%s peer:%s, OnRangeBody range[%llu, %llu], status:%d, not RcvBody, "
         "assign as waste", tag_.c_str(), peer->tag().c_str(), static_cast<ull>(piece.range_start),
         static_cast<ull>(piece.range_end), piece.status);
    waste(body.length);
    return 0;
  }
  if (body.offset > recv_offset_) {
    if (piece_recv_.Store(peer, peer->GetRangeStart(), body.offset, body.data, body.length) == 0) {
      // A body that does not continue its piece exactly is dropped.
      if (const PieceStore::Piece* elem = piece_recv_.Find(peer, peer->GetRangeStart())) {
        ZLOG(lm::kDebug, "%s StorePieceData elem[peer:%p, %llu, %llu], input[peer:%p, %llu, %llu]",
             tag_.c_str(), static_cast<const void*>(elem->peer), static_cast<ull>(elem->start),
             static_cast<ull>(elem->recv_end), static_cast<const void*>(peer), static_cast<ull>(body.offset),
             static_cast<ull>(body.length));
      }
      waste(body.length);
    }
    peak_stored_bytes_ = std::max(peak_stored_bytes_, piece_recv_.stored_bytes());
    // This body cannot be delivered yet because it starts past recv_offset_, but the pass also
    // starts the clock that notices a missing front piece.
    deliver_timer_.Start(0);
    return 0;
  }
  // Leading bytes the owner already has. For a body at 400 of 150 bytes and recv_offset_ 500, skip
  // is 100 and the last 50 are handed over.
  const uint64_t skip = recv_offset_ - body.offset;
  const size_t length = static_cast<size_t>(body.length - skip);
  const int rc = HandToOwner(body.data + skip, length, /*ip_family=*/0);
  // The owner refused, so recv_offset_ stays where it was and the bytes do not count as delivered.
  if (rc < 0) {
    ZLOG(lm::kInfo, "%s peer:%s OnRangeBody, recv user abort signal", tag_.c_str(),
         peer->tag().c_str());
    return rc;
  }
  recv_offset_ += length;
  if (skip != 0) {
    waste(skip);
    ZLOG(lm::kDebug, "%s peer:%s OnRangeBody, recv_offset:%llu, body.offset:%llu, waste:%zu",
         tag_.c_str(), peer->tag().c_str(), static_cast<ull>(recv_offset_),
         static_cast<ull>(body.offset), static_cast<size_t>(skip));
  }
  // Delivery moved, so both the clock and the retry count of the later-piece rule start over.
  later_piece_ts_ = 0;
  later_piece_retry_times_ = 0;
  // The delivery point may have reached bytes already stored: hand them over
  // now rather than at the next check tick.
  if (piece_recv_.ReadyAt(recv_offset_).length > 0) deliver_timer_.Start(0);
  return 0;
}

// May delete this.
void MultiHttpTask::OnRangeDone(HttpPeer* peer) {
  if (config_->verbose_log) {
    ZLOG(lm::kDebug, "%s peer:%s OnRangeDone, is_idle:%d", tag_.c_str(), peer->tag().c_str(),
         peer->IsIdle() ? 1 : 0);
  }
  // Kept just for the single-connection mode, where ChooseMultiMode weighs it; with several
  // connections one peer's speed says little about the task, so it is 0.
  single_http_task_speed_ = http_multi_conn_max_ == 1 ? peer->GetSpeed() : 0;
  if (config_->enable_change_range_size_via_speed) {
    auto it = peer_req_info_map_.find(peer);
    if (it != peer_req_info_map_.end()) {
      uint64_t speed = 0;
      if (config_->speed_history_params[0] != 0 && context_->rate_sampler_) {
        speed = context_->rate_sampler_->GetPeerRate(peer->peer_info_.host_name,
                                                     peer->peer_info_.type);
      } else {
        const uint64_t elapsed = Now() - it->second.request_ts;
        // A piece of 500,000 bytes finished after 250 ms gives 2,000,000 bytes/s. A finish within
        // the same millisecond gives 0 rather than a division by zero.
        speed = elapsed == 0 ? 0 : uint64_t{it->second.range_size} * 1000 / elapsed;
      }
      // The length is tuned before the history is updated, so the new speed is compared with
      // earlier pieces and not with an average that already contains it.
      ChangeRangeSizeViaSpeed(peer, ClampU32(speed));
      UpdatePeerHistorySpeed(peer, ClampU32(speed));
    }
  }
  // From now on GetKnownPeerRate asks the sampler about this host instead of answering 0.
  rated_hosts_[peer->peer_info_.host_name] = true;
  const uint64_t peer_start = peer->GetRangeStart();
  const uint64_t peer_end = peer_start + peer->GetRangeLength();
  bool closed = false;
  for (auto it = range_inflight_.begin(); it != range_inflight_.end(); ++it) {
    // Peer, start and status must all fit. A piece that has since moved to another peer, or
    // restarted from a later byte, is not closed by the old transfer ending.
    if (it->http_peer != peer || it->status != kRcvBody || it->range_start != peer_start ||
        it->range_end < peer_end) {
      continue;
    }
    it->status = kRcvDone;
    const uint64_t length = it->range_end - it->range_start + 1;
    range_length_ = range_length_ > length ? range_length_ - length : 0;
    ZLOG(lm::kDebug, "%s %s OnRangeDone, Range Close, range_length_=%llu, http_peer=%p",
         tag_.c_str(), peer->tag().c_str(), static_cast<ull>(range_length_),
         static_cast<void*>(peer));
    range_inflight_.erase(it);
    closed = true;
    break;
  }
  // Completion is judged by delivery, not by the last piece to arrive. If the final piece ends
  // while an earlier one is missing, DeliverReadyData finishes the request later.
  if (status_ == kRangeTaskRequesting && recv_offset_ > range_end_) {
    ZLOG(lm::kInfo, "%s peer:%s OnRangeDone, recv_offset_[%llu]>range_end_[%llu], call "
         "OnMultiHttpTaskDone", tag_.c_str(), peer->tag().c_str(), static_cast<ull>(recv_offset_),
         static_cast<ull>(range_end_));
    OnMultiHttpTaskDone();
    return;
  }
  // Needs a freed slot and room in the window; otherwise the next check tick looks again.
  if (closed && WindowFill() < NonNegative(config_->range_slide_window_size) &&
      range_inflight_.size() < http_multi_conn_max_) {
    request_timer_.Start(0);
  }
}

// May delete this.
void MultiHttpTask::OnRangeError(HttpPeer* peer, int code) {
  ZLOG(lm::kError, "%s OnRangeError:%d, peer:%p, peer's tag:%s, range[%llu, %llu]", tag_.c_str(),
       code, static_cast<void*>(peer), peer->tag().c_str(),
       static_cast<ull>(peer->GetRangeStart()),
       static_cast<ull>(peer->GetRangeStart() + peer->GetRangeLength()));
  // While nothing is connected yet, repeated failures end the opening early instead of letting the
  // owner wait for the ready timeout.
  if (status_ == kRangeTaskOpening && inuse_conn_.empty()) {
    if (ConnectFailedTooOften()) {
      ZLOG(lm::kError, "%s OnRangeError, peer:%s pre connect error. peers: %llu status: %lld, "
           "call OnError(%d)", tag_.c_str(), peer->tag().c_str(),
           static_cast<ull>(prepare_conn_.size()), static_cast<long long>(status_), code);
      // Stopped before OnError, which may delete the task; left running, it could report a second
      // error for the same opening.
      ready_timeout_timer_.Stop();
      OnError(code);
      return;
    }
  }
  RangeInfo piece;
  // A peer with no piece (a pre-connection, or one whose piece was already
  // taken away) is replaced; a one-byte piece is a piece like any other.
  if (!TakePiece([peer](const RangeInfo& p) { return p.http_peer == peer; }, &piece)) {
    if (!ReleaseHttpPeer(prepare_conn_, peer) && peer != nullptr) {
      ReleaseHttpPeer(inuse_conn_, peer);
    }
    pre_connect_timer_.Start(0);
    return;
  }
  ZLOG(lm::kInfo, "%s OnRangeError call DealWithRangeError with code:%d", tag_.c_str(), code);
  (void)DealWithRangeError(piece, code);
}

// May delete this (false).
bool MultiHttpTask::DealWithRangeError(RangeInfo piece, int code) {
  ZLOG(lm::kInfo, "%s DealWithRangeError:code:%d", tag_.c_str(), code);
  uint64_t done = 0;
  // These two codes arise at the head, before any body of the attempt, so the piece keeps its
  // start and nothing counts as done.
  if (code != kEdgeOtherSize && code != kEdgeHeadRefused) {
    uint64_t stored_end = 0;
    const bool has_stored = piece_recv_.StoredEnd(piece.range_start, &stored_end);
    if (!has_stored) {
      ZLOG(lm::kError, "%s DealWithRangeError call GetRetryRangeOffset, fetch start_offset "
           "failed", tag_.c_str());
    }
    // A piece of 1000 to 1999 with bytes stored up to 1400 and delivery at 1000 resumes at 1400
    // with 400 done; range_length_ then drops by 400.
    const multi_http::RetryOffset resume =
        multi_http::ResumePoint(piece.range_start, has_stored, stored_end, recv_offset_);
    if (recv_offset_ > piece.range_start && recv_offset_ == resume.start) {
      ZLOG(lm::kDebug, "%s revise data_dl_len:%llu, range_start_offset:%llu", tag_.c_str(),
           static_cast<ull>(resume.done), static_cast<ull>(resume.start));
    }
    done = resume.done;
    range_length_ = range_length_ > done ? range_length_ - done : 0;
    // A slow range that still brought bytes gets its retries back; one that
    // brought none spends them like any failure.
    if (code == kEdgeSlowSpeed && resume.start > piece.range_start) piece.retry_times = 0;
    piece.range_start = resume.start;
  }
  ZLOG(lm::kInfo, "%s DealWithRangeError, Range request retry [%d] times, range:[%llu, %llu], "
       "code:%d", tag_.c_str(), piece.retry_times, static_cast<ull>(piece.range_start),
       static_cast<ull>(piece.range_end), code);
  ++piece.retry_times;
  // With a limit of 3, the first three failures are retried and the fourth is reported. The caller
  // gets false and must touch no member, as the owner may have deleted the task.
  if (piece.retry_times > config_->range_max_retry_times) {
    ZLOG(lm::kError, "%s DealWithRangeError, range:[%llu, %llu], call OnError(%d)", tag_.c_str(),
         static_cast<ull>(piece.range_start), static_cast<ull>(piece.range_end), code);
    OnError(code);
    return false;
  }
  // Every byte of the piece was delivered already: nothing to fetch again.
  if (piece.range_start > piece.range_end) {
    // The piece was taken out of range_inflight_ earlier and is not put back, which ends it and
    // frees its slot for the request pass started below.
    HttpPeer* gone = piece.http_peer;
    ReleaseHttpPeer(inuse_conn_, gone);
    pre_connect_timer_.Start(0);
    request_timer_.Start(0);
    return true;
  }
  const int r = RetryRangeRequest(piece, done);
  if (r < 0) return false;
  // Put back even when no peer was found. Such a piece carries a null peer and a short deadline,
  // and CheckRangeRequest picks it up again once that passes.
  range_inflight_.push_back(piece);
  ZLOG(lm::kInfo, "%s DealWithRangeError, range:[%llu, %llu]", tag_.c_str(),
       static_cast<ull>(piece.range_start), static_cast<ull>(piece.range_end));
  return true;
}

// 1 re-requested, 0 waiting without a peer, -1 the task failed (may be deleted).
int MultiHttpTask::RetryRangeRequest(RangeInfo& piece, uint64_t done) {
  // Recovers the start the piece had before DealWithRangeError moved it: 1400 with 400 done gives
  // 1000, the start under which the store knows it.
  const uint64_t old_start = piece.range_start - done;
  // Released before a new one is selected, so the failing connection cannot be chosen again. This
  // also sets piece.http_peer to null.
  ReleaseHttpPeer(inuse_conn_, piece.http_peer);
  if (config_->enable_close_when_no_peer_availabe && inuse_conn_.empty()) {
    ZLOG(lm::kError, "%s RetryRangeRequest, range:[%llu, %llu], inuse_conn_ is empty, call "
         "OnError(%d)", tag_.c_str(), static_cast<ull>(piece.range_start),
         static_cast<ull>(piece.range_end), kEdgeNoPeerLeft);
    OnError(kEdgeNoPeerLeft);
    return -1;
  }
  pre_connect_timer_.Start(0);
  HttpPeer* peer = SelectOptimalPeers(nullptr);
  const uint64_t now = Now();
  piece.status = kReqSent;
  piece.timeout_ts = multi_http::PieceDeadline(now, piece.range_end - piece.range_start,
                                               range_chunk_size_, config_->http_dl_speed);
  int result = 0;
  if (peer != nullptr) {
    peer->AssumeFileSize(file_size_);
    const int rc = peer->Request(piece.range_start, piece.range_end);
    if (rc == 0) {
      if (force_same_peer_) last_peer_ = peer;
      piece.http_peer = peer;
      piece.request_start_ts = now;
      if (config_->enable_change_range_size_via_speed) {
        // Replaces any tuned length with the bytes asked for now, because OnRangeDone divides this
        // figure by the elapsed time to get the speed.
        PeerReqInfo& info = peer_req_info_map_[peer];
        info.range_size = ClampU32(piece.range_end - piece.range_start + 1);
        info.request_ts = now;
      }
      result = 1;
    } else {
      ZLOG(lm::kError, "%s RetryRangeRequest peer(%s) Request [%llu, %llu] failed(%d)",
           tag_.c_str(), peer->tag().c_str(), static_cast<ull>(piece.range_start),
           static_cast<ull>(piece.range_end), rc);
      // One refusal ends the attempt: the piece falls through to the waiting case below instead of
      // trying further peers in the same call.
      ReleaseHttpPeer(inuse_conn_, peer);
      peer = nullptr;
    }
  }
  if (result == 0) {
    piece.http_peer = nullptr;
    ZLOG(lm::kInfo, "%s RetryRangeRequest no peer available, range:[%llu, %llu], "
         "part_data_len:%llu", tag_.c_str(), static_cast<ull>(piece.range_start),
         static_cast<ull>(piece.range_end), static_cast<ull>(done));
    // Here the deadline serves as a retry delay. With a setting of 500 the piece counts as expired
    // after 500 ms, and the check tick that finds it spends one of its retries.
    piece.timeout_ts = now + NonNegative(config_->range_retry_failed_timeout);
  }
  // When part of the piece is in hand, the store is told the old start, the resume point and the
  // exclusive end. Otherwise the bounds are unchanged and just the sender is replaced, by null
  // while the piece waits.
  if (done >= 1) {
    piece_recv_.AddPlaceholder(done, old_start, piece.range_start, piece.range_end + 1,
                               piece.http_peer);
  } else {
    piece_recv_.SetPeer(piece.range_start, piece.range_end + 1, piece.http_peer);
  }
  return result;
}

// Saves the address data of the last connection in mode 1 when the piece was running on it. It has
// to be called before DealWithRangeError, which releases that peer.
void MultiHttpTask::KeepSinglePeer(const RangeInfo& piece, const char* where) {
  if (duz_mode_ != 1 || config_->enable_delete_single_peer || inuse_conn_.size() != 1) return;
  HttpPeer* only = inuse_conn_.Snapshot().front();
  if (piece.http_peer != only) return;
  ZLOG(lm::kInfo, "%s %s, enable_delete_single_peer:false, inuse_conn_'s size:1, still request "
       "with peer:%s", tag_.c_str(), where, only->tag().c_str());
  peer_infos_.push_back(only->peer_info_);
}

// May delete this.
void MultiHttpTask::CheckRangeRequest() {
  if (config_->verbose_log) {
    ZLOG(lm::kDebug, "%s CheckRangeRequest status:%d", tag_.c_str(), status_);
  }
  if (status_ != kRangeTaskRequesting) {
    ZLOG(lm::kDebug, "%s CheckRangeRequest, status:%d, return", tag_.c_str(), status_);
    return;
  }
  // Delivering first moves recv_offset_ forward, so a retry below resumes as late as possible. On
  // false the task may be finished or deleted, so nothing more is read.
  if (!DeliverReadyData()) return;
  if (WindowFill() < NonNegative(config_->range_slide_window_size) &&
      range_inflight_.size() < http_multi_conn_max_) {
    request_timer_.Start(0);
  }
  if (range_inflight_.empty()) {
    ZLOG(lm::kDebug, "%s CheckRangeRequest, range_inflight_ is empty", tag_.c_str());
    return;
  }
  const uint64_t now = Now();
  RangeInfo piece;
  // Takes one expired piece per tick, since handling it may delete the task; others wait for the
  // next tick. A deadline of all ones is never below now, so such a piece does not expire.
  if (!TakePiece([now](const RangeInfo& p) { return p.status != kRcvDone && p.timeout_ts < now; },
                 &piece)) {
    return;
  }
  ZLOG(lm::kInfo, "%s CheckRangeRequest peer:%s request timeout", tag_.c_str(),
       piece.http_peer != nullptr ? piece.http_peer->tag().c_str() : "NULL");
  KeepSinglePeer(piece, "CheckRangeRequest");
  ZLOG(lm::kInfo, "%s CheckRangeRequest, call DealWithRangeError with "
       "HttpError::ReceiveTimeout(-15)", tag_.c_str());
  (void)DealWithRangeError(piece, kEdgeReceiveTimeout);
}

// Passes recv_offset_ as the offset, so the caller must move it afterwards and not before.
int MultiHttpTask::HandToOwner(const char* data, size_t length, int32_t ip_family) {
  const RangeBody out{data, length, recv_offset_, body_peer_type_, ip_family};
  // Counted before the call, so a speed read inside the callback includes these bytes, and taken
  // back if the owner refuses them. Because a member is used after the callback, the owner must
  // not destroy the task inside it.
  send_bytes_ += length;
  auto callback = onBodyCallback_;
  const int rc = callback ? callback(out) : 0;
  if (rc < 0) send_bytes_ -= length;
  return rc;
}

// Hands over one contiguous run per call and leaves further runs to the timer. True means the
// request goes on; after false the caller must stop, as the task may be done, aborted, failed or
// deleted.
bool MultiHttpTask::DeliverReadyData() {
  if (status_ != kRangeTaskRequesting) return false;
  const PieceStore::Ready ready = piece_recv_.ReadyAt(recv_offset_);
  const uint64_t now = Now();
  if (ready.length > 0) {
    later_piece_ts_ = 0;
    later_piece_retry_times_ = 0;
    if (HandToOwner(ready.data, ready.length, /*ip_family=*/1) < 0) {
      ZLOG(lm::kInfo, "%s DeliverReadyData, recv user abort signal", tag_.c_str());
      return false;
    }
    // Moved once the owner has the bytes. The store is then trimmed against the new offset, so
    // ready.data must not be read after this point.
    recv_offset_ += ready.length;
    (void)piece_recv_.RemoveExpired(recv_offset_, range_chunk_size_);
    if (recv_offset_ > range_end_) {
      ZLOG(lm::kInfo, "%s DeliverReadyData, recv_offset_[%llu]>range_end_[%llu], call "
           "OnMultiHttpTaskDone", tag_.c_str(), static_cast<ull>(recv_offset_),
           static_cast<ull>(range_end_));
      OnMultiHttpTaskDone();
      return false;
    }
    // More may be ready in the next piece.
    if (piece_recv_.ReadyAt(recv_offset_).length > 0) deliver_timer_.Start(0);
    // Handing stored bytes over opens the window: fill it now, not at the
    // next check tick.
    if (WindowFill() < NonNegative(config_->range_slide_window_size) &&
        range_inflight_.size() < http_multi_conn_max_) {
      request_timer_.Start(0);
    }
    return true;
  }
  // The first look that finds nothing starts the clock. With a timeout of 3000 and a start at
  // 10,000 the rule acts after 13,000, and the restart below gives the next attempt its full time
  // again.
  if (later_piece_ts_ == 0) later_piece_ts_ = now;
  if (now - later_piece_ts_ > NonNegative(config_->piece_timeout_ms)) {
    later_piece_ts_ = now;
    ZLOG(lm::kInfo, "%s piece data is later, call RequestLaterPiece", tag_.c_str());
    return RequestLaterPiece();
  }
  return true;
}

// May delete this (false).
bool MultiHttpTask::RequestLaterPiece() {
  ZLOG(lm::kInfo, "%s RequestLaterPiece later_piece_retry_times_:%d, later_piece_ts_:%llu",
       tag_.c_str(), later_piece_retry_times_, static_cast<ull>(later_piece_ts_));
  // Counts stalls of the delivery point, not failures of one piece, so changing peers does not
  // reset it; any delivered byte does.
  ++later_piece_retry_times_;
  if (later_piece_retry_times_ > config_->later_piece_max_retry_times) {
    ZLOG(lm::kError, "%s RequestLaterPiece, later_piece_retry_times_[%d]>range_max_retry_times"
         "[%d], later_piece_ts_:%llu, call OnError(HttpError::ReceiveTimeout)", tag_.c_str(),
         later_piece_retry_times_, config_->later_piece_max_retry_times,
         static_cast<ull>(later_piece_ts_));
    OnError(kEdgeReceiveTimeout);
    return false;
  }
  const uint64_t now = Now();
  const uint64_t offset = recv_offset_;
  for (const RangeInfo& front : range_inflight_) {
    if (front.range_start > offset || offset > front.range_end) continue;
    // A piece sent recently, perhaps as a replacement, gets its own full time before it is moved:
    // sent 500 ms ago with a timeout of 3000, it stays with its peer.
    if (now - front.request_start_ts >= NonNegative(config_->piece_timeout_ms)) {
      RangeInfo piece;
      // Compares addresses to remove exactly this element. front dangles afterwards, so the copy
      // is used from here on, and the function returns instead of continuing the loop.
      TakePiece([&front](const RangeInfo& p) { return &p == &front; }, &piece);
      KeepSinglePeer(piece, "RequestLaterPiece");
      ZLOG(lm::kInfo, "%s RequestLaterPiece, call DealWithRangeError with "
           "MultiHttpTaskErrCode::SlowSpeed(-22)", tag_.c_str());
      return DealWithRangeError(piece, kEdgeSlowSpeed);
    }
    ZLOG(lm::kInfo, "%s RequestLaterPiece recv_offset_:%llu time_now:%llu, request_start_ts:%llu, "
         "piece_timeout_ms:%d, still request with peer:%s", tag_.c_str(),
         static_cast<ull>(offset), static_cast<ull>(now),
         static_cast<ull>(front.request_start_ts), config_->piece_timeout_ms,
         front.http_peer != nullptr ? front.http_peer->tag().c_str() : "NULL");
    return true;
  }
  // Nothing covers the delivery point: the next pass fetches the gap again.
  curr_range_pos_ = recv_offset_;
  request_timer_.Start(0);
  return true;
}

// Takes one sample per request. The average keeps falling once sending has stopped, so a Close
// long after the end must not overwrite what was recorded at the end.
void MultiHttpTask::RecordHistorySpeed(const char* where) {
  if (has_got_task_history_speed_) return;
  task_history_speed_ = GetMultiHttpTaskSpeed();
  has_got_task_history_speed_ = true;
  ZLOG(lm::kInfo, "%s %s, task_history_speed_:%llu", tag_.c_str(), where,
       static_cast<ull>(task_history_speed_));
}

// May delete this.
void MultiHttpTask::OnMultiHttpTaskDone() {
  // Both OnRangeDone and DeliverReadyData can get here; the status check keeps the owner from
  // hearing of the same request twice.
  if (status_ != kRangeTaskRequesting) return;
  ZLOG(lm::kInfo, "%s OnMultiHttpTaskDone is called", tag_.c_str());
  // Set before the callback, so the owner may call Request from inside it. Connections stay in use
  // and serve that next request.
  status_ = kRangeTaskReady;
  // Both timers stop before the callback; stopping them after it would cut off a request the owner
  // had just started.
  check_timer_.Stop();
  rate_update_timer_.Stop();
  RecordHistorySpeed("OnMultiHttpTaskDone");
  auto callback = onDoneCallback_;
  if (callback) callback();
}

// May delete this.
void MultiHttpTask::OnError(int code) {
  // Drops all peers and then tells the owner. Status and timers are left as they are; Close is
  // what changes those. Peers go to the graveyard because one of them may be the caller.
  for (auto& peer : inuse_conn_.TakeAll()) {
    peer_req_info_map_.erase(peer.get());
    piece_recv_.ForgetPeer(peer.get());
    peer->ReportRangeEnd(code, 0);
    DropPeer(std::move(peer), &graveyard_);
  }
  for (auto& peer : prepare_conn_.TakeAll()) DropPeer(std::move(peer), &graveyard_);
  // The pieces stay in the list while their peers go, so their pointers are cleared to keep later
  // code from following them.
  for (RangeInfo& piece : range_inflight_) piece.http_peer = nullptr;
  last_peer_ = nullptr;
  peer_infos_.clear();
  auto callback = onErrorCallback_;
  if (callback) callback(code);
}

// May delete this.
void MultiHttpTask::OnReadyTimeout() {
  ZLOG(lm::kError, "%s OnReadyTimeout call OnError(NormError::ReadyTimeout)", tag_.c_str());
  // Comes first because the callback in OnError may delete the task, or open it again, which a
  // later Close would undo. The peer sets are empty by then, so OnError has nothing left to drop.
  Close(kEdgeReadyTimeout);
  OnError(kEdgeReadyTimeout);
}

void MultiHttpTask::Close(int code) { CloseCommon(code); }

// Ends the task without calling the owner, and does nothing the second time. Open may follow it.
void MultiHttpTask::CloseCommon(int code) {
  if (status_ == kRangeTaskClosed) {
    ZLOG(lm::kInfo, "%s Task had been Closed, code:%d", tag_.c_str(), code);
    return;
  }
  ZLOG(lm::kInfo, "%s CLOSE, has_got_task_history_speed_:%d", tag_.c_str(),
       has_got_task_history_speed_ ? 1 : 0);
  // Changes nothing if the last request finished, since its speed was recorded then; an
  // interrupted request is measured here.
  RecordHistorySpeed("Close");
  pre_connect_timer_.Stop();
  check_timer_.Stop();
  request_timer_.Stop();
  ready_timeout_timer_.Stop();
  deliver_timer_.Stop();
  rate_update_timer_.Stop();
  for (auto& peer : inuse_conn_.TakeAll()) {
    peer->ReportRangeEnd(code, 0);
    DropPeer(std::move(peer), &graveyard_);
  }
  for (auto& peer : prepare_conn_.TakeAll()) DropPeer(std::move(peer), &graveyard_);
  range_inflight_.clear();
  piece_recv_.Clear();
  peer_req_info_map_.clear();
  last_peer_ = nullptr;
  status_ = kRangeTaskClosed;
}

// ---- peers and speed strategy ----

int MultiHttpTask::PeerPreConnect() {
  if (status_ == kRangeTaskClosed) return 1;
  // Spare connections come on top of the working ones. With a limit of 3, one spare, two peers
  // preparing and one in use, no further peer is made; when one of them goes, one is.
  const size_t target = http_multi_conn_max_ + config_->http_multi_redundancy_conn_num;
  // Failed attempts do not grow either set, so the count i is what ends the loop when no
  // connection can be started.
  for (size_t i = 0; i < target && prepare_conn_.size() + inuse_conn_.size() < target; ++i) {
    PeerInfo info;
    info.host_name = MakeRandomHostLabel(20);
    HttpPeer* peer = CreateHttpPeer(info);
    // Owned from here, so the peer is freed on the failure paths; it joins prepare_conn_ only once
    // its connection attempt has started.
    std::unique_ptr<HttpPeer> owned(peer);
    const int rc = peer->PreConnect();
    if (rc != 0) {
      ZLOG(lm::kError, "%s PeerPreConnect peer:%s send pre connect request fail, code %lld",
           tag_.c_str(), peer->tag().c_str(), static_cast<long long>(rc));
      // True means OnError has run and the task may be gone, so this returns without reading a
      // member.
      if (PreConnectFailedTooOften()) return -1;
      continue;
    }
    if (config_->verbose_log) {
      ZLOG(lm::kDebug, "%s PeerPreConnect peer:%s send pre connect request success, code %lld",
           tag_.c_str(), peer->tag().c_str(), static_cast<long long>(rc));
    }
    prepare_conn_.Add(std::move(owned));
  }
  return 1;
}

// May delete this.
bool MultiHttpTask::PreConnectFailedTooOften() {
  if (!ConnectFailedTooOften()) return false;
  ZLOG(lm::kError, "%s PeerPreConnect, http_connect_retry_times_[%d]>threshold[%d], call "
       "OnError(NormError::TCPConnectFail)", tag_.c_str(), http_connect_retry_times_,
       max_connect_retry_times_);
  ready_timeout_timer_.Stop();
  OnError(kEdgeConnectFailed);
  return true;
}

// The caller takes ownership of the returned pointer. The callbacks hold the task and the peer as
// raw pointers and extend the life of neither.
HttpPeer* MultiHttpTask::CreateHttpPeer(const PeerInfo& info) {
  auto* peer = new HttpPeer(tag_, context_, config_, url_, info);
  ZLOG(lm::kDebug, "%s, peer created is:%p", tag_.c_str(), static_cast<void*>(peer));
  peer->SetRequestHeaders(request_headers_);
  // The pieces are planned on the file's total.
  peer->needs_total_ = true;
  peer->onHeadCallback_ = [this, peer](const RangeHead& head) { return OnRangeHead(peer, head); };
  peer->onBodyCallback_ = [this, peer](const RangeBody& body) { return OnRangeBody(peer, body); };
  // Bytes ahead of the delivery point are read straight into their piece.
  peer->onBodyTargetCallback_ = [this, peer](uint64_t offset, char** out, uint64_t left) -> size_t {
    // Offers no direct target for bytes at or before the delivery point, because OnRangeBody hands
    // those to the owner without storing them.
    if (status_ != kRangeTaskRequesting || offset <= recv_offset_) return 0;
    return piece_recv_.WritableAt(peer, peer->GetRangeStart(), offset, out, left);
  };
  peer->onDoneCallback_ = [this, peer] { OnRangeDone(peer); };
  peer->onErrorCallback_ = [this, peer](int code) { OnRangeError(peer, code); };
  peer->onConnectReadyCallback_ = [this, peer] { OnRangeConnectReady(peer); };
  peer->onConnectErrorCallback_ = [this, peer](int code) { OnRangeConnectError(peer, code); };
  return peer;
}

// May delete this.
void MultiHttpTask::OnRangeConnectReady(HttpPeer* peer) {
  ZLOG(lm::kInfo, "%s OnRangeConnectReady, peer(%s|%s) pre connect ready, status_:%d",
       tag_.c_str(), lm::UrlForLog(peer->peer_info_.ip).c_str(), peer->peer_info_.host_name.c_str(), status_);
  // Moving the peer to inuse_conn_ is what makes it selectable. During a running request no pass
  // is started here; the next check tick puts the new peer to work.
  std::unique_ptr<HttpPeer> moved = prepare_conn_.Take(peer);
  if (moved) inuse_conn_.Add(std::move(moved));
  // One success wipes out the failures before it, so scattered failures do not add up to the
  // limit.
  http_connect_retry_times_ = 0;
  const int family = peer->GetIpFamily();
  const int32_t connect_ms = peer->range_report_.ct;
  if (stats_cycle_ != nullptr) {
    stats_cycle_->AddConnectCost(NonNegative(connect_ms), family);
    stats_cycle_->AddConnectResult(true, family);
  }
  if (peer_stats_ != nullptr) {
    peer_stats_->AddConnectResult(true, family, ClampU32(NonNegative(connect_ms)), true);
  }
  // Only the first ready peer changes the status and tells the owner; later ones just enlarge the
  // pool. The timer stops before the callback because the owner may delete the task there.
  if (status_ == kRangeTaskOpening) {
    status_ = kRangeTaskReady;
    ready_timeout_timer_.Stop();
    auto callback = onReadyCallback_;
    if (callback) callback();
  }
}

// May delete this.
void MultiHttpTask::OnRangeConnectError(HttpPeer* peer, int code) {
  ZLOG(lm::kInfo, "%s OnRangeConnectError, peer(%s|%s) pre connect error, code: %lld",
       tag_.c_str(), lm::UrlForLog(peer->peer_info_.ip).c_str(), peer->peer_info_.host_name.c_str(),
       static_cast<long long>(code));
  const int family = peer->GetIpFamily();
  if (stats_cycle_ != nullptr) stats_cycle_->AddConnectResult(false, family);
  if (peer_stats_ != nullptr) peer_stats_->AddConnectResult(false, family, 0, true);
  // Scheduled before OnRangeError, after which the task may no longer exist. If it does, the timer
  // brings in a replacement.
  pre_connect_timer_.Start(0);
  OnRangeError(peer, code);
}

// Removes every reference the task holds to the peer before burying it, and leaves the caller's
// pointer null on all paths. A later peer could be allocated at the same address and be mistaken
// for the old one.
bool MultiHttpTask::ReleaseHttpPeer(PeerList& set, HttpPeer*& peer) {
  if (peer == nullptr) {
    ZLOG(lm::kDebug, "%s ReleaseHttpPeer peer==nullptr, return false", tag_.c_str());
    return false;
  }
  std::unique_ptr<HttpPeer> owned = set.Take(peer);
  if (!owned) {
    ZLOG(lm::kDebug, "%s ReleaseHttpPeer can't find peer(%p) in storage, return false",
         tag_.c_str(), static_cast<void*>(peer));
    peer = nullptr;
    return false;
  }
  ZLOG(lm::kDebug, "%s ReleaseHttpPeer erase peer(%p) %s from storage and release it",
       tag_.c_str(), static_cast<void*>(peer), peer->tag().c_str());
  peer_req_info_map_.erase(peer);
  // The piece is detached, not retried. Unless the caller handles it, it stays in flight without a
  // peer until its deadline passes and CheckRangeRequest takes it.
  for (RangeInfo& piece : range_inflight_) {
    if (piece.http_peer == peer) piece.http_peer = nullptr;
  }
  piece_recv_.ForgetPeer(peer);
  if (last_peer_ == peer) last_peer_ = nullptr;
  // Handed to the graveyard instead of deleted here, since this may run inside one of the peer's
  // own callbacks.
  DropPeer(std::move(owned), &graveyard_);
  peer = nullptr;
  return true;
}

HttpPeer* MultiHttpTask::SelectOptimalPeers(HttpPeer* exclude) {
  if (inuse_conn_.empty()) {
    ZLOG(lm::kDebug, "%s SelectOptimalPeers, inuse_conn_ is empty, return", tag_.c_str());
    // In mode 1 the owner is told that the pool has run dry, which may happen on each pass until a
    // peer is connected.
    if (duz_mode_ == 1 && onPeerEmptyCallback_) onPeerEmptyCallback_();
    return nullptr;
  }
  // The snapshot and the views share their indices, so the index returned by SelectPieceNode leads
  // back to the peer.
  const std::vector<HttpPeer*> peers = inuse_conn_.Snapshot();
  std::vector<multi_http::PieceNodeView> views(peers.size());
  for (size_t i = 0; i < peers.size(); ++i) {
    HttpPeer* peer = peers[i];
    views[i].idle = peer->IsIdle();
    views[i].excluded = peer == exclude;
    views[i].last_used = peer == last_peer_;
    if (views[i].excluded || !views[i].idle) {
      ZLOG(lm::kDebug, "%s SelectOptimalPeers Peer[%s] is busy or excluded(%p), continue", tag_.c_str(),
           peer->tag().c_str(), static_cast<void*>(exclude));
      continue;
    }
    // With the sampler off the rates stay 0 and the first idle peer is chosen.
    if (config_->record_rate_sampler) {
      views[i].rate = GetKnownPeerRate(peer->peer_info_.host_name, peer->peer_info_.type);
      if (config_->verbose_log) {
        ZLOG(lm::kDebug, "%s SelectOptimalPeers peer:%s,speed is:%llu", tag_.c_str(),
             peer->tag().c_str(), static_cast<ull>(views[i].rate));
      }
    }
  }
  const int index =
      multi_http::SelectPieceNode(views, force_same_peer_, config_->record_rate_sampler);
  if (index < 0) return nullptr;
  HttpPeer* chosen = peers[static_cast<size_t>(index)];
  if (force_same_peer_ && chosen == last_peer_) {
    ZLOG(lm::kDebug, "%s use same peer:%s with last time", tag_.c_str(), chosen->tag().c_str());
  }
  return chosen;
}

// A host seen for the first time is noted as unrated and answers 0 until OnRangeDone marks it. An
// untried peer therefore loses to any idle peer with a known rate.
uint64_t MultiHttpTask::GetKnownPeerRate(const std::string& host, int type) {
  auto it = rated_hosts_.find(host);
  if (it == rated_hosts_.end()) {
    rated_hosts_[host] = false;
    return 0;
  }
  if (!it->second || !context_->rate_sampler_) return 0;
  return context_->rate_sampler_->GetPeerRate(host, type);
}

uint64_t MultiHttpTask::GetMultiHttpTaskSpeed() {
  if (request_start_time_ == 0) {
    ZLOG(lm::kDebug, "%s GetMultiHttpTaskSpeed, request_start_time_=0, return 0", tag_.c_str());
    return 0;
  }
  const uint64_t now = Now();
  // Never negative, even if the clock reads earlier than the start; 0 is caught below because it
  // would be a divisor.
  const uint64_t elapsed = now > request_start_time_ ? now - request_start_time_ : 0;
  if (elapsed == 0) {
    ZLOG(lm::kDebug, "%s GetMultiHttpTaskSpeed, elapsed=0, return 0", tag_.c_str());
    return 0;
  }
  // Split so that bytes x 1000 cannot overflow.
  const uint64_t speed = send_bytes_ / elapsed * 1000 + send_bytes_ % elapsed * 1000 / elapsed;
  // For example, 5,500 bytes over 2,000 ms give 2 * 1000 + 1500 * 1000 / 2000 = 2,750 bytes/s.
  ZLOG(lm::kDebug, "%s GetMultiHttpTaskSpeed, send_bytes_:%llu, elapsed:%llu, speed:%llu", tag_.c_str(),
       static_cast<ull>(send_bytes_), static_cast<ull>(elapsed), static_cast<ull>(speed));
  return speed;
}

// Picks single or multi mode at the start of each request pass. Older speeds justify the first
// choice; once they are cleared, the task's current speed has to reach the threshold on its own.
void MultiHttpTask::MultiHttpTaskStrategy() {
  const auto& params = config_->adjust_parall_http_task_num_params;
  // With the strategy off, the chunk size and connection limit stay as the constructor set them.
  if (params[0] == 0) {
    ZLOG(lm::kDebug, "%s MultiHttpTaskStrategy, adjust_parall_http_task_num_params[0]=0",
         tag_.c_str());
    return;
  }
  multi_http::ModeInputs in;
  in.cdn_speed = cdn_speed_;
  in.task_history_speed = task_history_speed_;
  in.single_task_speed = single_http_task_speed_;
  in.current_speed = GetMultiHttpTaskSpeed();
  in.single_mode = http_multi_conn_max_ == 1;
  in.forbidden = forbid_multi_http_task_;
  ZLOG(lm::kDebug, "%s MultiHttpTaskStrategy, cdn_speed_:%llu, cdn speed threshold:%u, "
       "http_multi_conn_max_:%zu, single_http_task_speed_:%llu, duz speed threshold:%u, "
       "curr_speed:%llu, task_history_speed_:%llu, forbid_multi_http_task_:%d", tag_.c_str(),
       static_cast<ull>(cdn_speed_), static_cast<unsigned>(params[1]), http_multi_conn_max_,
       static_cast<ull>(single_http_task_speed_), static_cast<unsigned>(params[2]),
       static_cast<ull>(in.current_speed), static_cast<ull>(task_history_speed_),
       forbid_multi_http_task_ ? 1 : 0);
  if (multi_http::ChooseMultiMode(params, in)) {
    ZLOG(lm::kDebug, "%s MultiHttpTaskStrategy, UpgradeToMultiTask", tag_.c_str());
    UpgradeToMultiTask();
    return;
  }
  if (forbid_multi_http_task_) {
    ZLOG(lm::kDebug, "%s MultiHttpTaskStrategy, forbid_multi_http_task_=true, "
         "DegradeToSingleTask", tag_.c_str());
  } else {
    ZLOG(lm::kDebug, "%s MultiHttpTaskStrategy, DegradeToSingleTask", tag_.c_str());
  }
  DegradeToSingleTask();
}

void MultiHttpTask::UpgradeToMultiTask() {
  // Restores the two settings that DegradeToSingleTask replaced.
  range_chunk_size_ = NonNegative(config_->range_chunk_size);
  http_multi_conn_max_ = std::max<uint64_t>(1, config_->http_multi_conn_max);
  // The older figures are kept until the task has a speed of its own. Cleared sooner, the next
  // pass would find nothing above a threshold and fall back to one connection.
  if (GetMultiHttpTaskSpeed() != 0) {
    cdn_speed_ = 0;
    single_http_task_speed_ = 0;
    task_history_speed_ = 0;
  }
  ZLOG(lm::kDebug, "%s UpgradeToMultiTask, range_chunk_size_:%llu, http_multi_conn_max_:%zu, "
       "is_active:%d", tag_.c_str(), static_cast<ull>(range_chunk_size_), http_multi_conn_max_,
       rate_update_timer_.IsActive() ? 1 : 0);
  // Not restarted while active, because this runs on every pass in multi mode and repeated
  // restarts could keep the timer from ever firing.
  if (http_multi_conn_max_ >= 2 && !rate_update_timer_.IsActive()) {
    const uint64_t interval = NonNegative(config_->rate_update_interval);
    rate_update_timer_.Start(interval, interval);
    rate_update_ts_ = Now();
  }
}

// Affects new pieces only. Those in flight run on, and TryRequest sends nothing more until none is
// left, since the limit is now 1.
void MultiHttpTask::DegradeToSingleTask() {
  range_chunk_size_ = NonNegative(config_->adjust_parall_http_task_num_params[4]);
  // The older figures are used up, so a return to multi mode needs a new measurement, such as the
  // speed OnRangeDone records for the single connection.
  cdn_speed_ = 0;
  single_http_task_speed_ = 0;
  task_history_speed_ = 0;
  http_multi_conn_max_ = 1;
  ZLOG(lm::kDebug, "%s DegradeToSingleTask, range_chunk_size_:%llu", tag_.c_str(),
       static_cast<ull>(range_chunk_size_));
  if (rate_update_timer_.IsActive()) {
    ZLOG(lm::kDebug, "%s DegradeToSingleTask, rate_update_timer_ active:%d", tag_.c_str(), 1);
    rate_update_timer_.Stop();
  }
}

void MultiHttpTask::UpdateRate() {
  const uint64_t now = Now();
  // Guards both the subtraction against wrapping and the division against zero.
  if (now <= rate_update_ts_) {
    ZLOG(lm::kDebug, "%s UpdateRate, elapsed=0, return", tag_.c_str());
    return;
  }
  // Measures this interval alone, not the whole request: 300,000 bytes handed over in 500 ms make
  // 600,000 bytes/s.
  const uint64_t rate = (send_bytes_ - last_send_bytes_) * 1000 / (now - rate_update_ts_);
  ZLOG(lm::kDebug, "%s UpdateRate, send_rate:%llu", tag_.c_str(), static_cast<ull>(rate));
  last_send_bytes_ = send_bytes_;
  rate_update_ts_ = now;
  const auto& params = config_->adjust_parall_http_task_num_params;
  // A single interval at or above the edge threshold clears the count, so only slow intervals in a
  // row lead to the ban.
  if (rate >= NonNegative(params[2])) {
    mbkj_continuous_low_speed_num_ = 0;
    return;
  }
  ++mbkj_continuous_low_speed_num_;
  ZLOG(lm::kDebug, "%s UpdateRate, mbkj_continuous_low_speed_num_:%u, threshold:%u", tag_.c_str(),
       mbkj_continuous_low_speed_num_, static_cast<unsigned>(params[3]));
  // With 3 configured, the third slow interval in a row sets the ban; with 0 or less the first one
  // does. The switch itself happens in the next TryRequest pass and holds until Request clears the
  // flag.
  if (mbkj_continuous_low_speed_num_ >= NonNegative(params[3])) {
    forbid_multi_http_task_ = true;
    rate_update_timer_.Stop();
    ZLOG(lm::kInfo, "%s UpdateRate, forbid_multi_http_task_=true, stop rate_update_timer_",
         tag_.c_str());
  }
}

// Points at the map's own entry, so changes made through it last. It must not be kept across
// ReleaseHttpPeer, which erases the entry.
MultiHttpTask::PeerReqInfo* MultiHttpTask::FindReqInfo(HttpPeer* peer, const char* where) {
  auto it = peer_req_info_map_.find(peer);
  if (it != peer_req_info_map_.end()) return &it->second;
  ZLOG(lm::kDebug, "%s %s, can't find peer:%p in peer_req_info_map_, return false", tag_.c_str(),
       where, static_cast<void*>(peer));
  return nullptr;
}

bool MultiHttpTask::ChangeRangeSizeViaSpeed(HttpPeer* peer, uint32_t speed) {
  PeerReqInfo* found = FindReqInfo(peer, "ChangeRangeSizeViaSpeed");
  if (found == nullptr) return false;
  PeerReqInfo& info = *found;
  // The first finished piece has nothing to be compared with; it leaves the length alone and
  // merely seeds the history through UpdatePeerHistorySpeed.
  if (info.history_speed == 0) {
    ZLOG(lm::kDebug, "%s ChangeRangeSizeViaSpeed, history_speed of peer:%p is zero, return false",
         tag_.c_str(), static_cast<void*>(peer));
    return false;
  }
  const uint32_t size = multi_http::TuneRangeSize(
      info.range_size, speed, info.history_speed,
      config_->enable_measure_speed_change_via_percentage, config_->speed_boost_params,
      config_->speed_weaken_params);
  ZLOG(lm::kDebug, "%s ChangeRangeSizeViaSpeed, peer:%s, curr_speed:%u, history_speed:%u, "
       "curr_range_size:%u, new_range_size:%u", tag_.c_str(), peer->tag().c_str(), speed,
       info.history_speed, info.range_size, size);
  // May exceed what is left of a range or be 0; TryRequest limits it to between 1 and the
  // remaining bytes when the next piece is cut.
  info.range_size = size;
  return true;
}

bool MultiHttpTask::UpdatePeerHistorySpeed(HttpPeer* peer, uint32_t speed) {
  PeerReqInfo* info = FindReqInfo(peer, "UpdatePeerHistorySpeed");
  if (info == nullptr) return false;
  // The stored average includes this sample and is what the peer's next finished piece is measured
  // against.
  info->history_speed =
      multi_http::AddHistorySample(&info->speeds, speed, config_->speed_history_params);
  return true;
}

}  // namespace zq
