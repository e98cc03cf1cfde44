/*
 * Checks MixedBuffer with hand-computed scripts and with random walks. The scripts feed slices of
 * a generated file and compare the returned count, the wasted count, the offsets and sometimes the
 * log text. Writes report bytes gained and bytes wasted, while reads append to a string and move
 * the send offset, so each step depends on the ones before it and cannot be reordered freely. The
 * random tests leave the expected values to MixedBufferHarness and only choose the operations.
 */
#include "quendix/src/core/base/mixed_buffer.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/src/core/base/block_pool.h"
#include "quendix/src/core/base/range_body.h"
#include "quendix/src/core/base/tests/mixed_buffer_harness.h"
#include "quendix/src/core/base/tests/replay_seed.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace {

constexpr uint64_t kOpen = MixedBuffer::kOpenEnd;

// Byte i of the test file: varied enough that a shifted copy never matches.
std::string FileBytes(uint64_t size, uint64_t seed = 1) {
  // The generator's output is fixed by the C++ standard, so a seed gives the same file on each
  // run. Each byte keeps the low eight bits of one draw.
  std::string file(size, '\0');
  std::mt19937_64 rng(seed);
  for (auto& c : file) c = static_cast<char>(rng());
  return file;
}

// Borrows the bytes: file must outlive the use of the body, and offset plus length must lie inside
// it, as nothing is checked here.
RangeBody Body(const std::string& file, uint64_t offset, uint64_t length) {
  RangeBody body;
  body.data = file.data() + offset;
  body.length = length;
  body.offset = offset;
  body.peer_type = 0;
  return body;
}

// The product is taken in 64 bits. substr shortens the last chunk and throws if the index starts
// beyond the file.
std::string Chunk(const std::string& file, uint32_t index, uint64_t chunk_size) {
  return file.substr(index * chunk_size, chunk_size);
}

struct Storage {
  const char* name;
  int buffer_type;
};
// Scripts that loop over this table demand identical numbers from both storages.
constexpr Storage kStorages[] = {{"string", 0}, {"link", MixedBuffer::kLinkBufferType}};

// Chunk size 1000, range [0, open), ordered mode: the sequence the tasks rely on.
TEST(MixedBuffer, OrderedModeScript) {
  const std::string file = FileBytes(10000);
  for (const Storage& storage : kStorages) {
    SCOPED_TRACE(storage.name);
    // Must exist before the buffer, because the constructor writes the line looked for below.
    test::LogCapture log;
    BlockPool pool;
    MixedBuffer buffer(&pool, storage.buffer_type, "[Pure]");
    EXPECT_GE(log.Find(storage.buffer_type == 1 ? "[Pure][Buffer] use link buffer"
                                                : "[Pure][Buffer] use string buffer"),
              0);
    buffer.SetMode(1);
    buffer.SetChunkSize(1000);
    EXPECT_EQ(buffer.SetRange(0, kOpen), 0u);
    // Starts at a value no step expects, so a zero afterwards proves the call wrote it.
    uint64_t wasted = 99;

    // Chunk 2 covers 2000 to 2999 while nothing is received, so it is parked: it counts in the
    // total size and leaves a gap of 2000.
    EXPECT_EQ(buffer.WriteChunk(2, Chunk(file, 2, 1000), &wasted), 0u);
    EXPECT_EQ(wasted, 0u);
    EXPECT_EQ(buffer.GetChunkGap(), 2000u);
    EXPECT_EQ(buffer.GetTotalSize(), 1000u);

    // The piece closes the gap and the parked chunk joins, so the receive offset reaches 3000. The
    // return value counts only the piece's own 2000 bytes.
    EXPECT_EQ(buffer.WriteHttpData(Body(file, 0, 2000), &wasted), 2000u);
    EXPECT_EQ(wasted, 0u);
    EXPECT_EQ(buffer.GetRecvOffset(), 3000u);
    EXPECT_EQ(buffer.GetChunkGap(), 0u);

    // The piece covers 2800 to 3299, of which the first 200 bytes are already held.
    EXPECT_EQ(buffer.WriteHttpData(Body(file, 2800, 500), &wasted), 300u);
    EXPECT_EQ(wasted, 200u);
    EXPECT_EQ(buffer.GetRecvOffset(), 3300u);

    // Chunk 1 ends at 1999, wholly behind the receive offset. The log line names that last byte as
    // current.
    EXPECT_EQ(buffer.WriteChunk(1, Chunk(file, 1, 1000), &wasted), 0u);
    EXPECT_EQ(wasted, 1000u);
    EXPECT_GE(log.Find("[Pure][Buffer] write offset error, recv:3300 current:1999, "
                       "fixed_chunk_size_:1000, index:1, data size:1000"),
              0);

    std::string out;
    EXPECT_EQ(buffer.Read(out, 0, 1000), 1000u);
    EXPECT_EQ(out, file.substr(0, 1000));
    out.clear();
    // A start behind the send offset is refused, even though these bytes were delivered a moment
    // ago.
    EXPECT_EQ(buffer.Read(out, 500, 10), 0u);
    EXPECT_TRUE(out.empty());
    EXPECT_GE(log.Find("Read failed, start: 500 less than send: 1000"), 0);
    // Starting ahead is allowed and gives up the bytes between: 1000 to 1499 are skipped and the
    // send offset lands on 1600.
    EXPECT_EQ(buffer.Read(out, 1500, 100), 100u);
    EXPECT_EQ(out, file.substr(1500, 100));
    EXPECT_EQ(buffer.GetSendOffset(), 1600u);

    // 2000 lies between send 1600 and recv 3300, so this is a hit. It discards the 400 bytes
    // skipped and keeps the rest.
    EXPECT_EQ(buffer.SetRange(2000, kOpen), 400u);
    EXPECT_EQ(buffer.GetSendOffset(), 2000u);
    EXPECT_EQ(buffer.GetRecvOffset(), 3300u);
    EXPECT_GE(log.Find("Cache Hit, send_offset_:2000, range_start_:2000"), 0);
    out.clear();
    EXPECT_EQ(buffer.Read(out, 2000, 100), 100u);
    EXPECT_EQ(out, file.substr(2000, 100));

    EXPECT_EQ(buffer.SetRange(5000, kOpen), 1200u);  // 3300 - 2100 still held
    EXPECT_EQ(buffer.GetSendOffset(), 5000u);
    EXPECT_EQ(buffer.GetRecvOffset(), 5000u);
    EXPECT_EQ(buffer.GetReadableSize(), 0u);
    EXPECT_GE(log.Find("Cache Not Hit"), 0);
  }
}

// The same script without the read after the hit: the miss discards all 1300 bytes.
TEST(MixedBuffer, RangeMissDiscardsEverythingHeld) {
  const std::string file = FileBytes(4000);
  MixedBuffer buffer(nullptr, 0, "[Pure]");
  buffer.SetChunkSize(1000);
  uint64_t wasted = 0;
  ASSERT_EQ(buffer.WriteHttpData(Body(file, 0, 3300), &wasted), 3300u);
  std::string out;
  ASSERT_EQ(buffer.Read(out, 1500, 100), 100u);
  // The hit drops 1600 to 1999 and leaves 2000 to 3299 for the miss on the next line.
  EXPECT_EQ(buffer.SetRange(2000, kOpen), 400u);
  EXPECT_EQ(buffer.SetRange(5000, kOpen), 1300u);
}

TEST(MixedBuffer, ChunkSendModeScript) {
  const std::string file = FileBytes(10000);
  test::LogCapture log;
  MixedBuffer buffer(nullptr, 0, "[Chunk]");
  buffer.SetMode(MixedBuffer::kChunkSendMode);
  buffer.SetChunkSize(1000);
  buffer.SetFileSize(file.size());
  // The range starts and ends in different places within a chunk: 1500 is the middle of chunk 1,
  // and 4999 is the last byte of chunk 4.
  buffer.SetRange(1500, 4999);
  uint64_t wasted = 99;

  // Chunk 1 begins before the range: its first 500 bytes are cut and stay
  // counted as wasted.
  EXPECT_EQ(buffer.WriteNextChunk(1, Chunk(file, 1, 1000), &wasted), 500u);
  EXPECT_EQ(wasted, 500u);
  EXPECT_GE(log.Find("[Chunk][Buffer] Write index 1, drop size:500, recv offset:1500, chunk start "
                     "off:1000, data size:1000"),
            0);
  EXPECT_EQ(buffer.GetRecvOffset(), 2000u);

  // Chunk 2 is still awaited, so chunk 3 is held without moving the receive offset.
  EXPECT_EQ(buffer.WriteNextChunk(3, Chunk(file, 3, 1000), &wasted), 0u);
  EXPECT_EQ(wasted, 0u);
  // Releases chunks 2 and 3 together, hence 2000. With the 500 bytes kept from chunk 1, 2500 are
  // readable.
  EXPECT_EQ(buffer.WriteNextChunk(2, Chunk(file, 2, 1000), &wasted), 2000u);
  EXPECT_EQ(buffer.GetRecvOffset(), 4000u);
  EXPECT_EQ(buffer.GetReadableSize(), 2500u);

  // The next expected index is now 4, so anything lower is refused whole.
  EXPECT_EQ(buffer.WriteNextChunk(0, Chunk(file, 0, 1000), &wasted), 0u);
  EXPECT_EQ(wasted, 1000u);
  EXPECT_GE(log.Find("Write index error, next chunk index:4, current chunk index:0"), 0);

  // Chunk 6 waits for chunk 5; a second copy of it is a duplicate.
  EXPECT_EQ(buffer.WriteNextChunk(6, Chunk(file, 6, 1000), &wasted), 0u);
  EXPECT_EQ(buffer.WriteNextChunk(6, Chunk(file, 6, 1000), &wasted), 0u);
  EXPECT_EQ(wasted, 1000u);
  EXPECT_GE(log.Find("[Chunk][Buffer] dup chunk idx:6, len:1000, recv:4000"), 0);

  // Holding chunk 6 does not help: chunk 4 carries the range's last byte and has not come.
  EXPECT_FALSE(buffer.IsRangeComplete());
  EXPECT_EQ(buffer.WriteNextChunk(4, Chunk(file, 4, 1000), &wasted), 1000u);
  EXPECT_TRUE(buffer.IsRangeComplete());

  std::string out;
  // Delivers 1500 to 4999 in one call. Chunk 6 is still held afterwards but does not count as
  // readable.
  EXPECT_EQ(buffer.ReadByChunk(out, 1500, 100000), 3500u);
  EXPECT_EQ(out, file.substr(1500, 3500));
  EXPECT_EQ(buffer.GetSendOffset(), 5000u);
  EXPECT_EQ(buffer.GetReadableSize(), 0u);
}

// A range that ends inside a chunk: the last chunk gives only the bytes up
// to the range end, counted from that chunk's own first byte.
TEST(MixedBuffer, ChunkSendReadsTailOfLastChunk) {
  const std::string file = FileBytes(10000);
  struct Case {
    const char* name;
    uint64_t range_start, range_end;
    std::vector<uint64_t> capacities;  // one read each, from the send offset
  };
  // Chunks are delivered whole. In "chunk by chunk" the reads give 500, 1000, 1000 and 500,
  // because chunk 2 does not fit the 500 bytes of capacity left in the first read.
  const Case cases[] = {
      // (range_end - send + 1) % chunk is 0 here: a tail taken from the send
      // offset would lose chunk 4.
      {"capacity of the rest", 1500, 4499, {3000}},
      {"capacity above the rest", 1500, 4499, {100000}},
      {"chunk by chunk", 1500, 4499, {1000, 1000, 1000, 1000}},
      {"tail exactly fits", 1500, 4499, {500, 1000, 1000, 500}},
      {"range inside one chunk", 1200, 1699, {500}},
      {"range inside one chunk, big capacity", 1200, 1699, {5000}},
      {"range to the short last chunk", 8700, 9999, {300, 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MixedBuffer buffer(nullptr, 0, "[Chunk]");
    buffer.SetMode(MixedBuffer::kChunkSendMode);
    buffer.SetChunkSize(1000);
    buffer.SetFileSize(file.size());
    buffer.SetRange(c.range_start, c.range_end);
    uint64_t wasted = 0;
    // Sends each chunk the range touches, the one holding the inclusive end too: for 1500 to 4499
    // these are 1 to 4.
    for (uint32_t i = c.range_start / 1000; i * 1000ull <= c.range_end; ++i) {
      buffer.WriteNextChunk(i, Chunk(file, i, 1000), &wasted);
    }
    ASSERT_TRUE(buffer.IsRangeComplete());
    std::string out;
    for (uint64_t capacity : c.capacities) {
      uint64_t before = out.size();
      // Each read must stay within its capacity and yet deliver something, so a stall fails here
      // and not only in the final comparison.
      EXPECT_LE(buffer.ReadByChunk(out, buffer.GetSendOffset(), capacity), capacity);
      EXPECT_GT(out.size(), before);
    }
    const uint64_t length = c.range_end - c.range_start + 1;
    EXPECT_EQ(out, file.substr(c.range_start, length));
    // The send offset stops right after the range end, at 4500 for an end of 4499, not at the
    // chunk's end of 5000.
    EXPECT_EQ(buffer.GetSendOffset(), c.range_end + 1);
  }
}

TEST(MixedBuffer, ChunkSendSkipAheadKeepsSendInStep) {
  const std::string file = FileBytes(10000);
  test::LogCapture log;
  MixedBuffer buffer(nullptr, 0, "[Chunk]");
  buffer.SetMode(MixedBuffer::kChunkSendMode);
  buffer.SetChunkSize(1000);
  buffer.SetRange(1500, kOpen);
  uint64_t wasted = 0;
  buffer.WriteNextChunk(1, Chunk(file, 1, 1000), &wasted);
  buffer.WriteNextChunk(2, Chunk(file, 2, 1000), &wasted);

  // The player asks from 3500, beyond the 1500 bytes held: both chunks are
  // passed over and the send offset moves past them.
  std::string out;
  // Chunk 1's kept half and chunk 2 end before 3500, so both go. The send offset stops at 3000,
  // the end of what was held, and not at the requested 3500.
  EXPECT_EQ(buffer.ReadByChunk(out, 3500, 10000), 0u);
  EXPECT_GE(log.Find("start_off(3500) >> send_offset_(1500)"), 0);
  EXPECT_EQ(buffer.GetSendOffset(), 3000u);
  EXPECT_EQ(buffer.GetReadableSize(), 0u);

  buffer.WriteNextChunk(3, Chunk(file, 3, 1000), &wasted);
  buffer.WriteNextChunk(4, Chunk(file, 4, 1000), &wasted);
  // Chunk 3 starts at 3000, so the read cuts its first 500 bytes and adds all of chunk 4: 500 +
  // 1000.
  EXPECT_EQ(buffer.ReadByChunk(out, 3500, 10000), 1500u);
  EXPECT_EQ(out, file.substr(3500, 1500));
  EXPECT_EQ(buffer.GetSendOffset(), 5000u);

  // A start behind the send offset reads from the send offset.
  buffer.WriteNextChunk(5, Chunk(file, 5, 1000), &wasted);
  out.clear();
  EXPECT_EQ(buffer.ReadByChunk(out, 100, 10000), 1000u);
  EXPECT_EQ(out, file.substr(5000, 1000));
  EXPECT_GE(log.Find("start_off(100) < send_offset_(5000)"), 0);
}

TEST(MixedBuffer, OffsetModeScript) {
  const std::string file = FileBytes(1000);
  test::LogCapture log;
  MixedBuffer buffer(nullptr, 0, "[Guru]");
  buffer.offset_mode_ = true;
  buffer.SetChunkSize(50);
  uint64_t wasted = 99;

  // The piece covers 50 to 149 and is parked, as bytes 0 to 49 are absent. The pending end is the
  // end of that first parked piece.
  EXPECT_EQ(buffer.InsertHttpData(Body(file, 50, 100), &wasted), 0u);
  EXPECT_EQ(wasted, 0u);
  EXPECT_EQ(buffer.GetRangeGap(), 50u);
  EXPECT_EQ(buffer.GetPendingEnd(), 150u);

  // Parked pieces are told apart by their start alone, so a different length at offset 50 is still
  // a duplicate.
  EXPECT_EQ(buffer.InsertHttpData(Body(file, 50, 70), &wasted), 0u);
  EXPECT_EQ(wasted, 70u);
  EXPECT_GE(log.Find("[Guru][Buffer] dup range body offset:50, len:70, recv:0"), 0);

  // Chunk 0 fills 0 to 49 and the parked piece joins. The return value of 150 counts both, unlike
  // an HTTP write, which counts only its own bytes.
  EXPECT_EQ(buffer.InsertChunk(0, Chunk(file, 0, 50), &wasted), 150u);
  EXPECT_EQ(wasted, 0u);
  EXPECT_EQ(buffer.GetRecvOffset(), 150u);
  EXPECT_EQ(buffer.GetRangeGap(), 0u);
  EXPECT_EQ(buffer.GetPendingEnd(), 150u);

  std::string out;
  EXPECT_EQ(buffer.Read(out, 0, 1000), 150u);
  EXPECT_EQ(out, file.substr(0, 150));

  // A parked piece overtaken by a longer write is dropped as waste.
  EXPECT_EQ(buffer.InsertHttpData(Body(file, 200, 50), &wasted), 0u);
  // The write covers 150 to 299 and swallows the piece parked at 200 to 249. With nothing parked,
  // the pending end falls back to the receive offset.
  EXPECT_EQ(buffer.InsertHttpData(Body(file, 150, 150), &wasted), 150u);
  EXPECT_EQ(wasted, 50u);
  EXPECT_EQ(buffer.GetPendingEnd(), 300u);
  EXPECT_EQ(buffer.GetRangeGap(), 0u);
}

TEST(MixedBuffer, OffsetModePieceBeyondRangeEndIsWasted) {
  const std::string file = FileBytes(1000);
  MixedBuffer buffer(nullptr, 0, "[Guru]");
  buffer.offset_mode_ = true;
  buffer.SetChunkSize(50);
  buffer.SetRange(0, 499);
  uint64_t wasted = 99;
  // 600 lies past the inclusive end of 499, so the piece is not parked, and the pending end stays
  // at the receive offset, zero.
  EXPECT_EQ(buffer.InsertHttpData(Body(file, 600, 100), &wasted), 0u);
  EXPECT_EQ(wasted, 100u);
  EXPECT_EQ(buffer.GetPendingEnd(), 0u);
  // An empty piece is never parked, so it cannot turn away the real one.
  EXPECT_EQ(buffer.InsertHttpData(Body(file, 100, 0), &wasted), 0u);
  EXPECT_EQ(wasted, 0u);
  EXPECT_EQ(buffer.InsertHttpData(Body(file, 100, 50), &wasted), 0u);
  EXPECT_EQ(wasted, 0u);
  EXPECT_EQ(buffer.GetRangeGap(), 100u);
}

TEST(MixedBuffer, Queries) {
  const std::string file = FileBytes(4000);
  MixedBuffer buffer(nullptr, 0, "[Pure]");
  buffer.SetChunkSize(1000);
  uint64_t wasted = 0;
  buffer.WriteHttpData(Body(file, 0, 3300), &wasted);
  // Without a file size neither query can be true, however much is held.
  EXPECT_FALSE(buffer.IsComplete());
  EXPECT_FALSE(buffer.IsRangeComplete());
  // An open range ends with the file: at size 3300 the last byte, 3299, is held, and both queries
  // turn true.
  buffer.SetFileSize(3300);
  EXPECT_TRUE(buffer.IsComplete());
  EXPECT_TRUE(buffer.IsRangeComplete());
  buffer.SetFileSize(4000);
  EXPECT_FALSE(buffer.IsComplete());

  std::string out;
  buffer.Read(out, 0, 2000);
  // A hit, since the read left the send offset at 2000. Of the 1300 bytes held, only 2000 to 2999
  // lie inside the range.
  buffer.SetRange(2000, 2999);
  EXPECT_EQ(buffer.GetBufferedSize(), 1000u);
  EXPECT_TRUE(buffer.IsRangeComplete());
  buffer.SetRange(2000, kOpen);
  EXPECT_EQ(buffer.GetBufferedSize(), 1300u);
}

// A chunk parked ahead and then covered by an HTTP piece is stale: it is
// dropped and counted, and does not hold back the chunks after it.
TEST(MixedBuffer, StaleParkedChunkIsDroppedAsWaste) {
  const std::string file = FileBytes(10000);
  for (const Storage& storage : kStorages) {
    SCOPED_TRACE(storage.name);
    BlockPool pool;
    MixedBuffer buffer(&pool, storage.buffer_type, "[Pure]");
    buffer.SetChunkSize(1000);
    uint64_t wasted = 0;
    EXPECT_EQ(buffer.WriteChunk(2, Chunk(file, 2, 1000), &wasted), 0u);
    EXPECT_EQ(buffer.WriteChunk(4, Chunk(file, 4, 1000), &wasted), 0u);
    // The piece covers 0 to 3299 and so all of chunk 2. Chunk 4 starts at 4000, which leaves the
    // gap of 700.
    EXPECT_EQ(buffer.WriteHttpData(Body(file, 0, 3300), &wasted), 3300u);
    EXPECT_EQ(wasted, 1000u);  // chunk 2
    EXPECT_EQ(buffer.GetChunkGap(), 700u);
    EXPECT_EQ(buffer.GetTotalSize(), 3300u + 1000u);
    // The piece covers 3000 to 4099, of which 800 bytes are new. Chunk 4 then joins at 4100
    // without its first 100 bytes, bringing the receive offset to 5000.
    EXPECT_EQ(buffer.WriteHttpData(Body(file, 3000, 1100), &wasted), 800u);
    EXPECT_EQ(wasted, 300u + 100u);  // the piece's front and chunk 4's front
    EXPECT_EQ(buffer.GetRecvOffset(), 5000u);
    std::string out;
    EXPECT_EQ(buffer.Read(out, 0, 100000), 5000u);
    EXPECT_EQ(out, file.substr(0, 5000));
  }
}

// Offsets beyond 4 GiB: chunk index times chunk size and every length in 64 bits.
TEST(MixedBuffer, OffsetsBeyondFourGiB) {
  constexpr uint32_t kChunk = 409600;
  constexpr uint32_t kIndex = 20000;  // starts at 8192000000
  // Widened before multiplying, because 8192000000 does not fit in 32 bits.
  const uint64_t chunk_start = uint64_t{kIndex} * kChunk;
  const std::string chunk = FileBytes(kChunk, 7);
  const std::string head = FileBytes(100, 8);
  uint64_t wasted = 0;
  {
    MixedBuffer buffer(nullptr, 0, "[Pure]");
    buffer.SetChunkSize(kChunk);
    buffer.SetFileSize(chunk_start + 2 * kChunk);
    // Starting 100 bytes before the chunk makes it park first, so the gap arithmetic runs on large
    // offsets too.
    buffer.SetRange(chunk_start - 100, kOpen);
    EXPECT_EQ(buffer.WriteChunk(kIndex, chunk, &wasted), 0u);
    EXPECT_EQ(buffer.GetChunkGap(), 100u);
    // Initialised by position, so this depends on the field order of RangeBody: data, length and
    // offset come first.
    RangeBody body{head.data(), head.size(), chunk_start - 100, 0, 0};
    EXPECT_EQ(buffer.WriteHttpData(body, &wasted), 100u);
    EXPECT_EQ(buffer.GetRecvOffset(), chunk_start + kChunk);
    std::string out;
    // Starts past the 100 head bytes, and the capacity of 1048576 exceeds the chunk, so exactly
    // the chunk comes out.
    EXPECT_EQ(buffer.Read(out, chunk_start, 1u << 20), uint64_t{kChunk});
    EXPECT_EQ(out, chunk);
  }
  {
    MixedBuffer buffer(nullptr, 0, "[Guru]");
    buffer.offset_mode_ = true;
    buffer.SetChunkSize(kChunk);
    // The range starts on the chunk itself, so it is taken at once and not parked.
    buffer.SetRange(chunk_start, kOpen);
    EXPECT_EQ(buffer.InsertChunk(kIndex, chunk, &wasted), uint64_t{kChunk});
  }
  {
    MixedBuffer buffer(nullptr, 0, "[Chunk]");
    buffer.SetMode(MixedBuffer::kChunkSendMode);
    buffer.SetChunkSize(kChunk);
    buffer.SetFileSize(chunk_start + kChunk);
    buffer.SetRange(chunk_start + 10, chunk_start + kChunk - 1);
    // The first 10 bytes lie before the range, leaving 409590 of 409600.
    EXPECT_EQ(buffer.WriteNextChunk(kIndex, chunk, &wasted), kChunk - 10u);
    EXPECT_EQ(wasted, 10u);
    EXPECT_TRUE(buffer.IsRangeComplete());
    std::string out;
    EXPECT_EQ(buffer.ReadByChunk(out, chunk_start + 10, 1u << 20), kChunk - 10u);
    EXPECT_EQ(out, chunk.substr(10));
  }
}

// Drop mode keeps read bytes for a seek back; it needs positioned copies,
// so a LinkBuffer request still gets the string storage.
TEST(MixedBuffer, DropModeServesSeekBack) {
  const std::string file = FileBytes(200000);
  for (const Storage& storage : kStorages) {
    SCOPED_TRACE(storage.name);
    test::LogCapture log;
    BlockPool pool;
    MixedBuffer buffer(&pool, storage.buffer_type, "[Pure]", 20000, true);
    EXPECT_GE(log.Find("[Pure][Buffer] use string buffer"), 0);
    buffer.SetChunkSize(1000);
    uint64_t wasted = 0;
    ASSERT_EQ(buffer.WriteHttpData(Body(file, 0, 50000), &wasted), 50000u);
    std::string out;
    ASSERT_EQ(buffer.Read(out, 0, 40000), 40000u);
    // No block has come back to the pool for either storage entry, as expected when the string
    // storage is in use.
    EXPECT_EQ(pool.idle_count(), 0u);

    // Appending trims to 20000 bytes behind the send offset.
    ASSERT_EQ(buffer.WriteHttpData(Body(file, 50000, 10000), &wasted), 10000u);
    EXPECT_EQ(buffer.GetBufferedSize(), 40000u);  // [20000, 60000)
    // A hit behind the send offset. The result is zero because drop mode does not count held bytes
    // as discarded.
    EXPECT_EQ(buffer.SetRange(25000, kOpen), 0u);
    EXPECT_GE(log.Find("Cache Hit"), 0);
    out.clear();
    EXPECT_EQ(buffer.Read(out, 25000, 1000), 1000u);
    EXPECT_EQ(out, file.substr(25000, 1000));
    // ReadByChunk outside chunk-send mode honours drop mode too.
    out.clear();
    EXPECT_EQ(buffer.ReadByChunk(out, 26000, 1000), 1000u);
    EXPECT_EQ(out, file.substr(26000, 1000));

    // Behind the kept bytes: a miss.
    EXPECT_EQ(buffer.SetRange(19999, kOpen), 0u);
    EXPECT_EQ(buffer.GetRecvOffset(), 19999u);
    EXPECT_EQ(buffer.GetBufferedSize(), 0u);
  }
}

TEST(MixedBuffer, SmallMaximumCacheTakesDefault) {
  const std::string file = FileBytes(600000);
  // The limit of 100 is under the minimum, so the default applies.
  MixedBuffer buffer(nullptr, 0, "[Pure]", 100, true);
  uint64_t wasted = 0;
  buffer.WriteHttpData(Body(file, 0, 599999), &wasted);
  std::string out;
  ASSERT_EQ(buffer.Read(out, 0, 599999), 599999u);
  // Trimming waits for an append, so one last byte is kept back to trigger it. What stays is the
  // default amount behind the send offset plus this byte.
  buffer.WriteHttpData(Body(file, 599999, 1), &wasted);
  EXPECT_EQ(buffer.GetBufferedSize(), MixedBuffer::kDefaultMaxCacheBytes + 1);
}

TEST(MixedBuffer, RawReadMatchesStringRead) {
  const std::string file = FileBytes(5000);
  for (const Storage& storage : kStorages) {
    SCOPED_TRACE(storage.name);
    BlockPool pool;
    MixedBuffer buffer(&pool, storage.buffer_type, "[Pure]");
    uint64_t wasted = 0;
    buffer.WriteHttpData(Body(file, 0, 5000), &wasted);
    char raw[300];
    // Reading 300 bytes from 100 moves the send offset to 400, and the empty read below must leave
    // it there.
    EXPECT_EQ(buffer.Read(raw, 100, sizeof(raw)), sizeof(raw));
    EXPECT_EQ(std::string(raw, sizeof(raw)), file.substr(100, sizeof(raw)));
    EXPECT_EQ(buffer.Read(raw, 5000, sizeof(raw)), 0u);  // past what is held
    EXPECT_EQ(buffer.GetSendOffset(), 400u);
  }
}

// An index means nothing without a chunk size, so each of the three chunk calls must count the
// data as waste and store none of it. HTTP pieces carry their own offset and do not need the size.
TEST(MixedBuffer, ChunkWithoutChunkSizeIsWasted) {
  MixedBuffer buffer(nullptr, 0, "[Pure]");
  uint64_t wasted = 0;
  EXPECT_EQ(buffer.WriteChunk(3, std::string(10, 'x'), &wasted), 0u);
  EXPECT_EQ(wasted, 10u);
  EXPECT_EQ(buffer.InsertChunk(3, std::string(10, 'x'), &wasted), 0u);
  EXPECT_EQ(wasted, 10u);
  buffer.SetMode(MixedBuffer::kChunkSendMode);
  EXPECT_EQ(buffer.WriteNextChunk(0, std::string(10, 'x'), &wasted), 0u);
  EXPECT_EQ(wasted, 10u);
  EXPECT_EQ(buffer.GetTotalSize(), 0u);
}

TEST(MixedBuffer, RedefiningChunkSizeIsLogged) {
  test::LogCapture log;
  MixedBuffer buffer(nullptr, 0, "[Pure]");
  buffer.SetChunkSize(1000);
  // Setting the same size again must stay silent. Only a change is logged.
  buffer.SetChunkSize(1000);
  EXPECT_LT(log.Find("redefine chunk size"), 0);
  buffer.SetChunkSize(2000);
  EXPECT_GE(log.Find("[Pure][Buffer] redefine chunk size, prev:1000, now:2000"), 0);
}

// Seeded random ranges, chunk sizes, arrival orders and duplicates in every
// way and storage, each step checked against the model and every delivered
// byte against the file. Replay one run with MIXED_BUFFER_SEED.
TEST(MixedBuffer, PropertyRandomArrivalsMatchTheFile) {
  const uint64_t seed = ReplaySeed("MIXED_BUFFER_SEED", "MixedBuffer property");
  std::mt19937_64 rng(seed);
  // Declared outside the loop, so the runs share it and it outlives each harness. Its idle count
  // is checked after the last run.
  BlockPool pool;
  const uint32_t kChunkSizes[] = {1, 3, 100, 1000, 4096, 65536};
  const int kRuns = 240;
  for (int run = 0; run < kRuns; ++run) {
    test::HarnessSetup setup;
    // Way and storage cycle with the run number, giving each of the six pairs 40 of the 240 runs
    // whatever the seed.
    setup.way = static_cast<test::Way>(run % 3);
    setup.buffer_type = (run / 3) % 2 == 0 ? 0 : MixedBuffer::kLinkBufferType;
    // Drop mode is combined only with the ordered and offset ways.
    setup.drop_mode = setup.way != test::Way::kChunkSend && rng() % 3 == 0;
    setup.max_cache_bytes = rng() % 2 ? rng() % 12801 : 12801 + rng() % 100000;
    setup.file_size_known = rng() % 4 != 0;
    // Now and then a file over two LinkBuffer blocks.
    const uint64_t file_size = rng() % 10 == 0 ? 400000 + rng() % 900000 : 1 + rng() % 50000;
    // The loop below then grows the size fourfold until at most 3000 whole chunks fit: a
    // 50000-byte file with size 1 ends at 64, or 781 chunks. This bounds the work of a run.
    setup.chunk_size = kChunkSizes[rng() % 6];
    while (file_size / setup.chunk_size > 3000) setup.chunk_size *= 4;
    const uint64_t cs = setup.chunk_size;
    test::MixedBufferHarness h(FileBytes(file_size, rng()), setup, &pool);
    SCOPED_TRACE("seed " + std::to_string(seed) + " run " + std::to_string(run));

    const int ranges = 1 + rng() % 3;
    for (int r = 0; r < ranges && h.ok(); ++r) {
      // A new range: anywhere, or inside the held bytes (a cache hit).
      uint64_t start = rng() % file_size;
      if (r > 0 && rng() % 2 == 0 && h.recv() > h.first_held()) {
        // Falls between the oldest held byte and the last received one, so it never equals the
        // receive offset, which would be a miss. The condition above also keeps the modulus from
        // being zero.
        start = h.first_held() + rng() % (h.recv() - h.first_held());
      }
      uint64_t end = kOpen;
      // The end can lie up to two chunks past the file, so clipping at the file end is exercised
      // as well.
      if (rng() % 2 == 0) end = start + rng() % (file_size - start + 2 * cs);
      h.SetRange(start, end);
      // A pair is either length and offset of an HTTP piece, or all ones and a chunk index. The
      // list starts empty for each range.
      std::vector<std::pair<uint64_t, uint64_t>> sent;  // for duplicates
      const int steps = 20 + rng() % 150;
      for (int s = 0; s < steps && h.ok(); ++s) {
        const uint64_t recv_chunk = h.recv() / cs;
        // Of 100 draws, 12 repeat an earlier piece, 33 send HTTP, 35 a chunk, 17 read and 3 read
        // behind. In chunk-send the HTTP share goes to chunks.
        const int op = rng() % 100;
        if (op < 12 && !sent.empty()) {  // a duplicate of an earlier piece
          auto [kind, a] = sent[rng() % sent.size()];
          if (kind == ~uint64_t{0}) {
            h.Chunk(static_cast<uint32_t>(a));
          } else {
            h.Http(a, kind);
          }
        } else if (op < 45 && setup.way != test::Way::kChunkSend) {
          uint64_t offset = h.recv() + rng() % (3 * cs + 1);
          // Half the offsets fall at or behind the receive offset to create overlaps. The test
          // against two chunk sizes keeps the subtraction from wrapping.
          if (rng() % 2) offset = h.recv() > 2 * cs ? h.recv() - rng() % (2 * cs) : rng() % (cs + 1);
          // Can be zero, so empty pieces are covered too.
          const uint64_t length = rng() % (3 * cs + 2);
          h.Http(offset, length);
          sent.emplace_back(length, offset);
        } else if (op < 80) {
          uint64_t index = recv_chunk + rng() % 5;
          if (rng() % 4 == 0) index = recv_chunk >= 2 ? recv_chunk - rng() % 3 : 0;
          if (setup.way == test::Way::kChunkSend) {
            // Only chunks the range touches, and one before it.
            const uint64_t first = start / cs;
            const uint64_t last = h.wanted_end() > 0 ? (h.wanted_end() - 1) / cs : 0;
            // Draws from one chunk before the range up to its last. When the range starts in chunk
            // 0 the draw can reach one too far, which the next line cuts back.
            index = (first > 0 ? first - 1 : 0) + rng() % (last - first + 2);
            if (index > last) index = last;
          }
          h.Chunk(static_cast<uint32_t>(index));
          sent.emplace_back(~uint64_t{0}, index);
        } else if (op < 97) {
          const uint64_t skip = rng() % 8 == 0 ? rng() % (2 * cs + 1) : 0;
          h.Read(skip, 1 + rng() % (3 * cs), static_cast<int>(rng() % 4));
        } else {
          // A step larger than the send offset is ignored by the harness.
          h.ReadBehind(1 + rng() % (cs + 1), 1 + rng() % (3 * cs));
        }
      }
      // Whatever the random steps left behind, the range must still be completable and deliver the
      // file's bytes.
      h.FinishRange(rng);
    }
    // Views read without a copy outlive the buffer unchanged.
    h.DestroyBuffer();
    // Asserted after the buffer is destroyed, so that a view that changed by then fails the run as
    // well.
    ASSERT_TRUE(h.ok()) << h.error() << "\nseed " << seed << " run " << run;
  }
  EXPECT_LE(pool.idle_count(), BlockPool::kContextMaxIdleBlocks);
}

// The same walk with every log line formatted, so a bad format shows.
TEST(MixedBuffer, PropertyWithDebugLogging) {
  test::LogCapture log;
  // A fixed seed keeps the walk the same each time, unlike the property test above.
  std::mt19937_64 rng(42);
  BlockPool pool;
  for (int way = 0; way < 3; ++way) {
    test::HarnessSetup setup;
    setup.way = static_cast<test::Way>(way);
    setup.chunk_size = 100;
    test::MixedBufferHarness h(FileBytes(5000), setup, &pool);
    // Both ends fall inside a chunk of 100, so the first and last chunks are used only in part.
    h.SetRange(150, 4321);
    for (int s = 0; s < 200 && h.ok(); ++s) {
      switch (rng() % 3) {
        // Offsets run from 100 below the receive offset to 99 above it. Under 100 nothing is
        // subtracted, as the unsigned value would wrap. In chunk-send the harness ignores these
        // calls.
        case 0: h.Http(h.recv() + rng() % 200 - (h.recv() >= 100 ? 100 : 0), rng() % 300); break;
        case 1: h.Chunk(static_cast<uint32_t>(h.recv() / 100 + rng() % 4)); break;
        default: h.Read(rng() % 4 == 0 ? rng() % 50 : 0, 1 + rng() % 300, rng() % 4); break;
      }
    }
    h.FinishRange(rng);
    ASSERT_TRUE(h.ok()) << h.error();
  }
  // Guards against a walk that logs next to nothing and so would test no formats.
  EXPECT_GT(log.Lines().size(), 100u);
}

}  // namespace
}  // namespace zq
