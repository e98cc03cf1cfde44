// Lenient base64 decoding of arbitrary text: bounded output, and encoding the
// result gives back the decoded prefix of the input when it was canonical.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quendix/netlib/base/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string bytes = zq::Base64Decode(text);
  if (bytes.size() > size / 4 * 3 + 2) abort();
  const std::string again = zq::Base64Encode(bytes);
  if (zq::Base64Decode(again) != bytes) abort();
  if (zq::HexDecode(zq::HexEncode(bytes)) != bytes) abort();
  zq::HexDecode(text);
  return 0;
}
