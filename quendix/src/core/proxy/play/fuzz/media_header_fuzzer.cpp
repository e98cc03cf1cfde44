// Media headers come from any origin: any bytes, in any piece sizes, must
// end in a state without reading outside the buffer. The pieces a header
// arrives in change nothing: a file whose header parses when it comes whole
// parses the same when it comes in pieces, with the same type and the same
// times and offsets. An MP3 header never gives an offset past the file.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "quendix/src/core/proxy/play/media_header.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// The header fed `size` bytes in pieces of `piece` bytes as a play task
// feeds it: every piece while the state is new or wants more (a piece before
// a header found at the tail is passed over).
void Feed(zq::MediaHeader* h, const uint8_t* data, size_t size, size_t piece) {
  for (size_t off = 0; off < size; off += piece) {
    const int state = h->GetState();
    if (state != zq::MediaHeader::kNew && state != zq::MediaHeader::kMore) break;
    const size_t n = size - off < piece ? size - off : piece;
    h->WriteHeader(true, data + off, n, off, size);
  }
}

// Times and offsets to ask both ways, spread over the file and beyond it.
std::vector<uint64_t> Probes(uint64_t size) {
  return {0, 1, size / 3, size / 2, size, size + 1, 1000, 60000, 3600000, UINT64_MAX / 1000};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 64;
  ++data;
  --size;
  // An exact-size copy: any read past the received bytes is caught.
  std::vector<uint8_t> bytes(data, data + size);
  zq::MediaHeader h("[F]", [] { return int64_t{0}; });
  Feed(&h, bytes.data(), bytes.size(), piece);
  uint64_t v = 0;
  h.GetTimeByOffset(size, &v);
  h.GetOffsetByTime(v, &v);

  zq::MediaHeader whole("[F]", [] { return int64_t{0}; });
  Feed(&whole, bytes.data(), bytes.size(), bytes.size() + 1);
  if (whole.GetState() != zq::MediaHeader::kParsed) return 0;
  Check(h.GetState() == zq::MediaHeader::kParsed);
  Check(h.media_type() == whole.media_type());
  for (uint64_t probe : Probes(size)) {
    uint64_t a = 0;
    uint64_t b = 0;
    h.GetTimeByOffset(probe, &a);
    whole.GetTimeByOffset(probe, &b);
    Check(a == b);
    a = b = 0;
    h.GetOffsetByTime(probe, &a);
    whole.GetOffsetByTime(probe, &b);
    Check(a == b);
    if (whole.media_type() == zq::MediaHeader::kMp3) Check(b <= size);
  }
  return 0;
}
