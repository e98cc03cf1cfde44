#ifndef QUENDIX_SRC_CORE_BASE_TESTS_REPLAY_SEED_H_
#define QUENDIX_SRC_CORE_BASE_TESTS_REPLAY_SEED_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace zq {

// A random test's seed: the clock's, or the one the environment variable
// `env_name` gives to replay a run. Printed with `what`, so that a failed
// run can be replayed.
inline uint64_t ReplaySeed(const char* env_name, const char* what) {
  uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  if (const char* env = std::getenv(env_name)) seed = std::strtoull(env, nullptr, 10);
  std::printf("%s seed %llu\n", what, static_cast<unsigned long long>(seed));
  return seed;
}

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_BASE_TESTS_REPLAY_SEED_H_
