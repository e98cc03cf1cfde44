// Range and Content-Range values from players and servers.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quendix/netlib/http/http_head_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  int64_t start = 0, end = 0;
  const bool plain = zq::ParseRange(text, &start, &end);
  if (plain && (start < 0 || end < -1)) std::abort();
  // A value is a suffix range or a plain one, never both.
  uint64_t suffix = 0;
  if (zq::ParseSuffixRange(text, &suffix) && plain) std::abort();

  uint64_t s = 0, e = 0, t = 0;
  if (zq::ParseContentRange(text, &s, &e, &t)) {
    // "bytes */*" is refused; the same values are still valid when the
    // largest number is spelled out ("bytes */18446744073709551615").
    if (s == 0 && e == UINT64_MAX && t == UINT64_MAX &&
        text.find("18446744073709551615") == std::string::npos)
      std::abort();
  }

  // Round trip of values built from the input bytes.
  uint64_t v[3] = {0, 0, 0};
  for (size_t i = 0; i < size && i < 24; ++i) v[i / 8] = (v[i / 8] << 8) | data[i];
  char buf[96];
  std::snprintf(buf, sizeof buf, "bytes %" PRIu64 "-%" PRIu64 "/%" PRIu64, v[0], v[1], v[2]);
  if (!zq::ParseContentRange(buf, &s, &e, &t) || s != v[0] || e != v[1] || t != v[2])
    std::abort();
  const int64_t rs = static_cast<int64_t>(v[0] >> 1), re = static_cast<int64_t>(v[1] >> 1);
  std::snprintf(buf, sizeof buf, "bytes=%" PRId64 "-%" PRId64, rs, re);
  if (!zq::ParseRange(buf, &start, &end) || start != rs || end != re) std::abort();
  std::snprintf(buf, sizeof buf, "bytes=-%" PRIu64, v[2]);
  if (!zq::ParseSuffixRange(buf, &suffix) || suffix != v[2]) std::abort();
  return 0;
}
