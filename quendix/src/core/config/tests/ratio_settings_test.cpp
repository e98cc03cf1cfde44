// Peer settings that end up as unsigned counts: a value past what the count
// can hold is refused by its section or held in range where it is used,
// never converted out of its type.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "quendix/netlib/base/document_number.h"
#include "quendix/src/core/config/drip_config.h"
#include "quendix/src/core/config/river_config.h"
#include "quendix/src/core/config/tests/config_test_helper.h"

namespace zq {
namespace {

using test::ParseInto;

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

TEST(RatioSettings, RefusedOrHeldInTheirTarget) {
  const char* const values[] = {"1e999", "-5", "1e10", "-1"};
  // What the section keeps, as a double; the default when it refused.
  using Get = std::function<double(const std::string& doc)>;
  auto drip = [](std::function<double(const DripConfig&)> f) -> Get {
    return [f](const std::string& doc) {
      DripConfig c("[t][drip]");
      ParseInto(&c, doc);
      return f(c);
    };
  };
  auto river = [](std::function<double(const RiverConfig&)> f) -> Get {
    return [f](const std::string& doc) {
      RiverConfig c("[t][river]");
      ParseInto(&c, doc);
      return f(c);
    };
  };
  struct Row {
    const char* key;
    bool list;       // the value goes into a four-element list
    bool ratio;      // scales a count (else it is the count)
    Get get;
    double default_value;
  };
  const Row rows[] = {
      {"ilr", false, true, drip([](const DripConfig& c) { return c.inflight_low_ratio; }), 2.0},
      {"ihr", false, true, drip([](const DripConfig& c) { return c.inflight_high_ratio; }), 4.0},
      {"ilrc", true, true, drip([](const DripConfig& c) { return c.inflight_low_ratio_classes[0]; }), 1.0},
      {"ihrc", true, true, drip([](const DripConfig& c) { return c.inflight_high_ratio_classes[0]; }), 2.0},
      {"cpr", false, true, river([](const RiverConfig& c) { return c.connect_peers_ratio; }), 2.0},
      {"rib", false, false, river([](const RiverConfig& c) { return c.rcc_initial_bw; }), 1000},
      {"rpwt", false, false, river([](const RiverConfig& c) { return c.rcc_probe_wait_time; }), 50},
      {"rccpst", false, false, river([](const RiverConfig& c) { return c.rcc_probe_success_times; }), 1},
      {"rccdt", false, false, river([](const RiverConfig& c) { return c.rcc_decrease_times; }), 5},
  };
  for (const Row& row : rows) {
    for (const char* value : values) {
      SCOPED_TRACE(std::string(row.key) + " = " + value);
      const std::string v = row.list ? std::string("[") + value + ", 1, 2, 3]" : value;
      const double kept = row.get(std::string("{\"") + row.key + "\": " + v + "}");
      ASSERT_TRUE(std::isfinite(kept));
      ASSERT_GE(kept, 0.0);
      // Negative, or a ratio past every count it could scale: refused.
      const bool infinite = std::string(value) == "1e999";
      if (value[0] == '-' || (row.ratio && infinite)) {
        EXPECT_EQ(kept, row.default_value);
      }
      if (row.ratio) {
        // Where it is used: the count for a request of 8, held.
        const uint32_t count = CountHeldIn<uint32_t>(8 * kept);
        EXPECT_LE(static_cast<double>(count), 8 * kept + 1);
        if (8 * kept >= 4294967296.0) {
          EXPECT_EQ(count, kU32Max);
        }
      } else {
        EXPECT_LE(kept, static_cast<double>(kU32Max));
      }
    }
  }
}

TEST(RatioSettings, CountsHeldInTheirType) {
  const double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double product;
    uint32_t want;
  };
  const Case cases[] = {
      {8 * kInf, kU32Max},   {8 * -5.0, 0},       {8 * 1e10, kU32Max}, {-kInf, 0},
      {std::nan(""), 0},     {0.0, 0},            {8 * 2.5, 20},       {4294967295.9, kU32Max},
      {4294967296.0, kU32Max}, {0.99, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product);
    EXPECT_EQ(CountHeldIn<uint32_t>(c.product), c.want);
  }
  EXPECT_EQ(CountHeldIn<uint64_t>(1e30), std::numeric_limits<uint64_t>::max());
}

}  // namespace
}  // namespace zq
