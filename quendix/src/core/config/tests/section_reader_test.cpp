#include "quendix/src/core/config/section_reader.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quendix/src/core/config/key_table.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace {

using SectionJson = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

SectionJson Parse(const char* text) { return SectionJson(cJSON_Parse(text), &cJSON_Delete); }

TEST(SectionReader, RatioRanges) {
  using R = SectionReader::RatioRange;
  const double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    R range;
    double value;
    bool stored;
  };
  const Case cases[] = {
      {R::kAny, -1.0, true},          {R::kAny, 0.0, true},
      {R::kPositive, 0.0, false},     {R::kPositive, -0.5, false},
      {R::kPositive, 0.5, true},      {R::kPositive, kInf, true},
      {R::kPositiveFinite, kInf, false}, {R::kPositiveFinite, 0.5, true},
      {R::kPositiveFinite, 0.0, false},
      {R::kNonNegativeFinite, 0.0, true},  {R::kNonNegativeFinite, 1e10, true},
      {R::kNonNegativeFinite, -5.0, false}, {R::kNonNegativeFinite, kInf, false},
      {R::kNonNegativeFinite, -kInf, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.range) << " " << c.value);
    SectionJson object(cJSON_CreateObject(), &cJSON_Delete);
    cJSON_AddNumberToObject(object.get(), "r", c.value);
    SectionReader reader(object.get(), "[T]");
    double field = 7.0;
    reader.Ratio("r", "ratio", &field, c.range);
    if (c.stored) {
      EXPECT_EQ(field, c.value);
    } else {
      EXPECT_EQ(field, 7.0);
    }
  }
}

// The Drip sections list a set sorted, the River section as the array gave it.
TEST(SectionReader, IntSetLogOrder) {
  test::LogCapture log;
  SectionJson object = Parse(R"({"s":[3,1,3,2]})");
  SectionReader reader(object.get(), "[T]");
  std::set<int32_t> sorted;
  std::set<int32_t> in_order;
  reader.IntSet("s", "sorted", &sorted, SectionReader::SetLog::kSorted);
  reader.IntSet("s", "in_order", &in_order, SectionReader::SetLog::kInArrayOrder);
  EXPECT_EQ(sorted, (std::set<int32_t>{1, 2, 3}));
  EXPECT_EQ(in_order, sorted);
  EXPECT_GE(log.Find("[T] sorted = 1;2;3;"), 0);
  EXPECT_GE(log.Find("[T] in_order = 3;1;3;2;"), 0);
}

// Integers out of the 64-bit range saturate; the range test then applies.
TEST(SectionReader, Int64Saturates) {
  SectionJson object = Parse(R"({"big":1e30,"small":-1e30,"neg":-5})");
  SectionReader reader(object.get(), "[T]");
  int64_t big = 0, small = 0, neg = 9;
  reader.Int64("big", "big", &big, SectionReader::Range::kAny);
  reader.Int64("small", "small", &small, SectionReader::Range::kAny);
  reader.Int64("neg", "neg", &neg, SectionReader::Range::kNonNegative);
  EXPECT_EQ(big, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(small, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(neg, 9);
}

// Numbers past their type through the two helpers every settings section
// reads its numbers with (the peer sections' reader and the key tables):
// a 32-bit member takes the integer part saturated to the 32-bit range and
// then its range test, a 64-bit one the same saturated to 64 bits, the
// unsigned 64-bit form saturates at 2^64 and keeps the bit pattern of a
// negative (-1 is "no bound"). None of them reaches an undefined
// conversion (the sanitizer build runs this table).
TEST(SectionNumbers, PastTheirTypeSaturateThenRangeTest) {
  constexpr int32_t kI32Max = std::numeric_limits<int32_t>::max();
  constexpr int32_t kI32Min = std::numeric_limits<int32_t>::min();
  constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
  constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
  constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
  constexpr int32_t kKept = 7;
  struct Case {
    const char* number;
    int32_t any32, percent, non_negative;  // SectionReader::Int by range
    int64_t any64;                     // SectionReader::Int64
    int32_t table32;                   // key_table int form with a minimum of 1
    int64_t table64;                   // key_table int64 form (32-bit view, widened)
    uint64_t table_u64;                // key_table uint64 form
  } cases[] = {
      {"1e20", kI32Max, kKept, kI32Max, kI64Max, kI32Max, kI32Max, kU64Max},
      {"-1e20", kI32Min, kKept, kKept, kI64Min, kKept, kI32Min, uint64_t{1} << 63},
      {"9223372036854775808", kI32Max, kKept, kI32Max, kI64Max, kI32Max, kI32Max, uint64_t{1} << 63},
      {"18446744073709551616", kI32Max, kKept, kI32Max, kI64Max, kI32Max, kI32Max, kU64Max},
      {"65536", 65536, kKept, 65536, 65536, 65536, 65536, 65536},
      {"-1", -1, kKept, kKept, -1, kKept, -1, kU64Max},
      {"1.5", 1, 1, 1, 1, 1, 1, 1},
      {"0.5", 0, 0, 0, 0, kKept, 0, 0},
  };
  struct S {
    int32_t i32 = kKept;
    int64_t i64 = kKept;
    uint64_t u64 = kKept;
  };
  using F = key_table::Field<S>;
  const F fields[] = {
      {"a", "a", key_table::Form::kInt32, lm::kDebug, &S::i32, 1},
      {"b", "b", key_table::Form::kInt64, lm::kDebug, &S::i64},
      {"c", "c", key_table::Form::kUint64, lm::kDebug, &S::u64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    const std::string n = c.number;
    SectionJson object = Parse(("{\"v\":" + n + ",\"a\":" + n + ",\"b\":" + n + ",\"c\":" + n + "}").c_str());
    ASSERT_TRUE(object);
    SectionReader reader(object.get(), "[T]");
    int32_t any32 = kKept, percent = kKept, non_negative = kKept;
    int64_t any64 = kKept;
    reader.Int("v", "v", &any32, SectionReader::Range::kAny);
    reader.Int("v", "v", &percent, SectionReader::Range::kPercent);
    reader.Int("v", "v", &non_negative, SectionReader::Range::kNonNegative);
    reader.Int64("v", "v", &any64, SectionReader::Range::kAny);
    EXPECT_EQ(any32, c.any32);
    EXPECT_EQ(percent, c.percent);
    EXPECT_EQ(non_negative, c.non_negative);
    EXPECT_EQ(any64, c.any64);
    S s;
    key_table::Apply(&s, "[T]", fields, object.get());
    EXPECT_EQ(s.i32, c.table32);
    EXPECT_EQ(s.i64, c.table64);
    EXPECT_EQ(s.u64, c.table_u64);
  }
}

}  // namespace
}  // namespace zq
