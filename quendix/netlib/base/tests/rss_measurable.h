#ifndef QUENDIX_NETLIB_BASE_TESTS_RSS_MEASURABLE_H_
#define QUENDIX_NETLIB_BASE_TESTS_RSS_MEASURABLE_H_

namespace zq_test {

// AddressSanitizer's quarantine keeps freed memory resident, and
// ThreadSanitizer's allocator keeps its own shadow and caches: a process's
// RSS says nothing about the code under test there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kRssMeasurable = false;
#else
constexpr bool kRssMeasurable = true;
#endif

}  // namespace zq_test

#endif  // QUENDIX_NETLIB_BASE_TESTS_RSS_MEASURABLE_H_
