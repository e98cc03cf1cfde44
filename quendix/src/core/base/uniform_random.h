#ifndef QUENDIX_SRC_CORE_BASE_UNIFORM_RANDOM_H_
#define QUENDIX_SRC_CORE_BASE_UNIFORM_RANDOM_H_

#include <cstdint>
#include <random>

namespace zq {

// Wall-clock milliseconds since 1970-01-01 00:00 UTC.
int64_t GetSystemTimeMs();

// Uniform 16-bit draws over [min, max] from an MT19937 seeded once from the
// system's random device (or the wall clock when that fails). Not locked:
// each thread keeps its own instance.
class UniformRandom {
 public:
  UniformRandom(uint16_t min, uint16_t max);
  uint16_t Draw() { return dist_(gen_); }

 private:
  std::mt19937 gen_;
  std::uniform_int_distribution<uint32_t> dist_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_BASE_UNIFORM_RANDOM_H_
