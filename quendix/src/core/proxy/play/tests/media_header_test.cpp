/*
 * Checks MediaHeader on small MP4 and MP3 files built byte by byte in memory, so each expected
 * time and offset can be worked out by hand. The builders nest: integers go into tables, tables
 * into boxes, boxes into a moov, and a malformed file differs from a good one in a chosen field.
 * Feed then plays the owner, handing over pieces in order and jumping where header_offset points.
 * The tests cover both places of the moov, 64-bit chunk offsets, refused input and queries made
 * before the header is complete.
 */
#include "quendix/src/core/proxy/play/media_header.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zq {
namespace {

using Bytes = std::vector<uint8_t>;

// Big-endian, as MP4 boxes and MP3 frame headers are: 0x01020304 goes in as 01 02 03 04.
void Put32(Bytes* b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b->push_back(static_cast<uint8_t>(v >> s));
}
void Put64(Bytes* b, uint64_t v) {
  Put32(b, static_cast<uint32_t>(v >> 32));
  Put32(b, static_cast<uint32_t>(v));
}
// The size field counts its own 8-byte header, so a 16-byte body makes a box of 24. type must hold
// four characters; its terminating zero is not copied.
Bytes Box(const char* type, const Bytes& body) {
  Bytes b;
  Put32(&b, static_cast<uint32_t>(body.size() + 8));
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
// A version-and-flags word, the entry count, then the entries. The count is passed apart from the
// words so that a test can claim more entries than there are.
Bytes Table(std::initializer_list<uint32_t> words, uint32_t count) {
  Bytes b;
  Put32(&b, 0);
  Put32(&b, count);
  for (uint32_t w : words) Put32(&b, w);
  return b;
}

// The defaults agree with each other: 250 samples of 40 ms make 10 s, and each chunk of 25 samples
// lasts 1000 ms.
struct Mp4Layout {
  uint32_t timescale = 1000;
  uint32_t delta = 40;         // 25 samples per second
  uint32_t samples = 250;      // 10 s
  uint32_t per_chunk = 25;     // 10 chunks
  bool co64 = false;
  uint64_t chunk_base = 1000;  // chunk i at base + i * 10000
};

// Builds a moov with one track. The duration in mdhd stays 0, so the 10 s the tests expect has to
// come from the sample table. samples should be a multiple of per_chunk, since the division drops
// a partial last chunk.
Bytes Moov(const Mp4Layout& s) {
  Bytes mdhd;
  Put32(&mdhd, 0);  // version 0
  Put32(&mdhd, 0);
  Put32(&mdhd, 0);
  Put32(&mdhd, s.timescale);
  Put32(&mdhd, 0);
  Bytes offsets;
  Put32(&offsets, 0);
  const uint32_t chunks = s.samples / s.per_chunk;
  Put32(&offsets, chunks);
  for (uint32_t i = 0; i < chunks; ++i) {
    // The 32-bit table cuts offsets to their low half, so a chunk_base above 4 GiB needs co64.
    if (s.co64) Put64(&offsets, s.chunk_base + i * 10000ull);
    else Put32(&offsets, static_cast<uint32_t>(s.chunk_base + i * 10000ull));
  }
  Bytes stbl = Box("stbl", Cat({Box("stts", Table({s.samples, s.delta}, 1)),
                                Box("stsc", Table({1, s.per_chunk, 1}, 1)),
                                Box(s.co64 ? "co64" : "stco", offsets)}));
  return Box("moov", Box("trak", Box("mdia", Cat({Box("mdhd", mdhd), Box("minf", stbl)}))));
}

// Returns the state of the last WriteHeader call. On a jump, off goes back one piece because the
// loop adds it again: with pieces of 100 and a header at 5032, off becomes 4932 and then 5032.
int Feed(MediaHeader* h, const Bytes& file, size_t piece, bool mp3 = false) {
  int state = 0;
  for (size_t off = 0; off < file.size(); off += piece) {
    const size_t n = std::min(piece, file.size() - off);
    state = h->WriteHeader(mp3, file.data() + off, n, off, file.size());
    if (state == MediaHeader::kParsed || state == MediaHeader::kFailed) break;
    // The header lies behind the media data: the owner reads on from there.
    if (h->header_offset() > off + n) off = h->header_offset() - piece;
  }
  return state;
}

int64_t Clock() { return 0; }

TEST(MediaHeader, Mp4MoovFirstAndLast) {
  const Mp4Layout layout;
  const Bytes ftyp = Box("ftyp", Bytes(16, 'x'));
  const Bytes mdat = Box("mdat", Bytes(5000, 0));
  for (bool last : {false, true}) {
    const Bytes file = last ? Cat({ftyp, mdat, Moov(layout)}) : Cat({ftyp, Moov(layout), mdat});
    MediaHeader h("[T]", Clock);
    // The moov is 176 bytes long, so pieces of 100 also test that it is put together from several
    // calls.
    EXPECT_EQ(MediaHeader::kParsed, Feed(&h, file, 100)) << last;
    EXPECT_EQ(MediaHeader::kMp4, h.media_type());
    EXPECT_EQ(0u, h.buffered());
    uint64_t ms = 1;
    // An offset far behind the last chunk gives the full duration.
    h.GetTimeByOffset(uint64_t{1} << 40, &ms);
    EXPECT_EQ(10000u, ms) << last;
    h.GetTimeByOffset(0, &ms);
    EXPECT_EQ(0u, ms);
    uint64_t offset = 0;
    // 5000 ms are 125 samples of 40 ms, which fill five chunks; the fifth starts at 1000 + 4 *
    // 10000 = 41000.
    h.GetOffsetByTime(5000, &offset);
    EXPECT_EQ(layout.chunk_base + 4 * 10000, offset);
  }
}

TEST(MediaHeader, TailHeaderMovesTheOffsetAndIgnoresEarlierPieces) {
  const Bytes file = Cat({Box("ftyp", Bytes(16, 'x')), Box("mdat", Bytes(5000, 0)), Moov(Mp4Layout())});
  MediaHeader h("[T]", Clock);
  ASSERT_EQ(MediaHeader::kMore, h.WriteHeader(false, file.data(), 100, 0, file.size()));
  EXPECT_EQ(24u + 5008u, h.header_offset());
  EXPECT_EQ(0u, h.buffered());
  // Media bytes before the header: refused without change.
  EXPECT_EQ(MediaHeader::kFailed, h.WriteHeader(false, file.data() + 100, 100, 100, file.size()));
  EXPECT_EQ(0u, h.buffered());
  // A piece that starts past the header (a seek) is passed over.
  EXPECT_EQ(MediaHeader::kMore, h.WriteHeader(false, file.data() + 5040, 20, 5040, file.size()));
  EXPECT_EQ(0u, h.buffered());
  // This piece straddles the header's start: its first 32 bytes, 5000 to 5031, still belong to
  // mdat, and the moov begins at 5032.
  EXPECT_EQ(MediaHeader::kParsed,
            h.WriteHeader(false, file.data() + 5000, file.size() - 5000, 5000, file.size()));
}

TEST(MediaHeader, Co64OffsetsAreUsed) {
  Mp4Layout layout;
  layout.co64 = true;
  // Above 4294967295, so the expected offset is lost if an entry is read as 32 bits.
  layout.chunk_base = 5000000000ull;
  const Bytes file = Cat({Box("ftyp", Bytes(8, 'x')), Moov(layout)});
  MediaHeader h("[T]", Clock);
  ASSERT_EQ(MediaHeader::kParsed, Feed(&h, file, file.size()));
  uint64_t offset = 0;
  h.GetOffsetByTime(5000, &offset);
  EXPECT_EQ(layout.chunk_base + 40000, offset);
}

TEST(MediaHeader, MalformedMp4Fails) {
  auto with_moov = [](const Bytes& moov_body) {
    return Cat({Box("ftyp", Bytes(8, 'x')), Box("moov", moov_body), Box("mdat", Bytes(16, 0))});
  };
  Mp4Layout zero_delta;
  zero_delta.delta = 0;
  Mp4Layout zero_ts;
  zero_ts.timescale = 0;
  Bytes small_box;
  Put32(&small_box, 4);
  small_box.insert(small_box.end(), {'f', 't', 'y', 'p'});
  small_box.resize(40, 0);
  Bytes big_moov;
  Put32(&big_moov, 8);
  big_moov.insert(big_moov.end(), {'f', 'r', 'e', 'e'});
  // A size of 1 means that a 64-bit size follows the type. Less the 16 bytes of this longer
  // header, the body claims 64 MiB + 1 byte.
  Put32(&big_moov, 1);
  big_moov.insert(big_moov.end(), {'m', 'o', 'o', 'v'});
  Put64(&big_moov, (64ull << 20) + 17);
  big_moov.resize(64, 0);
  // In 32 bits the sum comes to 16, exactly the bytes present here, so a wrapped length check
  // would let the count through.
  Bytes count_wraps = Table({1, 40}, 0x20000001u);  // 8 + count * 8 wraps in 32 bits
  Bytes short_mdhd;
  Put32(&short_mdhd, 0x01000000);  // version 1 needs 24 bytes
  Put32(&short_mdhd, 0);
  struct Case {
    const char* name;
    Bytes file;
  };
  const Case cases[] = {
      {"box size below 8", small_box},
      {"moov above the cap", big_moov},
      {"zero sample delta", Cat({Box("ftyp", Bytes(8, 'x')), Moov(zero_delta)})},
      {"zero timescale", Cat({Box("ftyp", Bytes(8, 'x')), Moov(zero_ts)})},
      {"two tracks first incomplete", with_moov(Cat({Box("trak", Box("free", Bytes(8, 0))), Box("trak", Bytes(8, 0))}))},
      {"count times entry wraps", with_moov(Box("stts", count_wraps))},
      {"mdhd shorter than its field", with_moov(Cat({Box("mdhd", short_mdhd), Box("free", Bytes(8, 0))}))},
      {"no moov no mdat", Bytes(9000, 'z')},
  };
  for (const Case& c : cases) {
    MediaHeader h("[T]", Clock);
    EXPECT_EQ(MediaHeader::kFailed, Feed(&h, c.file, c.file.size())) << c.name;
    EXPECT_EQ(0u, h.buffered()) << c.name;
  }
}

// Builds a 20000-byte file: an ID3v2 tag, one frame header and filler. The tag size is stored with
// 7 bits a byte and leaves out the 10-byte tag header, so 30000 is written as 0, 1, 106, 48.
Bytes Mp3(uint8_t major, uint8_t flags, uint32_t tag, uint32_t frame_header) {
  Bytes b = {'I', 'D', '3', major, 0, flags, static_cast<uint8_t>((tag >> 21) & 0x7f),
             static_cast<uint8_t>((tag >> 14) & 0x7f), static_cast<uint8_t>((tag >> 7) & 0x7f),
             static_cast<uint8_t>(tag & 0x7f)};
  b.resize(10 + tag, 0);
  Put32(&b, frame_header);
  // Also shortens: with a tag of 30000 the file is cut to 20000 bytes, which leaves the tag
  // running past its end.
  b.resize(20000, 0x55);
  return b;
}

TEST(MediaHeader, Mp3) {
  const uint32_t kMpeg1L3_128k = 0xFFFB9000;  // bitrate index 9
  struct Case {
    const char* name;
    Bytes file;
    bool enable;
    int want;
  };
  // The refused frame headers each change one field of the good one: F3 the version, FD the layer,
  // and a zero third byte the bitrate index.
  const Case cases[] = {
      {"id3v2.3 128k", Mp3(3, 0, 100, kMpeg1L3_128k), true, MediaHeader::kParsed},
      {"id3v2.4", Mp3(4, 0, 100, kMpeg1L3_128k), true, MediaHeader::kParsed},
      {"mp3 off", Mp3(3, 0, 100, kMpeg1L3_128k), false, MediaHeader::kFailed},
      {"id3v2.2", Mp3(2, 0, 100, kMpeg1L3_128k), true, MediaHeader::kFailed},
      {"id3 flags", Mp3(3, 0x40, 100, kMpeg1L3_128k), true, MediaHeader::kFailed},
      {"tag beyond file", Mp3(3, 0, 30000, kMpeg1L3_128k), true, MediaHeader::kFailed},
      {"mpeg-2", Mp3(3, 0, 100, 0xFFF39000), true, MediaHeader::kFailed},
      {"layer ii", Mp3(3, 0, 100, 0xFFFD9000), true, MediaHeader::kFailed},
      {"free format", Mp3(3, 0, 100, 0xFFFB0000), true, MediaHeader::kFailed},
  };
  for (const Case& c : cases) {
    MediaHeader h("[T]", Clock);
    EXPECT_EQ(c.want, Feed(&h, c.file, 1000, c.enable)) << c.name;
    if (c.want != MediaHeader::kParsed) continue;
    uint64_t ms = 1;
    h.GetTimeByOffset(50, &ms);
    EXPECT_EQ(0u, ms) << "inside the tag";
    // 128000 bits per second are 16000 bytes per second, counted from byte 100, the tag size.
    h.GetTimeByOffset(100 + 16000, &ms);
    EXPECT_EQ(1000u, ms);
    h.GetTimeByOffset(1u << 30, &ms);
    // 19900 bytes make 1243.75 ms, which integer division cuts to 1243.
    EXPECT_EQ((20000u - 100) * 8000 / 128000, ms) << "clamped to the file size";
  }
}

TEST(MediaHeader, NothingWrittenBeforeTheHeader) {
  MediaHeader h("[T]", Clock);
  const Bytes file = Cat({Box("ftyp", Bytes(8, 'x')), Moov(Mp4Layout())});
  // The first 40 bytes hold the 16-byte ftyp and only the start of the moov, so the parser still
  // waits for the rest.
  ASSERT_EQ(MediaHeader::kMore, h.WriteHeader(false, file.data(), 40, 0, file.size()));
  uint64_t ms = 77, offset = 77;
  h.GetTimeByOffset(10, &ms);
  h.GetOffsetByTime(10, &offset);
  // Both queries leave their output alone until the header is parsed, so a caller has to set a
  // starting value, as DurationMs-style callers do with 0.
  EXPECT_EQ(77u, ms);
  EXPECT_EQ(77u, offset);
}

}  // namespace
}  // namespace zq
