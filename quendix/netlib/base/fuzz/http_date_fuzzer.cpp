// HTTP dates arrive in response headers: the parser must stay inside the
// bytes it is given, and any date it accepts must survive a round trip
// through the canonical form.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "quendix/netlib/base/time_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so a read past the end shows under the sanitizer.
  std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  const int64_t seconds = zq::ParseHttpDate(copy.get(), size);
  if (seconds == 0) return 0;

  const time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return 0;
  const int year = tm.tm_year + 1900;
  if (year < 1 || year > 9999) return 0;
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char canonical[64];
  int n = std::snprintf(canonical, sizeof(canonical), "Xxx, %02d %s %04d %02d:%02d:%02d GMT",
                        tm.tm_mday, kMonths[tm.tm_mon], year, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (zq::ParseHttpDate(canonical, static_cast<size_t>(n)) != seconds) std::abort();
  return 0;
}
