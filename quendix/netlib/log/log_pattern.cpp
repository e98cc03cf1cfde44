/*
 * Turns a line pattern into tokens and fills a fixed-size line from them for a log call.
 * ParsePattern yields literals and field kinds; FormatLine walks them and hands each to a
 * LineWriter, which tracks the position and never passes LogLine::kMaxLineChars. Names and date
 * fields are dropped when they don't fit, while the message and plain numbers are cut. Finish must
 * run last, since it sets the length and the closing NUL.
 */
#include "quendix/netlib/log/log_pattern.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "quendix/netlib/log/text_for_log.h"

namespace lm {

const char kDefaultPattern[] = "%Y-%m-%d %H:%M:%S.%e\t%t\t%L %n: %v\t%s:%#";

namespace {

// Both tables are indexed by level, 0 to 4, and must keep the same order.
constexpr char kLevelLetters[] = "NEWID";
constexpr const char* kLevelNames[] = {"none", "error", "warn", "info", "debug"};

int KindOf(char c) {
  switch (c) {
    case 'v': return kMessage;
    case 't': return kThreadId;
    case 'n': return kName;
    case 'l': return kLevelName;
    case 'L': return kLevelLetter;
    case 'Y': return kYear;
    case 'm': return kMonth;
    case 'd': return kDay;
    case 'H': return kHour;
    case 'M': return kMinute;
    case 'S': return kSecond;
    case 'e': return kMillisecond;
    case 's': return kSourceFile;
    case '#': return kSourceLine;
    default: return -1;
  }
}

// Relies on the date and time kinds being consecutive in PatternKind, from kYear to kMillisecond.
bool IsTimeKind(int kind) { return kind >= kYear && kind <= kMillisecond; }

// Writes into a fixed line of LogLine::kMaxLineChars characters.
class LineWriter {
 public:
  explicit LineWriter(LogLine* out) : out_(out) {}

  size_t room() const { return LogLine::kMaxLineChars - pos_; }

  void PutChar(char c) {
    if (room() >= 1) out_->text[pos_++] = c;
  }
  // Whole or not at all.
  void PutWhole(const char* s, size_t n) {
    if (n > room()) return;
    memcpy(out_->text + pos_, s, n);
    pos_ += n;
  }
  void PutDigits(int value, int width, int modulo) {
    if (value < 0) value = -value;
    // The callers pass ten to the power of width as modulo, so the value fits its digits: month 7
    // with width 2 gives "07". A width above 8 would overrun the buffer.
    value %= modulo;
    char digits[8];
    for (int i = width - 1; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    PutWhole(digits, static_cast<size_t>(width));
  }
  // Cut to fit; a cut leaves the position one short of the end so that one
  // more literal can still close the line. Control characters of the
  // message (a line feed in a server's answer) are escaped, so no text can
  // start a line of its own.
  int PutFormatted(const char* format, va_list args) {
    if (room() < 1) return 0;
    const size_t start = pos_;
    // room() + 1 lets the NUL use the spare byte past the text. The result is the length the whole
    // message would have had, so n above room() means it was cut.
    int n = vsnprintf(out_->text + pos_, room() + 1, format, args);
    if (n < 0) return -1;
    Advance(static_cast<size_t>(n));
    EscapeControls(start);
    return 0;
  }
  void PutNumber(int value) {
    if (room() < 1) return;
    int n = snprintf(out_->text + pos_, room() + 1, "%d", value);
    if (n > 0) Advance(static_cast<size_t>(n));
  }
  // Escapes what PutFormatted wrote from `start` on; a message with
  // nothing to escape is left as it is without copying.
  void EscapeControls(size_t start) {
    const char* begin = out_->text + start;
    const char* end = out_->text + pos_;
    if (PlainPrefixForLog(begin, static_cast<size_t>(end - begin)) == static_cast<size_t>(end - begin)) return;
    // Advance leaves this position after a cut, so it has to be noted before pos_ goes back to
    // start.
    const bool was_cut = pos_ == LogLine::kMaxLineChars - 1;
    // The escaped text needs a buffer of its own, as it is written back over the bytes it is read
    // from.
    const std::string escaped = EscapeControlsForLog(begin, static_cast<size_t>(end - begin));
    pos_ = start;
    const size_t n = std::min(escaped.size(), room());
    memcpy(out_->text + pos_, escaped.data(), n);
    // room() + 1 is more than fits, which makes Advance take its cut position.
    Advance(n < escaped.size() || was_cut ? room() + 1 : n);
  }
  void Finish() {
    out_->text[pos_] = '\0';
    out_->length = pos_;
  }

 private:
  // With room for 2 characters and the number 123 to print, n is 3 and the position goes to 32765,
  // one short of the limit of 32766, so only the "1" is kept.
  void Advance(size_t n) { pos_ = n <= room() ? pos_ + n : LogLine::kMaxLineChars - 1; }

  LogLine* out_;
  size_t pos_ = 0;
};

}  // namespace

std::vector<PatternToken> ParsePattern(const std::string& pattern, bool* has_time) {
  std::vector<PatternToken> tokens;
  bool time = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // A '%' at the very end has no field letter after it and stays a literal.
    if (c != '%' || i + 1 == pattern.size()) {
      tokens.push_back({kLiteral, c});
      continue;
    }
    char next = pattern[i + 1];
    if (next == '%') {
      tokens.push_back({kLiteral, '%'});
      ++i;
      continue;
    }
    int kind = KindOf(next);
    if (kind < 0) {
      tokens.push_back({kLiteral, '%'});
      tokens.push_back({kLiteral, next});
    } else {
      tokens.push_back({kind, 0});
      time = time || IsTimeKind(kind);
    }
    ++i;
  }
  if (has_time) *has_time = time;
  return tokens;
}

int FormatLine(const std::vector<PatternToken>& tokens, const LogRecord& record,
               const LogTime& time, va_list args, LogLine* out) {
  LineWriter w(out);
  // Levels outside 0..4 come only from a wrong call site; print them as '?'
  // rather than read past the tables.
  bool known_level = record.level >= 0 && record.level <= 4;
  for (const PatternToken& t : tokens) {
    switch (t.kind) {
      case kLiteral: w.PutChar(t.literal); break;
      case kMessage:
        // Finish is skipped here, so the length in out doesn't match its text and the line must
        // not be passed on.
        if (w.PutFormatted(record.format, args) != 0) return -1;
        break;
      case kThreadId: w.PutNumber(record.thread_id); break;
      case kName: w.PutWhole(record.name, strlen(record.name)); break;
      case kLevelName: {
        const char* n = known_level ? kLevelNames[record.level] : "?";
        w.PutWhole(n, strlen(n));
        break;
      }
      case kLevelLetter: w.PutChar(known_level ? kLevelLetters[record.level] : '?'); break;
      case kYear: w.PutDigits(time.year, 4, 10000); break;
      case kMonth: w.PutDigits(time.month, 2, 100); break;
      case kDay: w.PutDigits(time.day, 2, 100); break;
      case kHour: w.PutDigits(time.hour, 2, 100); break;
      case kMinute: w.PutDigits(time.minute, 2, 100); break;
      case kSecond: w.PutDigits(time.second, 2, 100); break;
      case kMillisecond: w.PutDigits(time.millisecond, 3, 1000); break;
      case kSourceFile: w.PutWhole(record.file, strlen(record.file)); break;
      case kSourceLine: w.PutNumber(record.line); break;
      default: break;
    }
  }
  w.Finish();
  return 0;
}

int CurrentThreadId() {
  thread_local int id = static_cast<int>(syscall(SYS_gettid));
  return id;
}

}  // namespace lm
