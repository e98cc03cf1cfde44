// The text writer against cJSON itself: the same additions must print the
// same bytes, as records and tracker requests went out through cJSON before.
#include "quendix/netlib/base/json_text_writer.h"

#include <cjson/cJSON.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zq {
namespace {

// Applies each addition to a JsonTextWriter and to a cJSON tree.
class Both {
 public:
  // The top of stack_ is the container now open. The root stays at the bottom, so additions made
  // outside any Begin call land in it.
  Both() { stack_.push_back(root_); }
  // Deleting the root frees every item attached below it; the pointers in stack_ own nothing.
  ~Both() { cJSON_Delete(root_); }

  Both& String(const char* key, const std::string& value) {
    text_.String(key, value);
    // c_str() makes cJSON stop at the first NUL, while the writer gets the full std::string. The
    // two agree only if the writer stops there too: "before\0after" has to print as "before".
    Add(key, cJSON_CreateString(value.c_str()));
    return *this;
  }
  Both& Number(const char* key, double value) {
    text_.Number(key, value);
    Add(key, cJSON_CreateNumber(value));
    return *this;
  }
  Both& BeginObject(const char* key) {
    text_.BeginObject(key);
    cJSON* o = cJSON_CreateObject();
    // Attach first, push second: Add uses the top of the stack as parent, so the other order would
    // add the object to itself. BeginArray depends on the same order.
    Add(key, o);
    stack_.push_back(o);
    return *this;
  }
  Both& BeginArray(const char* key) {
    text_.BeginArray(key);
    cJSON* a = cJSON_CreateArray();
    Add(key, a);
    stack_.push_back(a);
    return *this;
  }
  Both& EndObject() {
    text_.EndObject();
    // Only leaves the container; its parent still owns it. Each End must pair with a Begin, since
    // one too many would pop the root and leave Add calling back() on an empty vector.
    stack_.pop_back();
    return *this;
  }
  Both& EndArray() {
    text_.EndArray();
    stack_.pop_back();
    return *this;
  }
  // (writer's text, cJSON's text)
  std::pair<std::string, std::string> Finish() {
    char* printed = cJSON_PrintUnformatted(root_);
    // The placeholder is not JSON, so a failed print shows up as a mismatch instead of building a
    // string from null.
    std::string want = printed != nullptr ? printed : "<print failed>";
    // The printed text comes from cJSON's own allocator and has to go back through it.
    cJSON_free(printed);
    return {text_.Finish(), want};
  }

 private:
  void Add(const char* key, cJSON* item) {
    // A null key marks an array element, so it belongs only directly inside BeginArray. With a
    // key, cJSON appends without looking for an equal one, and duplicates therefore all appear in
    // the expected text, in order.
    if (key != nullptr) {
      cJSON_AddItemToObject(stack_.back(), key, item);
    } else {
      cJSON_AddItemToArray(stack_.back(), item);
    }
  }

  cJSON* root_ = cJSON_CreateObject();
  std::vector<cJSON*> stack_;
  JsonTextWriter text_;
};

std::string AllControlBytes() {
  std::string s;
  // Starts at 1 because a zero byte would end the string for cJSON; the result is the 31 bytes
  // 0x01 to 0x1f.
  for (int c = 1; c < 0x20; ++c) s += static_cast<char>(c);
  return s;
}

TEST(JsonTextWriter, PrintsWhatCJsonPrints) {
  struct Case {
    const char* name;
    std::function<void(Both&)> build;
  };
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"empty object", [](Both&) {}},
      {"record head",
       [](Both& b) {
         b.String("act", "ti").String("v", "rv_3.0.36.7").String("splat", "win").String("pi", "");
         b.Number("nt", 1).Number("nat6", 0).Number("nat", -1).Number("upts", 1765950000123.0);
         b.String("u", "http://h.example/a/b.mp4?x=***").Number("fs", 0).Number("so", -1);
         b.String("info", "{\"cc\":0,\"tt\":2,\"s\":\"a/b\"}");
       }},
      {"escapes",
       [](Both& b) {
         b.String("quote\"key", "a\"b\\c/d").String("named", "\b\f\n\r\t");
         b.String("control", AllControlBytes()).String("del", "\x7f");
         b.String("utf8", "\xe4\xb8\xad\xe6\x96\x87 \xc3\xa9 \xf0\x9f\x8e\xac");
         // cJSON does not validate UTF-8 when printing, so the writer must pass broken sequences
         // through unchanged.
         b.String("bad utf8", "\xff\xfe\x80").String("", "empty key");
         b.String("nul", std::string("before\0after", 12));
         b.Number(std::string(48, 'k').c_str(), 1).Number(std::string(49, 'l').c_str(), 2);
         b.String(std::string(300, 'm').c_str(), "long key").BeginObject("n\"1").EndObject();
       }},
      {"integers",
       [](Both& b) {
         // Negative zero reveals which form was chosen: printed as an int it is 0, with %g it is
         // -0.
         b.Number("zero", 0).Number("negative zero", -0.0).Number("one", 1).Number("minus", -42);
         b.Number("int max", INT_MAX).Number("int min", INT_MIN);
         // The cast comes before the addition, as INT_MAX + 1 would overflow in int. The sum,
         // 2147483648, is the first whole number that no longer fits the int form.
         b.Number("past int max", static_cast<double>(INT_MAX) + 1);
         b.Number("below int min", static_cast<double>(INT_MIN) - 1);
         b.Number("u32 max", 4294967295.0).Number("5e9", 5000000000.0);
         b.Number("2^53", 9007199254740992.0).Number("2^53+2", 9007199254740994.0);
         // With 15 significant digits, 999999999999999 still prints in full, while 1e15 has one
         // digit more and turns into 1e+15.
         b.Number("1e15", 1e15).Number("1e15-1", 999999999999999.0).Number("1e16", 1e16);
         b.Number("u64 max", static_cast<double>(UINT64_MAX)).Number("1e21", 1e21);
         b.Number("-1e18", -1e18);
       }},
      {"doubles",
       [=](Both& b) {
         // 0.1 survives 15 digits, but a third does not and needs 17: 0.33333333333333331.
         b.Number("tenth", 0.1).Number("third", 1.0 / 3).Number("half", -2.5);
         b.Number("small", 1e-7).Number("tiny", 1.5e-300).Number("denormal", 4.9e-324);
         b.Number("dbl min", DBL_MIN).Number("dbl max", DBL_MAX).Number("-dbl max", -DBL_MAX);
         b.Number("rate", 123456.789).Number("pi", M_PI).Number("0.3", 0.1 + 0.2);
         // JSON has no spelling for these three, and cJSON prints null.
         b.Number("nan", kNaN).Number("inf", kInf).Number("-inf", -kInf);
       }},
      {"nesting",
       [](Both& b) {
         b.Number("nat6", 0).String("surl", "http://o.example/v.mp4");
         b.BeginObject("ci").String("v", "1.0").Number("ct", 4).EndObject();
         b.BeginObject("fi").EndObject();
         b.BeginArray("ps");
         b.BeginObject(nullptr).String("h", "e.example").Number("t", 1e10).EndObject();
         b.BeginObject(nullptr).String("h", "f.example").Number("s", -3).EndObject();
         b.EndArray();
         b.BeginArray("empty").EndArray();
         b.BeginArray("mixed").Number(nullptr, 1).String(nullptr, "x");
         // The first EndArray closes the unnamed inner array, the second closes "mixed".
         b.BeginArray(nullptr).EndArray().EndArray();
         // A member after all the closing shows that both sides are back in the root and still
         // place the comma correctly.
         b.Number("tt", 2);
       }},
      {"duplicate keys", [](Both& b) { b.Number("k", 1).Number("k", 2).String("k", "3"); }},
      {"past the first room",
       [](Both& b) {
         for (int i = 0; i < 60; ++i) b.Number("n", i + 0.25).String("s", "abc");
         // Each quote grows to two bytes when escaped, so 3000 of them print as 6000: room counted
         // from the input length alone would be too small.
         b.String("quotes", std::string(3000, '"')).String("plain", std::string(5000, 'p'));
         b.String(std::string(2500, 'k').c_str(), "long key").BeginArray("a");
         for (int i = 0; i < 300; ++i) b.Number(nullptr, -i * 1e-3);
         b.EndArray();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Both b;
    c.build(b);
    auto [got, want] = b.Finish();
    EXPECT_EQ(got, want);
  }
}

// Records wait in the report queue, up to its bound of them: each keeps
// about its own bytes, not the room the writer reserved or grew into.
TEST(JsonTextWriter, FinishedTextKeepsLittleSpareRoom) {
  // size_t{...} gives the list elements one common type, which a braced list in a range-for needs.
  for (size_t members : {size_t{0}, size_t{8}, size_t{60}, size_t{200}, size_t{1000}}) {
    SCOPED_TRACE(std::to_string(members) + " members");
    JsonTextWriter w;
    for (size_t i = 0; i < members; ++i) w.Number("member", static_cast<double>(i));
    const std::string text = w.Finish();
    EXPECT_LE(text.capacity() - text.size(), JsonTextWriter::kKeptSpareBytes);
  }
}

// Every number form cJSON chooses between (int, 15 digits, 17 digits, null),
// over seeded values of every magnitude and over raw bit patterns.
TEST(JsonTextWriter, NumbersMatchCJsonOverSeededValues) {
  // A new seed each run widens the coverage over time. The trace prints it, so a failing run can
  // be repeated by putting that value here.
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
  std::uniform_int_distribution<int> exponent(-320, 308);
  // Reaches past 2^53, where doubles no longer hold every integer and the cast to double rounds.
  std::uniform_int_distribution<int64_t> whole(-(int64_t{1} << 54), int64_t{1} << 54);
  for (int round = 0; round < 2000; ++round) {
    Both b;
    for (int i = 0; i < 10; ++i) {
      uint64_t bits = rng();
      double raw = 0;
      // Copies the bits without converting the value. About one pattern in 2048 has all exponent
      // bits set and is a NaN or infinity, so roughly ten of the 20000 draws take the null form.
      std::memcpy(&raw, &bits, sizeof(raw));
      b.Number("raw", raw);
      // Low exponents give denormals or zero; at 308 a mantissa beyond about 1.8 overflows to
      // infinity.
      b.Number("scaled", mantissa(rng) * std::pow(10.0, exponent(rng)));
      b.Number("whole", static_cast<double>(whole(rng)));
      // The mask keeps 48 bits and drops the sign: -1 becomes 281474976710655 and, divided,
      // 281474976710.655.
      b.Number("ms", static_cast<double>(whole(rng) & 0xffffffffffff) / 1000.0);
    }
    auto [got, want] = b.Finish();
    ASSERT_EQ(got, want);
  }
}

}  // namespace
}  // namespace zq
