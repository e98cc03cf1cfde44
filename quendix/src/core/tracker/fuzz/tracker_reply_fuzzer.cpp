// Tracker reply bodies from arbitrary bytes through the three parsers: the
// fcp tracker's default and alternative parsers and the seeds tracker's.
#include <cstdint>
#include <string>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/tracker/tracker.h"
#include "quendix/src/core/tracker/tracker_fcp.h"
#include "quendix/src/core/tracker/tracker_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zq::TrackerManager* manager = [] {
    lm::SetLevel(lm::kNone);
    return new zq::TrackerManager(nullptr);
  }();
  const std::string body(reinterpret_cast<const char*>(data), size);
  zq::TrackerConfig& settings = zq::TrackerConfig::Instance();
  for (bool nl : {true, false}) {
    settings.DisbaleCjson = nl;
    zq::TrackerFCP fcp(manager, "[F]");
    fcp.ParseResponse(body);
    zq::TrackerFCP fcp0(manager, "[F]");  // ppc 0: the chunk list is read too
    fcp0.ppc_ = 0;
    fcp0.ParseResponse(body);
    manager->GetChunkName("/a/b/seg_1.ts?x=1");
  }
  zq::Tracker seeds(manager, "[S]");
  seeds.ParseResponse(body);
  return 0;
}
