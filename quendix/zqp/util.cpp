/*
 * Formats short strings and draws random values from two separate sources. The 8-bit and 16-bit
 * helpers share one Mersenne Twister, seeded on first use and guarded by one mutex, while peer ids
 * come from OpenSSL and touch neither.
 */
#include "quendix/zqp/util.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <random>

namespace zqp {
namespace {

// Callers hold GeneratorMutex() while drawing, since each draw changes the shared engine state.
std::mt19937& Generator() {
  static std::mt19937 gen = [] {
    unsigned seed = 0;
    try {
      seed = std::random_device()();
    } catch (...) {
      // std::random_device may throw; the clock still yields a seed.
      seed = static_cast<unsigned>(
          std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return std::mt19937(seed);
  }();
  return gen;
}

std::mutex& GeneratorMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string Format(const char* format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  if (n < 0) return std::string();
  // vsnprintf returns the untruncated length, so 2000 is clamped to 1023 to stay inside buf.
  return std::string(buf, static_cast<size_t>(n) < sizeof(buf) ? static_cast<size_t>(n)
                                                                : sizeof(buf) - 1);
}

uint8_t RandomU8() {
  std::lock_guard<std::mutex> lock(GeneratorMutex());
  // Drawn as int because the standard distribution does not accept 8-bit types.
  return static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 255)(Generator()));
}

uint16_t RandomU16() {
  std::lock_guard<std::mutex> lock(GeneratorMutex());
  return static_cast<uint16_t>(std::uniform_int_distribution<int>(0, 65535)(Generator()));
}

std::string RandomPeerId(size_t n) {
  static constexpr char kAlphabet[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // Leaves out the terminating NUL.
  constexpr unsigned kLetters = sizeof(kAlphabet) - 1;  // 62
  std::string out;
  unsigned char buf[64];
  while (out.size() < n) {
    if (RAND_bytes(buf, sizeof(buf)) != 1) return out;
    for (unsigned char b : buf) {
      // 248 = 4 * 62: rejecting the rest keeps every letter equally likely.
      if (b < 4 * kLetters && out.size() < n) out.push_back(kAlphabet[b % kLetters]);
    }
  }
  return out;
}

}  // namespace zqp
