// Masked varint decoding over arbitrary bytes, from every start position:
// never reads past the buffer or the position limit, and a value read
// re-encodes to a varint that decodes to the same value.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quendix/netlib/base/varint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mask = data[0];
  for (size_t start = 1; start <= size; ++start) {
    size_t pos = start;
    uint64_t value = 0;
    const int rc = zq::ReadVarint(data, size, &pos, mask, &value);
    if (pos > size || pos > std::max(start, zq::kVarintMaxPos + 1)) abort();
    if (rc == zq::kVarintOk) {
      const std::string enc = zq::WriteVarint(value, mask);
      size_t p = 0;
      uint64_t back = 0;
      if (zq::ReadVarint(enc.data(), enc.size(), &p, mask, &back) != zq::kVarintOk ||
          back != value || p != enc.size()) {
        abort();
      }
    } else if (rc != zq::kVarintTooLong && rc != zq::kVarintNeedMore) {
      abort();
    }
  }
  return 0;
}
