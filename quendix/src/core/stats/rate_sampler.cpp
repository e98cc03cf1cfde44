#include "quendix/src/core/stats/rate_sampler.h"

#include "quendix/netlib/log/logger.h"

namespace zq {

RateSampler::RateSampler(Context* context) : context_(context) {
  ZLOG(lm::kInfo, "%s CREATE", kTag);
}

RateSampler::~RateSampler() { ZLOG(lm::kInfo, "%s DELETE", kTag); }

}  // namespace zq
