/*
 * Finds the moov box of an MP4 file and copies out the sample tables of its track, so that the
 * input buffer can be dropped afterwards. ParseHeader walks the top-level boxes and hands a
 * complete moov to ParseMoov, which gathers the timescale and, through ReadTable, the tables. The
 * two lookups then go through samples: an offset becomes a chunk, a sample and a time, and a time
 * takes the opposite way. Both refuse to work until parsing has succeeded.
 */
#include "quendix/src/core/proxy/play/mp4_parser.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace zq {

namespace {

uint32_t ReadBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint64_t ReadBe64(const uint8_t* p) { return (uint64_t{ReadBe32(p)} << 32) | ReadBe32(p + 4); }

bool Is(const uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

struct Box {
  uint64_t size = 0;
  uint64_t header = 8;
  const uint8_t* type = nullptr;
};

// The box at p; false for a size below its own header or beyond the limit.
// The caller guarantees 16 readable bytes.
bool ReadBox(const uint8_t* p, Box* box) {
  box->size = ReadBe32(p);
  box->type = p + 4;
  box->header = 8;
  // A 32-bit size of 1 means that the real size follows as 64 bits, which is why 16 bytes must be
  // readable. A size of 0 fails the check below.
  if (box->size == 1) {
    box->size = ReadBe64(p + 8);
    box->header = 16;
  }
  return box->size >= box->header && box->size >= 8 && box->size <= mp4_parser::kMaxBoxBytes;
}

}  // namespace

int mp4_parser::ParseHeader(const uint8_t* data, size_t length, uint64_t* next_offset) {
  if (parsed_) return 0;
  bool media_seen = false;
  uint64_t pos = 0;
  if (length >= 16) {
    while (pos + 16 <= length) {
      Box box;
      if (!ReadBox(data + pos, &box)) return -1;
      if (Is(box.type, "mdat")) media_seen = true;
      const uint64_t end = pos + box.size;
      if (Is(box.type, "moov")) {
        if (box.size > kMaxMoovBytes) return -1;
        if (end > length) {
          // The result is the number of bytes needed from the start of data, so an end that does
          // not fit an int is refused.
          return end > static_cast<uint64_t>(std::numeric_limits<int>::max())
                     ? -1 : static_cast<int>(end);
        }
        return ParseMoov(data + pos + box.header, box.size - box.header);
      }
      pos = end;
    }
  }
  // The media came before any moov, so the caller is told where to look next. With a 32-byte box,
  // then an mdat of 1000 bytes, pos is 1032 even if only 500 bytes are buffered, because the walk
  // needs box headers, not bodies.
  if (media_seen) {
    *next_offset = pos;
    return -2;
  }
  // Neither moov nor mdat so far: ask for more up to 8192 bytes, then give up.
  return length <= 8192 ? 1 : -1;
}

int mp4_parser::ParseMoov(const uint8_t* content, uint64_t length) {
  bool track = false, have_stts = false, have_stco = false, have_stsc = false, have_mdhd = false;
  uint64_t pos = 0;
  // One flat loop covers the nested boxes: a container is entered by stepping over its header
  // only, any other box is skipped to its end.
  while (pos + 16 <= length) {
    Box box;
    if (!ReadBox(content + pos, &box)) return -1;
    const uint64_t end = pos + box.size;
    const uint8_t* body = content + pos + box.header;
    const uint64_t body_len = box.size - box.header;
    if (Is(box.type, "trak")) {
      // A second track is refused only if it turns up before the first has supplied everything;
      // once all four parts are found, the loop returns without looking further.
      if (track) return -1;
      track = true;
      pos += box.header;
    } else if (Is(box.type, "mdia") || Is(box.type, "minf") || Is(box.type, "stbl")) {
      pos += box.header;
    } else if (Is(box.type, "stts") || Is(box.type, "stsc") || Is(box.type, "stco") ||
               Is(box.type, "co64")) {
      if (end > length || !ReadTable(box.type, body, body_len)) return -1;
      if (Is(box.type, "stts")) have_stts = true;
      if (Is(box.type, "stsc")) have_stsc = true;
      if (Is(box.type, "stco") || Is(box.type, "co64")) have_stco = true;
      pos = end;
    } else if (Is(box.type, "mdhd")) {
      if (end > length || body_len < 1) return -1;
      // Version 1 stores its two leading times in 64 bits instead of 32, which moves the timescale
      // from byte 12 to byte 20.
      const uint64_t at = body[0] == 1 ? 20 : 12;
      if (at + 4 > body_len) return -1;
      timescale_ = ReadBe32(body + at);
      // GetTimeByOffset divides by the timescale.
      if (timescale_ == 0) return -1;
      have_mdhd = true;
      pos = end;
    } else {
      pos = end;
    }
    if (have_stts && have_stco && have_stsc && have_mdhd) {
      parsed_ = true;
      return 0;
    }
  }
  return -1;
}

bool mp4_parser::ReadTable(const uint8_t type[4], const uint8_t* content, uint64_t length) {
  if (length < 8) return false;
  const uint64_t count = ReadBe32(content + 4);
  const uint64_t entry = Is(type, "stts") ? 8 : Is(type, "stsc") ? 12 : Is(type, "stco") ? 4 : 8;
  // The entries must fill the box exactly: two stsc entries need 8 + 2 * 12 = 32 bytes. This also
  // ties the allocation below to the box's real length.
  if (count == 0 || length != 8 + count * entry) return false;
  const uint8_t* p = content + 8;
  if (Is(type, "stts")) {
    std::vector<TimeToSample> table(count);
    for (uint64_t i = 0; i < count; ++i, p += entry) {
      table[i] = {ReadBe32(p), ReadBe32(p + 4)};
      if (table[i].delta == 0) return false;  // the lookups divide by it
    }
    // Swapped in only once every entry has passed, so a bad table does not replace an earlier one.
    stts_.swap(table);
  } else if (Is(type, "stsc")) {
    std::vector<SampleToChunk> table(count);
    for (uint64_t i = 0; i < count; ++i, p += entry) {
      table[i] = {ReadBe32(p), ReadBe32(p + 4)};
      if (table[i].samples_per_chunk == 0) return false;
    }
    stsc_.swap(table);
  } else if (Is(type, "stco")) {
    std::vector<uint32_t> table(count);
    for (uint64_t i = 0; i < count; ++i, p += entry) table[i] = ReadBe32(p);
    offsets32_.swap(table);
    is64_ = false;
  } else {
    std::vector<uint64_t> table(count);
    for (uint64_t i = 0; i < count; ++i, p += entry) table[i] = ReadBe64(p);
    offsets64_.swap(table);
    is64_ = true;
  }
  return true;
}

// With offsets 100, 200, 300 and 10 samples per chunk, offset 150 finds index 1, the first chunk
// at or after it. Ten samples precede that chunk; at delta 40 and timescale 1000 the time is 400
// ms.
int mp4_parser::GetTimeByOffset(uint64_t offset, uint64_t* time_ms) const {
  if (!parsed_) return -1;
  uint32_t chunk = 0;
  if (is64_) {
    chunk = static_cast<uint32_t>(
        std::lower_bound(offsets64_.begin(), offsets64_.end(), offset) - offsets64_.begin());
  } else {
    chunk = static_cast<uint32_t>(
        std::lower_bound(offsets32_.begin(), offsets32_.end(), offset) - offsets32_.begin());
  }
  uint32_t sample = 0;
  uint32_t sum = 0;
  for (size_t i = 0; i < stsc_.size(); ++i) {
    // first_chunk counts from 1 while chunk counts from 0, hence the + 1 below. The last run has
    // no successor and stays open-ended.
    const uint32_t next = i + 1 < stsc_.size() ? stsc_[i + 1].first_chunk : UINT32_MAX;
    if (next >= chunk + 1) {
      sample = sum + (chunk + 1 - stsc_[i].first_chunk) * stsc_[i].samples_per_chunk;
      break;
    }
    sum += (next - stsc_[i].first_chunk) * stsc_[i].samples_per_chunk;
  }
  uint64_t time = 0;
  uint64_t acc = 0;
  bool found = false;
  for (const TimeToSample& e : stts_) {
    if (e.count >= sample) {
      time = acc + static_cast<uint32_t>(e.delta * sample);
      found = true;
      break;
    }
    acc += static_cast<uint32_t>(e.count * e.delta);
    sample -= e.count;
  }
  // Past the last entry the time is the total of all entries.
  if (!found) time = acc;
  *time_ms = time * 1000 / timescale_;
  return 0;
}

int mp4_parser::GetOffsetByTime(uint64_t time_ms, uint64_t* offset) const {
  if (!parsed_) return -1;
  uint64_t t = time_ms * timescale_ / 1000;
  uint64_t sample = 0;
  uint64_t sum = 0;
  bool found = false;
  for (const TimeToSample& e : stts_) {
    const uint32_t span = e.count * e.delta;
    if (span >= t) {
      // Adds the whole samples that fit into the remaining time; ReadTable has refused a zero
      // delta.
      sample = sum + t / e.delta;
      found = true;
      break;
    }
    sum += e.count;
    t -= span;
  }
  if (!found) sample = sum;
  uint64_t chunks = 0;
  for (size_t i = 0; i < stsc_.size(); ++i) {
    const bool last = i + 1 >= stsc_.size();
    const uint32_t width = last ? 0 : stsc_[i + 1].first_chunk - stsc_[i].first_chunk;
    const uint64_t span = last ? UINT32_MAX : static_cast<uint32_t>(width * stsc_[i].samples_per_chunk);
    if (span > sample) {
      // Rounds up to the chunks needed to hold that many samples. With 10 per chunk, 11 samples
      // need 2 chunks, so the offset is that of index 1.
      chunks += (sample + stsc_[i].samples_per_chunk - 1) / stsc_[i].samples_per_chunk;
      break;
    }
    chunks += width;
    sample -= span;
  }
  const uint64_t chunk = chunks > 0 ? chunks - 1 : 0;
  if (chunk >= ChunkCount()) {
    *offset = 0;
    return -1;
  }
  *offset = ChunkOffset(chunk);
  return 0;
}

}  // namespace zq
