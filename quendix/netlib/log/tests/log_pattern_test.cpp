/*
 * Checks how a pattern becomes tokens and how FormatLine fills a LogLine from them. Most tests go
 * through Format, which parses the pattern and passes its variable arguments on, with a fixed time
 * and record so the whole output can be compared. The later tests size the message relative to
 * LogLine::kMaxLineChars to reach the rules for a full line: a message is cut, other fields are
 * left out whole.
 */
#include "quendix/netlib/log/log_pattern.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <memory>
#include <string>

namespace lm {
namespace {

// Single-digit month, day, hour, minute and second, and a two-digit millisecond, make missing zero
// padding show up in the output.
LogTime FixedTime() {
  LogTime t;
  t.year = 2024;
  t.month = 3;
  t.day = 7;
  t.hour = 9;
  t.minute = 5;
  t.second = 1;
  t.millisecond = 42;
  return t;
}

// Returns FormatLine's result, 0 for success or -1 when the message cannot be formatted. The
// output is a pointer and the last named parameter because va_start needs one there that is not a
// reference.
int Format(const std::string& pattern, const LogRecord& record, const LogTime& time,
           LogLine* out, ...) {
  va_list args;
  va_start(args, out);
  int rc = FormatLine(ParsePattern(pattern, nullptr), record, time, args, out);
  va_end(args);
  return rc;
}

LogRecord Record(int level, const char* format) {
  LogRecord r;
  r.level = level;
  r.name = "lumo";
  r.file = "x.cpp";
  r.line = 77;
  r.thread_id = 1234;
  r.format = format;
  return r;
}

// An unknown field such as %q and a lone percent sign at the end are kept as written. A doubled
// percent sign is consumed as a pair first, so %%v prints %v and not the message.
TEST(LogPattern, FieldsAndLiterals) {
  struct Case {
    const char* name;
    const char* pattern;
    int level;
    std::string want;
  } cases[] = {
      {"default", kDefaultPattern, 3, "2024-03-07 09:05:01.042\t1234\tI lumo: hi 5\tx.cpp:77"},
      {"level names", "%l %l", 1, "error error"},
      {"level letter none", "%L", 0, "N"},
      {"level letter debug", "%L%l", 4, "Ddebug"},
      {"unknown field", "%q", 3, "%q"},
      {"trailing percent", "100%", 3, "100%"},
      {"double percent", "%%", 3, "%"},
      {"percent percent v", "%%v", 3, "%v"},
      {"plain", "abc", 3, "abc"},
      {"empty", "", 3, ""},
      {"source", "%s:%#", 2, "x.cpp:77"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_unique<LogLine>();
    ASSERT_EQ(0, Format(c.pattern, Record(c.level, "hi %d"), FixedTime(), out.get(), 5));
    EXPECT_EQ(c.want, std::string(out->text, out->length));
    // The terminating zero is not part of length, so callers may use the text either way.
    EXPECT_EQ('\0', out->text[out->length]);
  }
}

TEST(LogPattern, TimeFlagOnlyForDateAndTimeFields) {
  struct Case {
    const char* pattern;
    bool want;
  } cases[] = {
      {"%v %n %t %s %# %l %L %%", false}, {"%Y", true}, {"%m", true}, {"%d", true},
      {"%H", true}, {"%M", true}, {"%S", true}, {"%e", true}, {"%%Y", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // Starts as the opposite of the expected value, so ParsePattern has to store both true and
    // false; leaving the flag untouched would fail.
    bool has_time = !c.want;
    ParsePattern(c.pattern, &has_time);
    EXPECT_EQ(c.want, has_time);
  }
}

// Each number keeps its fixed width by dropping high digits: 12345 modulo 10000 is 2345, 123
// modulo 100 is 23, and 1999 modulo 1000 is 999.
TEST(LogPattern, FieldsWrapByModulo) {
  LogTime t = FixedTime();
  t.year = 12345;
  t.month = 123;
  t.millisecond = 1999;
  auto out = std::make_unique<LogLine>();
  ASSERT_EQ(0, Format("%Y|%m|%e", Record(3, ""), t, out.get()));
  EXPECT_EQ("2345|23|999", std::string(out->text, out->length));
}

// The message is cut one character short of the limit, which leaves room for a single literal. The
// tab after %v takes it, and the source file and line number no longer appear.
TEST(LogPattern, LongMessageIsCutAndOnlyOneLiteralFollows) {
  std::string message(40000, 'a');
  auto out = std::make_unique<LogLine>();
  ASSERT_EQ(0, Format(kDefaultPattern, Record(3, "%s"), FixedTime(), out.get(), message.c_str()));
  ASSERT_EQ(LogLine::kMaxLineChars, out->length);
  EXPECT_EQ(32766u, out->length);
  EXPECT_EQ('\t', out->text[out->length - 1]);
  EXPECT_EQ('a', out->text[out->length - 2]);
  EXPECT_EQ('\0', out->text[out->length]);
  EXPECT_EQ(std::string::npos, std::string(out->text, out->length).find("x.cpp"));
}

// Text from outside in a message never starts a line of its own: control
// characters and the UTF-8 line separators come out escaped, the pattern's
// own literals (the tab) stay.
TEST(LogPattern, ControlCharactersOfTheMessageAreEscaped) {
  struct Case {
    const char* name;
    std::string arg;
    std::string want;
  };
  // Some literals are split in two because a hex escape takes every hex digit that follows:
  // without the split, \x85 and b would be read as one number. Bytes 0x80 to 0x9f are escaped only
  // when they stand alone or encode U+0080 to U+009F. In e0 9b a0, an overlong form, 9b is
  // therefore escaped, while the same range inside a valid character stays.
  const Case cases[] = {
      {"line feed", "ok\n[ERROR] fake line", "ok\\n[ERROR] fake line"},
      {"carriage return and tab", "a\r\tb", "a\\r\\tb"},
      {"escape and delete", "\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"next line and separators", "a\xc2\x85" "b\xe2\x80\xa8" "c\xe2\x80\xa9", "a\\u0085b\\u2028c\\u2029"},
      {"UTF-8 text stays", "\xe2\x80\xa6 \xc2\xa0 \xe4\xb8\xad", "\xe2\x80\xa6 \xc2\xa0 \xe4\xb8\xad"},
      {"CSI as U+009B", "a\xc2\x9b" "2Kb", "a\\u009b2Kb"},
      {"CSI as a raw 0x9b byte", "a\x9b" "2Kb", "a\\x9b2Kb"},
      {"C1 range ends", "\xc2\x80\xc2\x9f\x80\x9f", "\\u0080\\u009f\\x80\\x9f"},
      {"C1 byte after a cut or overlong character", "\xe2\x80" "x\xc1\x9b\xe0\x9b\xa0",
       "\xe2\\x80x\xc1\\x9b\xe0\\x9b\xa0"},
      {"continuation bytes 0x80-0x9f inside characters stay", "\xe4\xb8\x80 \xf0\x9f\x98\x80 \xed\x9f\xbf",
       "\xe4\xb8\x80 \xf0\x9f\x98\x80 \xed\x9f\xbf"},
      {"other bytes of no character stay", "\xa0\xff\xc2", "\xa0\xff\xc2"},
      {"backslash stays", R"({"u":"http:\/\/h"})", R"({"u":"http:\/\/h"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_unique<LogLine>();
    ASSERT_EQ(0, Format("%v\t%#", Record(3, "got %s"), FixedTime(), out.get(), c.arg.c_str()));
    EXPECT_EQ("got " + c.want + "\t77", std::string(out->text, out->length));
  }
}

TEST(LogPattern, EscapedMessageIsCutLikeAnyOther) {
  // Before escaping, the message has kMaxLineChars - 2 characters and would fit. Each of the eight
  // line feeds becomes two characters, which makes it kMaxLineChars + 6, so the cut must go by the
  // escaped length.
  std::string message(LogLine::kMaxLineChars - 10, 'e');
  message += "\n\n\n\n\n\n\n\n";
  auto out = std::make_unique<LogLine>();
  ASSERT_EQ(0, Format("%v|", Record(3, "%s"), FixedTime(), out.get(), message.c_str()));
  EXPECT_EQ(LogLine::kMaxLineChars, out->length);
  const std::string line(out->text, out->length);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ('|', line.back());
}

// The two brackets and kMaxLineChars - 2 characters of message add up to exactly the limit, the
// largest line that loses nothing.
TEST(LogPattern, MessageThatExactlyFillsTheLineIsNotCut) {
  std::string message(LogLine::kMaxLineChars - 2, 'b');
  auto out = std::make_unique<LogLine>();
  ASSERT_EQ(0, Format("<%v>", Record(3, "%s"), FixedTime(), out.get(), message.c_str()));
  EXPECT_EQ(LogLine::kMaxLineChars, out->length);
  EXPECT_EQ('>', out->text[out->length - 1]);
}

// A field that does not fit is left out, but formatting goes on, so a shorter field after it can
// still be written.
TEST(LogPattern, LongFieldsAreSkippedWhole) {
  std::string message(LogLine::kMaxLineChars - 3, 'c');
  auto out = std::make_unique<LogLine>();
  // Three characters of room remain after the message: the 4-character name
  // is skipped, the 2-digit line number still fits.
  ASSERT_EQ(0, Format("%v%n%#", Record(3, "%s"), FixedTime(), out.get(), message.c_str()));
  EXPECT_EQ(LogLine::kMaxLineChars - 1, out->length);
  EXPECT_EQ("c77", std::string(out->text + out->length - 3, 3));
}

// One character of room is left after the message. Neither 77 nor 1234 fits, not even in part, and
// the literal bar then takes the last place.
TEST(LogPattern, CutNumberLeavesOnlyOneMoreCharacter) {
  std::string message(LogLine::kMaxLineChars - 1, 'd');
  auto out = std::make_unique<LogLine>();
  ASSERT_EQ(0, Format("%v%#%t|", Record(3, "%s"), FixedTime(), out.get(), message.c_str()));
  EXPECT_EQ(LogLine::kMaxLineChars, out->length);
  EXPECT_EQ("d|", std::string(out->text + out->length - 2, 2));
}

TEST(LogPattern, RejectedMessageFails) {
  // In the C locale the surrogate 0xD800 has no multibyte form, so %ls makes the C library's
  // formatting fail, and FormatLine must report that.
  setlocale(LC_ALL, "C");
  auto out = std::make_unique<LogLine>();
  const wchar_t bad[] = {static_cast<wchar_t>(0xD800), 0};
  EXPECT_EQ(-1, Format("%v", Record(3, "%ls"), FixedTime(), out.get(), bad));
}

// Level 7 lies beyond kDebug, which is 4; both the letter and the name fall back to a question
// mark.
TEST(LogPattern, OutOfRangeLevelDoesNotReadPastTables) {
  auto out = std::make_unique<LogLine>();
  ASSERT_EQ(0, Format("%L %l", Record(7, ""), FixedTime(), out.get()));
  EXPECT_EQ("? ?", std::string(out->text, out->length));
}

}  // namespace
}  // namespace lm
