#ifndef QUENDIX_SRC_CORE_REPORT_FAIL_REPORT_H_
#define QUENDIX_SRC_CORE_REPORT_FAIL_REPORT_H_

#include <cstdint>
#include <string>

namespace zq {

// An upload body that failed for good, on its way to or from the local store.
struct FailReport {
  uint64_t time = 0;  // GetSteadyTimeMs of the body's first final failure
  std::string body;   // the upload body as built by the check timer (a JSON array)
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_REPORT_FAIL_REPORT_H_
