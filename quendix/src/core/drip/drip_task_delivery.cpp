// The piece path of a Drip task: decoding on the loop or on the decode
// pool, the chunk check, delivery to the owner and the replenishing of
// missing pieces.
#include "quendix/src/core/drip/drip_task.h"

#include <xxhash.h>

#include <algorithm>
#include <utility>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/drip_config.h"
#include "quendix/src/core/drip/drip_peer.h"
#include "quendix/src/core/swarm/raptor_decoder.h"
#include "quendix/src/core/swarm/raptorq/decoder.h"

namespace zq {

// Collects the chunks ready to decode, then hands them to the pool or decodes them here. Jobs are
// copies of the records, marked as decoding first, so a record stays out of later passes until
// OnDecodeFailure clears the mark or CompleteChunk erases it.
void DripTask::OnParalDecode() {
  RaptorDecoder::ChunkMap jobs;
  for (auto& e : chunk_requests_) {
    ChunkRequest& r = e.second;
    // A chunk qualifies once it holds PPC pieces and its count has changed since the last attempt.
    // With PPC 10, a failed try at 10 pieces is not repeated until an 11th arrives, as decoding
    // the same pieces again would fail again.
    if (r.received_pieces >= file_info_.PPC && !r.decoded && !r.decoding && r.received_pieces != r.decoded_at_pieces) {
      r.decoded_at_pieces = r.received_pieces;
      r.decoding = true;
      jobs[e.first] = r;
      ZLOG(lm::kDebug, "%s OnParalDecode, about to decode chunk index:%u", tag_.c_str(), e.first);
    }
  }
  // The pool is used only above this number: with a setting of 3, three jobs are decoded here and
  // four are posted. A negative setting counts as 0, so a single job is enough to post.
  const size_t threshold = static_cast<size_t>(std::max(config_->paral_decode_nums, 0));
  // A pool that refuses the jobs (stopped meanwhile) would leave the chunks
  // marked as decoding for good: they are decoded here instead.
  if (jobs.size() > threshold && context_->raptor_decoder_ &&
      context_->raptor_decoder_->PostDecodeTask(static_cast<int32_t>(task_number_), jobs)) {
    return;
  }
  ZLOG(lm::kDebug, "%s OnParalDecode, chunks cnt:%zu <= paral_decode_threshold:%u, decode in sequential",
       tag_.c_str(), jobs.size(), config_->paral_decode_nums);
  // All jobs are decoded before the first result is reported, because reporting can run owner
  // callbacks that destroy the task. The loop below then needs only the local jobs map and the
  // weak reference.
  for (auto& e : jobs) e.second.decoded = e.second.decoder->Decode() == 0;
  WeakRef self = weak_.Ref();
  for (auto& e : jobs) {
    if (e.second.decoded) {
      OnDecodeSuccess(e.second);
    } else {
      OnDecodeFailure(e.second);
    }
    // A negative result alone does not end the loop; only the loss of the task does. Nothing but
    // locals may be touched once self is empty.
    if (!self) return;
  }
}

// Decodes every chunk holding at least PPC pieces in one go, then reports the results one by one.
// The indices are gathered first because completing a chunk erases its record, which would upset a
// direct walk over chunk_requests_.
void DripTask::DecodeSequential() {
  std::vector<uint32_t> indices;
  for (auto& e : chunk_requests_) {
    if (e.second.received_pieces >= file_info_.PPC) indices.push_back(e.first);
  }
  ZLOG(lm::kDebug, "%s BEGIN decoding %zu chunks", tag_.c_str(), indices.size());
  for (uint32_t i : indices) {
    ChunkRequest& r = chunk_requests_[i];
    // A record without a decoder counts as a failed decode and goes to OnDecodeFailure.
    r.decoded = r.decoder && r.decoder->Decode() == 0;
  }
  ZLOG(lm::kDebug, "%s   END decoding %zu chunks in sequential", tag_.c_str(), indices.size());
  for (uint32_t i : indices) {
    // Looked up again because an earlier completion ran owner callbacks, which may have changed
    // the map.
    auto it = chunk_requests_.find(i);
    if (it == chunk_requests_.end()) continue;
    // A copy: completion removes the record.
    ChunkRequest job = it->second;
    const int32_t r = job.decoded ? OnDecodeSuccess(job) : OnDecodeFailure(job);
    // A negative result can mean the task is gone, so no member is read after it.
    if (r < 0) return;
  }
}

// Reports 0 even when no backup peer is left to ask; the chunk then waits for other pieces or for
// the replenish timer.
int32_t DripTask::AskOneMorePiece(uint32_t chunk) {
  if (replenish_piece_mode_) {
    ReplenishPieces({{chunk, 1}});
  } else {
    ReplenishPiece(chunk);
  }
  return 0;
}

// Tries the decoder at once on the loop. Success completes the chunk; failure either gives up at
// the limit, asks for one more piece, or, below PPC pieces, simply waits for those still to come.
int32_t DripTask::InlineDecode(ChunkRequest& record) {
  const uint32_t ppc = file_info_.PPC;
  const int32_t r = record.decoder->Decode();
  if (r == 0) {
    ChunkRequest job = record;  // completion removes the record
    return CompleteChunk(job, false);
  }
  const uint32_t limit = static_cast<uint32_t>(std::max(config_->chunk_decode_fail_limit, 0));
  // The limit counts pieces beyond PPC: with PPC 10 and a limit of 5, a decode that still fails at
  // 15 pieces raises the error. A limit of 0 turns this check off.
  if (limit != 0 && record.received_pieces >= ppc + limit) {
    ZLOG(lm::kError, "%s chunk index:%u, received pieces: %u >= ppc: %u + limit: %u, decode fail.", tag_.c_str(),
         record.chunk_index, record.received_pieces, ppc, limit);
    (void)RaiseError(kErrDecodeFailLimit);
    return -1;
  }
  if (record.received_pieces >= ppc) {
    ZLOG(lm::kWarn, "%s chunk index: %u, hash: %10u, received pieces: %u, need more: %u", tag_.c_str(),
         record.chunk_index, record.chunk_hash, record.received_pieces, static_cast<uint32_t>(r));
    return AskOneMorePiece(record.chunk_index);
  }
  return 0;
}

int32_t DripTask::OnDecodeSuccess(ChunkRequest& job) {
  // A data_hash of 0 stands for "no hash carried", so such a job takes the other path, where the
  // symbols are read from the decoder and hashed here.
  const bool detached = config_->enable_detach_chunk_xxh32_get_symbol && job.data_hash != 0;
  return CompleteChunk(job, detached);
}

// Turns a decoded job into the chunk's bytes, checks them, updates the counts and passes them to
// OnChunk. The job must be a copy, not the record in chunk_requests_, which is erased on the way.
// Returns a negative value when the check fails or delivery stops; the task may be gone by then.
int32_t DripTask::CompleteChunk(ChunkRequest& job, bool use_detached) {
  const uint32_t ppc = file_info_.PPC;
  const uint32_t piece = file_info_.PieceSize;
  std::string data;
  if (use_detached) {
    data = std::move(job.chunk_data);
  } else {
    // The buffer is sized for all PPC symbols up front, and symbol i is written at offset i *
    // PieceSize.
    data.assign(static_cast<size_t>(ppc) * piece, '\0');
    for (uint32_t i = 0; i < ppc && job.decoder; ++i) {
      job.decoder->GetSymbol(static_cast<int>(i), reinterpret_cast<uint8_t*>(&data[static_cast<size_t>(i) * piece]),
                             piece);
    }
  }
  // The file's last chunk is padded to full size for coding, so the tail is cut off before hashing
  // and delivery. With a chunk size of 10240 and a last chunk of 3000 bytes, 7240 bytes are booked
  // as waste.
  if (job.chunk_index + 1 == total_chunks_) {
    const uint32_t chunk_size = file_info_.GetChunkSize();
    if (data.size() > last_chunk_size_) data.resize(last_chunk_size_);
    if (last_chunk_size_ < chunk_size) {
      ZLOG(lm::kWarn, "%s chunk index: %u, last chunk size: %u < chunk size: %u, record waste bytes %u.",
           tag_.c_str(), job.chunk_index, last_chunk_size_, chunk_size, chunk_size - last_chunk_size_);
      AddPieceWaste(chunk_size - last_chunk_size_);
    }
  }
  if (config_->enable_verify_chunk_data) {
    // The hash from the job is compared as it is; otherwise it is computed here with seed 0, over
    // the bytes left after the cut above.
    const uint32_t h = use_detached ? job.data_hash : XXH32(data.data(), data.size(), 0);
    if (h != job.chunk_hash) {
      ZLOG(lm::kError, "%s chunk %u hash check failed, expect:%u got:%u", tag_.c_str(), job.chunk_index,
           job.chunk_hash, h);
      (void)RaiseError(kErrHashCheckFailed);
      return -1;
    }
    if (config_->task_verbose_log) ZLOG(lm::kDebug, "%s chunk index:%u is verified", tag_.c_str(), job.chunk_index);
  }
  if (job.received_pieces > ppc) {
    ZLOG(lm::kDebug, "%s chunk %u used %u pieces to decode. (ppc=%u)", tag_.c_str(), job.chunk_index,
         job.received_pieces, ppc);
  }
  // Splits completed chunks by cost: with PPC 10 and redundancy 2, a chunk solved with 12 pieces
  // counts in slot 0 and one that took 13 in slot 1.
  if (job.received_pieces > ppc + redundancy_) {
    ++decode_counts_[1];
    ZLOG(lm::kDebug, "%s chunk %u, use %u pieces to decode success, bigger than normal redundancy piece",
         tag_.c_str(), job.chunk_index, job.received_pieces);
  } else {
    ++decode_counts_[0];
  }
  // Forgets which backup peers were asked for this chunk; PickReplenishPeer would otherwise keep
  // skipping them if the same index were requested later.
  replenish_peers_.erase(job.chunk_index);
  ++chunk_response_count_;
  const uint32_t index = job.chunk_index;
  // The tag is the whole percentage of pieces counted in v4_pieces: 7 of 20 gives 35. The value -1
  // means no tag and steers OnChunk to the plain body callback.
  const int32_t tag =
      onTagBodyCallback_ && job.received_pieces != 0 ? static_cast<int32_t>(job.v4_pieces * 100 / job.received_pieces)
                                                     : -1;
  // Erased before OnChunk, which takes an empty chunk_requests_ as the sign that nothing is
  // pending.
  chunk_requests_.erase(index);
  return OnChunk(index, data, tag);
}

// Handles a failed decode, where job is the snapshot that was decoded and the record in
// chunk_requests_ may have gained pieces since. Returns -1 when the limit is hit or the record no
// longer exists.
int32_t DripTask::OnDecodeFailure(ChunkRequest& job) {
  const uint32_t ppc = file_info_.PPC;
  const uint32_t limit = static_cast<uint32_t>(std::max(config_->chunk_decode_fail_limit, 0));
  if (limit != 0 && job.received_pieces >= ppc + limit) {
    ZLOG(lm::kError, "%s chunk index:%u, received pieces: %u >= ppc: %u + limit: %u, decode fail.", tag_.c_str(),
         job.chunk_index, job.received_pieces, ppc, limit);
    (void)RaiseError(kErrDecodeFailLimit);
    return -1;
  }
  auto it = chunk_requests_.find(job.chunk_index);
  if (it == chunk_requests_.end()) {
    ZLOG(lm::kInfo, "%s OnDecodeFailure, can't find chunk index:%u in chunk_requests_", tag_.c_str(),
         job.chunk_index);
    return -1;
  }
  // Must be cleared before any retry, since OnParalDecode skips records marked as decoding.
  it->second.decoding = false;
  if (job.received_pieces < ppc) return 0;
  // Pieces that came in while a worker decoded were added to the decoder but
  // started no decode of their own: try them before asking for more, since
  // the one more piece asked for may never come when no peer is left to ask.
  if (it->second.received_pieces > job.received_pieces) {
    // If the snapshot had 10 pieces and the record now has 12, decoded_at_pieces is still 10, so
    // the record passes the filter in OnParalDecode again.
    paral_decode_timer_.Start(0);
    return 0;
  }
  ZLOG(lm::kWarn, "%s chunk index: %u, hash: %10u, received pieces: %u, need more: %u", tag_.c_str(),
       job.chunk_index, job.chunk_hash, job.received_pieces, 0u);
  return AskOneMorePiece(job.chunk_index);
}

// Delivers a finished chunk, or holds it back in ordered mode, then decides whether the round goes
// on or ends. Returns -1 when the owner's callback returned nonzero or destroyed the task; the
// caller must then leave the task alone.
int32_t DripTask::OnChunk(uint32_t index, std::string& data, int32_t tag) {
  if (time_stats_[3] == 0) time_stats_[3] = static_cast<uint32_t>(Now() - request_start_ms_);
  // Each finished chunk restarts the receive timeout while others are pending, so it measures the
  // gap between chunks and not the length of the round.
  if (!chunk_requests_.empty()) {
    chunk_receive_timer_.Start(static_cast<uint64_t>(std::max(config_->chunk_receive_timeout, 0)));
  } else {
    chunk_receive_timer_.Stop();
  }
  WeakRef self = weak_.Ref();
  // May delete this.
  auto deliver = [&](uint32_t i, std::string& d, int32_t t) -> bool {
    // Counted before the callback, because the member may not exist afterwards.
    sent_bytes_since_sample_ += d.size();
    int r = 0;
    if (t != -1 && onTagBodyCallback_) {
      // The callback is copied to the stack so that the function object being run survives if the
      // owner destroys the task, and its member with it.
      TagBodyCallback cb = onTagBodyCallback_;
      r = cb(i, d, t);
    } else if (onBodyCallback_) {
      BodyCallback cb = onBodyCallback_;
      r = cb(i, d);
    }
    return r == 0 && self;
  };
  if (ordered_delivery_) {
    // With 5 next, chunk 7 is cached; 5 goes out, and when 6 arrives, 6 and then the cached 7 are
    // delivered, leaving 8 next.
    if (index != next_chunk_index_) {
      if (config_->task_verbose_log) ZLOG(lm::kWarn, "%s cache unordered chunk: %u", tag_.c_str(), index);
      unordered_chunks_[index] = {std::move(data), tag};
      UpdateDisorderMaxima();
      return 0;
    }
    if (config_->task_verbose_log) ZLOG(lm::kInfo, "%s return ordered chunk: %u", tag_.c_str(), index);
    // Advanced before delivery, so that a call into the task from the callback already sees the
    // new position.
    ++next_chunk_index_;
    if (!deliver(index, data, tag)) return -1;
    while (!unordered_chunks_.empty() && unordered_chunks_.begin()->first == next_chunk_index_) {
      if (config_->task_verbose_log) {
        ZLOG(lm::kInfo, "%s return cached unordered chunk: %u", tag_.c_str(), next_chunk_index_);
      }
      ++next_chunk_index_;
      // Taking the node out of the map keeps its string alive in a local even if the callback
      // destroys the task and the map.
      auto node = unordered_chunks_.extract(unordered_chunks_.begin());
      if (!deliver(node.key(), node.mapped().first, node.mapped().second)) return -1;
    }
  } else {
    // Without ordered delivery the position is still tracked, for the disorder statistics. Chunks
    // ahead of it leave only an empty marker in unordered_chunks_, since their data is delivered
    // at once.
    if (index == next_chunk_index_) {
      ++next_chunk_index_;
      while (!unordered_chunks_.empty() && unordered_chunks_.begin()->first == next_chunk_index_) {
        ++next_chunk_index_;
        unordered_chunks_.erase(unordered_chunks_.begin());
      }
    } else {
      unordered_chunks_[index] = {std::string(), tag};
      UpdateDisorderMaxima();
    }
    if (config_->task_verbose_log) ZLOG(lm::kInfo, "%s return chunk: %u", tag_.c_str(), index);
    if (!deliver(index, data, tag)) return -1;
  }
  if (!chunk_requests_.empty()) return 0;
  ZLOG(lm::kInfo,
       "%s OnChunk, chunk_response_count_:%u, chunk_request_count_:%u, chunk_request_index_end_:%u, chunk_request_index_begin_:%u, chunk count:%d",
       tag_.c_str(), chunk_response_count_, chunk_request_count_, chunk_request_index_end_,
       chunk_request_index_begin_, static_cast<int>(chunk_request_index_end_ - chunk_request_index_begin_));
  // With a range from 100 to 140, 30 finished chunks and nothing pending mean 10 were not
  // requested yet, so the request timer is started again; at 40 the round is over.
  if (chunk_response_count_ < chunk_request_index_end_ - chunk_request_index_begin_) {
    ZLOG(lm::kWarn, "%s chunk requests is empty, try start another request.", tag_.c_str());
    request_timer_.Start(0, chunk_request_interval_);
  } else {
    ZLOG(lm::kInfo, "%s call OnEmpty()", tag_.c_str());
    // Ending through a timer lets the current decode and delivery calls unwind before the done
    // callback runs.
    empty_timer_.Start(0);
  }
  return 0;
}

// Closes a finished round: back to Ready, timers stopped, rate recorded, owner told. The done
// callback comes last, when all state is settled, because it may destroy the task.
void DripTask::OnEmpty() {
  ZLOG(lm::kInfo, "%s chunk requests is empty, reset status to 'Ready'", tag_.c_str());
  status_ = Status::Ready;
  // Run once more by hand before its timer stops, ahead of the rate being read below.
  OnRateTimer();
  rate_timer_.Stop();
  ready_timeout_timer_.Stop();
  request_timer_.Stop();
  chunk_receive_timer_.Stop();
  replenish_timer_.Stop();
  formal_start_ = -1;
  const uint64_t rate = GetRecvSpeed();
  ZLOG(lm::kInfo, "%s set drip task rate: %llu", tag_.c_str(), static_cast<unsigned long long>(rate));
  // Filed under PPC, the same key OnReplenishTimer uses when it asks the context for an average
  // rate in mode 1.
  context_->AddDripRate(file_info_.PPC, static_cast<uint32_t>(rate),
                        static_cast<uint32_t>(std::max(config_->history_rate_samples, 0)));
  drip_recv_rate_ = rate;
  DoneCallback cb = onDoneCallback_;
  if (cb) cb();
}

// Picks the backup peer with the lowest minimum RTT among those not yet asked for this chunk, or
// null when none is left. Formal peers are not considered.
DripPeer* DripTask::PickReplenishPeer(uint32_t chunk, bool log) {
  const PeerSet& used = replenish_peers_[chunk];
  DripPeer* best = nullptr;
  for (DripPeer* p : backup_peers_) {
    if (used.count(p) != 0) {
      if (log) {
        ZLOG(lm::kDebug, "%s %s has been used to replenish %u, skip it.", tag_.c_str(),
             p->peer_info_.hostname.c_str(), chunk);
      }
      continue;
    }
    if (best == nullptr || p->GetMinRtt() < best->GetMinRtt()) best = p;
  }
  return best;
}

// Notes in the host's mask that it was asked for these chunks. Bit 0 stands for the first chunk of
// the current request, so chunks before it are ignored.
void DripTask::MarkAsked(DripPeer* peer, uint32_t start, uint32_t count) {
  const uint32_t span = chunk_request_index_end_ - chunk_request_index_begin_;
  if (span == 0 || start < chunk_request_index_begin_) return;
  Bitmap& mask = peer_chunk_masks_[peer->peer_info_.hostname];
  // A mask of another size belongs to a request of another length and is set up anew.
  if (mask.size() != span) mask.Init(span);
  const size_t from = start - chunk_request_index_begin_;
  // The end is clamped to the request: for a range of 100 to 140, start 138 and count 5 give 38
  // and 40, not 43.
  mask.SetRange(from, std::min<size_t>(from + count, span));
}

void DripTask::ReplenishPiece(uint32_t chunk) {
  DripPeer* p = PickReplenishPeer(chunk, true);
  if (p == nullptr) return;
  ZLOG(lm::kInfo, "%s use '%s' to replenish piece for chunk: %u", tag_.c_str(), p->peer_info_.hostname.c_str(), chunk);
  // A peer that cannot take the request is dropped, and the chunk is not asked from another one in
  // this call.
  if (p->Request(chunk, 1, 1) != 0) {
    DestroyPeer(p);
    return;
  }
  replenish_peers_[chunk].insert(p);
  MarkAsked(p, chunk, 1);
}

// Spreads the wanted pieces over backup peers, one piece per peer and chunk, and then sends each
// peer its chunks as consecutive runs. With peers at 20 and 30 ms, wanting two pieces of chunk 5
// and one of chunk 6 gives the faster peer the run 5 to 6 and the other chunk 5.
void DripTask::ReplenishPieces(const std::map<uint32_t, uint32_t>& wants) {
  std::map<DripPeer*, std::vector<uint32_t>> plan;
  // Keeps the order in which peers were first picked; the plan map itself is ordered by pointer
  // value.
  std::vector<DripPeer*> plan_order;
  for (const auto& w : wants) {
    for (uint32_t n = 0; n < w.second; ++n) {
      DripPeer* p = PickReplenishPeer(w.first, config_->task_verbose_log);
      if (p == nullptr) break;
      if (config_->task_verbose_log) {
        ZLOG(lm::kInfo, "%s use '%s' to replenish piece for chunk: %u", tag_.c_str(), p->peer_info_.hostname.c_str(),
             w.first);
      }
      if (plan.count(p) == 0) plan_order.push_back(p);
      plan[p].push_back(w.first);
      // Recorded while planning, not after sending, so that the next round of the inner loop picks
      // a different peer for the same chunk.
      replenish_peers_[w.first].insert(p);
    }
  }
  for (DripPeer* p : plan_order) {
    const std::vector<uint32_t>& chunks = plan[p];
    std::map<uint32_t, uint32_t> runs;
    uint32_t start = chunks[0], len = 1;
    for (size_t i = 1; i < chunks.size(); ++i) {
      // Comparing neighbours is enough: wants is walked in ascending order and a peer gets a chunk
      // at most once, so its list is strictly rising.
      if (chunks[i] == chunks[i - 1] + 1) {
        ++len;
      } else {
        runs[start] = len;
        start = chunks[i];
        len = 1;
      }
    }
    runs[start] = len;
    for (const auto& run : runs) {
      if (p->Request(run.first, run.second, 1) != 0) {
        disuse_peers_.insert(p->peer_info_.hostname);
        DestroyPeer(p);
        // The peer's remaining runs are dropped with it; those chunks depend on other peers or a
        // later replenish pass.
        break;
      }
      MarkAsked(p, run.first, run.second);
    }
  }
}

// Moves what a fired peer still owed into lack_pieces of the chunks concerned. It sends no request
// itself; GetLackingRanges reads these counts.
void DripTask::ReplenishFiredPeerChunks(DripPeer* peer) {
  if (peer->outstanding_chunks_.empty()) return;
  RecordWaste(peer->outstanding_chunks_, peer->peer_info_.hostname);
  std::string listed;
  for (const auto& e : peer->outstanding_chunks_) {
    auto it = chunk_requests_.find(e.first);
    // Chunks finished meanwhile have no record and need nothing more.
    if (it == chunk_requests_.end()) continue;
    it->second.lack_pieces += e.second;
    if (!listed.empty()) listed += ",";
    listed += std::to_string(e.first) + ":" + std::to_string(e.second);
  }
  // Cleared so that a second call for the same peer does not add the pieces or the waste twice.
  peer->outstanding_chunks_.clear();
  ZLOG(lm::kDebug, "%s need replenished chunks after peer '%s' fired: %s", tag_.c_str(),
       peer->peer_info_.hostname.c_str(), listed.c_str());
}

// Joins neighbouring chunks that lack pieces into start and length pairs: 3, 4, 5 and 9 give 3:3
// and 9:1. A length of 0 means no run is open, and the last run is stored after the loop.
std::map<uint32_t, uint32_t> DripTask::GetLackingRanges() const {
  std::map<uint32_t, uint32_t> runs;
  uint32_t start = 0, len = 0;
  for (const auto& e : chunk_requests_) {
    if (e.second.lack_pieces == 0) continue;
    if (len != 0 && e.first == start + len) {
      ++len;
      continue;
    }
    if (len != 0) runs[start] = len;
    start = e.first;
    len = 1;
  }
  if (len != 0) runs[start] = len;
  return runs;
}

// Finds chunks that have waited too long and asks backup peers for more pieces. Mode 0 compares
// each chunk's own wait with an RTT-based timeout, mode 1 uses deadlines derived from the average
// rate, and other modes do nothing. Due chunks are collected first and acted on after the scan.
void DripTask::OnReplenishTimer() {
  const DripConfig& c = *config_;
  const uint64_t now = Now();
  const uint32_t ppc = file_info_.PPC;
  std::vector<std::pair<uint32_t, uint32_t>> due;  // chunk, pieces
  if (c.chunk_replenish_timeout_mode == 0) {
    uint64_t sum = 0, n = 0;
    for (DripPeer* p : formal_peers_) {
      if (p->GetRtt() > 0) {
        sum += static_cast<uint64_t>(p->GetRtt());
        ++n;
      }
    }
    const uint32_t srtt = n != 0 ? static_cast<uint32_t>(sum / n) : 0;
    if (!replenish_piece_mode_) ZLOG(lm::kDebug, "%s formal peer avg srtt: %u", tag_.c_str(), srtt);
    // With an average RTT of 80, 150 percent and a request interval of 10, the timeout becomes 80
    // * 150 / 100 + 10 = 130. Without a usable RTT or percentage the earlier timeout stays in
    // force.
    if (c.chunk_replenish_piece_rtt_percent != 0 && srtt != 0) {
      replenish_timeout_ =
          srtt * static_cast<uint32_t>(c.chunk_replenish_piece_rtt_percent) / 100 + chunk_request_interval_;
    }
    for (auto& e : chunk_requests_) {
      const ChunkRequest& r = e.second;
      // A start of waiting that lies ahead of now would wrap the unsigned subtraction below into a
      // huge wait.
      if (r.wait_since_ms > now) continue;
      const uint64_t waited = now - r.wait_since_ms;
      const bool late = replenish_piece_mode_ ? waited > replenish_timeout_ : waited >= replenish_timeout_;
      if (!late) continue;
      // Asks for no more than is missing: with PPC 10, 7 received and a setting of 5, that is 3. A
      // chunk that already has PPC pieces but is not decoded gets one extra.
      const uint32_t pieces =
          r.received_pieces < ppc
              ? std::min(static_cast<uint32_t>(std::max(c.chunk_replenish_piece_count, 0)), ppc - r.received_pieces)
              : 1;
      ZLOG(lm::kInfo, "%s wait chunk index: %u for a long time: %u, replenish piece timeout: %u, piece count: %d",
           tag_.c_str(), e.first, static_cast<uint32_t>(waited), replenish_timeout_, static_cast<int>(pieces));
      due.emplace_back(e.first, pieces);
    }
  } else if (c.chunk_replenish_timeout_mode == 1) {
    const uint64_t rate = context_->GetAverageDripRate(ppc);
    // Time in milliseconds to receive one chunk at the average rate: 1000-byte pieces, PPC 10 and
    // 500000 bytes per second give 20. The configured timeout stands in when no rate is known.
    const uint64_t t = rate != 0 ? static_cast<uint64_t>(file_info_.PieceSize) * ppc * 1000 / rate
                                 : static_cast<uint64_t>(std::max(c.chunk_replenish_piece_timeout, 0));
    for (auto& e : chunk_requests_) {
      const ChunkRequest& r = e.second;
      // Deadlines grow with the position in the request: at 20 ms per chunk, the third chunk is
      // due 60 ms after the first request attempt.
      const uint64_t max_cost = t * (e.first - chunk_request_index_begin_ + 1);
      if (now < first_try_request_ms_ + max_cost || r.wait_since_ms > now) continue;
      // Even past its deadline a chunk must have waited this long; as the wait restarts after each
      // replenishing, this also spaces repeated asks.
      if (now - r.wait_since_ms < static_cast<uint64_t>(std::max(c.chunk_replenish_least_timeout, 0))) continue;
      const uint32_t pieces =
          r.received_pieces < ppc
              ? std::min(static_cast<uint32_t>(std::max(c.chunk_replenish_piece_count, 0)), ppc - r.received_pieces)
              : 1;
      ZLOG(lm::kInfo,
           "%s wait chunk index: %u for a long time: %u, single chunk timeout: %u, max chunk cost: %llu, piece count: %d",
           tag_.c_str(), e.first, static_cast<uint32_t>(now - r.wait_since_ms), static_cast<uint32_t>(t),
           static_cast<unsigned long long>(max_cost), static_cast<int>(pieces));
      due.emplace_back(e.first, pieces);
    }
  } else {
    return;
  }
  std::map<uint32_t, uint32_t> batch;
  for (const auto& d : due) {
    auto it = chunk_requests_.find(d.first);
    if (it == chunk_requests_.end()) continue;
    // The wait restarts whether or not a peer can be found, so the chunk is not due again on the
    // very next tick.
    it->second.wait_since_ms = now;
    if (replenish_piece_mode_) {
      batch[d.first] = d.second;
    } else {
      for (uint32_t i = 0; i < d.second; ++i) ReplenishPiece(d.first);
    }
  }
  if (replenish_piece_mode_ && !batch.empty()) ReplenishPieces(batch);
}

}  // namespace zq
