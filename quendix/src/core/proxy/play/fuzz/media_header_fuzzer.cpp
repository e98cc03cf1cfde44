// Media headers come from any origin: any bytes, in any piece sizes, must
// end in a state without reading outside the buffer.
#include <cstdint>
#include <cstdlib>

#include "quendix/src/core/proxy/play/media_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 64;
  ++data;
  --size;
  zq::MediaHeader h("[F]", [] { return int64_t{0}; });
  for (size_t off = 0; off < size; off += piece) {
    const size_t n = size - off < piece ? size - off : piece;
    const int state = h.WriteHeader(true, data + off, n, off, size);
    if (state == zq::MediaHeader::kParsed || state == zq::MediaHeader::kFailed) break;
  }
  uint64_t v = 0;
  h.GetTimeByOffset(size, &v);
  h.GetOffsetByTime(v, &v);
  return 0;
}
