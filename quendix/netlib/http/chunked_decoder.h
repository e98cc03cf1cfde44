#ifndef QUENDIX_NETLIB_HTTP_CHUNKED_DECODER_H_
#define QUENDIX_NETLIB_HTTP_CHUNKED_DECODER_H_

#include <cstddef>
#include <cstdint>

namespace zq {

// A size line longer than this (chunk extensions included) is refused rather
// than buffered without end.
constexpr size_t kMaxChunkLineBytes = 4096;
// Larger chunks are refused: no server we talk to sends them, and the size
// must not wrap the 64-bit counters.
constexpr uint64_t kMaxChunkBytes = uint64_t{1} << 32;

enum ChunkedCode : int {
  kChunkNeedMore = 0,        // every usable byte consumed; feed more
  kChunkData = 1,            // `data`/`size`: payload bytes inside the input
  kChunkDone = 2,            // the last chunk and its CR LF were consumed
  kChunkBadSize = -1,        // size line is not strict hexadecimal
  kChunkTooLarge = -2,       // chunk size above kMaxChunkBytes
  kChunkLineTooLong = -3,    // no CR LF within kMaxChunkLineBytes
  kChunkBadTerminator = -4,  // chunk data not followed by CR LF (see `bad`)
};

// Decoder position: 0 size line, 1 data, 2 CR LF after the data.
struct ChunkedState {
  int32_t state = 0;
  uint64_t chunk_length = 0;
  uint64_t chunk_offset = 0;
};

struct ChunkStep {
  int code = kChunkNeedMore;
  size_t consumed = 0;         // input bytes used, payload included
  const char* data = nullptr;  // kChunkData only
  size_t size = 0;
  uint8_t bad[2] = {0, 0};     // kChunkBadTerminator: the two bytes found
  // The framing the call went through before its result, in order, for a
  // caller's trace: kPassedSizeLine (its value in `line_size`) or
  // kPassedTerminator (the CR LF after chunk data). At most a CR LF, a size
  // line and the last chunk's CR LF fit in one call.
  static constexpr char kPassedSizeLine = 'S';
  static constexpr char kPassedTerminator = 'T';
  char passed[3] = {0, 0, 0};
  uint8_t passed_count = 0;
  uint64_t line_size = 0;
};

// Decodes from the front of `data` until it yields a piece of payload, the
// end of the body, an error, or runs out of input. Callers loop, advancing by
// `consumed`, and keep the unconsumed rest for the next call. A size line is
// hexadecimal digits only, optionally followed by ";" and an extension
// (blanks may come before the ";"); other blanks, signs and "0x" are errors.
// Trailer fields are left to the caller: after the last chunk anything but
// CR LF is kChunkBadTerminator, with `consumed` at its first byte.
ChunkStep DecodeChunkStep(ChunkedState* state, const char* data, size_t size);

}  // namespace zq

#endif  // QUENDIX_NETLIB_HTTP_CHUNKED_DECODER_H_
