// The piece path of a River task: per-chunk bookkeeping, decoding on the
// loop or on the decode pool, the chunk hash check, in-order delivery, the
// replenishing of late chunks, slow peers and waste accounting.
#include <xxhash.h>

#include <algorithm>
#include <exception>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/river_config.h"
#include "quendix/src/core/river/river_task.h"
#include "quendix/src/core/stats/stats_cycle.h"
#include "quendix/src/core/swarm/peer_status_code.h"
#include "quendix/src/core/swarm/raptor_decoder.h"
#include "quendix/src/core/swarm/raptorq/decoder.h"

namespace zq {
namespace {

// Ids 1, 3, 5 and 7 count as IPv4; any other id, 0 included, does not. The answer feeds v4_pieces,
// from which DecodeDone works out the share passed to onTagBodyCallback_.
bool IsIpv4Transport(uint32_t t) { return t == 1 || t == 3 || t == 5 || t == 7; }

}  // namespace

// Runs OnPieceBody under a guard. The body can reach the owner's callbacks through DeliverChunk,
// and the owner may destroy the task there, so no member is touched afterwards until the weak
// reference has been checked. A task that is gone gives -1 and leaves the depth counter alone,
// since that counter went with it.
int RiverTask::OnPiece(RiverPeer* peer, const DripResponse& piece) {
  ++peer_callback_depth_;
  WeakRef self = weak_.Ref();
  int rc;
  try {
    rc = OnPieceBody(peer, piece);
  } catch (const std::exception& e) {
    // Contained to this task: its peer stops and its owner hears of it; the
    // proxy and the other tasks go on.
    ZLOG(lm::kDebug, "%s catch exception: %s", tag_.c_str(), e.what());
    if (!self) return -1;
    --peer_callback_depth_;
    // The body may already have dropped this peer before it threw, so the delete runs only while
    // the name is still registered.
    if (peers_.count(peer->name()) != 0) DeletePeer(peer);
    Fail(kErrPiecePath);
    return -1;
  }
  if (!self) return -1;
  --peer_callback_depth_;
  return rc;
}

// Filters the piece first (task status, chunk range, repeat, live record), then feeds it to the
// chunk's decoder and tries to finish the chunk. A piece that is merely useless returns 0 and is
// booked as waste; -1 means that the peer or the task has failed, or that delivery did.
int RiverTask::OnPieceBody(RiverPeer* peer, const DripResponse& piece) {
  const uint64_t now = Now();
  const uint32_t size = piece.PieceSize;
  const uint32_t index = piece.ChunkIndex;
  const std::string& name = peer->name();
  bwe_.Update(size, now);
  // Zero means "not measured yet", so the cost is raised to at least 1. Otherwise a piece arriving
  // in the same millisecond as the request would leave 0, and a later piece would be measured in
  // its place.
  if (first_piece_cost_ == 0 && status_ == Status::Request) {
    first_piece_cost_ = std::max<uint64_t>(now - request_start_time_, 1);
  }
  if (cycle_ != nullptr) {
    cycle_->AddDownloadBytes(size, 2, static_cast<int>(peer->transport_id_));
    if (peer->GetFirstPieceCost() != 0) cycle_->AddDelaySample(static_cast<uint64_t>(peer->GetFirstPieceCost()) * 10);
  }
  auto waste = [&](const char* fmt) {
    if (Verbose()) ZLOG(lm::kDebug, fmt, tag_.c_str(), index, name.c_str());
    if (cycle_ != nullptr) cycle_->AddWasteBytes(size, 2);
    return 0;
  };
  if (status_ != Status::Request) {
    return waste("%s receive piece for chunk %u from '%s', but status is not 'Request', record waste bytes.");
  }
  // Both ends are inclusive. DecodeDone later indexes chunk_requests_ with index minus
  // chunk_request_index_begin_, which would wrap for an index below the start.
  if (index < chunk_request_index_begin_ || index > chunk_request_max_) {
    if (Verbose()) {
      ZLOG(lm::kDebug, "%s receive piece for chunk %u from '%s', but exceed chunk range, chunk_request_index_begin_:%u, chunk_request_index_end_:%urecord waste bytes.",
           tag_.c_str(), index, name.c_str(), chunk_request_index_begin_, chunk_request_index_end_);
    }
    if (cycle_ != nullptr) cycle_->AddWasteBytes(size, 2);
    return 0;
  }
  // One piece per peer and chunk is expected. AskAnsweredPeerAgain clears this bit when it asks
  // the same peer for a further piece, so that piece passes here.
  if (BitSet(recv_bits_, name, index)) {
    return waste("%s receive piece for chunk %u from '%s' repeatly, record waste bytes.");
  }
  // The bit is set before the record is looked up, so a peer whose piece comes after the chunk was
  // finished still counts as having answered.
  SetBit(recv_bits_, name, index, true);
  ChunkRequest* r = Record(index);
  // DecodeDone resets the record once a chunk is complete, so redundant pieces that arrive late
  // end here.
  if (r == nullptr) return waste("%s receive piece for chunk %u from '%s', but no request found, record waste bytes.");
  const uint32_t ppc = file_info_.PPC;
  // The first piece creates the decoder and fixes the hash that the chunk's later pieces must
  // carry. With a PPC of 16 and pieces of 1024 bytes, the decoder covers 16384 bytes.
  if (!r->decoder) {
    r->decoder = std::make_shared<raptorq::Decoder>(static_cast<int>(ppc),
                                                    static_cast<size_t>(ppc) * file_info_.PieceSize);
    r->chunk_hash = piece.ChunkHash;
    r->first_piece_peer = name;
  } else if (piece.ChunkHash != r->chunk_hash) {
    ZLOG(lm::kError, "%s invalid chunk piece from '%s', index: %u, expect hash: %u, got %u", tag_.c_str(),
         name.c_str(), index, r->chunk_hash, piece.ChunkHash);
    ++r->invalid_pieces;
    // Decides whether the first piece or the new one is wrong by counting votes. After one
    // accepted piece, the first mismatch gives 1 against 1 and blames the sender. A second
    // mismatch with no further match gives 1 against 2, so the first piece is taken as the wrong
    // one and the task fails.
    if (r->received_pieces < r->invalid_pieces) {
      ZLOG(lm::kError, "%s invalid first chunk piece from '%s', index: %u", tag_.c_str(),
           r->first_piece_peer.c_str(), index);
      Fail(kErrFirstPiece);
      return -1;
    }
    // The piece never reached the decoder, so a replacement is requested. Deleting the peer first
    // takes it out of the pools from which TryReplenishPiece picks.
    DeletePeer(peer);
    TryReplenishPiece(index);
    return -1;
  }
  ++r->received_pieces;
  if (onTagBodyCallback_ && IsIpv4Transport(peer->transport_id_)) ++r->v4_pieces;
  // A piece beyond PPC is booked as waste but still goes to the decoder below, because PPC symbols
  // are not certain to be enough. With a PPC of 16, the 17th piece is counted here and may be the
  // one that completes the chunk.
  if (r->received_pieces > ppc) {
    ZLOG(lm::kWarn, "%s chunk index: %u, received pieces: %u > ppc: %u, record waste bytes.", tag_.c_str(), index,
         r->received_pieces, ppc);
    if (cycle_ != nullptr) cycle_->AddWasteBytes(size, 2);
  }
  if (config_->enable_request_more_event && peer->role_ == RiverPeer::kRoleFormal && !peer->request_more_stopped_ &&
      task_can_send_ && PeerCanSend(peer, last_request_count_)) {
    PeerTryRequestMore(peer);
    // A failed send deleted the peer (it waits for the next loop turn); the
    // piece in hand is still good.
    r = Record(index);
    // Sending a request can change the task under this call, so the record and the status are both
    // checked again before the decoder is used.
    if (r == nullptr || status_ != Status::Request) return 0;
  }
  r->decoder->AddSymbol(static_cast<int32_t>(piece.PieceEsid), piece.PieceData, size);
  // In parallel mode a chunk is submitted once it has PPC pieces and no decode is running or done.
  // Pieces arriving during a decode only add their symbol; OnDecodeFailure notices them and
  // submits the chunk again.
  if (ParalActive()) {
    if (r->received_pieces < ppc || r->decoding || r->decoded) return 0;
    SubmitParalDecode(r);
    return 0;
  }
  const int32_t missing = r->decoder->Decode();
  // Zero means the chunk is complete; a positive result is used below as the number of symbols
  // still needed.
  if (missing == 0) {
    r->decoded = true;
    // DecodeDone resets the record in chunk_requests_, so it works on a copy. The copy shares the
    // decoder, which therefore outlives the record.
    ChunkRequest job = *r;
    return DecodeDone(job, true);
  }
  // The larger of the configured limit and the redundancy applies, with a negative setting read as
  // 0. With a PPC of 16, a setting of 4 and a redundancy of 2, the chunk fails at 20 pieces. When
  // both are 0 there is no limit.
  const uint32_t limit = std::max(static_cast<uint32_t>(std::max(config_->chunk_decode_fail_limit, 0)), redundancy_);
  if (limit != 0 && r->received_pieces >= ppc + limit) {
    ZLOG(lm::kError, "%s chunk index:%u, received pieces: %u >= ppc: %u + limit: %u, decode fail.", tag_.c_str(),
         index, r->received_pieces, ppc, limit);
    Fail(kErrDecodeFailed);
    return -1;
  }
  if (r->received_pieces >= ppc) {
    // Both values are copied for the log line, because replenishing can delete peers and r should
    // not be relied on afterwards.
    const uint32_t received = r->received_pieces;
    const uint32_t hash = r->chunk_hash;
    // One request goes out per missing symbol, at most PPC of them. A backup peer that was asked
    // successfully gets its sent bit set, so the next round picks another one.
    for (int32_t k = 0; k < missing && k < static_cast<int32_t>(ppc); ++k) TryReplenishPiece(index);
    ZLOG(lm::kWarn, "%s chunk index: %u, hash: %10u, received pieces: %u, need more: %u", tag_.c_str(), index, hash,
         received, static_cast<uint32_t>(missing));
  }
  return 0;
}

// Queues a copy of the record for OnParalDecode. The zero-delay timer is started only if idle, so
// chunks that fill up before it fires form one batch. The piece count and the decoding flag are
// set before the copy is made so that the copy carries them too; the decoder itself is shared, not
// duplicated.
void RiverTask::SubmitParalDecode(ChunkRequest* r) {
  r->decoded_at_pieces = r->received_pieces;
  r->decoding = true;
  paral_decode_[r->chunk_index] = *r;
  if (Verbose()) ZLOG(lm::kDebug, "%s OnParalDecode, about to decode chunk index:%u", tag_.c_str(), r->chunk_index);
  if (!paral_decode_timer_.IsActive()) paral_decode_timer_.Start(0);
}

// Takes the whole queue by swap, so chunks submitted from here on start a new batch. Large batches
// go to the decode pool; small ones, or those the pool does not accept, are decoded right here on
// the loop.
void RiverTask::OnParalDecode() {
  std::map<uint32_t, ChunkRequest> jobs;
  jobs.swap(paral_decode_);
  if (jobs.empty()) return;
  const uint32_t threshold = static_cast<uint32_t>(std::max(config_->paral_decode_nums, 0));
  // The count must exceed the threshold: with a setting of 2, three chunks are posted and two are
  // decoded here. A negative setting counts as 0, which lets even a single chunk be posted.
  if (jobs.size() > threshold && ParalActive() &&
      context_->raptor_decoder_->PostDecodeTask(task_number_, jobs)) {
    return;
  }
  ZLOG(lm::kDebug, "%s OnParalDecode, chunks cnt:%zu <= paral_decode_threshold:%u, decode in sequential", tag_.c_str(),
       jobs.size(), threshold);
  for (auto& e : jobs) e.second.decoded = e.second.decoder && e.second.decoder->Decode() == 0;
  WeakRef self = weak_.Ref();
  for (auto& e : jobs) {
    // An earlier chunk of the batch may have failed or ended the request, in which case the
    // remaining results are dropped.
    if (status_ != Status::Request) return;
    if (e.second.decoded) {
      OnDecodeSuccess(e.second);
    } else {
      OnDecodeFailure(e.second);
    }
    // The handlers can run owner callbacks that destroy the task, so this check must come before
    // the next round reads status_.
    if (!self) return;
  }
}

// Entry for a decode that was submitted earlier. The request window may have moved since then, or
// the chunk may have been handed on, so a stale result is turned away with -1 and does not fail
// the task.
int32_t RiverTask::OnDecodeSuccess(ChunkRequest& job) {
  if (job.chunk_index < chunk_request_index_begin_ || job.chunk_index > chunk_request_max_) {
    ZLOG(lm::kInfo, "%s OnDecodeSuccess, can't find chunk index:%u, out of range", tag_.c_str(), job.chunk_index);
    return -1;
  }
  ChunkRequest* r = Record(job.chunk_index);
  if (r == nullptr) return -1;  // already handed on
  return DecodeDone(job, false);
}

// Turns a decoded chunk into checked bytes, drops its record and delivers it. count_first sets
// when the decode counters move: a chunk decoded in OnPieceBody is counted even if its hash then
// fails, while a submitted one is counted only after passing that step.
int32_t RiverTask::DecodeDone(ChunkRequest& job, bool count_first) {
  const uint32_t index = job.chunk_index;
  const uint32_t ppc = file_info_.PPC;
  const uint32_t piece = file_info_.PieceSize;
  const uint32_t chunk_size = ppc * piece;
  // With a PPC of 16 and a redundancy of 2, 18 pieces are still normal and 19 are over.
  const bool over = job.received_pieces > ppc + redundancy_;
  if (count_first) {
    if (over) {
      ++over_decodes_;
    } else {
      ++normal_decodes_;
    }
  }
  std::string data;
  // A job may already bring its bytes and their hash, which saves copying and hashing here. A
  // data_hash of 0 means "not supplied", so such a job takes the decoder path.
  bool precomputed = config_->enable_detach_chunk_xxh32_get_symbol && job.data_hash != 0 && !job.chunk_data.empty();
  if (precomputed) {
    data = std::move(job.chunk_data);
  } else {
    if (!job.decoder) return -1;
    data.assign(chunk_size, '\0');
    // The decoder is shared with other copies of the record, so its lock is held for the whole
    // copy rather than per symbol.
    std::lock_guard<std::recursive_mutex> lock(job.decoder->mutex());
    for (uint32_t i = 0; i < ppc; ++i) {
      // Symbol i lands at i times the piece size: with pieces of 1024 bytes, symbol 3 starts at
      // byte 3072.
      job.decoder->GetSymbol(static_cast<int>(i), reinterpret_cast<uint8_t*>(&data[static_cast<size_t>(i) * piece]),
                             piece);
    }
  }
  // The last chunk of a file is padded to full size for coding. With 16384 bytes decoded and a
  // last chunk of 5000, 11384 bytes are booked as waste and cut off. This has to precede the hash,
  // which is computed below over the shortened data.
  if (index + 1 == chunk_count_ && data.size() > last_chunk_size_) {
    ZLOG(lm::kWarn, "%s chunk index: %u, last chunk size: %u < chunk size: %u, record waste bytes %u.", tag_.c_str(),
         index, last_chunk_size_, chunk_size, chunk_size - last_chunk_size_);
    if (cycle_ != nullptr) cycle_->AddWasteBytes(chunk_size - last_chunk_size_, 2);
    data.resize(last_chunk_size_);
  }
  if (config_->enable_verify_chunk_data) {
    const uint32_t hash = precomputed ? job.data_hash : XXH32(data.data(), data.size(), 0);
    // A mismatch cannot be pinned on one peer, because the symbols came from several and were
    // combined, so the whole task fails.
    if (hash != job.chunk_hash) {
      ZLOG(lm::kError, "%s chunk %u hash check failed, expect:%u got:%u", tag_.c_str(), index, job.chunk_hash, hash);
      Fail(kErrChunkHash);
      return -1;
    }
    if (Verbose()) ZLOG(lm::kDebug, "%s chunk index:%u is verified", tag_.c_str(), index);
  }
  if (job.received_pieces > ppc) {
    ZLOG(lm::kDebug, "%s chunk %u used %u pieces to decode. (ppc=%u)", tag_.c_str(), index, job.received_pieces, ppc);
  }
  if (!count_first) {
    if (over) {
      ZLOG(lm::kDebug, "%s chunk %u, use %u pieces to decode success, bigger than normal redundancy piece",
           tag_.c_str(), index, job.received_pieces);
      ++over_decodes_;
    } else {
      ++normal_decodes_;
    }
  }
  ++chunk_response_count_;
  ChunkRequest* r = Record(index);
  // The live record is preferred to the job's copy, since pieces may have arrived after the copy
  // was taken. Both counts must be read before the reset below.
  const uint32_t v4 = r != nullptr ? r->v4_pieces : job.v4_pieces;
  const uint32_t received = r != nullptr ? r->received_pieces : job.received_pieces;
  if (r != nullptr) chunk_requests_[index - chunk_request_index_begin_].reset();
  replenish_.erase(index);
  // The IPv4 share in whole percent: 5 of 20 pieces give 25. The value -1 tells DeliverChunk to
  // use the plain body callback.
  const int ratio = onTagBodyCallback_ ? static_cast<int>(received == 0 ? 0 : v4 * 100 / received) : -1;
  return DeliverChunk(index, data, ratio);
}

// Handles a submitted chunk that did not decode: it gives up at the piece limit, otherwise it
// frees the chunk for another attempt and asks for one more piece. The limit is tested against the
// count taken at submission, not against pieces that came in since.
int32_t RiverTask::OnDecodeFailure(ChunkRequest& job) {
  const uint32_t index = job.chunk_index;
  if (index < chunk_request_index_begin_ || index > chunk_request_max_) {
    ZLOG(lm::kInfo, "%s OnDecodeFailure, can't find chunk index:%u, out of range", tag_.c_str(), index);
    return -1;
  }
  const uint32_t ppc = file_info_.PPC;
  const uint32_t limit = std::max(static_cast<uint32_t>(std::max(config_->chunk_decode_fail_limit, 0)), redundancy_);
  if (limit != 0 && job.received_pieces >= ppc + limit) {
    ZLOG(lm::kError, "%s chunk index:%u, received pieces: %u >= ppc: %u + limit: %u, decode fail.", tag_.c_str(),
         index, job.received_pieces, ppc, limit);
    Fail(kErrDecodeFailed);
    return -1;
  }
  ChunkRequest* r = Record(index);
  if (r == nullptr) {
    ZLOG(lm::kInfo, "%s OnDecodeFailure, can't find chunk index:%u in chunk_requests_", tag_.c_str(), index);
    return -1;
  }
  // Without this, OnPieceBody would consider the chunk still being decoded and never submit it
  // again.
  r->decoding = false;
  // Pieces that arrived during the decode have not been tried yet. If the job was taken at 16
  // pieces and the record now holds 17, the chunk goes straight back into the queue.
  if (ParalActive() && r->decoded_at_pieces >= ppc && r->decoded_at_pieces < r->received_pieces) {
    SubmitParalDecode(r);
  }
  if (job.received_pieces < ppc) return 0;
  ZLOG(lm::kWarn, "%s chunk index: %u, hash: %10u, received pieces: %u, need more: %u", tag_.c_str(), index,
       job.chunk_hash, job.received_pieces, 1u);
  // Only one piece is requested, because this path knows that the decode failed but not how many
  // symbols are short.
  TryReplenishPiece(index);
  return 0;
}

// Hands a finished chunk to the owner, in order or as it comes, then moves the sub-range on and
// decides what follows when the range is done. Returns -1 if a callback refused the chunk or the
// task was destroyed in it.
int RiverTask::DeliverChunk(uint32_t index, std::string& data, int ratio) {
  const uint64_t now = Now();
  const uint32_t end = chunk_request_index_end_;
  if (first_chunk_cost_ == 0) first_chunk_cost_ = std::max<uint64_t>(now - request_start_time_, 1);
  // Every chunk restarts the timer while some are still due, so the timeout limits the gap between
  // chunks and not the length of the whole request.
  if (next_return_chunk_index_ < end) {
    chunk_receive_timer_.Start(static_cast<uint64_t>(config_->chunk_receive_timeout));
  } else {
    chunk_receive_timer_.Stop();
  }
  disorder_.UpdateReceived(index, now);
  max_return_chunk_index_ = std::max(max_return_chunk_index_, index);
  WeakRef self = weak_.Ref();
  // Reports false when the callback returns non-zero or when the task died inside it; callers must
  // then leave without touching members. With no callback set, the chunk counts as accepted.
  auto hand_on = [&](uint32_t i, std::string& d, int rt) -> bool {
    int rc;
    if (rt != -1 && onTagBodyCallback_) {
      rc = onTagBodyCallback_(i, d, rt);
    } else {
      rc = onBodyCallback_ ? onBodyCallback_(i, d) : 0;
    }
    return rc == 0 && self;
  };
  if (ordered_delivery_) {
    // With chunk 5 due, chunk 7 is stored together with its ratio. When 5 arrives only 5 goes out;
    // when 6 arrives, 6 goes out and the loop below follows with 7.
    if (index != next_return_chunk_index_) {
      if (Verbose()) ZLOG(lm::kWarn, "%s cache unordered chunk: %u", tag_.c_str(), index);
      chunk_cache_[index] = CachedChunk{std::move(data), ratio};
      return 0;
    }
    if (Verbose()) ZLOG(lm::kDebug, "%s return ordered chunk: %u", tag_.c_str(), index);
    // Advanced before the callback, so that code calling back into the task sees the chunk as
    // returned, and because the task may not exist afterwards.
    ++next_return_chunk_index_;
    if (!hand_on(index, data, ratio)) return -1;
    while (!chunk_cache_.empty() && chunk_cache_.begin()->first == next_return_chunk_index_) {
      const uint32_t i = chunk_cache_.begin()->first;
      // Moved out and erased before the callback, which could otherwise destroy the map that holds
      // the data being passed.
      CachedChunk c = std::move(chunk_cache_.begin()->second);
      chunk_cache_.erase(chunk_cache_.begin());
      if (Verbose()) ZLOG(lm::kDebug, "%s return cached unordered chunk: %u", tag_.c_str(), i);
      ++next_return_chunk_index_;
      if (!hand_on(i, c.data, c.ratio)) return -1;
    }
  } else {
    // Without ordering the cache holds only empty markers, used to find how far the unbroken run
    // reaches. With 5 due, chunk 7 leaves a marker and is delivered at once; after 5 and 6 have
    // come, the marker for 7 is dropped and the next index becomes 8.
    if (index == next_return_chunk_index_) {
      ++next_return_chunk_index_;
      while (!chunk_cache_.empty() && chunk_cache_.begin()->first == next_return_chunk_index_) {
        chunk_cache_.erase(chunk_cache_.begin());
        ++next_return_chunk_index_;
      }
    } else {
      chunk_cache_[index] = CachedChunk{};
    }
    if (Verbose()) ZLOG(lm::kDebug, "%s return chunk: %u", tag_.c_str(), index);
    if (!hand_on(index, data, ratio)) return -1;
  }
  // Once the sub-range is returned its end moves on, capped at the end of the request. From 10
  // with a step of 10 and a request end of 15, it becomes 15. The sum is made in 64 bits so it
  // cannot wrap before the cap applies.
  if (sub_chunk_request_range_count_ != 0 && next_return_chunk_index_ >= sub_chunk_request_index_end_) {
    sub_chunk_request_index_end_ = static_cast<uint32_t>(
        std::min<uint64_t>(end, static_cast<uint64_t>(sub_chunk_request_index_end_) + sub_chunk_request_range_count_));
  }
  if (next_return_chunk_index_ < end) return 0;
  chunk_receive_timer_.Stop();
  // The unbroken run has reached the end. Fewer chunks counted than the request spans starts
  // another request pass; otherwise the empty notice is due. Both go through zero-delay timers, so
  // they start from the loop and not inside this delivery.
  if (chunk_response_count_ < end - chunk_request_index_begin_) {
    ZLOG(lm::kWarn, "%s chunk requests is empty, try start another request.", tag_.c_str());
    request_timer_.Start(0, chunk_request_interval_);
  } else {
    ZLOG(lm::kDebug, "%s call OnEmpty()", tag_.c_str());
    on_empty_timer_.Start(0);
  }
  return 0;
}

// Looks for overdue chunks and asks for extra pieces. It acts only when enough chunks are out of
// order or sending has run far enough ahead of receiving; the first condition wins if both hold. A
// configured time replaces the computed one when it is not 0.
void RiverTask::TryCheckChunks() {
  const int32_t limit = config_->chunk_replenish_piece_count;
  if (limit <= 0) return;
  const DisorderStats d = disorder_.GetDisorderStats();
  const IntervalStats t = disorder_.ChunkRecvTime();
  uint64_t fixed, step;
  if (static_cast<int64_t>(d.disorder_count) >= config_->replenish_unordered_count) {
    fixed = static_cast<uint64_t>(std::max(config_->replenish_unordered_time, 0));
    // An interval of 100 gives a step of 125.
    step = std::max(t.smooth, t.avg) * 5 / 4;
  } else if (static_cast<int64_t>(d.sent_recv_distance) >= config_->replenish_sent_recv_count) {
    fixed = static_cast<uint64_t>(std::max(config_->replenish_sent_recv_time, 0));
    // An interval of 100 with a variance of 10 gives 140, so irregular arrivals get more patience.
    step = static_cast<uint32_t>(std::max(t.avg, t.smooth)) + 4 * t.var;
  } else {
    return;
  }
  // Without a measured interval nothing is replenished, even if a fixed time is configured.
  if (step == 0) return;
  const uint64_t now = Now();
  const uint64_t per_peer =
      formal_.empty() ? 0 : static_cast<uint64_t>(bwe_.Rate()) / formal_.size();
  // A peer is slow below a percentage of the average share: a total rate of 800 over 4 formal
  // peers gives 200, and a threshold of 50 then puts the bar at 100.
  const uint64_t slow_below = per_peer * static_cast<uint64_t>(std::max(config_->replenish_peer_slow_threshold, 0)) / 100;
  for (uint32_t i = next_return_chunk_index_; i < chunk_slide_index_; ++i) {
    ChunkRequest* r = Record(i);
    if (r == nullptr || r->wait_since_ms == 0) continue;
    // The allowance grows with the distance from the start index. With a step of 125 and a start
    // of 10, chunk 10 is due after 125 ms and chunk 12 after 375 ms.
    const uint64_t timeout = fixed != 0 ? fixed : static_cast<uint64_t>(i - disorder_.start_index() + 1) * step;
    // Later chunks have the same or a longer allowance, so the scan can stop at the first one that
    // is not yet due.
    if (now - disorder_.last_advance_ms() < timeout) break;
    if (r->spare_count_2 >= static_cast<uint32_t>(limit)) {
      if (Verbose()) {
        ZLOG(lm::kDebug, "%s TryCheckChunks replenish index:%u, piece:%u, exceed:%u", tag_.c_str(), i,
             r->spare_count_2, static_cast<uint32_t>(limit));
      }
      continue;
    }
    uint32_t unused = 0, waiting = 0, bad = 0;
    for (RiverPeer* p : formal_) {
      if (!BitSet(sent_bits_, p->name(), i)) {
        ++unused;
      } else if (!BitSet(recv_bits_, p->name(), i)) {
        ++waiting;
        const uint64_t rate = p->GetRecvSpeed() >> 10;
        ZLOG(lm::kDebug, "%s CheckChunks chunk index:%u, peer not recved:%s, rate:%llu, avg rate:%llu", tag_.c_str(),
             i, p->name().c_str(), static_cast<unsigned long long>(rate), static_cast<unsigned long long>(per_peer));
        if (rate < slow_below) ++bad;
      }
    }
    ZLOG(lm::kDebug, "%s CheckChunks index:%u, recv_pieces:%u, wait_peers:%u, bad_peers:%u, unused_peers:%u",
         tag_.c_str(), i, r->received_pieces, waiting, bad, unused);
    // Pieces owed by slow peers are not relied on. With a PPC of 16, 12 pieces received and 5
    // peers waiting, 2 slow peers give 17 < 18 and a replenishment; with 1 slow peer, 17 < 17 is
    // false and the chunk keeps waiting.
    if (r->received_pieces + waiting < file_info_.PPC + bad) {
      ZLOG(lm::kDebug, "%s CheckChunks replenish index:%u, start_index:%u, replenish piece num:%u, chunk_recv_time:%u, timeout:%u, unordered_count:%u, sent_recv_distance:%u, recv_pieces:%u, wait_peers:%d, bad_peers:%d",
           tag_.c_str(), i, disorder_.start_index(), r->spare_count_2, static_cast<uint32_t>(t.avg),
           static_cast<uint32_t>(timeout), d.disorder_count, d.sent_recv_distance, r->received_pieces,
           static_cast<int>(waiting), static_cast<int>(bad));
      ++r->spare_count_2;
      if (config_->replenish_use_using_peers && unused > 0) {
        AddWantedPiece(i, 1);
      } else {
        TryReplenishPiece(i);
      }
    }
  }
}

// Finds a source for one more piece of a chunk. Backup peers not yet asked come first, then formal
// peers not yet asked, then a peer that has already answered. With no backup peers and nobody to
// ask again, the piece is left as wanted for a later pass.
void RiverTask::TryReplenishPiece(uint32_t index) {
  if (backup_.empty()) {
    if (Verbose()) ZLOG(lm::kDebug, "%s TryReplenishPiece ready peers empty", tag_.c_str());
    if (!FormalPeerUnasked(index) && AskAnsweredPeerAgain(index)) return;
    AddWantedPiece(index, 1);
    return;
  }
  RiverPeer* best = nullptr;
  for (RiverPeer* p : SortedByRate(backup_, true)) {
    if (BitSet(sent_bits_, p->name(), index)) {
      if (Verbose()) {
        ZLOG(lm::kInfo, "%s %s has been used to replenish %u, skip it.", tag_.c_str(), p->name().c_str(), index);
      }
      continue;
    }
    // The lowest round-trip time wins. The list is sorted by falling rate and the comparison is
    // strict, so among equal times the faster peer is kept.
    if (best == nullptr || p->GetMinRtt() < best->GetMinRtt()) best = p;
  }
  if (best == nullptr) {
    // Every backup peer gave its piece already: a formal peer not yet asked
    // takes it in the next pass; failing that, one that answered is asked
    // for a further piece, else the chunk would wait for the receive timeout.
    if (FormalPeerUnasked(index)) {
      AddWantedPiece(index, 1);
    } else {
      AskAnsweredPeerAgain(index);
    }
    return;
  }
  ZLOG(lm::kInfo, "%s use '%s' to replenish piece for chunk: %u", tag_.c_str(), best->name().c_str(), index);
  if (best->Replenish(index, 1, 1) != 0) {
    // A peer that cannot take the request is barred by name, so CanUsePeer will refuse it if it
    // turns up again.
    disuse_.insert(best->name());
    DeletePeer(best);
    return;
  }
  // Marked only after a successful send; the mark keeps the next call from choosing this peer for
  // the same chunk.
  SetBit(sent_bits_, best->name(), index, true);
}

bool RiverTask::FormalPeerUnasked(uint32_t index) const {
  for (RiverPeer* p : formal_) {
    if (!BitSet(sent_bits_, p->name(), index)) return true;
  }
  return false;
}

bool RiverTask::AskAnsweredPeerAgain(uint32_t index) {
  // A chunk short of a piece when every live peer has been asked for it
  // (redundancy 0 with no spare peer, a symbol that did not help the
  // decoder): a peer that delivered its piece and owes none of this chunk
  // can still send another one of it.
  RiverPeer* best = nullptr;
  for (const auto* pool : {&formal_, &completed_, &backup_}) {
    for (RiverPeer* p : SortedByRate(*pool, true)) {
      // The peer must have delivered a piece of this chunk and have none outstanding, otherwise a
      // reply still on its way could be mistaken for the new one.
      if (!BitSet(recv_bits_, p->name(), index) || p->requested_chunks_.count(index) != 0) continue;
      if (best == nullptr || p->GetMinRtt() < best->GetMinRtt()) best = p;
    }
  }
  if (best == nullptr) return false;
  ZLOG(lm::kInfo, "%s ask '%s' again for a piece of chunk: %u", tag_.c_str(), best->name().c_str(), index);
  // Its next piece of the chunk is a new one, not a repeat.
  SetBit(recv_bits_, best->name(), index, false);
  // The bits are prepared before the send, so the state already matches a request in flight.
  SetBit(sent_bits_, best->name(), index, true);
  if (best->Replenish(index, 1, 1) != 0) {
    disuse_.insert(best->name());
    DeletePeer(best);
  }
  return true;
}

// Drops at most one formal peer per call, and only while formal and completed peers together
// exceed the expected count. The slowest candidate is measured against the average of the
// candidates and, if configured, against the best average seen so far.
void RiverTask::FireSlowPeer() {
  if (completed_.size() + formal_.size() <= ExpectPeerCount()) return;
  uint64_t count = 0, sum = 0;
  RiverPeer* slowest = nullptr;
  const uint64_t protect = static_cast<uint64_t>(std::max(config_->peer_protected_time, 0));
  for (RiverPeer* p : SortedByRate(formal_, false)) {
    // Peers still in their protected time, those that have received up to the end of the
    // sub-range, and those with no request beyond chunk 0 are left out of both the choice and the
    // average.
    if (p->GetRequestDuration() < protect) continue;
    if (p->max_chunk_received_ + 1 == sub_chunk_request_index_end_) continue;
    if (p->max_chunk_requested_ == 0) continue;
    const int64_t rate = std::max(p->snapshot_.rate_kbps, 0);
    ++count;
    sum += static_cast<uint64_t>(rate);
    if (slowest == nullptr || rate < std::max(slowest->snapshot_.rate_kbps, 0)) slowest = p;
  }
  if (slowest == nullptr) return;
  // A slowest peer exists here, so count is at least 1 and the division is defined.
  const uint64_t avg = sum / count;
  const bool hist = config_->fire_peer_use_history_avg;
  // The historic maximum is fed only by a large enough group: with a PPC of 16, at least 9
  // candidates.
  if (hist && count > file_info_.PPC / 2u) history_max_rate_ = std::max(history_max_rate_, avg);
  const uint64_t rate = static_cast<uint64_t>(std::max(slowest->snapshot_.rate_kbps, 0));
  if (Verbose()) {
    ZLOG(lm::kDebug, "%s slowest Peer rate=%llu KBps, avg rate:%llu KBps, name:%s", tag_.c_str(),
         static_cast<unsigned long long>(rate), static_cast<unsigned long long>(avg), slowest->name().c_str());
  }
  // With an average of 400 and a threshold of 30, a peer at 120 or less is dropped.
  bool fire = rate <= avg * static_cast<uint64_t>(config_->peer_slow_threshold) / 100;
  if (hist && (history_max_rate_ == 0 ||
               rate <= history_max_rate_ * static_cast<uint64_t>(std::max(config_->history_peer_slow_threshold, 0)) / 100)) {
    fire = true;
  }
  if (!fire) return;
  const uint64_t now = Now();
  ZLOG(lm::kDebug, "%s FireSlowPeer rate=%llu KBps, avg rate:%llu KBps, history avg rate:%llu KBps, use time:%llu ms, name:%s",
       tag_.c_str(), static_cast<unsigned long long>(rate), static_cast<unsigned long long>(avg),
       static_cast<unsigned long long>(history_max_rate_),
       static_cast<unsigned long long>(slowest->GetRequestDuration()), slowest->name().c_str());
  ReportPeerStatus(slowest, kPeerStatusSlow);
  slowest->close_reason_ = kPeerFired;
  // Keeps CanUsePeer from connecting this peer again during the task.
  history_slow_[slowest->name()] = slowest->max_chunk_received_;
  DeletePeer(slowest);
  if (cycle_ != nullptr) cycle_->AddCloseReason(16);
  ++fired_;
  // The first dismissal ends the horsing phase and fixes its duration; later ones leave these
  // values as they are.
  if (horsing_enabled_ && !horsing_finished_) {
    horsing_finished_ = true;
    horsing_end_time_ = now;
    horsing_duration_ = now - request_start_time_;
  }
}

// DeliverChunk restarts the timer with each chunk, so reaching this point means that no chunk was
// completed for the whole timeout. The peers still owing pieces are logged before the task fails.
void RiverTask::OnChunkTimeout() {
  ZLOG(lm::kWarn, "%s receive chunk timeout (%u ms), using peers: %zu.", tag_.c_str(),
       static_cast<uint32_t>(config_->chunk_receive_timeout), formal_.size());
  for (RiverPeer* p : formal_) {
    if (!p->requested_chunks_.empty()) {
      ZLOG(lm::kDebug, "%s peer '%s' unfinished request count: %zu", tag_.c_str(), p->name().c_str(),
           p->requested_chunks_.size());
    }
  }
  Fail(kErrChunkTimeout);
}

// Books pieces that were requested but never received. The map holds the number of pieces owed per
// chunk: 1 for chunk 4 and 2 for chunk 5 make 3 pieces, or 3072 bytes at a piece size of 1024.
void RiverTask::RecordWaste(const std::unordered_map<uint32_t, uint16_t>& pending, const std::string& name) {
  uint64_t pieces = 0;
  for (const auto& e : pending) pieces += e.second;
  const uint64_t bytes = pieces * file_info_.PieceSize;
  ZLOG(lm::kDebug, "%s peer '%s' record waste(unfinished bytes): %d", tag_.c_str(), name.c_str(),
       static_cast<int>(bytes));
  if (cycle_ != nullptr && bytes != 0) cycle_->AddWasteBytes(static_cast<uint32_t>(bytes), 3);
}

}  // namespace zq
