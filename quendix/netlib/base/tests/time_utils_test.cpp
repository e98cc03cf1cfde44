/*
 * Checks the clock, formatting and HTTP date functions against fixed values, the C library and the
 * running clock. A table maps date texts to Unix seconds, with 0 expected for refused text; loops
 * then cover the twelve month names and the cut-off prefixes of three date forms. The formatter is
 * tested alone with a hand-filled tm. GetLocalTimeString is bracketed between two clock readings,
 * since its result depends on the moment of the call.
 */
#include "quendix/netlib/base/time_utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

namespace zq {
namespace {

int64_t ParseText(const std::string& s) { return ParseHttpDate(s.data(), s.size()); }

TEST(TimeUtils, ParseHttpDate) {
  constexpr int64_t kNov6 = 784111777;  // 1994-11-06 08:49:37 UTC
  struct Case {
    const char* name;
    const char* text;
    int64_t want;
  };
  // Day 00 is not a refusal: 00 Mar 2022 gives 1646006400, midnight of 28 Feb 2022. Text after the
  // seconds is ignored in the comma forms, so +0800 does not shift the result.
  const Case cases[] = {
      {"imf-fixdate", "Sun, 06 Nov 1994 08:49:37 GMT", kNov6},
      {"rfc 850", "Sunday, 06-Nov-94 08:49:37 GMT", kNov6},
      {"asctime", "Sun Nov  6 08:49:37 1994", kNov6},
      {"asctime two-digit day", "Wed Nov 16 08:49:37 1994", kNov6 + 10 * 86400},
      {"zone not read", "Sun, 06 Nov 1994 08:49:37 +0800 and more", kNov6},
      {"no zone", "Sun, 06 Nov 1994 08:49:37", kNov6},
      {"extra spaces after comma", "Sun,    06 Nov 1994 08:49:37 GMT", kNov6},
      {"leap 2000", "Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"leap 2024 last second", "Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
      {"not leap 1900", "Thu, 29 Feb 1900 00:00:00 GMT", 0},
      {"not leap 2023", "Wed, 29 Feb 2023 00:00:00 GMT", 0},
      {"day 00 is last of previous month", "Tue, 00 Mar 2022 00:00:00 GMT", 1646006400},
      {"april 31", "Sat, 31 Apr 2021 00:00:00 GMT", 0},
      {"rfc 850 year 69 is 2069", "Tuesday, 01-Jan-69 00:00:00 GMT", 3124224000},
      {"rfc 850 year 70 is 1970", "Friday, 02-Jan-70 00:00:00 GMT", 86400},
      {"lower-case month", "Sun, 06 nov 1994 08:49:37 GMT", 0},
      {"unknown month letter", "Sun, 06 Xov 1994 08:49:37 GMT", 0},
      {"hour 24", "Sun, 06 Nov 1994 24:00:00 GMT", 0},
      {"minute 60", "Sun, 06 Nov 1994 08:60:00 GMT", 0},
      {"second 60", "Sun, 06 Nov 1994 08:49:60 GMT", 0},
      {"time cut short", "Sun, 06 Nov 1994 08:49", 0},
      {"no comma or space", "Sun06Nov1994084937GMT", 0},
      {"day not digits", "Sun, x6 Nov 1994 08:49:37 GMT", 0},
      {"year not digits", "Sun, 06 Nov 19x4 08:49:37 GMT", 0},
      {"slash after day", "Sun, 06/Nov/1994 08:49:37 GMT", 0},
      {"missing colon", "Sun, 06 Nov 1994 08.49:37 GMT", 0},
      {"asctime without year", "Sun Nov  6 08:49:37      ", 0},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseText(c.text), c.want);
  }
  // The size claims ten bytes, so null has to be caught before the size is relied on.
  EXPECT_EQ(ParseHttpDate(nullptr, 10), 0);
}

TEST(TimeUtils, ParseHttpDateKnowsEveryMonth) {
  const char* names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int m = 0; m < 12; ++m) {
    SCOPED_TRACE(names[m]);
    std::tm tm{};
    tm.tm_year = 2021 - 1900;
    tm.tm_mon = m;
    tm.tm_mday = 15;
    tm.tm_hour = 12;
    // timegm reads the fields as UTC, so the expected value does not depend on the machine's time
    // zone.
    const int64_t want = timegm(&tm);
    // Monday is wrong for many of these dates; the texts still parse because the weekday name is
    // skipped unchecked.
    EXPECT_EQ(ParseText(std::string("Mon, 15 ") + names[m] + " 2021 12:00:00 GMT"), want);
    EXPECT_EQ(ParseText(std::string("Monday, 15-") + names[m] + "-21 12:00:00 GMT"), want);
    EXPECT_EQ(ParseText(std::string("Mon ") + names[m] + " 15 12:00:00 2021"), want);
  }
}

TEST(TimeUtils, ParseHttpDateNeverReadsPastSize) {
  // Every prefix of each form sits in its own exact-size heap block, so a
  // read past the end shows under the address sanitizer.
  const std::string forms[] = {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                               "Sun Nov  6 08:49:37 1994"};
  for (const std::string& form : forms) {
    // The last four lengths are parsed but not compared. In the 29-byte first form, 25 bytes end
    // right after the seconds and already give a date.
    for (size_t n = 0; n < form.size(); ++n) {
      std::unique_ptr<char[]> block(new char[n == 0 ? 1 : n]);
      std::memcpy(block.get(), form.data(), n);
      int64_t got = ParseHttpDate(block.get(), n);
      // Only the asctime form needs its last byte; the others stop after the time.
      if (n < form.size() - 4) {
        SCOPED_TRACE(form.substr(0, n));
        EXPECT_EQ(got, 0);
      }
    }
  }
}

TEST(TimeUtils, LocalTimeStringFormat) {
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  // tm_mon counts from 0, so 2 prints as 03; the 42 milliseconds are padded to 042.
  tm.tm_mon = 2;
  tm.tm_mday = 2;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 7;
  EXPECT_EQ(FormatLocalTimeString(tm, 42), "20250302090507042");
}

TEST(TimeUtils, LocalTimeStringReadsTheLocalClock) {
  auto stamp = [] {
    char buf[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(buf, sizeof(buf), "%Y%m%d%H%M%S", &tm);
    return std::string(buf);
  };
  // Two stamps allow the second to roll over during the call: the result must lie between them,
  // not equal one of them.
  const std::string before = stamp();
  const std::string got = GetLocalTimeString();
  const std::string after = stamp();
  ASSERT_EQ(got.size(), 17u);
  EXPECT_EQ(got.find_first_not_of("0123456789"), std::string::npos);
  // Fixed width: text order is time order.
  EXPECT_GE(got.substr(0, 14), before);
  EXPECT_LE(got.substr(0, 14), after);
}

TEST(TimeUtils, SteadyTimeAdvancesAndNeverGoesBack) {
  const uint64_t start = GetSteadyTimeMs();
  uint64_t last = start;
  for (int i = 0; i < 1000; ++i) {
    uint64_t now = GetSteadyTimeMs();
    // Equal readings are fine, as many calls fall within the same millisecond.
    ASSERT_GE(now, last);
    last = now;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Only a lower bound is tested, because a busy machine may sleep much longer than 20 ms. Cutting
  // both readings to whole milliseconds cannot turn a full 20 ms into 19.
  EXPECT_GE(GetSteadyTimeMs() - start, 20u);
}

}  // namespace
}  // namespace zq
