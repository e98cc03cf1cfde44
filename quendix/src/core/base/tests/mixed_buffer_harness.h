/*
 * Every operation is worked out twice, once as arithmetic on offsets and lengths and once by the
 * real buffer, and the return values, wasted counts and getters are compared. The first mismatch
 * is kept as text and later ones are ignored, so a caller loops while ok() holds and reads error()
 * at the end. The way chosen at construction decides which buffer methods are called and which map
 * holds the parked data. A run sets a range, mixes arrivals and reads, may let FinishRange fill
 * and drain the range, and ends with DestroyBuffer, after which only the stored results may be
 * used.
 */
#ifndef QUENDIX_SRC_CORE_BASE_TESTS_MIXED_BUFFER_HARNESS_H_
#define QUENDIX_SRC_CORE_BASE_TESTS_MIXED_BUFFER_HARNESS_H_

// Drives a MixedBuffer and a plain model of it side by side over one source
// "file" (a std::string). The model keeps only offsets and lengths; every
// byte the buffer delivers is compared with the file. Shared by the property
// test and the fuzz target.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "quendix/netlib/base/shared_bytes.h"
#include "quendix/src/core/base/block_pool.h"
#include "quendix/src/core/base/mixed_buffer.h"
#include "quendix/src/core/base/range_body.h"

namespace zq {
namespace test {

// The ordered way goes through WriteHttpData and WriteChunk, the offset way through InsertHttpData
// and InsertChunk, and chunk-send through WriteNextChunk and ReadByChunk. The tests cast 0, 1 and
// 2 to this type, so the values must stay contiguous from zero.
enum class Way { kOrdered, kOffset, kChunkSend };

inline const char* WayName(Way way) {
  switch (way) {
    case Way::kOrdered: return "ordered";
    case Way::kOffset: return "offset";
    case Way::kChunkSend: return "chunk-send";
  }
  // Reached only by a value cast from outside the enum. With no default in the switch, a compiler
  // can still warn about a way without a name.
  return "?";
}

// One configuration, copied into the harness and fixed for its life. chunk_size must not be zero,
// because the model divides by it.
struct HarnessSetup {
  Way way = Way::kOrdered;
  int buffer_type = 0;  // 1: LinkBuffer
  bool drop_mode = false;
  uint64_t max_cache_bytes = 0;  // as given to the constructor (drop mode only)
  uint32_t chunk_size = 1000;
  // When false, the buffer is never told the size, and Check() expects IsComplete and
  // IsRangeComplete to stay false.
  bool file_size_known = true;
};

class MixedBufferHarness {
 public:
  static constexpr uint64_t kOpen = MixedBuffer::kOpenEnd;

  // The file needs at least one byte, since last_wanted() takes its size minus one.
  MixedBufferHarness(std::string file, HarnessSetup setup, BlockPool* pool)
      : file_(std::move(file)), setup_(setup) {
    if (setup_.drop_mode) {
      buffer_ = std::make_unique<MixedBuffer>(pool, setup_.buffer_type, "[T]",
                                              setup_.max_cache_bytes, true);
      // The model trims by the limit in force, not the one asked for: a value under the minimum is
      // replaced by the default.
      max_cache_ = setup_.max_cache_bytes < MixedBuffer::kMinMaxCacheBytes
                       ? MixedBuffer::kDefaultMaxCacheBytes
                       : setup_.max_cache_bytes;
    } else {
      buffer_ = std::make_unique<MixedBuffer>(pool, setup_.buffer_type, "[T]");
    }
    // Ordered and offset both run in mode 1, and only this flag tells them apart. It is set before
    // any data arrives.
    buffer_->offset_mode_ = setup_.way == Way::kOffset;
    buffer_->SetMode(setup_.way == Way::kChunkSend ? MixedBuffer::kChunkSendMode : 1);
    buffer_->SetChunkSize(setup_.chunk_size);
    if (setup_.file_size_known) buffer_->SetFileSize(file_.size());
  }

  const std::string& error() const { return error_; }
  bool ok() const { return error_.empty(); }
  MixedBuffer& buffer() { return *buffer_; }
  uint64_t file_size() const { return file_.size(); }
  uint64_t send() const { return send_; }
  uint64_t recv() const { return recv_; }
  // Oldest byte that can still be served. Drop mode keeps bytes already read, from drop_ up to
  // send_, so a seek back can hit them.
  uint64_t first_held() const { return setup_.drop_mode ? drop_ : send_; }
  uint64_t range_start() const { return range_start_; }
  // Last byte the player wants; below range_start() when it wants none.
  uint64_t last_wanted() const {
    // range_end_ is inclusive and may lie past the file. In a 10000-byte file an end of 12000
    // gives 9999.
    uint64_t last = std::min<uint64_t>(range_end_, file_.size() - 1);
    return last;
  }
  bool wants_bytes() const { return range_start_ <= last_wanted(); }
  // Exclusive counterpart of last_wanted(): a last byte of 4499 gives 4500. With nothing wanted it
  // equals the start, so the interval is empty.
  uint64_t wanted_end() const { return wants_bytes() ? last_wanted() + 1 : range_start_; }

  // Parked data is discarded even on a hit. A hit keeps recv_ and moves only send_: with send 1600
  // and recv 3300, a start of 2000 discards 400 bytes. A miss discards all that is held and
  // restarts both offsets at the new start. Drop mode counts none of the stored bytes as
  // discarded, only the parked ones.
  void SetRange(uint64_t start, uint64_t end) {
    Note("SetRange", start, end);
    uint64_t discarded = 0;
    if (setup_.way == Way::kOffset) {
      for (const auto& p : pieces_) discarded += p.second;
      pieces_.clear();
    } else {
      for (const auto& c : chunks_) discarded += c.second;
      chunks_.clear();
    }
    send_buffer_ = 0;
    next_ = 0;
    const uint64_t first = first_held();
    // A start equal to recv_ is a miss. StorageSize() is zero in chunk-send, so that way takes the
    // miss branch each time.
    if (StorageSize() > 0 && first <= start && start < recv_) {
      // Cannot wrap: outside drop mode first_held() is send_, so a hit has start at or above
      // send_.
      if (!setup_.drop_mode) discarded += start - send_;
      send_ = start;
    } else {
      if (!setup_.drop_mode) discarded += StorageSize();
      send_ = recv_ = start;
      if (setup_.drop_mode) drop_ = start;
    }
    range_start_ = start;
    range_end_ = end;
    stream_start_ = start;
    stream_.clear();
    Expect("SetRange discarded", buffer_->SetRange(start, end), discarded);
    Check();
  }

  // An HTTP piece [offset, offset + length) of the file, clipped to it.
  void Http(uint64_t offset, uint64_t length) {
    if (offset >= file_.size() || setup_.way == Way::kChunkSend) return;
    length = std::min<uint64_t>(length, file_.size() - offset);
    Note("Http", offset, length);
    const std::string piece = file_.substr(offset, length);  // own copy: overreads show
    RangeBody body;
    body.data = piece.data();
    body.length = piece.size();
    body.offset = offset;
    body.peer_type = 7;
    uint64_t want_ret = 0;
    uint64_t want_waste = 0;
    // Preset to all ones, so a call that leaves the count unwritten shows up as a mismatch.
    uint64_t wasted = ~uint64_t{0};
    uint64_t got = 0;
    if (setup_.way == Way::kOrdered) {
      // The ordered way parks chunks but no HTTP pieces, so a piece that starts past recv_ is
      // wasted whole, as is one that brings nothing new.
      if (offset > recv_ || offset + length <= recv_) {
        want_waste = length;
      } else {
        // With recv at 3000, a piece at 2800 of length 500 returns 300 and wastes 200. Parked
        // chunks that join behind it move recv_ but are not part of the returned count.
        want_ret = offset + length - recv_;
        want_waste = recv_ - offset;
        AdvanceRecv(offset + length);
        want_waste += WalkChunks();
      }
      got = buffer_->WriteHttpData(body, &wasted);
    } else {
      if (length == 0) {
        want_waste = 0;
      } else if (offset > recv_) {
        // The end is inclusive, so a piece starting exactly on it is still parked.
        if (range_end_ != kOpen && offset > range_end_) {
          want_waste = length;
        } else if (pieces_.count(offset)) {
          want_waste = length;
        } else {
          // Parked pieces all start beyond recv_, this one too, so the walk moves nothing and the
          // expected return is zero.
          pieces_[offset] = length;
          const uint64_t before = recv_;
          want_waste = WalkPieces();
          want_ret = recv_ - before;
        }
      } else if (offset + length <= recv_) {
        want_waste = length;
      } else {
        want_ret = offset + length - recv_;
        want_waste = recv_ - offset;
        AdvanceRecv(offset + length);
        want_waste += WalkPieces();
      }
      got = buffer_->InsertHttpData(body, &wasted);
    }
    Expect("Http returned", got, want_ret);
    Expect("Http wasted", wasted, want_waste);
    Check();
  }

  // The last chunk may be short: with chunk size 1000 and a 2500-byte file, index 2 carries 500
  // bytes.
  void Chunk(uint32_t index) {
    // Widened before multiplying, or the start would wrap at 4 GiB.
    const uint64_t start = static_cast<uint64_t>(index) * setup_.chunk_size;
    if (start >= file_.size()) return;
    const uint64_t length = std::min<uint64_t>(setup_.chunk_size, file_.size() - start);
    Note("Chunk", index, length);
    std::string data = file_.substr(start, length);
    uint64_t want_ret = 0;
    uint64_t want_waste = 0;
    uint64_t wasted = ~uint64_t{0};
    uint64_t got = 0;
    switch (setup_.way) {
      case Way::kOrdered:
        // Only a chunk that is wholly received or already parked is refused. One that is partly
        // covered is accepted, and WalkChunks counts its covered front as waste.
        if (start + length <= recv_ || chunks_.count(index)) {
          want_waste = length;
        } else {
          chunks_[index] = length;
          const uint64_t before = recv_;
          want_waste = WalkChunks();
          // Unlike the HTTP calls, chunk calls return the whole advance, including parked data
          // that joined behind the chunk.
          want_ret = recv_ - before;
        }
        got = buffer_->WriteChunk(index, std::move(data), &wasted);
        break;
      case Way::kOffset:
        // Chunks share the map with HTTP pieces here, so a piece parked at the same offset turns
        // the chunk away whatever its length. The range end is not tested for chunks.
        if (start + length <= recv_ || pieces_.count(start)) {
          want_waste = length;
        } else {
          pieces_[start] = length;
          const uint64_t before = recv_;
          want_waste = WalkPieces();
          want_ret = recv_ - before;
        }
        got = buffer_->InsertChunk(index, std::move(data), &wasted);
        break;
      case Way::kChunkSend: {
        // Zero means no chunk has been chosen since SetRange. If the range starts in chunk 0,
        // working it out again gives zero, so repeating is harmless.
        if (next_ == 0) next_ = static_cast<uint32_t>(range_start_ / setup_.chunk_size);
        if (index < next_) {
          want_waste = length;
        } else {
          // With chunk size 1000 and a range from 1500, chunk 1 loses its first 500 bytes. The min
          // covers a short last chunk that ends before the range start.
          const uint64_t cut = start < range_start_ ? std::min(range_start_ - start, length) : 0;
          const uint64_t rest = length - cut;
          want_waste = cut;
          if (chunks_.count(index)) {
            want_waste += rest;
          } else {
            chunks_[index] = rest;
            // The awaited chunk releases the whole run behind it: if 3 is held when 2 arrives,
            // next_ becomes 4 and both lengths are returned. Released chunks stay in the map until
            // a read passes them.
            if (index == next_) {
              uint64_t ready = 0;
              for (auto it = chunks_.find(next_); it != chunks_.end(); it = chunks_.find(next_)) {
                ready += it->second;
                ++next_;
              }
              send_buffer_ += ready;
              recv_ += ready;
              want_ret = ready;
            }
          }
        }
        got = buffer_->WriteNextChunk(index, std::move(data), &wasted);
        break;
      }
    }
    Expect("Chunk returned", got, want_ret);
    Expect("Chunk wasted", wasted, want_waste);
    Check();
  }

  // Reads from send + skip. how: 0 Read into a string, 1 raw Read, 2 ReadByChunk,
  // 3 ReadShared (the view is held a while, as a send queue holds it, and its
  // bytes are checked when it is let go).
  void Read(uint64_t skip, uint64_t capacity, int how) {
    const uint64_t start = send_ + skip;
    Note("Read", start, capacity);
    std::string out;
    uint64_t got = 0;
    if (setup_.way == Way::kChunkSend) {
      got = buffer_->ReadByChunk(out, start, capacity);
      CheckChunkRead(start, capacity, got, out);
      return;
    }
    if (how == 1) {
      // The extra element keeps the vector non-empty at capacity zero, and the cap of 4194304
      // bounds the allocation.
      std::vector<char> raw(static_cast<size_t>(std::min<uint64_t>(capacity, 1 << 22)) + 1);
      const uint64_t cap = raw.size() - 1;
      got = buffer_->Read(raw.data(), start, cap);
      // An oversized count leaves out empty, so the checks below report it and nothing is read
      // beyond the vector.
      if (got <= cap) out.assign(raw.data(), static_cast<size_t>(got));
      capacity = cap;
    } else if (how == 2) {
      got = buffer_->ReadByChunk(out, start, capacity);
    } else if (how == 3) {
      SharedBytes view;
      got = buffer_->ReadShared(&view, start, capacity);
      Expect("ReadShared view size", view.size(), got);
      out.assign(view.data() == nullptr ? "" : view.data(), view.size());
      if (got > 0) HoldView(start, std::move(view));
    } else {
      got = buffer_->Read(out, start, capacity);
    }
    const uint64_t avail = recv_ - send_;
    uint64_t take = 0;
    // A start at or past recv_ yields nothing and leaves send_ alone. With 1300 bytes held, skip
    // 500 and capacity 1000, the read takes 800.
    if (avail > 0 && skip < avail) take = std::min(capacity, avail - skip);
    Expect("Read returned", got, take);
    Expect("Read appended", out.size(), take);
    if (ok() && take > 0) {
      if (out != file_.substr(start, take)) Fail("Read bytes differ from the file");
      // The skipped bytes are consumed too: with send at 1000, reading 100 bytes from 1500 leaves
      // it at 1600.
      send_ = start + take;
      Stream(start, out);
    }
    Check();
  }

  // Lets go of every view, checking each; DestroyBuffer checks them after
  // the buffer is gone (then the harness is done).
  void ReleaseViews() {
    while (!views_.empty()) ReleaseOldestView();
  }
  // The buffer goes first, so the views must keep their bytes alive by themselves. No operation
  // may follow, because buffer_ is null.
  void DestroyBuffer() {
    buffer_.reset();
    ReleaseViews();
  }

    // A read that starts before the send offset delivers nothing in the
  // ordered ways and changes nothing.
  void ReadBehind(uint64_t back, uint64_t capacity) {
    // A larger step back would wrap the subtraction. Chunk-send is left out because it answers an
    // early start from its send offset.
    if (setup_.way == Way::kChunkSend || back == 0 || back > send_) return;
    Note("ReadBehind", send_ - back, capacity);
    std::string out;
    Expect("ReadBehind returned", buffer_->Read(out, send_ - back, capacity), 0);
    Expect("ReadBehind appended", out.size(), 0);
    Check();
  }

  // Feeds every byte still missing from the range (pieces in random order,
  // some twice), drains it and checks the delivered stream is the file's.
  void FinishRange(std::mt19937_64& rng) {
    // Needs a range set before and an error-free model. Chunks are listed from the first one not
    // fully received up to the range end.
    if (!ok() || !wants_bytes()) return;
    const uint64_t end = wanted_end();
    const uint32_t cs = setup_.chunk_size;
    std::vector<uint32_t> missing;
    // next_ can still be zero right after SetRange, hence the max. In the other ways the chunk
    // holding recv_ is sent again whole and its front is waste.
    const uint64_t from = setup_.way == Way::kChunkSend
                              ? std::max<uint64_t>(next_, range_start_ / cs)
                              : recv_ / cs;
    for (uint64_t i = from; i * cs < end && i <= 0xffffffffu; ++i) {
      missing.push_back(static_cast<uint32_t>(i));
      if (rng() % 4 == 0) missing.push_back(static_cast<uint32_t>(i));
    }
    std::shuffle(missing.begin(), missing.end(), rng);
    // In half the runs outside chunk-send no chunk is sent, and one HTTP piece has to fill the
    // whole gap.
    if (setup_.way == Way::kChunkSend || rng() % 2 == 0) {
      for (uint32_t i : missing) {
        Chunk(i);
        if (!ok()) return;
      }
    }
    // A piece parked by offset turns away a longer one at the same offset;
    // the owner then asks HTTP for the gap.
    if (setup_.way != Way::kChunkSend && recv_ < end) Http(recv_, end - recv_);
    const bool complete = setup_.way == Way::kChunkSend
                              ? static_cast<uint64_t>(next_) * cs >= end
                              : recv_ >= end;
    if (!complete) return Fail("range not complete after feeding every missing byte");
    for (int reads = 0; ok() && send_ < end; ++reads) {
      if (reads > 100000) return Fail("drain makes no progress");
      uint64_t capacity = 1 + rng() % (4 * static_cast<uint64_t>(cs) + 1);
      // A floor of one 64th of the range keeps the number of reads low when chunks are tiny and
      // the file is large.
      capacity = std::max<uint64_t>(capacity, (end - range_start_) / 64);
      // The other ways would read on past the range end, while ReadByChunk stops there itself.
      if (setup_.way != Way::kChunkSend) capacity = std::min(capacity, end - send_);
      Read(0, capacity, static_cast<int>(rng() % 4));
    }
    if (!ok()) return;
    // Reads before may have gone past the range end; the ordered ways allow it.
    if (setup_.way == Way::kChunkSend) Expect("send after drain", send_, end);
    // A skipping read restarts the stream, so this compares the contiguous part since the last
    // skip.
    if (stream_start_ + stream_.size() < end) return Fail("stream does not reach the range end");
    if (stream_ != file_.substr(stream_start_, stream_.size())) Fail("stream differs from the file");
  }

  // Bytes delivered contiguously since the last SetRange or skip.
  uint64_t stream_start() const { return stream_start_; }
  const std::string& stream() const { return stream_; }

 private:
  // Chunk-send keeps its bytes in chunks_ alone, where Check() counts them as parked.
  uint64_t StorageSize() const {
    if (setup_.way == Way::kChunkSend) return 0;
    return recv_ - first_held();
  }

  // Trimming happens when data is appended, not when it is read. With a limit of 20000 and send at
  // 40000, the next append moves drop_ to 20000.
  void AdvanceRecv(uint64_t to) {
    recv_ = to;
    if (setup_.drop_mode && send_ - drop_ > max_cache_) drop_ = send_ - max_cache_;
  }

  // Joins parked chunks in index order until one starts past recv_, and returns the bytes that
  // were already there. At recv 4100, chunk 4 of size 1000 wastes 100 and moves recv_ to 5000.
  uint64_t WalkChunks() {
    uint64_t waste = 0;
    const uint64_t cs = setup_.chunk_size;
    for (auto it = chunks_.begin(); it != chunks_.end();) {
      const uint64_t start = it->first * cs;
      if (start > recv_) break;
      if (start + it->second <= recv_) {
        waste += it->second;
      } else {
        waste += recv_ - start;
        AdvanceRecv(start + it->second);
      }
      it = chunks_.erase(it);
    }
    return waste;
  }

  // Pieces vary in length and may overlap, so one can be overtaken entirely: at recv 300, a piece
  // at 200 of length 50 is dropped as 50 wasted bytes.
  uint64_t WalkPieces() {
    uint64_t waste = 0;
    for (auto it = pieces_.begin(); it != pieces_.end();) {
      if (it->first + it->second <= recv_) {
        waste += it->second;
      } else if (it->first > recv_) {
        break;
      } else {
        waste += recv_ - it->first;
        AdvanceRecv(it->first + it->second);
      }
      it = pieces_.erase(it);
    }
    return waste;
  }

  // How much comes out depends on how chunks fit the capacity, so the count is not predicted. It
  // is held to limits, and the model then adopts the buffer's send offset.
  void CheckChunkRead(uint64_t start, uint64_t capacity, uint64_t got, const std::string& out) {
    const uint64_t from = std::max(start, send_);
    const uint64_t new_send = buffer_->GetSendOffset();
    Expect("ReadByChunk appended", out.size(), got);
    if (got > capacity) Fail("ReadByChunk over capacity");
    if (got > 0) {
      Expect("send after ReadByChunk", new_send, from + got);
      if (from + got > wanted_end()) Fail("ReadByChunk past the range end");
      if (ok() && out != file_.substr(from, got)) Fail("ReadByChunk bytes differ from the file");
    } else if (new_send < send_ || new_send > from) {
      Fail("send moved wrongly on an empty ReadByChunk");
    } else if (new_send != send_) {
      stream_start_ = new_send;  // passed over without delivery
      stream_.clear();
    }
    // A chunk fits any capacity of a chunk size, so a readable byte at the
    // start must come out.
    const bool readable = from < std::min(recv_, wanted_end());
    if (capacity >= setup_.chunk_size && readable && got == 0) Fail("ReadByChunk stalled");
    if (!ok()) return;
    send_ = new_send;
    // Chunks the send offset has passed are gone; the rest stay readable.
    const uint64_t cs = setup_.chunk_size;
    for (auto it = chunks_.begin(); it != chunks_.end();) {
      if (it->first >= next_) break;
      const uint64_t first = std::max<uint64_t>(it->first * cs, range_start_);
      uint64_t wanted = it->second;
      // With a range end of 4499, chunk 4 has 500 wanted bytes. Once send_ reaches 4500 the chunk
      // is dropped whole, taking 1000 off send_buffer_.
      if (range_end_ != kOpen && first + wanted > range_end_ + 1) {
        wanted = first > range_end_ ? 0 : range_end_ + 1 - first;
      }
      if (wanted == 0 || first + wanted > send_) break;
      send_buffer_ -= it->second;
      it = chunks_.erase(it);
    }
    if (got > 0) Stream(from, out);
    Check();
  }

  // A view of the file's bytes from start: they must stay the file's for as
  // long as it is held, whatever the buffer did since.
  void HoldView(uint64_t start, SharedBytes view) {
    views_.emplace_back(start, std::move(view));
    // Holding a few views back means each is compared only after later operations have had a
    // chance to disturb it.
    if (views_.size() > kHeldViews) ReleaseOldestView();
  }
  void ReleaseOldestView() {
    const auto& [start, view] = views_.front();
    if (ok() && std::string(view.data(), view.size()) != file_.substr(start, view.size())) {
      Fail("a held view changed");
    }
    // Last, because start and view above are references into the front element.
    views_.pop_front();
  }

  // A gap or a seek starts a new stream: after 1000 bytes from 0, a read at 1500 restarts it
  // there.
  void Stream(uint64_t start, const std::string& bytes) {
    if (start != stream_start_ + stream_.size()) {
      stream_start_ = start;
      stream_.clear();
    }
    stream_ += bytes;
  }

  void Check() {
    if (!ok()) return;
    const uint64_t storage = StorageSize();
    uint64_t parked = 0;
    for (const auto& c : chunks_) parked += c.second;
    const uint64_t cs = setup_.chunk_size;
    Expect("GetRecvOffset", buffer_->GetRecvOffset(), recv_);
    Expect("GetSendOffset", buffer_->GetSendOffset(), send_);
    Expect("GetTotalSize", buffer_->GetTotalSize(), storage + parked);
    Expect("GetReadableSize", buffer_->GetReadableSize(),
           setup_.way == Way::kChunkSend ? send_buffer_ : storage);
    uint64_t chunk_gap = 0;
    if (!chunks_.empty() && chunks_.begin()->first * cs > recv_) {
      chunk_gap = chunks_.begin()->first * cs - recv_;
    }
    Expect("GetChunkGap", buffer_->GetChunkGap(), chunk_gap);
    uint64_t range_gap = 0;
    uint64_t pending_end = recv_;
    if (!pieces_.empty()) {
      if (pieces_.begin()->first > recv_) range_gap = pieces_.begin()->first - recv_;
      pending_end = pieces_.begin()->first + pieces_.begin()->second;
    }
    Expect("GetRangeGap", buffer_->GetRangeGap(), range_gap);
    Expect("GetPendingEnd", buffer_->GetPendingEnd(), pending_end);
    const bool known = setup_.file_size_known && !file_.empty();
    Expect("IsComplete", buffer_->IsComplete(), known && recv_ >= file_.size());
    const uint64_t got_to =
        setup_.way == Way::kChunkSend ? static_cast<uint64_t>(next_) * cs : recv_;
    // The wanted end is inclusive and got_to exclusive, hence the strict comparison: 4999 < 5000
    // is complete.
    Expect("IsRangeComplete", buffer_->IsRangeComplete(),
           known && std::min<uint64_t>(range_end_, file_.size() - 1) < got_to);
    uint64_t buffered = storage;
    // Bytes past the range end do not count: held from 2000 to 3300 with an end of 2999, the
    // result is 1000.
    if (range_end_ < recv_) {
      buffered = range_end_ + 1 > first_held() ? range_end_ + 1 - first_held() : 0;
    }
    Expect("GetBufferedSize", buffer_->GetBufferedSize(), buffered);
  }

  template <typename A, typename B>
  void Expect(const char* what, A got, B want) {
    if (!ok() || static_cast<uint64_t>(got) == static_cast<uint64_t>(want)) return;
    std::ostringstream s;
    s << what << ": got " << static_cast<uint64_t>(got) << ", want " << static_cast<uint64_t>(want);
    Fail(s.str());
  }

  // Only the first failure is recorded, with the model state and operations of that moment, since
  // later ones may merely follow from it.
  void Fail(const std::string& what) {
    if (!ok()) return;
    std::ostringstream s;
    s << what << " (" << WayName(setup_.way) << ", type " << setup_.buffer_type << ", drop "
      << setup_.drop_mode << ", chunk " << setup_.chunk_size << ", file " << file_.size()
      << "); model send " << send_ << " recv " << recv_ << "; last ops:";
    for (const auto& op : ops_) s << " " << op;
    error_ = s.str();
  }

  // Called before the buffer is touched, so the failing operation is the last of the twelve kept.
  void Note(const char* op, uint64_t a, uint64_t b) {
    std::ostringstream s;
    s << op << "(" << a << "," << b << ")";
    ops_.push_back(s.str());
    if (ops_.size() > 12) ops_.pop_front();
  }

  std::string file_;
  HarnessSetup setup_;
  std::unique_ptr<MixedBuffer> buffer_;
  uint64_t max_cache_ = 0;
  // The model.
  uint64_t range_start_ = 0;
  uint64_t range_end_ = kOpen;
  // Outside chunk-send a read takes at most what is held, so send_ never passes recv_ and
  // StorageSize() cannot wrap.
  uint64_t send_ = 0;
  uint64_t recv_ = 0;
  // Moves only in drop mode and stays at or below send_.
  uint64_t drop_ = 0;
  std::map<uint32_t, uint64_t> chunks_;  // parked (ordered) or held (chunk-send) lengths
  std::map<uint64_t, uint64_t> pieces_;  // offset way
  // Chunk-send only: the next index to release. Lower indexes in chunks_ are readable, higher ones
  // wait.
  uint32_t next_ = 0;
  // Counts released chunks by their full held length until a read has passed them.
  uint64_t send_buffer_ = 0;
  uint64_t stream_start_ = 0;
  std::string stream_;
  static constexpr size_t kHeldViews = 6;
  std::deque<std::pair<uint64_t, SharedBytes>> views_;  // oldest first
  std::deque<std::string> ops_;
  std::string error_;
};

}  // namespace test
}  // namespace zq

#endif  // QUENDIX_SRC_CORE_BASE_TESTS_MIXED_BUFFER_HARNESS_H_
