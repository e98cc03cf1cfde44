#include <cstdint>
#include <string>

#include "quendix/zqp/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zqp::Config& c = zqp::Config::Instance();
  c.Parse(std::string(reinterpret_cast<const char*>(data), size));
  // What the settings guard against must never get through.
  if (c.GetMaxPadLen() == 0 || c.GetMaxPTO() == 0 || c.GetPktReorderThresh() < 0 ||
      c.GetFlowRcvBuf() > zqp::Config::kMaxFlowRcvBufPackets) {
    __builtin_trap();
  }
  return 0;
}
