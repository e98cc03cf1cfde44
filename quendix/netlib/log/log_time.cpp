/*
 * Reads the system clock or takes a count of seconds and breaks it into local calendar fields for
 * a log line.
 */
#include "quendix/netlib/log/log_time.h"

#include <time.h>

namespace lm {
namespace {

LogTime FromTm(const struct tm& t, int32_t millisecond) {
  LogTime out;
  // struct tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
  out.year = t.tm_year + 1900;
  out.month = t.tm_mon + 1;
  out.day = t.tm_mday;
  out.hour = t.tm_hour;
  out.minute = t.tm_min;
  out.second = t.tm_sec;
  out.millisecond = millisecond;
  return out;
}

}  // namespace

LogTime LogTime::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm t {};
  time_t seconds = ts.tv_sec;
  localtime_r(&seconds, &t);
  return FromTm(t, static_cast<int32_t>(ts.tv_nsec / 1000000));
}

LogTime LogTime::FromSeconds(int64_t seconds) {
  struct tm t {};
  time_t s = static_cast<time_t>(seconds);
  localtime_r(&s, &t);
  return FromTm(t, 0);
}

}  // namespace lm
