// Choices that need not be secret (port guesses, update ids), behind an
// interface so tests can replay them from a seed.
#ifndef QUENDIX_ZQP_RANDOM_H_
#define QUENDIX_ZQP_RANDOM_H_

#include <cstdint>
#include <random>

#include "quendix/zqp/util.h"

namespace zqp {

class Random {
 public:
  virtual ~Random() = default;
  virtual uint8_t U8() = 0;
  virtual uint16_t U16() = 0;
  // The process-wide generator of util.h.
  static Random& Default();
};

class SeededRandom : public Random {
 public:
  explicit SeededRandom(uint32_t seed) : gen_(seed) {}
  uint8_t U8() override { return static_cast<uint8_t>(gen_() & 0xff); }
  uint16_t U16() override { return static_cast<uint16_t>(gen_() & 0xffff); }

 private:
  std::mt19937 gen_;
};

}  // namespace zqp

#endif  // QUENDIX_ZQP_RANDOM_H_
