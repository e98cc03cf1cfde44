/*
 * Decodes a chunked HTTP body step by step without buffering: payload is returned as a pointer
 * into the caller's input. ChunkedState carries the position between calls, moving from size line
 * to data to CR LF and back. DecodeChunkStep keeps looping over framing until it has a result to
 * return. An incomplete size line or CR LF is left unconsumed, so the caller must pass those bytes
 * again with more behind them.
 */
#include "quendix/netlib/http/chunked_decoder.h"

#include <algorithm>
#include <cstring>

namespace zq {
namespace {

int ChunkHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char* FindCrLf(const char* data, size_t size) {
  const char* end = data + size;
  for (const char* p = data; p + 1 < end; ++p) {
    // The search stops one byte short of the end, so p[1] below is readable. A CR as the very last
    // byte is therefore not matched yet.
    p = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(end - 1 - p)));
    if (p == nullptr) return nullptr;
    if (p[1] == '\n') return p;
  }
  return nullptr;
}

// 0, kChunkBadSize or kChunkTooLarge.
int ParseSizeLine(const char* line, size_t size, uint64_t* out) {
  uint64_t value = 0;
  size_t digits = 0;
  for (; digits < size; ++digits) {
    int v = ChunkHexValue(line[digits]);
    if (v < 0) break;
    // A value of at most 2^32 grows to less than 2^37 here, so it cannot wrap. The check after the
    // loop catches an excess brought by the last digit, as in "100000001".
    if (value > kMaxChunkBytes) return kChunkTooLarge;  // stop before it can wrap
    value = value * 16 + static_cast<uint64_t>(v);
  }
  if (digits == 0) return kChunkBadSize;
  // An extension may follow, after optional blanks; it is dropped unread.
  size_t rest = digits;
  while (rest < size && (line[rest] == ' ' || line[rest] == '\t')) ++rest;
  // What follows the blanks must be ';', and blanks with nothing after them are refused: "5" and
  // "5 ;x" pass, "5 " and "5x" do not.
  if (rest < size ? line[rest] != ';' : rest != digits) return kChunkBadSize;
  if (value > kMaxChunkBytes) return kChunkTooLarge;
  *out = value;
  return 0;
}

void Passed(ChunkStep* step, char what) {
  if (step->passed_count < sizeof(step->passed)) step->passed[step->passed_count++] = what;
}

}  // namespace

ChunkStep DecodeChunkStep(ChunkedState* st, const char* data, size_t size) {
  ChunkStep step;
  size_t pos = 0;
  for (;;) {
    const char* p = data + pos;
    size_t left = size - pos;
    switch (st->state) {
      case 0: {
        // The 2 extra bytes leave room for the CR LF of a line of exactly kMaxChunkLineBytes.
        const char* end = FindCrLf(p, std::min(left, kMaxChunkLineBytes + 2));
        if (end == nullptr) {
          step.code = left >= kMaxChunkLineBytes + 2 ? kChunkLineTooLong : kChunkNeedMore;
          step.consumed = pos;
          return step;
        }
        uint64_t length = 0;
        int rc = ParseSizeLine(p, static_cast<size_t>(end - p), &length);
        if (rc != 0) {
          step.code = rc;
          step.consumed = pos;
          return step;
        }
        pos += static_cast<size_t>(end - p) + 2;
        Passed(&step, ChunkStep::kPassedSizeLine);
        step.line_size = length;
        st->chunk_length = length;
        st->chunk_offset = 0;
        // A zero length skips the data state; the stored 0 later tells the terminator branch that
        // this was the last chunk.
        st->state = length == 0 ? 2 : 1;
        break;
      }
      case 1: {
        if (left == 0) {
          step.consumed = pos;
          return step;
        }
        uint64_t need = st->chunk_length - st->chunk_offset;
        size_t take = need < left ? static_cast<size_t>(need) : left;
        st->chunk_offset += take;
        // Moves on before returning, so the next call starts at the CR LF.
        if (st->chunk_offset == st->chunk_length) st->state = 2;
        step.code = kChunkData;
        step.data = p;
        step.size = take;
        step.consumed = pos + take;
        return step;
      }
      default: {
        if (left < 2) {
          step.consumed = pos;
          return step;
        }
        if (p[0] != '\r' || p[1] != '\n') {
          step.code = kChunkBadTerminator;
          step.bad[0] = static_cast<uint8_t>(p[0]);
          step.bad[1] = static_cast<uint8_t>(p[1]);
          step.consumed = pos;
          return step;
        }
        pos += 2;
        Passed(&step, ChunkStep::kPassedTerminator);
        // The state is not reset here, so another body needs a fresh ChunkedState.
        if (st->chunk_length == 0) {
          step.code = kChunkDone;
          step.consumed = pos;
          return step;
        }
        st->state = 0;
        break;
      }
    }
  }
}

}  // namespace zq
