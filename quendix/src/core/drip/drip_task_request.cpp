// Requests of a Drip task: the chunk ranges asked of the formal peers, the
// request window and the intake of pieces.
#include "quendix/src/core/drip/drip_task.h"

#include <event2/event.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "quendix/netlib/base/document_number.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/config/drip_config.h"
#include "quendix/src/core/drip/drip_peer.h"
#include "quendix/src/core/stats/stats_cycle.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/swarm/peer_status_code.h"
#include "quendix/src/core/swarm/raptor_decoder.h"
#include "quendix/src/core/swarm/raptorq/decoder.h"

namespace zq {
namespace {

// The source id of peer chunks in the cycle statistics.
constexpr int kPeerSource = 2;

// The lower bound is tested first. If lo is above hi the result is still defined, unlike with
// std::clamp: for bounds 8 and 5, an x of 3 gives 8 and an x of 9 gives 5.
uint32_t Clamp(uint32_t x, uint32_t lo, uint32_t hi) { return x < lo ? lo : std::min(x, hi); }
double ClampD(double x, double lo, double hi) { return x < lo ? lo : std::min(x, hi); }

void DisableProxyLater(Context* context) {
  // The teardown reaches this task, its peer and that peer's transport, all
  // still on the stack: run it from the loop instead.
  struct timeval tv = {0, 0};
  // The one-shot event with a zero timeout fires from the event loop after the current calls have
  // returned. It carries just the Context, so it does not depend on the task or peer that
  // triggered it.
  event_base_once(
      context->event_base_, -1, EV_TIMEOUT,
      [](evutil_socket_t, short, void* arg) { static_cast<Context*>(arg)->DisableProxyByException(); },
      context, &tv);
}

}  // namespace

// Opens a request for count chunks from start. It checks the arguments, settles the redundancy,
// picks the formal peers, resets the counters and starts the timers; the sending itself is left to
// TryRequest. The task must be Ready with no chunk request left over. The checks before the peer
// sets are merged change nothing when they fail.
int32_t DripTask::Request(uint32_t start, uint32_t count) {
  if (status_ != Status::Ready) {
    ZLOG(lm::kError, "%s status is not 'Ready': %d", tag_.c_str(), static_cast<int>(status_));
    return kReqNotReady;
  }
  if (!chunk_requests_.empty()) {
    ZLOG(lm::kError, "%s previous request not finish yet.", tag_.c_str());
    return kReqUnfinished;
  }
  if (count == 0) {
    ZLOG(lm::kError, "%s request chunk count zero, error", tag_.c_str());
    return kReqBadRange;
  }
  // The sum is taken in 64 bits, because in 32 bits a start near the maximum would wrap to a small
  // number and pass.
  if (static_cast<uint64_t>(start) + count > total_chunks_) {
    ZLOG(lm::kError, "%s chunk index: %u + chunk count: %u > total chunks: %u", tag_.c_str(), start, count,
         total_chunks_);
    return kReqBadRange;
  }
  // The formal peers of the last request compete again with the others. ChooseRedundancy and
  // SortBackupPeers look at backup_peers_ alone, so this has to come first.
  for (DripPeer* p : formal_peers_) {
    backup_peers_.insert(p);
    MarkPeerStatsBackup();
  }
  formal_peers_.clear();
  // Counted before ChooseRedundancy, which takes a value of 1 as the first request.
  ++request_calls_;
  if (config_->enable_dynamic_redundancy) {
    ChooseRedundancy();
  } else {
    GetDefaultRedundancy();
  }
  const uint32_t expected = ExpectPeerCount();
  // This refusal comes after the merge and the count, so the status stays Ready but a retry is no
  // longer treated as the first request.
  if (config_->request_lack_peers_error && formal_peers_.size() + backup_peers_.size() < expected) {
    ZLOG(lm::kError, "%s peers not enough, total: %zu < expect: %u", tag_.c_str(),
         formal_peers_.size() + backup_peers_.size(), expected);
    return kReqLackPeers;
  }
  ZLOG(lm::kInfo, "%s request chunk index: %u count: %u", tag_.c_str(), start, count);
  chunk_request_index_begin_ = start;
  chunk_request_index_end_ = start + count;
  chunk_request_count_ = 0;
  chunk_response_count_ = 0;
  unordered_chunks_.clear();
  max_disorder_stats_ = DisorderStats();
  // Slots 2 to 5 belong to a single request. A 0 in slot 2 also tells OnPeerPiece that no first
  // piece has been timed yet.
  std::fill(time_stats_ + 2, time_stats_ + 6, 0u);
  chunk_requests_.clear();
  next_chunk_index_ = start;
  replenish_peers_.clear();
  peer_chunk_masks_.clear();
  first_try_request_ms_ = 0;

  SortBackupPeers();
  formal_start_ = -1;
  const int32_t spm = config_->start_peer_mode;
  // Return values are ignored here, since a request goes ahead even when the mode's wishes aren't
  // met. If no start was chosen, formal_start_ stays -1 and the offset below becomes 0.
  if (spm == 1) {
    SelectByRttDistance();
  } else if (spm == 2) {
    SelectReservedPeers();
  } else if (spm == 3) {
    if (SelectReservedPeers() == 0) {
      const size_t drop = std::min(backup_order_.size(),
                                   static_cast<size_t>(std::max(config_->replenish_piece_backup_peers, 0)));
      backup_order_.erase(backup_order_.begin(), backup_order_.begin() + static_cast<std::ptrdiff_t>(drop));
      SelectByRttDistance();
    }
  }
  const size_t offset = static_cast<size_t>(std::max(formal_start_, 0));
  // Takes the expected number of consecutive peers from the offset. With an offset of 3 and 12
  // expected, these are entries 3 to 14. A shorter list gives fewer formal peers, and
  // PromoteBackupPeers can make up the difference later.
  for (uint32_t i = 0; i < expected && !backup_peers_.empty(); ++i) {
    if (i + offset >= backup_order_.size()) break;
    DripPeer* p = backup_order_[i + offset];
    if (backup_peers_.erase(p) == 0) continue;
    formal_peers_.insert(p);
    ++peer_counters_[2];
    if (peer_stats_ != nullptr) peer_stats_->AddFate(StatsPeerStats::Fate::kFup);
    MarkPeerStatsBackup();
  }
  // Peers with a cost of 0 or less are left out, so they don't pull the averages down.
  uint64_t connect_sum = 0, connect_n = 0, hs_sum = 0, hs_n = 0;
  for (DripPeer* p : formal_peers_) {
    if (p->connect_cost_ > 0) {
      connect_sum += p->connect_cost_;
      ++connect_n;
    }
    if (p->handshake_cost_ > 0) {
      hs_sum += p->handshake_cost_;
      ++hs_n;
    }
  }
  time_stats_[4] = connect_n != 0 ? static_cast<uint32_t>(connect_sum / connect_n) : 0;
  time_stats_[5] = hs_n != 0 ? static_cast<uint32_t>(hs_sum / hs_n) : 0;
  const uint64_t avg = context_->GetAverageDripRate(file_info_.PPC);
  // This figure just feeds the log line below. An average of 1200000 over 12 expected peers at 80
  // percent gives 80000 per peer.
  const uint64_t per_peer =
      expected != 0 ? avg / expected * static_cast<uint64_t>(std::max(config_->history_rate_percent, 0)) / 100 : 0;
  if (per_peer != 0) {
    ZLOG(lm::kInfo, "%s average drip task rate: %u, expect drip peer rate: %u, rate ratio: %u", tag_.c_str(),
         static_cast<uint32_t>(avg), static_cast<uint32_t>(per_peer), config_->history_rate_percent);
  } else {
    ZLOG(lm::kInfo, "%s global drip task rate: %u, peer rate is 0.", tag_.c_str(), static_cast<uint32_t>(avg));
  }
  // From here on TakePiece accepts pieces; in other statuses it books them as waste.
  status_ = Status::Request;
  // The same three conditions choose the parallel decoder in TakePiece, so the task and its file
  // layout are registered before pieces arrive.
  if (config_->enable_paral_decode && context_->raptor_ready_ && context_->raptor_decoder_) {
    context_->raptor_decoder_->SetTask(static_cast<int32_t>(task_number_), this);
    context_->raptor_decoder_->SetFileInfo(static_cast<int32_t>(task_number_), file_info_);
    pool_bound_ = true;
  }
  request_start_ms_ = rate_sample_ms_ = Now();
  chunk_receive_timer_.Start(static_cast<uint64_t>(std::max(config_->chunk_receive_timeout, 0)));
  request_timer_.Start(0, chunk_request_interval_);
  // A timeout of 0 turns replenishing off. The interval is raised to at least 1 so that the
  // repeating timer has a real period.
  if (config_->chunk_replenish_piece_timeout != 0) {
    replenish_timer_.Start(0, static_cast<uint64_t>(std::max(config_->chunk_replenish_piece_interval, 1)));
  }
  const uint64_t rui = static_cast<uint64_t>(std::max(config_->rate_update_interval, 1));
  rate_timer_.Start(rui, rui);
  total_requested_chunks_ = 0;
  request_range_count_ = 0;
  recv_bytes_since_sample_ = 0;
  sent_bytes_since_sample_ = 0;
  recv_rate_window_.clear();
  send_rate_window_.clear();
  // Cleared this late because ChooseRedundancy above still had to see whether a peer was fired in
  // the previous request.
  fired_in_request_ = false;
  return 0;
}

// Returns how many chunks to ask for next, or 0 to hold back. The configured batch size passes two
// brakes: chunks arriving too far out of order, and too much still in flight. The in-flight limit
// grows with the rtt, as a longer round trip needs more requests under way to keep data flowing.
uint32_t DripTask::CalcRequestChunkCount() {
  const DripConfig& c = *config_;
  const bool classes = c.dynamics_para_mode && speed_class_ >= 0;
  const size_t cls = static_cast<size_t>(std::max(speed_class_, 0));
  uint32_t lo = static_cast<uint32_t>(c.request_low_count);
  uint32_t hi = static_cast<uint32_t>(c.request_high_count);
  // The class values are used only if both lists reach the class, so low and high bounds come from
  // the same source.
  if (classes && cls < c.request_low_count_classes.size() && cls < c.request_high_count_classes.size()) {
    lo = static_cast<uint32_t>(c.request_low_count_classes[cls]);
    hi = static_cast<uint32_t>(c.request_high_count_classes[cls]);
  }
  const uint32_t n = Clamp(static_cast<uint32_t>(c.request_init_count), lo, hi);
  if (c.unordered_percent != 0) {
    // For a batch of 10 and 50 percent, a distance of 5 is still accepted and 6 holds back new
    // requests.
    const double allowed = static_cast<double>(n) * c.unordered_percent / 100.0;
    if (static_cast<double>(max_disorder_stats_.max_unordered_distance) > allowed) {
      if (c.task_verbose_log) {
        ZLOG(lm::kInfo, "%s unordered chunk count: %u > calculated chunk count: %u * %u%%, skip new request.",
             tag_.c_str(), max_disorder_stats_.max_unordered_distance, n, c.unordered_percent);
      }
      return 0;
    }
  }
  double a = 0;
  if (c.request_use_peer_rtt) {
    uint64_t sum = 0, k = 0;
    for (DripPeer* p : formal_peers_) {
      if (p->GetMinRtt() > 0) {
        sum += static_cast<uint64_t>(p->GetMinRtt());
        ++k;
      }
    }
    if (k != 0) a = static_cast<double>(sum) / static_cast<double>(k);
  }
  // Without a measured rtt the request interval stands in, which makes the ratio below 2.
  if (a == 0) a = chunk_request_interval_;
  const double r = a / chunk_request_interval_ + 1.0;
  double flo = c.inflight_low_ratio, fhi = c.inflight_high_ratio;
  if (classes && cls < c.inflight_low_ratio_classes.size() && cls < c.inflight_high_ratio_classes.size()) {
    flo = c.inflight_low_ratio_classes[cls];
    fhi = c.inflight_high_ratio_classes[cls];
  }
  const double f = ClampD(r, flo, fhi);
  // With an interval of 100, an average rtt of 200 and a batch of 10, the ratio is 3. If the
  // bounds allow it, the limit is 30.
  const uint32_t limit = CountHeldIn<uint32_t>(n * f);
  const uint32_t by_count = chunk_request_count_ - chunk_response_count_;
  const uint32_t per_chunk = std::max<uint32_t>(1, ExpectPeerCount());
  // Turns pieces in flight into chunks, with 1 added for a partly received one: 25 pieces at 12
  // per chunk give 3. The divisor is at least 1.
  const uint32_t by_pieces = GetInflightPieces() / per_chunk + 1;
  uint32_t inflight = 0;
  switch (c.inflight_count_mode) {
    case 0: inflight = by_count; break;
    case 1: inflight = by_pieces; break;
    case 2: inflight = std::min(by_count, by_pieces); break;
    case 3: inflight = std::max(by_count, by_pieces); break;
    // An unknown mode sends the batch without an in-flight limit.
    default: return n;
  }
  if (inflight > limit) {
    if (c.task_verbose_log) {
      ZLOG(lm::kInfo, "%s inflight count: %u > limit: %u (%u * %.2f), skip new request.", tag_.c_str(), inflight,
           limit, n, f);
    }
    return 0;
  }
  return n;
}

// Sends the next batch of chunks to the formal peers, or nothing if CalcRequestChunkCount holds
// back. Once the whole span has been asked for, it stops the timer.
void DripTask::TryRequest() {
  const uint32_t span = chunk_request_index_end_ - chunk_request_index_begin_;
  if (chunk_request_count_ >= span) {
    ZLOG(lm::kInfo, "%s TryRequest, chunk_request_count_:%u, chunk_request_index_end_:%u, chunk_request_index_begin_:%u",
         tag_.c_str(), chunk_request_count_, chunk_request_index_end_, chunk_request_index_begin_);
    request_timer_.Stop();
    return;
  }
  // Must precede the sorting below, which reads queue, rate, loss and rtt from the reviews.
  RefreshFormalReviews();
  const uint32_t n = CalcRequestChunkCount();
  if (n == 0) return;
  const uint32_t next = chunk_request_index_begin_ + chunk_request_count_;
  const uint32_t remaining = chunk_request_index_end_ - next;
  uint32_t count = std::min(n, remaining);
  const uint32_t expand = static_cast<uint32_t>(std::max(config_->request_expand_end_limit, 0));
  // A small tail is added to this batch instead of being sent alone. With 22 chunks remaining, a
  // batch of 20 and a limit of 3, all 22 are requested now.
  if (count < remaining && expand != 0 && remaining - count <= expand) {
    count = remaining;
    ZLOG(lm::kInfo,
         "%s after this request send, all request will left %u chunks unsent, so expand request chunk count to end",
         tag_.c_str(), remaining - n);
  }
  ZLOG(lm::kInfo, "%s send count: %u, receive count: %u, inflight count: %u, send new request: (%u, %u), mode: %u",
       tag_.c_str(), chunk_request_count_, chunk_response_count_, chunk_request_count_ - chunk_response_count_, next,
       count, config_->peer_request_mode);
  const uint32_t expected = ExpectPeerCount();
  const uint32_t formal = static_cast<uint32_t>(formal_peers_.size());
  // One piece per chunk is counted as missing for each formal peer short of the expected number.
  // SendOutstandingRanges lowers this as replacements are promoted.
  const int32_t lack = formal >= expected ? 0 : static_cast<int32_t>(expected - formal);
  const uint64_t now = Now();
  // The entries have to exist before pieces come in, because TakePiece books a piece without an
  // entry as waste.
  for (uint32_t c = next; c < next + count; ++c) {
    ChunkRequest& r = chunk_requests_[c];
    r.chunk_index = c;
    r.lack_pieces = lack;
    r.wait_since_ms = now;
    r.task_number = task_number_;
  }
  std::vector<DripPeer*> list(formal_peers_.begin(), formal_peers_.end());
  // The position in the list sets the sending delay below. Modes 2 to 4 put the peers with the
  // longest queue, lowest rate or highest loss in front, giving them a head start; mode 5 starts
  // with the shortest rtt.
  switch (config_->peer_request_mode) {
    case 1:
      // The generator's range is 0..32767 whatever RAND_MAX is, so j stays
      // inside the list.
      for (size_t i = 0; i + 1 < list.size(); ++i) {
        const uint32_t draw = draw_0_32767_() & 0x7fff;
        // With four peers left the divisor is 8192, so even the largest draw, 32767, gives an
        // offset of 3, the last entry.
        const size_t j = i + draw / (32767 / (list.size() - i) + 1);
        std::swap(list[i], list[j]);
      }
      break;
    case 2:
      std::stable_sort(list.begin(), list.end(),
                       [](DripPeer* a, DripPeer* b) { return a->review_.queued_pieces > b->review_.queued_pieces; });
      break;
    case 3:
      std::stable_sort(list.begin(), list.end(),
                       [](DripPeer* a, DripPeer* b) { return a->review_.rate < b->review_.rate; });
      break;
    case 4:
      std::stable_sort(list.begin(), list.end(),
                       [](DripPeer* a, DripPeer* b) { return a->review_.loss > b->review_.loss; });
      break;
    case 5:
      std::stable_sort(list.begin(), list.end(),
                       [](DripPeer* a, DripPeer* b) { return a->review_.rtt < b->review_.rtt; });
      break;
    default:
      break;
  }
  const uint32_t g_count = peer_request_group_;
  // Peers are sent to in waves of g_count. With groups of 3, an interval of 5 and 8 peers,
  // positions 0 to 2 go out without delay, 3 to 5 after 5, and 6 and 7 after 10.
  for (uint32_t g = 0; g < g_count; ++g) {
    uint32_t k = 0;
    for (size_t pos = g; pos < list.size(); pos += g_count, ++k) {
      (void)list[pos]->DelayRequest(next, count, k * peer_request_interval_, 1);
      // Counted per peer: 20 chunks asked of 12 peers add 240.
      total_requested_chunks_ += count;
      ++request_range_count_;
    }
  }
  chunk_request_count_ += count;
  if (first_try_request_ms_ == 0) first_try_request_ms_ = now;
}

void DripTask::AddPieceWaste(uint32_t bytes) {
  if (owner_stats_ != nullptr) owner_stats_->AddWasteBytes(bytes, kPeerSource);
}

// Books the received bytes before anything is judged, so the download total includes pieces that
// TakePiece then also books as waste. An exception from the decoding path stops here instead of
// running into the transport code; it schedules the proxy shutdown and returns -1.
int32_t DripTask::OnPeerPiece(DripPeer* peer, const DripResponse& piece) {
  if (time_stats_[2] == 0) time_stats_[2] = static_cast<uint32_t>(Now() - request_start_ms_);
  recv_bytes_since_sample_ += piece.PieceSize;
  if (owner_stats_ != nullptr) {
    owner_stats_->AddDownloadBytes(piece.PieceSize, kPeerSource, peer->transport_id_);
    const uint32_t cost = peer->GetFirstPieceCost();
    if (cost != 0) owner_stats_->AddDelaySample(10ull * cost);
  }
  try {
    return TakePiece(peer, piece);
  } catch (const std::exception& e) {
    ZLOG(lm::kDebug, "%s catch exception: %s", tag_.c_str(), e.what());
    DisableProxyLater(context_);
    return -1;
  }
}

// Matches a piece to its chunk request, checks the chunk hash, feeds the decoder and triggers
// decoding when enough pieces are in. Late or unrequested pieces count as waste and return 0.
int32_t DripTask::TakePiece(DripPeer* peer, const DripResponse& piece) {
  const std::string& name = peer->peer_info_.hostname;
  if (status_ != Status::Request) {
    if (config_->task_verbose_log) {
      ZLOG(lm::kInfo, "%s receive piece for chunk %u from '%s', but status is not 'Request', record waste bytes.",
           tag_.c_str(), piece.ChunkIndex, name.c_str());
    }
    AddPieceWaste(piece.PieceSize);
    return 0;
  }
  auto it = chunk_requests_.find(piece.ChunkIndex);
  if (it == chunk_requests_.end()) {
    if (config_->task_verbose_log) {
      ZLOG(lm::kInfo, "%s receive piece for chunk %u from '%s', but no request found, record waste bytes.",
           tag_.c_str(), piece.ChunkIndex, name.c_str());
    }
    AddPieceWaste(piece.PieceSize);
    return 0;
  }
  ChunkRequest& r = it->second;
  const uint32_t ppc = file_info_.PPC;
  // The first piece of a chunk creates the decoder and sets the hash that later pieces must match.
  // The sender is remembered in case that first piece turns out to be the wrong one.
  if (!r.decoder) {
    r.decoder = std::make_shared<raptorq::Decoder>(static_cast<int>(ppc),
                                                   static_cast<size_t>(ppc) * file_info_.PieceSize);
    r.chunk_hash = piece.ChunkHash;
    r.first_piece_peer = name;
  } else if (piece.ChunkHash != r.chunk_hash) {
    ZLOG(lm::kError, "%s invalid chunk piece from '%s', index: %u, esid: %u, expect hash: %u, got %u", tag_.c_str(),
         name.c_str(), piece.ChunkIndex, piece.PieceEsid, r.chunk_hash, piece.ChunkHash);
    r.invalid_pieces += 1;
    // If mismatches outnumber the matching pieces, the first piece is the suspect and the task
    // fails. With one matching piece, the first mismatch costs its sender its place, and a second
    // one raises the error.
    if (r.received_pieces < r.invalid_pieces) {
      ZLOG(lm::kError, "%s invalid first chunk piece from '%s', index: %u", tag_.c_str(), r.first_piece_peer.c_str(),
           piece.ChunkIndex);
      (void)RaiseError(kErrInvalidFirstPiece);
      return -1;
    }
    // The index is copied so that nothing after the removal relies on the piece. Replenishing
    // comes last, when a replacement may already have been promoted.
    const uint32_t chunk = piece.ChunkIndex;
    RemovePeer(peer);
    PromoteBackupPeers();
    ReplenishPiece(chunk);
    return -1;
  }
  r.received_pieces += 1;
  if (onTagBodyCallback_ && (peer->transport_id_ % 2) == 1) r.v4_pieces += 1;
  // Extra pieces are booked as waste but still go to the decoder: with RaptorQ, PPC symbols are
  // usually but not always enough, and another one can complete the chunk.
  if (r.received_pieces > ppc) {
    ZLOG(lm::kWarn, "%s chunk index: %u, received pieces: %u > ppc: %u, record waste bytes.", tag_.c_str(),
         piece.ChunkIndex, r.received_pieces, ppc);
    AddPieceWaste(piece.PieceSize);
  }
  r.decoder->AddSymbol(static_cast<int32_t>(piece.PieceEsid), piece.PieceData, piece.PieceSize);
  // The parallel and async routes start a zero-delay timer once PPC pieces are in, so decoding
  // runs outside this peer's callback. Each further piece starts it again. The inline route is
  // called for every piece and passes its result back.
  if (config_->enable_paral_decode && context_->raptor_ready_ && context_->raptor_decoder_) {
    if (r.received_pieces >= ppc) paral_decode_timer_.Start(0);
  } else if (config_->use_async_decoding) {
    if (r.received_pieces >= ppc) decode_timer_.Start(0);
  } else {
    return InlineDecode(r);
  }
  return 0;
}

// Pieces a formal peer still owes must be replenished before DestroyPeer takes it out of the sets.
// Peers in other sets skip that step.
void DripTask::RemovePeer(DripPeer* peer) {
  if (formal_peers_.count(peer) != 0) ReplenishFiredPeerChunks(peer);
  DestroyPeer(peer);
  MarkPeerStatsBackup();
}

void DripTask::OnReceiveChunkTimeout() {
  ZLOG(lm::kWarn, "%s receive chunk timeout (%u ms), formal peers: %zu.", tag_.c_str(),
       config_->chunk_receive_timeout, formal_peers_.size());
  // Lists which formal peers still have chunks open before the error is raised, so the log shows
  // who held up the request.
  for (DripPeer* p : formal_peers_) {
    if (!p->outstanding_chunks_.empty()) {
      ZLOG(lm::kInfo, "%s peer '%s' unfinished request count: %zu", tag_.c_str(), p->peer_info_.hostname.c_str(),
           p->outstanding_chunks_.size());
    }
  }
  (void)RaiseError(kErrNoChunk);
}

}  // namespace zq
