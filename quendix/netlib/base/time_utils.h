// Clocks and the two time texts the library reads or writes.
#ifndef QUENDIX_NETLIB_BASE_TIME_UTILS_H_
#define QUENDIX_NETLIB_BASE_TIME_UTILS_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace zq {

// Monotonic milliseconds for intervals, ages and speeds; never goes back.
uint64_t GetSteadyTimeMs();

// Current local time as 17 digits "YYYYMMDDhhmmssmmm"; the configuration's
// expiry check compares the first 8 with a YYYYMMDD date.
std::string GetLocalTimeString();
// The formatting half of GetLocalTimeString, for a broken-down local time.
std::string FormatLocalTimeString(const std::tm& local, int millisecond);

// Seconds since 1970-01-01 00:00:00 UTC of an HTTP date in any of its three
// forms (IMF-fixdate, RFC 850, asctime); 0 for anything else. The zone name
// after the time is not read. The text need not be NUL-terminated.
int64_t ParseHttpDate(const char* text, size_t size);

}  // namespace zq

#endif  // QUENDIX_NETLIB_BASE_TIME_UTILS_H_
