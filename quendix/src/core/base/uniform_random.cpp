#include "quendix/src/core/base/uniform_random.h"

#include <chrono>

namespace zq {
namespace {

uint32_t Seed() {
  try {
    std::random_device rd;
    return rd();
  } catch (...) {
    return static_cast<uint32_t>(GetSystemTimeMs());
  }
}

}  // namespace

int64_t GetSystemTimeMs() {
  // system_clock counts from the Unix epoch; no 1601 offset here.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

UniformRandom::UniformRandom(uint16_t min, uint16_t max)
    : gen_(Seed()), dist_(min, max < min ? min : max) {}

}  // namespace zq
