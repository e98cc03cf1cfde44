#ifndef QUENDIX_SRC_CORE_STATS_RATE_SAMPLER_H_
#define QUENDIX_SRC_CORE_STATS_RATE_SAMPLER_H_

namespace zq {

class Context;

// Measured download rates that feed the tasks' decisions. Owned by the
// Context; network thread only. Sampling starts with the tasks that feed it.
class RateSampler {
 public:
  static constexpr char kTag[] = "[RateSampler]";

  explicit RateSampler(Context* context);
  ~RateSampler();
  RateSampler(const RateSampler&) = delete;
  RateSampler& operator=(const RateSampler&) = delete;

 private:
  Context* context_;  // not owned; owns this
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_STATS_RATE_SAMPLER_H_
