/*
 * Puts one byte stream back in order from HTTP bodies and indexed chunks, and hands it to a
 * reader. Bytes that continue the stream at recv_offset_ go into storage_; later ones wait in
 * chunks_ by index or in mix_buffer_ by byte offset until a write closes the gap before them.
 * Reads advance send_offset_, and in drop mode the bytes already read stay behind it down to
 * drop_offset_. WriteNextChunk and ReadByChunk are a second path that leaves the bytes in chunks_
 * and moves counters instead. The chunk size must be set before a chunk is written, and SetRange
 * restarts the bookkeeping for a new range.
 */
#include "quendix/src/core/base/mixed_buffer.h"

#include <algorithm>
#include <utility>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/link_buffer.h"
#include "quendix/src/core/base/seq_buffer.h"

namespace zq {
namespace {

using ull = unsigned long long;
using ll = long long;

// The casts match %llu and %lld on platforms where the 64-bit types are plain long.
ull U(uint64_t v) { return static_cast<ull>(v); }
ll S(int64_t v) { return static_cast<ll>(v); }

// The wasted count is optional: null means the caller does not want it.
void SetWasted(uint64_t* wasted, uint64_t bytes) {
  if (wasted) *wasted = bytes;
}

}  // namespace

MixedBuffer::MixedBuffer(BlockPool* pool, int buffer_type, const std::string& owner_tag)
    : tag_(owner_tag + "[Buffer]"), buffer_type_(buffer_type) {
  InitStorage(pool);
}

// A cache limit below the minimum is replaced by the default, not raised to the minimum.
MixedBuffer::MixedBuffer(BlockPool* pool, int buffer_type, const std::string& owner_tag,
                         uint64_t max_cache_bytes, bool drop_mode)
    : tag_(owner_tag + "[Buffer]"),
      drop_mode_(drop_mode),
      max_cache_bytes_(max_cache_bytes < kMinMaxCacheBytes ? kDefaultMaxCacheBytes
                                                           : max_cache_bytes),
      buffer_type_(buffer_type) {
  InitStorage(pool);
}

MixedBuffer::~MixedBuffer() = default;

void MixedBuffer::InitStorage(BlockPool* pool) {
  // Drop mode re-reads from a position, which a LinkBuffer cannot do.
  if (buffer_type_ == kLinkBufferType && !drop_mode_ && pool) {
    storage_ = std::make_unique<LinkBuffer>(pool);
    link_storage_ = true;
    ZLOG(lm::kInfo, "%s use link buffer", tag_.c_str());
  } else {
    // seq_storage_ is a plain pointer to the object storage_ owns, taken before the move. It is
    // the way to calls made on SeqBuffer itself, and those callers test it for null first or run
    // where link storage is ruled out.
    auto seq = std::make_unique<SeqBuffer>(kKeptStorageBytes);
    seq_storage_ = seq.get();
    storage_ = std::move(seq);
    ZLOG(lm::kInfo, "%s use string buffer", tag_.c_str());
  }
}

void MixedBuffer::SetChunkSize(uint32_t chunk_size) {
  // A differing value is logged and still takes effect. Chunks wait in chunks_ by index, so those
  // already there are placed by the new size from then on.
  if (fixed_chunk_size_ != 0 && chunk_size != fixed_chunk_size_) {
    ZLOG(lm::kError, "%s redefine chunk size, prev:%llu, now:%llu", tag_.c_str(),
         U(fixed_chunk_size_), U(chunk_size));
  }
  fixed_chunk_size_ = chunk_size;
}

bool MixedBuffer::CheckChunkSize(uint32_t index, const std::string& data,
                                 uint64_t* wasted) const {
  if (fixed_chunk_size_ != 0) return true;
  // Without a chunk size an index names no offset: every chunk would land at 0.
  ZLOG(lm::kError, "%s chunk size not set, index:%u, data size:%zu", tag_.c_str(), index,
       data.size());
  SetWasted(wasted, data.size());
  return false;
}

void MixedBuffer::Append(const char* data, uint64_t size) {
  storage_->Append(data, size);
  // Drop mode keeps at most max_cache_bytes_ of read bytes behind send_offset_, and unread bytes
  // are not touched. With a limit of 100, send 500 and drop 300, the trim is 500 - 100 - 300 = 100
  // and drop_offset_ becomes 400. The test before it keeps that subtraction from wrapping.
  if (drop_mode_ && send_offset_ > drop_offset_ &&
      send_offset_ - drop_offset_ > max_cache_bytes_) {
    uint64_t trim = send_offset_ - max_cache_bytes_ - drop_offset_;
    storage_->Consume(trim);
    drop_offset_ += trim;
  }
}

uint64_t MixedBuffer::AppendHttp(const RangeBody& body, uint64_t* wasted) {
  const uint64_t size = body.length;
  const uint64_t delta = recv_offset_ - body.offset;  // caller checked offset <= recv
  // The body ends at or before recv_offset_, so it brings nothing new. An empty body ends up here
  // too, with a waste of 0.
  if (delta >= size) {
    ZLOG(lm::kError, "%s write len error, delta:%lld body:%llu", tag_.c_str(), S(delta),
         U(body.offset));
    SetWasted(wasted, size);
    return 0;
  }
  // The overlap is skipped: with recv 1000, a body of 200 bytes at 900 has a delta of 100 and its
  // last 100 bytes are appended.
  const uint64_t appended = size - delta;
  Append(body.data + delta, appended);
  const uint64_t old_recv = recv_offset_;
  recv_offset_ += appended;
  ZLOG(lm::kDebug,
       "%s update recv offset [%llu, %llu) from http(%lld). recv %lld, order saved %lld. sbuf: %llu",
       tag_.c_str(), U(old_recv), U(recv_offset_), S(body.peer_type), S(size), S(appended),
       U(storage_->Size()));
  return appended;
}

// Moves parked chunks into storage_ until the first gap. With 100-byte chunks, recv 250 and chunks
// 1, 2, 3 and 5 parked, chunk 1 is stale (100 bytes), chunk 2 gives its last 50, chunk 3 gives
// 100, and chunk 5 at 500 stays because recv is now 400. The result is 150 moved and 150 stale.
uint64_t MixedBuffer::MoveChunks(bool push, uint64_t* stale_bytes) {
  uint64_t total = 0;
  auto it = chunks_.begin();
  while (it != chunks_.end()) {
    const uint64_t start = ChunkStart(it->first);
    const uint64_t size = it->second.size();
    // A gap ends the walk, since later chunks start further on still.
    if (start > recv_offset_) break;
    if (start + size <= recv_offset_) {
      // Filled meanwhile by other pieces; kept parked it would block every
      // later chunk until the next range.
      ZLOG(lm::kInfo, "%s drop stale chunk idx:%llu (%llu B), recv:%llu", tag_.c_str(),
           U(it->first), U(size), U(recv_offset_));
      *stale_bytes += size;
      it = chunks_.erase(it);
      continue;
    }
    total += AppendParked(it->second, start, it->first, push, stale_bytes);
    it = chunks_.erase(it);
  }
  return total;
}

// The same walk as MoveChunks with byte offsets as keys. Pieces may differ in length and overlap
// one another, so each is measured against the recv_offset_ left by the one before.
uint64_t MixedBuffer::MovePieces(bool push, uint64_t* stale_bytes) {
  uint64_t total = 0;
  auto it = mix_buffer_.begin();
  while (it != mix_buffer_.end()) {
    const uint64_t offset = it->first;
    const uint64_t size = it->second.size();
    ZLOG(lm::kDebug, "%s mix_buffer_ offset: %llu (%llu B). size:%zu", tag_.c_str(), U(offset),
         U(size), mix_buffer_.size());
    ZLOG(lm::kDebug, "%s CopyChunkToBuffer  [%llu, %llu), recv_offset_:%llu", tag_.c_str(),
         U(offset), U(offset + size - 1), U(recv_offset_));
    if (offset + size <= recv_offset_) {
      *stale_bytes += size;
      it = mix_buffer_.erase(it);
      continue;
    }
    if (offset > recv_offset_) break;
    total += AppendParked(it->second, offset, offset, push, stale_bytes);
    it = mix_buffer_.erase(it);
  }
  return total;
}

uint64_t MixedBuffer::AppendParked(const std::string& data, uint64_t start, uint64_t label, bool push,
                                   uint64_t* stale_bytes) {
  // Both callers have checked that start is at or below recv_offset_ and that the data ends past
  // it; otherwise skip or count would wrap.
  const uint64_t skip = recv_offset_ - start;
  const uint64_t count = data.size() - skip;
  Append(data.data() + skip, count);
  // Advanced here, not by the caller, so the next parked entry is compared with the new end.
  recv_offset_ += count;
  *stale_bytes += skip;
  ZLOG(lm::kDebug, "%s%s chunk%s idx:%llu (%llu B). write to order buffer: %llu B", tag_.c_str(),
       push ? "[push]" : "", "", U(label), U(data.size()), U(count));
  return count;
}

uint64_t MixedBuffer::MoveParked(bool by_offset, bool push, uint64_t* stale_bytes) {
  return by_offset ? MovePieces(push, stale_bytes) : MoveChunks(push, stale_bytes);
}

uint64_t MixedBuffer::AppendThenMove(const RangeBody& body, uint64_t* wasted, bool by_offset) {
  // Taken before AppendHttp moves recv_offset_; afterwards the overlap could no longer be worked
  // out this way.
  const uint64_t delta = recv_offset_ - body.offset;
  const uint64_t appended = AppendHttp(body, wasted);
  // AppendHttp has already reported the waste in this case.
  if (appended == 0) return 0;
  uint64_t stale = 0;
  if (!(by_offset ? mix_buffer_.empty() : chunks_.empty())) {
    const uint64_t before = recv_offset_;
    const uint64_t moved = MoveParked(by_offset, /*push=*/true, &stale);
    if (moved > 0) {
      ZLOG(lm::kDebug, "%s update recv offset [%llu, %llu). from chunk, calc order saved %llu",
           tag_.c_str(), U(before), U(recv_offset_), U(moved));
    }
  }
  SetWasted(wasted, delta + stale);
  // Counts the body's own bytes alone. Parked bytes that moved behind it show in recv_offset_, not
  // in this result.
  return appended;
}

// Offers room at the end of the storage for bytes that come next in the stream. 0 means no such
// room, and *out is then not set: the storage is in blocks, the bytes belong to chunk-send mode,
// or offset is not where the stream continues.
size_t MixedBuffer::WritableAt(uint64_t offset, char** out, uint64_t max) {
  if (seq_storage_ == nullptr || InChunkSendMode() || offset != recv_offset_ || max == 0) return 0;
  size_t room = 0;
  *out = seq_storage_->Reserve(static_cast<size_t>(std::min<uint64_t>(max, kTargetRoomBytes)), &room);
  // The storage may have more room than was asked for; the caller is told of no more than max.
  return static_cast<size_t>(std::min<uint64_t>(room, max));
}

// The limit can be lowered below kKeptStorageBytes, not raised above it. Link storage ignores it.
void MixedBuffer::SetKeptBytes(uint64_t bytes) {
  if (seq_storage_ != nullptr) {
    seq_storage_->set_kept_bytes(static_cast<size_t>(std::min<uint64_t>(bytes, kKeptStorageBytes)));
  }
}

// Link storage needs nothing here, as its blocks go back once they hold no byte.
void MixedBuffer::ReleaseIfEmpty() {
  if (seq_storage_ != nullptr) seq_storage_->Release();
}

uint64_t MixedBuffer::WriteHttpData(const RangeBody& body, uint64_t* wasted) {
  // A body past recv_offset_ is refused as waste, not parked; InsertHttpData is the form that
  // parks it.
  if (body.offset > recv_offset_) {
    ZLOG(lm::kError, "%s write offset error, recv:%llu body:%llu", tag_.c_str(),
         U(recv_offset_), U(body.offset));
    SetWasted(wasted, body.length);
    return 0;
  }
  return AppendThenMove(body, wasted, /*by_offset=*/false);
}

bool MixedBuffer::AcceptChunk(uint32_t index, const std::string& data, uint64_t* wasted) {
  if (data.empty()) {
    SetWasted(wasted, 0);
    return false;
  }
  // Must come before ChunkStart, which has no meaning without a chunk size.
  if (!CheckChunkSize(index, data, wasted)) return false;
  const uint64_t start = ChunkStart(index);
  const uint64_t size = data.size();
  // Compares the chunk's last byte. With 100-byte chunks, index 2 ends at byte 299: at recv 300 it
  // is refused, at recv 299 it is still taken for that one byte. The size is not 0 here, so the
  // subtraction cannot wrap.
  if (start + size - 1 < recv_offset_) {
    ZLOG(lm::kError,
         "%s write offset error, recv:%llu current:%llu, fixed_chunk_size_:%u, index:%u, data "
         "size:%zu",
         tag_.c_str(), U(recv_offset_), U(start + size - 1), fixed_chunk_size_, index,
         data.size());
    SetWasted(wasted, size);
    return false;
  }
  ZLOG(lm::kDebug, "%s Write chunk idx: %llu, data_size: %llu", tag_.c_str(), U(index), U(size));
  return true;
}

uint64_t MixedBuffer::WriteChunk(uint32_t index, std::string data, uint64_t* wasted) {
  return ParkChunk(index, std::move(data), wasted, /*by_offset=*/false);
}

// Stores the chunk first, then moves whatever has become contiguous. A result of 0 can therefore
// mean the chunk was kept and waits: with 100-byte chunks and recv 0, chunk 1 returns 0 and chunk
// 0 after it returns 200.
uint64_t MixedBuffer::ParkChunk(uint32_t index, std::string data, uint64_t* wasted, bool by_offset) {
  if (!AcceptChunk(index, data, wasted)) return 0;
  // Read before data is moved from, as the duplicate path and the log need it.
  const uint64_t size = data.size();
  const bool fresh = by_offset ? mix_buffer_.try_emplace(ChunkStart(index), std::move(data)).second
                               : chunks_.try_emplace(index, std::move(data)).second;
  // The first arrival stays. By offset, a range body parked at the chunk's start counts as a
  // duplicate too.
  if (!fresh) {
    ZLOG(lm::kInfo, "%s dup chunk idx:%llu, len:%llu, recv:%llu", tag_.c_str(), U(index), U(size),
         U(recv_offset_));
    SetWasted(wasted, size);
    return 0;
  }
  const uint64_t before = recv_offset_;
  uint64_t stale = 0;
  const uint64_t moved = MoveParked(by_offset, /*push=*/false, &stale);
  // The stale bytes may come from entries parked by earlier calls.
  SetWasted(wasted, stale);
  if (moved == 0) return 0;
  ZLOG(lm::kDebug, "%s update recv offset [%llu, %llu). from chunk, calc order saved %llu. sbuf: %llu",
       tag_.c_str(), U(before), U(recv_offset_), U(moved), U(storage_->Capacity()));
  return moved;
}

uint64_t MixedBuffer::InsertHttpData(const RangeBody& body, uint64_t* wasted) {
  const uint64_t size = body.length;
  if (size == 0) {
    // Parked, an empty piece would make every later piece at its offset a duplicate.
    SetWasted(wasted, 0);
    return 0;
  }
  if (body.offset > recv_offset_) {
    // range_end_ is inclusive, so a body that starts exactly on it is still taken.
    if (body.offset > range_end_) {
      ZLOG(lm::kError, "write offset error");
      SetWasted(wasted, size);
      return 0;
    }
    // The entry is made empty and filled only when new, so a duplicate costs no copy. A second
    // body at the same offset is dropped even when it is longer.
    auto parked = mix_buffer_.try_emplace(body.offset);
    if (parked.second) parked.first->second.assign(body.data, size);
    ZLOG(lm::kDebug, "%s insert recv offset:%llu from http(%lld). recv %lld, offset %lld. sbuf: %llu",
         tag_.c_str(), U(recv_offset_), S(body.peer_type), S(size), S(body.offset),
         U(storage_->Size()));
    if (!parked.second) {
      ZLOG(lm::kInfo, "%s dup range body offset:%llu, len:%llu, recv:%llu", tag_.c_str(),
           U(body.offset), U(size), U(recv_offset_));
      SetWasted(wasted, size);
      return 0;
    }
    const uint64_t before = recv_offset_;
    uint64_t stale = 0;
    // The new piece starts past recv_offset_, so it moves only if earlier pieces close the gap.
    // That can happen because WriteHttpData and WriteChunk advance recv_offset_ without looking at
    // mix_buffer_.
    const uint64_t moved = MovePieces(/*push=*/false, &stale);
    if (moved > 0) {
      ZLOG(lm::kDebug,
           "%s update recv offset [%llu, %llu). from range, calc order saved %llu. sbuf: %llu",
           tag_.c_str(), U(before), U(recv_offset_), U(moved), U(storage_->Capacity()));
    }
    SetWasted(wasted, stale);
    return moved;
  }
  return AppendThenMove(body, wasted, /*by_offset=*/true);
}

// Parks the chunk under its byte offset, so chunks and range bodies share mix_buffer_ and fill
// each other's gaps.
uint64_t MixedBuffer::InsertChunk(uint32_t index, std::string data, uint64_t* wasted) {
  return ParkChunk(index, std::move(data), wasted, /*by_offset=*/true);
}

// The chunk stays in chunks_ for ReadByChunk and storage_ is not used. What counts as received in
// order is tracked by next_chunk_index_, send_buffer_size_ and recv_offset_, which move together.
uint64_t MixedBuffer::WriteNextChunk(uint32_t index, std::string data, uint64_t* wasted) {
  if (data.empty()) {
    SetWasted(wasted, 0);
    return 0;
  }
  if (!CheckChunkSize(index, data, wasted)) return 0;
  // 0 stands for not yet set, as SetRange leaves it. A range start of 250 with 100-byte chunks
  // gives index 2; a range that starts in chunk 0 gives 0 again, which does no harm.
  if (next_chunk_index_ == 0) {
    next_chunk_index_ = static_cast<uint32_t>(range_start_ / fixed_chunk_size_);
  }
  if (index < next_chunk_index_) {
    ZLOG(lm::kError,
         "%s Write index error, next chunk index:%u, current chunk index:%u, data size:%zu",
         tag_.c_str(), next_chunk_index_, index, data.size());
    SetWasted(wasted, data.size());
    return 0;
  }
  const uint64_t start = ChunkStart(index);
  uint64_t cut_bytes = 0;
  if (start < range_start_) {
    // The first chunk may begin before the range. With a range start of 250, chunk 2 begins at 200
    // and loses 50 bytes, so the 50 left carry recv_offset_ from 250 to the chunk boundary at 300.
    const uint64_t cut = range_start_ - start;
    ZLOG(lm::kError,
         "%s Write index %llu, drop size:%lld, recv offset:%llu, chunk start off:%lld, data "
         "size:%zu",
         tag_.c_str(), U(index), S(cut), U(recv_offset_), S(start), data.size());
    // A chunk shorter than the cut is emptied, not overrun.
    cut_bytes = std::min<uint64_t>(cut, data.size());
    data.erase(0, static_cast<size_t>(cut_bytes));
  }
  const uint64_t remaining = data.size();
  if (!chunks_.try_emplace(index, std::move(data)).second) {
    ZLOG(lm::kInfo, "%s dup chunk idx:%llu, len:%llu, recv:%llu", tag_.c_str(), U(index),
         U(remaining), U(recv_offset_));
    SetWasted(wasted, cut_bytes + remaining);
    return 0;
  }
  uint64_t ready = 0;
  // Only the awaited index makes bytes readable. If 3 and 4 are parked and 2 arrives, all three
  // are counted and the next index becomes 5.
  if (index == next_chunk_index_) {
    ready = remaining;
    ++next_chunk_index_;
    for (auto it = chunks_.find(next_chunk_index_); it != chunks_.end();
         it = chunks_.find(next_chunk_index_)) {
      ready += it->second.size();
      ++next_chunk_index_;
    }
    if (ready > 0) {
      ZLOG(lm::kDebug,
           "%s update recv offset [%llu, %llu). from chunk, calc order saved %llu. sbuf: %llu",
           tag_.c_str(), U(recv_offset_), U(recv_offset_ + ready), U(ready),
           U(send_buffer_size_ + ready));
    }
  }
  // A chunk behind a gap leaves ready at 0, so it is held but not yet counted as received.
  send_buffer_size_ += ready;
  recv_offset_ += ready;
  ZLOG(lm::kDebug, "%s Write chunk idx: %llu, data_size: %llu, next_chunk_index_: %llu",
       tag_.c_str(), U(index), U(remaining), U(next_chunk_index_));
  // The bytes cut before the range start stay counted as wasted.
  SetWasted(wasted, cut_bytes);
  return ready;
}

// Appends to out. The three public reads differ only in which field of the sink they set; ReadImpl
// and DeliverAt pick the copy by that field.
uint64_t MixedBuffer::Read(std::string& out, uint64_t start, uint64_t capacity) {
  ReadSink sink;
  sink.out = &out;
  return ReadImpl(sink, start, capacity);
}

uint64_t MixedBuffer::Read(char* out, uint64_t start, uint64_t capacity) {
  ReadSink sink;
  sink.raw = out;
  return ReadImpl(sink, start, capacity);
}

uint64_t MixedBuffer::ReadShared(SharedBytes* out, uint64_t start, uint64_t capacity) {
  // Reset first, so a read that returns 0 does not leave the caller with earlier bytes.
  out->reset();
  ReadSink sink;
  sink.shared = out;
  return ReadImpl(sink, start, capacity);
}

// Copies from a position without removing anything. The positioned forms do nothing on a
// LinkBuffer, so this is called only where the storage is a SeqBuffer.
void MixedBuffer::DeliverAt(const ReadSink& sink, uint64_t n, uint64_t pos) {
  if (sink.shared) {
    *sink.shared = seq_storage_->Share(n, pos);
  } else if (sink.out) {
    storage_->AppendTo(*sink.out, n, pos);
  } else {
    storage_->CopyTo(sink.raw, n, pos);
  }
}

// A read that uses up what it passes: storage_ holds the bytes from send_offset_ to recv_offset_,
// and start may lie ahead of the first. With send 100, 50 bytes held, start 120 and capacity 20,
// it skips 20, takes 20 and leaves send at 140.
uint64_t MixedBuffer::ReadImpl(const ReadSink& sink, uint64_t start, uint64_t capacity) {
  if (drop_mode_) return ReadKept(sink, start, capacity);
  const uint64_t held = storage_->Size();
  if (held == 0) return 0;
  // Bytes before send_offset_ are already gone from the storage.
  if (start < send_offset_) {
    ZLOG(lm::kError, "%s Read failed, start: %llu less than send: %llu", tag_.c_str(), U(start),
         U(send_offset_));
    return 0;
  }
  // Logged only; the read goes on with the bytes actually held.
  if (send_offset_ + held != recv_offset_) {
    ZLOG(lm::kError, "%srecv offset diff error", tag_.c_str());
  }
  if (start > send_offset_ + held - 1) {
    ZLOG(lm::kError, "%s Read failed, start: %llu more than send: %llu, buffer: %llu",
         tag_.c_str(), U(start), U(send_offset_), U(held));
    return 0;
  }
  const uint64_t skip = start - send_offset_;
  const uint64_t take = std::min(capacity, held - skip);
  if (link_storage_) {
    // Blocks are read from the front alone, so the skipped bytes have to go before the copy.
    storage_->Consume(skip);
    if (sink.raw) {
      storage_->CopyTo(sink.raw, take);
    } else if (sink.out) {
      storage_->AppendTo(*sink.out, take);
    } else {
      // Blocks go back to the pool as they are read: only a copy can outlive them.
      std::string copy;
      storage_->AppendTo(copy, take);
      *sink.shared = SharedBytes::FromString(std::move(copy));
    }
  } else {
    DeliverAt(sink, take, skip);
    // Removed after the delivery, because the position passed to DeliverAt counts from the
    // storage's present first byte.
    storage_->Consume(skip + take);
  }
  ZLOG(lm::kDebug, "%s Read [%llu, %llu), total %llu bytes (cap:%llu). Drop %llu bytes.",
       tag_.c_str(), U(start), U(start + take), U(take), U(capacity), U(skip));
  // Skipped bytes count as passed even when the capacity is 0.
  send_offset_ += skip + take;
  return take;
}

uint64_t MixedBuffer::ReadKept(const ReadSink& sink, uint64_t start, uint64_t capacity) {
  // Here the storage begins at drop_offset_, so it holds read bytes first and unread ones behind
  // them. With drop 400, send 500 and 200 bytes held, the end is 600 and 100 bytes are unread.
  const uint64_t held_end = drop_offset_ + storage_->Size();
  if (held_end <= send_offset_) return 0;
  const uint64_t avail = held_end - send_offset_;
  // The older bytes may still be held, but going back to them takes a SetRange, which resets
  // send_offset_.
  if (start < send_offset_) {
    ZLOG(lm::kError, "%s Read failed, start: %llu less than send: %llu", tag_.c_str(), U(start),
         U(send_offset_));
    return 0;
  }
  if (held_end != recv_offset_) {
    ZLOG(lm::kError, "%srecv offset diff error", tag_.c_str());
  }
  if (start > send_offset_ + avail - 1) {
    ZLOG(lm::kError, "%s Read failed, start: %llu more than send: %llu, buffer: %llu",
         tag_.c_str(), U(start), U(send_offset_), U(avail));
    return 0;
  }
  const uint64_t skip = start - send_offset_;
  const uint64_t take = std::min(capacity, avail - skip);
  // Read bytes stay for re-reads; only the trim after later appends drops them.
  DeliverAt(sink, take, start - drop_offset_);
  ZLOG(lm::kDebug, "%s Read [%llu, %llu), total %llu bytes (cap:%llu). Drop %llu bytes.",
       tag_.c_str(), U(start), U(start + take), U(take), U(capacity), U(skip));
  send_offset_ += skip + take;
  return take;
}

uint64_t MixedBuffer::ReadByChunk(std::string& out, uint64_t start, uint64_t capacity) {
  // Outside chunk-send mode this is a plain read; in drop mode the storage
  // begins at the drop offset, so a read that ignored it would serve wrong bytes.
  if (!InChunkSendMode()) return Read(out, start, capacity);
  // Chunks may be parked with none of them in order yet.
  if (chunks_.empty() || send_buffer_size_ == 0) return 0;
  // A start before send_offset_ skips nothing: the read begins at send_offset_ and the mismatch is
  // logged below.
  const uint64_t first_skip = start > send_offset_ ? start - send_offset_ : 0;
  uint64_t skip = first_skip;
  uint64_t delivered = 0;
  auto it = chunks_.begin();
  // Only chunks received in index order are readable.
  while (it != chunks_.end() && it->first < next_chunk_index_) {
    const std::string& chunk = it->second;
    const uint64_t size = chunk.size();
    // The chunk's own first byte: the first chunk was cut to the range start.
    const uint64_t first = std::max(ChunkStart(it->first), range_start_);
    uint64_t wanted = size;  // bytes of this chunk inside the range
    // range_end_ is inclusive: with an end of 449, a 100-byte chunk at 400 has 50 wanted bytes. A
    // chunk that starts past the end has none.
    if (range_end_ != kOpenEnd && first + size > range_end_ + 1) {
      wanted = first > range_end_ ? 0 : range_end_ + 1 - first;
    }
    const bool range_ends_here = wanted < size;
    // The start lies behind this chunk's wanted bytes, so the chunk is passed whole and its size
    // comes off the skip.
    if (skip >= wanted) {
      if (range_ends_here) break;  // start lies beyond the range end
      send_buffer_size_ -= size;
      skip -= size;
      ++it;
      continue;
    }
    const uint64_t room = capacity - delivered;
    // The whole chunk must fit, even when part of it is skipped, since a chunk is removed after
    // one read. A capacity of 250 yields two 100-byte chunks, and one of 50 yields nothing unless
    // the range ends in the chunk.
    if (room < size) {
      ZLOG(lm::kDebug, "%s next_range_offset: %llu range_end_: %llu, capacity: %llu",
           tag_.c_str(), U(ChunkStart(it->first + 1)), U(range_end_), U(capacity));
      // Only the last chunk of the range may be read in part, up to the range end.
      if (!range_ends_here || wanted - skip > room) break;
    }
    const uint64_t count = wanted - skip;
    out.append(chunk, static_cast<size_t>(skip), static_cast<size_t>(count));
    // The full size goes, not count, because the whole chunk is erased below.
    send_buffer_size_ -= size;
    ZLOG(lm::kDebug, "%s Chunk Index: %u, Read size: %llu send_buffer_size_ = %llu",
         tag_.c_str(), it->first, U(count), U(send_buffer_size_));
    delivered += count;
    skip = 0;
    ++it;
    if (range_ends_here) break;
  }
  chunks_.erase(chunks_.begin(), it);
  // The send offset moves past every chunk removed, so later reads and the
  // held chunks stay in step.
  const uint64_t dropped = first_skip - skip;
  // A skip left over means the walk stopped before reaching start; only the chunks passed whole
  // count as dropped.
  if (start < send_offset_) {
    ZLOG(lm::kError, "%s start_off(%llu) < send_offset_(%llu)", tag_.c_str(), U(start),
         U(send_offset_));
  } else if (skip > 0) {
    ZLOG(lm::kError, "%s start_off(%llu) >> send_offset_(%llu)", tag_.c_str(), U(start),
         U(send_offset_));
  }
  // With 100-byte chunks, send 0, start 100 and capacity 250, chunk 0 is dropped and chunks 1 and
  // 2 are delivered, which puts send_offset_ at 300.
  send_offset_ += delivered + dropped;
  ZLOG(lm::kInfo,
       "%s FileSize: %llu, already Read: [0, %llu). Read %llu bytes (Capacity:%llu). Drop %llu "
       "bytes.",
       tag_.c_str(), U(range_end_ - range_start_ + 1), U(send_offset_ - range_start_),
       U(delivered), U(capacity), U(dropped));
  return delivered;
}

// Returns how many held bytes the new range threw away. Parked data goes in either case; bytes in
// storage_ survive when start falls among them, and recv_offset_ then stays, so the next write
// continues from the old end.
uint64_t MixedBuffer::SetRange(uint64_t start, uint64_t end) {
  range_start_ = start;
  range_end_ = end;
  uint64_t discarded = 0;
  if (offset_mode_) {
    for (const auto& piece : mix_buffer_) discarded += piece.second.size();
    mix_buffer_.clear();
  } else {
    for (const auto& chunk : chunks_) discarded += chunk.second.size();
    chunks_.clear();
  }
  // The parked chunks are gone, so their counters restart, and index 0 makes WriteNextChunk work
  // out its first chunk from the new range.
  send_buffer_size_ = 0;
  next_chunk_index_ = 0;
  // In drop mode a range may go back before send_offset_, as far as the oldest byte kept.
  const uint64_t first_held = drop_mode_ ? drop_offset_ : send_offset_;
  if (!storage_->Empty() && first_held <= start && start < recv_offset_) {
    if (!drop_mode_) {
      // With send 100, recv 500 and start 300, 200 bytes are dropped and the other 200 serve the
      // new range. Drop mode keeps the bytes before start for later re-reads.
      storage_->Consume(start - send_offset_);
      discarded += start - send_offset_;
    }
    send_offset_ = start;
    ZLOG(lm::kInfo,
         "%s Cache Hit, send_offset_:%llu, range_start_:%llu, range_end_:%llu, recv_offset:%llu, "
         "Hit length:%llu",
         tag_.c_str(), U(send_offset_), U(start), U(end), U(recv_offset_),
         U(std::min(end, recv_offset_) - start));
  } else {
    ZLOG(lm::kInfo,
         "%s Cache Not Hit, send_offset_:%llu, range_start_:%llu, range_end_:%llu, "
         "recv_offset:%llu",
         tag_.c_str(), U(send_offset_), U(start), U(end), U(recv_offset_));
    // In drop mode the held bytes can include ones already read, and they are not counted.
    if (!drop_mode_) discarded += storage_->Size();
    storage_->Clear();
    send_offset_ = start;
    recv_offset_ = start;
    if (drop_mode_) drop_offset_ = start;
  }
  return discarded;
}

uint64_t MixedBuffer::GetBufferedSize() const {
  // The range reaches at least to the end of what is held, so all of it counts. Otherwise only the
  // part up to range_end_ does: with end 449, send 400 and recv 600, the answer is 50.
  if (range_end_ >= recv_offset_) return storage_->Size();
  const uint64_t first_held = drop_mode_ ? drop_offset_ : send_offset_;
  // The player never reads past its range; 0 rather than a wrapped count if it did.
  return range_end_ + 1 > first_held ? range_end_ + 1 - first_held : 0;
}

// Storage plus what is in chunks_; mix_buffer_ is not part of the sum.
uint64_t MixedBuffer::GetTotalSize() const {
  uint64_t total = storage_->Size();
  for (const auto& chunk : chunks_) total += chunk.second.size();
  return total;
}

uint64_t MixedBuffer::GetReadableSize() const {
  // WriteNextChunk puts nothing into storage_, so chunk-send mode answers from its own count of
  // in-order bytes.
  return InChunkSendMode() ? send_buffer_size_ : storage_->Size();
}

// The hole before the first parked chunk: recv 250 and a first chunk at 400 give 150. 0 means that
// nothing is parked or that the chunk is already reached.
uint64_t MixedBuffer::GetChunkGap() const {
  if (chunks_.empty()) return 0;
  const uint64_t start = ChunkStart(chunks_.begin()->first);
  return start > recv_offset_ ? start - recv_offset_ : 0;
}

uint64_t MixedBuffer::GetRangeGap() const {
  if (mix_buffer_.empty()) return 0;
  const uint64_t start = mix_buffer_.begin()->first;
  return start > recv_offset_ ? start - recv_offset_ : 0;
}

// The exclusive end of the first parked piece alone; pieces that touch or follow it are not
// joined. With nothing parked it is recv_offset_.
uint64_t MixedBuffer::GetPendingEnd() const {
  if (mix_buffer_.empty()) return recv_offset_;
  return mix_buffer_.begin()->first + mix_buffer_.begin()->second.size();
}

// A file size of 0 stands for not known, so nothing counts as complete.
bool MixedBuffer::IsComplete() const { return file_size_ != 0 && recv_offset_ >= file_size_; }

bool MixedBuffer::IsRangeComplete() const {
  if (file_size_ == 0) return false;
  // The smaller of the two covers a range that runs past the file. The size is not 0 here, so the
  // subtraction cannot wrap.
  const uint64_t last_wanted = std::min(range_end_, file_size_ - 1);
  if (InChunkSendMode()) {
    // The product is the end of the chunks received in order. For a 250-byte file with 100-byte
    // chunks, a next index of 3 gives 249 < 300, complete although the last chunk is short. The
    // cast keeps the product from wrapping at 32 bits.
    return last_wanted < static_cast<uint64_t>(next_chunk_index_) * fixed_chunk_size_;
  }
  return last_wanted < recv_offset_;
}

}  // namespace zq
