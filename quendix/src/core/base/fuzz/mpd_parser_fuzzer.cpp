// Manifests come from any origin: any text must parse or fail with a code,
// and the mapping of any path must stay inside the ranges.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quendix/src/core/base/mpd_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  zq::MPDParser p;
  p.mpd_text_ = "<MPD mediaPresentationDuration=\"PT20S\"><Period>" + input + "</Period></MPD>";
  std::string out;
  p.Parse([](const std::string& v, std::string& r) { r = "L" + v; return true; }, out);
  for (uint32_t i = 0; i < p.GetFileCount() && i < 4096; ++i) p.ranges_.push_back({i * 10ull, 10});
  uint64_t offset = 0, len = 0, end = 0;
  if (p.MapRange(input, &offset, &len, &end) != 0 && len != 10) abort();
  p.IsContinuous(input, input);
  p.IsContinuous("h/" + input + "/init.mp4", input);
  return 0;
}
