#ifndef QUENDIX_NETLIB_BASE_TESTS_SANITIZER_REPORTS_H_
#define QUENDIX_NETLIB_BASE_TESTS_SANITIZER_REPORTS_H_

#include <cstdlib>
#include <string>

namespace zq_test {

// scripts/test sends every process's sanitizer report to a file of its own
// (log_path), which fails the run at its end. A test that reads a child's
// output for a report calls this first: the children it starts then write
// their reports to their stderr again, where the test sees them. Only this
// process's environment changes, and so only its later children.
inline void ChildSanitizerReportsToStderr() {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* options = getenv(name);
    if (options == nullptr || *options == '\0') continue;  // stderr already
    setenv(name, (std::string(options) + ":log_path=stderr").c_str(), 1);
  }
}

}  // namespace zq_test

#endif  // QUENDIX_NETLIB_BASE_TESTS_SANITIZER_REPORTS_H_
