#include <cstddef>
#include <cstdint>
#include <string>

#include "quendix/netlib/http/chunked_decoder.h"

// Feeds the input in pieces whose sizes come from its first byte, keeping the
// undecoded tail as the client does; payload must stay inside the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = (data[0] % 31) + 1;
  std::string wire(reinterpret_cast<const char*>(data) + 1, size - 1);
  zq::ChunkedState st;
  std::string kept;
  uint64_t delivered = 0;
  for (size_t off = 0; off < wire.size(); off += piece) {
    kept += wire.substr(off, piece);
    size_t pos = 0;
    int code = zq::kChunkNeedMore;
    for (;;) {
      zq::ChunkStep s = zq::DecodeChunkStep(&st, kept.data() + pos, kept.size() - pos);
      if (s.consumed > kept.size() - pos) __builtin_trap();
      pos += s.consumed;
      code = s.code;
      if (code != zq::kChunkData) break;
      if (s.data < kept.data() || s.data + s.size > kept.data() + kept.size()) __builtin_trap();
      delivered += s.size;
    }
    kept.erase(0, pos);
    if (code != zq::kChunkNeedMore) break;
    if (kept.size() > zq::kMaxChunkLineBytes + 2) __builtin_trap();
  }
  if (delivered > wire.size()) __builtin_trap();
  return 0;
}
