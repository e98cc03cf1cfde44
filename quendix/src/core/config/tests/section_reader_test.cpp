#include "quendix/src/core/config/section_reader.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace {

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

Json Parse(const char* text) { return Json(cJSON_Parse(text), &cJSON_Delete); }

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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.range) << " " << c.value);
    Json object(cJSON_CreateObject(), &cJSON_Delete);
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
  Json object = Parse(R"({"s":[3,1,3,2]})");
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
  Json object = Parse(R"({"big":1e30,"small":-1e30,"neg":-5})");
  SectionReader reader(object.get(), "[T]");
  int64_t big = 0, small = 0, neg = 9;
  reader.Int64("big", "big", &big, SectionReader::Range::kAny);
  reader.Int64("small", "small", &small, SectionReader::Range::kAny);
  reader.Int64("neg", "neg", &neg, SectionReader::Range::kNonNegative);
  EXPECT_EQ(big, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(small, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(neg, 9);
}

}  // namespace
}  // namespace zq
