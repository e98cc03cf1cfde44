#pragma once

#include <cstdint>
#include <ctime>

namespace lm {

// Local time handed to sinks; all zero when the sink's pattern has no time
// field, so the clock is never read for it.
struct LogTime {
  int32_t year = 0;  // four digits
  int32_t month = 0;  // 1-12
  int32_t day = 0;
  int32_t hour = 0;
  int32_t minute = 0;
  int32_t second = 0;
  int32_t millisecond = 0;

  // The current local time with milliseconds.
  static LogTime Now();
  // A time in seconds since 1970, as local time; millisecond 0.
  static LogTime FromSeconds(int64_t seconds);
};

}  // namespace lm
