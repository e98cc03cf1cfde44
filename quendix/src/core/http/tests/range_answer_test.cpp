/*
 * Checks JudgeRangeAnswer, which weighs the head of an answer against the range that was asked.
 * Partial and Status build heads by hand, and Coded and WithRange add one header to such a head.
 * Each test fills a table of heads, asks and wanted verdicts and hands it to ExpectVerdicts, which
 * judges the rows one by one. Rows share no state, and several pin which rule wins when two apply.
 */
#include "quendix/src/core/http/range_answer.h"

#include <gtest/gtest.h>

namespace zq {
namespace {

// Both ends are inclusive: Partial(100, 199, 1000) is 100 bytes of a 1000-byte file.
RangeHead Partial(uint64_t start, uint64_t end, uint64_t total) {
  RangeHead head;
  head.status_code = 206;
  head.partial = true;
  head.range_start = start;
  head.range_end = end;
  head.file_size = total;  // 0: "bytes a-b/*"
  return head;
}

// Leaves partial and the range fields at their defaults, so Status(206, 100) stands for a 206
// whose range was not parsed.
RangeHead Status(int status, uint64_t length) {
  RangeHead head;
  head.status_code = status;
  head.file_size = length;
  return head;
}

// One row of a verdict table: what the source answered, what was asked.
struct VerdictCase {
  const char* name;
  RangeHead head;
  // In order: first byte, inclusive last byte (UINT64_MAX for an open end), known file size or 0,
  // then two flags. The first flag lets a coded body through, the second demands a known total;
  // rows with three values leave both at their defaults.
  RangeAsk ask;
  // Decides the verdict on a plain 200 or an error status: kOwnerDecides when true, kRefused when
  // false.
  bool takes_other;
  RangeVerdict want;
};

template <size_t N>
void ExpectVerdicts(const VerdictCase (&cases)[N]) {
  for (const VerdictCase& c : cases) {
    // The EXPECT line is shared by all rows, so the trace is what names the failing one; EXPECT_EQ
    // then lets the remaining rows run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JudgeRangeAnswer(c.head, c.ask, c.takes_other), c.want);
  }
}

TEST(JudgeRangeAnswer, TakesOnlyTheAskedBytes) {
  constexpr uint64_t kOpen = UINT64_MAX;
  // A short answer matches only if the file may end there. Asking 900-5000 of 1000 bytes accepts
  // 900-999, since 999 is the last byte, while 100-150 for 100-199 of 10000 fails. With an unknown
  // total, 0-99 for 0-4095 passes, but 0-4096 is one byte too long.
  const VerdictCase cases[] = {
      {"exact", Partial(100, 199, 1000), {100, 199, 0}, false, RangeVerdict::kMatch},
      {"open ask to the end", Partial(100, 999, 1000), {100, kOpen, 1000}, false,
       RangeVerdict::kMatch},
      {"ask past the end", Partial(900, 999, 1000), {900, 5000, 0}, false, RangeVerdict::kMatch},
      {"open ask, total unknown", Partial(100, 4000, 0), {100, kOpen, 0}, false,
       RangeVerdict::kMatch},
      {"total unknown, the file ends first", Partial(0, 99, 0), {0, 4095, 0}, false,
       RangeVerdict::kMatch},
      {"total unknown, past the asked end", Partial(0, 4096, 0), {0, 4095, 0}, false,
       RangeVerdict::kWrongLength},
      {"starts 4096 late", Partial(4196, 8291, 10000), {100, 8291, 0}, false,
       RangeVerdict::kWrongStart},
      {"longer than asked", Partial(100, 4195, 10000), {100, 199, 0}, false,
       RangeVerdict::kWrongLength},
      {"shorter than asked", Partial(100, 150, 10000), {100, 199, 0}, false,
       RangeVerdict::kWrongLength},
      {"short of the end of an open ask", Partial(100, 500, 1000), {100, kOpen, 0}, false,
       RangeVerdict::kWrongLength},
      {"another total", Partial(100, 199, 1001), {100, 199, 1000}, false,
       RangeVerdict::kOtherSize},
      {"unknown total against a known size", Partial(100, 199, 0), {100, 199, 1000}, false,
       RangeVerdict::kOtherSize},
      {"unparsed 206", Status(206, 100), {0, 99, 0}, true, RangeVerdict::kWrongLength},
      {"200 before the head", Status(200, 1000), {100, 199, 1000}, true,
       RangeVerdict::kOwnerDecides},
      {"200 after the head", Status(200, 1000), {100, 199, 1000}, false, RangeVerdict::kRefused},
      {"200 of the whole file after the head", Status(200, 1000), {0, kOpen, 1000}, false,
       RangeVerdict::kRefused},
      {"404 before the head", Status(404, 5), {0, 99, 0}, true, RangeVerdict::kOwnerDecides},
      {"503 after the head", Status(503, 5), {0, 99, 0}, false, RangeVerdict::kRefused},
  };
  ExpectVerdicts(cases);
}

// The key is lower case, the form in which the judge finds it.
RangeHead Coded(RangeHead head, const char* coding) {
  head.headers["content-encoding"] = coding;
  return head;
}

// An origin that compresses though identity was asked: a range of the coded
// stream is no range of the file, and a 200 of it is not the file.
TEST(JudgeRangeAnswer, RefusesContentCodedBodies) {
  // The gzip 206 rows have ranges that would otherwise match, so the coding must be checked before
  // a match is granted. Letter case, outer spaces and lists count: " GZip " and "identity, br" are
  // coded, while "Identity" and an empty value are not.
  const VerdictCase cases[] = {
      {"gzip 206", Coded(Partial(100, 199, 1000), "gzip"), {100, 199, 0}, false, RangeVerdict::kCoded},
      {"gzip 206 of the whole stream", Coded(Partial(0, 999, 1000), "gzip"), {0, UINT64_MAX, 0}, false,
       RangeVerdict::kCoded},
      {"gzip 200 before the head", Coded(Status(200, 1000), "gzip"), {0, 99, 0}, true, RangeVerdict::kCoded},
      {"a list of codings", Coded(Partial(0, 9, 10), "identity, br"), {0, 9, 0}, false, RangeVerdict::kCoded},
      {"letter case", Coded(Partial(0, 9, 10), " GZip "), {0, 9, 0}, false, RangeVerdict::kCoded},
      {"identity", Coded(Partial(0, 9, 10), "Identity"), {0, 9, 0}, false, RangeVerdict::kMatch},
      {"empty value", Coded(Partial(0, 9, 10), ""), {0, 9, 0}, false, RangeVerdict::kMatch},
      {"a coded error page is the owner's", Coded(Status(404, 30), "gzip"), {0, 99, 0}, true,
       RangeVerdict::kOwnerDecides},
      {"an owner that passes it on whole", Coded(Partial(0, 999, 1000), "gzip"), {0, UINT64_MAX, 0, true},
       false, RangeVerdict::kMatch},
  };
  ExpectVerdicts(cases);
}

// Sets the raw header only; the parsed range fields stay as they were, so a 200 has to be judged
// from the header text.
RangeHead WithRange(RangeHead head, const char* content_range) {
  head.headers["content-range"] = content_range;
  return head;
}

// A 206 of unknown total serves an owner that needs none; a 200 that names
// a part of the file is never the file, while one that names all of it is.
TEST(JudgeRangeAnswer, UnknownTotalsAndPartsUnderA200) {
  constexpr uint64_t kOpen = UINT64_MAX;
  // For a 200 the range must start at 0, reach the total and agree with the length: 0-4999/5000
  // with length 5000 is whole, with length 4000 it is not. A needed but unknown total gives
  // kNoTotal even where takes_other is true.
  const VerdictCase cases[] = {
      {"unknown total, no total needed", Partial(1000, 2999, 0), {1000, 2999, 0, false, false}, false,
       RangeVerdict::kMatch},
      {"unknown total, total needed", Partial(1000, 2999, 0), {1000, 2999, 0, false, true}, true,
       RangeVerdict::kNoTotal},
      {"unknown total, open ask, total needed", Partial(0, 4000, 0), {0, kOpen, 0, false, true}, true,
       RangeVerdict::kNoTotal},
      {"known total, total needed", Partial(1000, 2999, 5000), {1000, 2999, 0, false, true}, false,
       RangeVerdict::kMatch},
      {"200 with a part's range", WithRange(Status(200, 2000), "bytes 1000-2999/5000"), {1000, 2999, 0},
       true, RangeVerdict::kPartOf200},
      {"200 with a part's range, no length", WithRange(Status(200, 0), "bytes 1000-2999/5000"),
       {1000, 2999, 0}, true, RangeVerdict::kPartOf200},
      {"200 with an unknown total", WithRange(Status(200, 2000), "bytes 0-1999/*"), {0, kOpen, 0}, true,
       RangeVerdict::kPartOf200},
      {"200 with an unreadable range", WithRange(Status(200, 2000), "bytes x"), {0, kOpen, 0}, true,
       RangeVerdict::kPartOf200},
      {"200 with a range of the whole", WithRange(Status(200, 5000), "bytes 0-4999/5000"), {0, kOpen, 0},
       true, RangeVerdict::kOwnerDecides},
      {"200 with a range of the whole, other length", WithRange(Status(200, 4000), "bytes 0-4999/5000"),
       {0, kOpen, 0}, true, RangeVerdict::kPartOf200},
      {"404 with a range", WithRange(Status(404, 10), "bytes */5000"), {0, kOpen, 0}, true,
       RangeVerdict::kOwnerDecides},
  };
  ExpectVerdicts(cases);
}

// An answer without the file's bytes (a 1xx, 204, 205) is a source error on
// every road, asked by a range or whole, even from an owner that relays
// other statuses; a 304 stays the owner's (the player's own condition).
TEST(JudgeRangeAnswer, AnswersWithoutBytesAreNeverAnEmptySuccess) {
  constexpr uint64_t kOpen = UINT64_MAX;
  // kNoContent wins over both settings of takes_other: the 204 after the head is not kRefused, and
  // the others are not left to the owner.
  const VerdictCase cases[] = {
      {"204 to a range", Status(204, 0), {1000, 2999, 0}, true, RangeVerdict::kNoContent},
      {"204 to a whole ask", Status(204, 0), {0, kOpen, 0}, true, RangeVerdict::kNoContent},
      {"204 after the head", Status(204, 0), {1000, 2999, 5000}, false, RangeVerdict::kNoContent},
      {"205", Status(205, 0), {0, kOpen, 0}, true, RangeVerdict::kNoContent},
      {"101", Status(101, 0), {0, kOpen, 0}, true, RangeVerdict::kNoContent},
      {"304", Status(304, 0), {0, kOpen, 0}, true, RangeVerdict::kOwnerDecides},
  };
  ExpectVerdicts(cases);
}

}  // namespace
}  // namespace zq
