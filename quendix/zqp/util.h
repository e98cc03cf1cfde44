// Small helpers shared by the transport.
#ifndef QUENDIX_ZQP_UTIL_H_
#define QUENDIX_ZQP_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace zqp {

// printf-style; at most 1023 characters, empty when formatting fails.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Uniform values from a process-wide generator seeded once from the system's
// random device; for choices that need not be secret.
uint8_t RandomU8();
uint16_t RandomU16();

// n characters from [0-9A-Za-z]. From RAND_bytes: peer ids identify this
// host to others and must not be guessable.
std::string RandomPeerId(size_t n);

}  // namespace zqp

#endif  // QUENDIX_ZQP_UTIL_H_
