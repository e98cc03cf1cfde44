#pragma once

#include <cstdarg>
#include <string>
#include <vector>

#include "quendix/netlib/log/log_line.h"
#include "quendix/netlib/log/log_time.h"

namespace lm {

// Token kinds of a line pattern ("%" + one character); literal characters
// are kLiteral with the character in `literal`.
enum PatternKind : int {
  kLiteral = 0,
  kMessage = 1,      // %v
  kThreadId = 2,     // %t
  kName = 3,         // %n
  kLevelName = 4,    // %l
  kLevelLetter = 5,  // %L
  kYear = 6,         // %Y
  kMonth = 7,        // %m
  kDay = 8,          // %d
  kHour = 9,         // %H
  kMinute = 10,      // %M
  kSecond = 11,      // %S
  kMillisecond = 12, // %e
  kSourceFile = 13,  // %s
  kSourceLine = 14,  // %#
};

struct PatternToken {
  int kind = kLiteral;
  char literal = 0;
};

// The pattern every sink of the library is created with.
extern const char kDefaultPattern[];

// Parses a pattern; *has_time is set when a date or time field occurs.
std::vector<PatternToken> ParsePattern(const std::string& pattern, bool* has_time);

// Everything one log call supplies to the formatter.
struct LogRecord {
  int level = 0;
  const char* name = "";
  const char* file = "";
  int line = 0;
  int thread_id = 0;
  const char* format = "";
};

// Formats one line into *out. `args` is consumed (pass a va_copy).
// Returns 0, or -1 when the C formatter rejects the message.
int FormatLine(const std::vector<PatternToken>& tokens, const LogRecord& record,
               const LogTime& time, va_list args, LogLine* out);

// The calling thread's id, read once per thread.
int CurrentThreadId();

}  // namespace lm
