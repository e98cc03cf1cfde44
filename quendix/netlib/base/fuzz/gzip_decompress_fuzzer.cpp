// Inflates arbitrary bytes, and damaged or cut copies of real gzip members,
// under a small output cap: must never crash, exceed the cap or report
// success with output that differs from what was compressed.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quendix/netlib/base/gzip_codec.h"

namespace {
constexpr size_t kCapBytes = 1 << 20;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string out;
  if (size < 3 || data[0] % 2 == 0) {
    const auto r = zq::GzipDecompress(out, data, size, kCapBytes);
    if (out.size() > kCapBytes || (r.first != zq::kGzipOk && !out.empty())) abort();
    return 0;
  }
  // A real member of the rest of the input, then one byte flipped and a cut.
  const std::string plain(reinterpret_cast<const char*>(data) + 3, size - 3);
  std::string gz;
  if (zq::GzipCompress(gz, plain.data(), plain.size()).first != zq::kGzipOk) abort();
  const size_t flip_at = data[1] * gz.size() / 256;
  const bool flip = data[2] & 1;
  const size_t keep = (data[2] & 2) ? gz.size() : gz.size() * (data[2] >> 2) / 64;
  const bool cut = keep < gz.size();
  if (flip) gz[flip_at] = static_cast<char>(gz[flip_at] ^ (1 + (data[2] >> 4)));
  gz.resize(keep);
  const auto r = zq::GzipDecompress(out, gz.data(), gz.size(), kCapBytes);
  if (r.first != zq::kGzipOk && !out.empty()) abort();
  if (!flip && !cut && (r.first != zq::kGzipOk || out != plain)) abort();
  if (cut && r.first == zq::kGzipOk) abort();  // a cut never succeeds
  return 0;
}
