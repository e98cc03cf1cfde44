#ifndef QUENDIX_NETLIB_BASE_TESTS_SLOW_BUILD_H_
#define QUENDIX_NETLIB_BASE_TESTS_SLOW_BUILD_H_

namespace zq_test {

// Sanitizer builds run the code several times slower: a time bound that only
// tells "without a pause" apart stretches by this much there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlowBuildScale = 4;
#else
constexpr int kSlowBuildScale = 1;
#endif

}  // namespace zq_test

#endif  // QUENDIX_NETLIB_BASE_TESTS_SLOW_BUILD_H_
