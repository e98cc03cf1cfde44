/*
 * Reads the steady and wall clocks, formats local time as digits, and turns HTTP date text into
 * Unix seconds. ParseHttpDate moves a DateCursor over the text, picks one of three layouts from
 * the separators it meets, checks the ranges, and has DaysFromCivil convert the date to a day
 * count. Cursor reads advance a shared position, so their order must follow the layout of the
 * text.
 */
#include "quendix/netlib/base/time_utils.h"

#include <cstdio>

namespace zq {
namespace {

// Reads the date fields left to right; every read checks what is left, so a
// short or malformed text can never be read past its end.
class DateCursor {
 public:
  DateCursor(const char* text, size_t size) : text_(text), size_(size) {}

  size_t Remaining() const { return size_ - pos_; }
  bool AtChar(char c) const { return pos_ < size_ && text_[pos_] == c; }
  bool Skip(char c) {
    if (!AtChar(c)) return false;
    ++pos_;
    return true;
  }
  bool Digits(size_t count, int* value) {
    // The length is checked first, and the position moves only after all digits pass, so a failed
    // read leaves both position and output unchanged.
    if (Remaining() < count) return false;
    int v = 0;
    for (size_t k = 0; k < count; ++k) {
      char c = text_[pos_ + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += count;
    *value = v;
    return true;
  }
  // One digit, or two when the next byte is also a digit.
  bool OneOrTwoDigits(int* value) {
    if (!Digits(1, value)) return false;
    int second = 0;
    if (pos_ < size_ && text_[pos_] >= '0' && text_[pos_] <= '9') {
      Digits(1, &second);
      *value = *value * 10 + second;
    }
    return true;
  }
  // Month 1..12 from the letters that tell the names apart; 0 when unknown.
  int Month() {
    if (Remaining() < 3) return 0;
    const char* m = text_ + pos_;
    int month = 0;
    switch (m[0]) {
      // Only telling letters are compared, and in exact case: Jan has 'a' second, Jun has 'n'
      // third, and other J names count as July.
      case 'J': month = m[1] == 'a' ? 1 : (m[2] == 'n' ? 6 : 7); break;
      case 'F': month = 2; break;
      case 'M': month = m[2] == 'r' ? 3 : 5; break;
      case 'A': month = m[1] == 'p' ? 4 : 8; break;
      case 'S': month = 9; break;
      case 'O': month = 10; break;
      case 'N': month = 11; break;
      case 'D': month = 12; break;
      default: return 0;
    }
    pos_ += 3;
    return month;
  }
  void SkipSpaces() {
    while (AtChar(' ')) ++pos_;
  }
  // Moves to the first ',' or ' '; false when there is none.
  bool SeekCommaOrSpace() {
    while (pos_ < size_ && text_[pos_] != ',' && text_[pos_] != ' ') ++pos_;
    return pos_ < size_;
  }

 private:
  const char* text_;
  size_t size_;
  size_t pos_ = 0;
};

bool IsLeapYear(int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int64_t year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 in the proleptic Gregorian calendar; day 0 is the
// last day of the month before.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  // Years are counted from March, which puts the leap day at the very end; January and February
  // belong to the year before.
  year -= month <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 to round down to the
  // right 400-year block.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  const int64_t mp = (month + 9) % 12;
  // March is month 0. The formula gives the days before a month: April, mp = 1, gives 155 / 5 =
  // 31.
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the era is 4 and doe is 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

}  // namespace

uint64_t GetSteadyTimeMs() {
  timespec ts{};
  // The monotonic clock is not moved when the system time is set.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

std::string FormatLocalTimeString(const std::tm& local, int millisecond) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04d%02d%02d%02d%02d%02d%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                millisecond);
  return buf;
}

std::string GetLocalTimeString() {
  timespec ts{};
  // One reading supplies both seconds and milliseconds, so the two parts cannot come from
  // different moments.
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm local{};
  time_t seconds = ts.tv_sec;
  localtime_r(&seconds, &local);
  return FormatLocalTimeString(local, static_cast<int>(ts.tv_nsec / 1000000));
}

int64_t ParseHttpDate(const char* text, size_t size) {
  if (text == nullptr) return 0;
  DateCursor in(text, size);
  if (!in.SeekCommaOrSpace()) return 0;
  // A space before any comma means asctime, as in "Sun Nov"; the other two forms have a comma
  // after the weekday.
  const bool asctime_form = in.AtChar(' ');
  in.Skip(asctime_form ? ' ' : ',');  // the weekday name is not checked
  in.SkipSpaces();
  // 18 bytes is the shortest remainder, that of "06-Nov-94 08:49:37".
  if (in.Remaining() < 18) return 0;

  int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (asctime_form) {
    // "Nov  6 08:49:37 1994"
    month = in.Month();
    if (month == 0 || !in.Skip(' ')) return 0;
    // asctime pads a one-digit day with a second space; for "Nov 16" this skip does nothing.
    in.Skip(' ');
    if (!in.OneOrTwoDigits(&day) || in.Remaining() < 14) return 0;
  } else {
    if (!in.Digits(2, &day)) return 0;
    const bool imf = in.AtChar(' ');
    if (imf) {
      // "06 Nov 1994 08:49:37"
      if (in.Remaining() < 18) return 0;
      in.Skip(' ');
      month = in.Month();
      if (month == 0 || !in.Skip(' ') || !in.Digits(4, &year)) return 0;
    } else {
      // "06-Nov-94 08:49:37"
      if (!in.Skip('-')) return 0;
      month = in.Month();
      if (month == 0 || !in.Skip('-') || !in.Digits(2, &year)) return 0;
      year += year < 70 ? 2000 : 1900;
    }
  }
  if (!in.Skip(' ') || !in.Digits(2, &hour) || !in.Skip(':') || !in.Digits(2, &minute) ||
      !in.Skip(':') || !in.Digits(2, &second)) {
    return 0;
  }
  // The year comes last in asctime, and must be read before the day check, which needs it for
  // February.
  if (asctime_form && (!in.Skip(' ') || !in.Digits(4, &year))) return 0;

  // Month is 1 to 12 by now, as DaysInMonth requires for its table index.
  if (hour > 23 || minute > 59 || second > 59 || day > DaysInMonth(year, month)) return 0;
  // The fields are taken as UTC. 1994-11-06 08:49:37 is 9075 days and 31777 seconds, giving
  // 784111777.
  return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

}  // namespace zq
