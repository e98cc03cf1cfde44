/*
 * Checks by table how close codes turn into peer status codes, how those fall into failure
 * categories, and how the categories end up as counters in a peer's stats.
 */
#include <gtest/gtest.h>

#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/swarm/peer_status_code.h"

namespace zq {
namespace {

TEST(PeerStatusCode, CloseCodeTable) {
  // Neighbouring values pin the range ends: -500 and -600 give 70, while -499 and -601 fall to 53.
  const std::pair<int32_t, int32_t> cases[] = {
      {305, 45},  {304, 45},  {306, 45},   {307, 43},   {308, 41},  {309, 42}, {310, 46},
      {311, 44},  {313, 44},  {301, 401},  {555, 655},  {1105, 1205}, {101, 1101}, {199, 1199},
      {108, 1108}, {200, 53}, {299, 53},   {-500, 70},  {-600, 70}, {-601, 53}, {-499, 53},
      {0, 53},    {3, 53},    {24, 53},    {22, 20},    {12, 46},   {1, 52},   {2, 56},
      {4, 55},    {6, 55},    {7, 55},     {9, 54},     {13, 54},   {14, 54},  {15, 62},
      {17, 63},   {18, 53},   {-7, 53},
  };
  for (const auto& [close, status] : cases) EXPECT_EQ(ToPeerStatusCode(close), status) << close;
}

TEST(PeerStatusCode, FailureCategories) {
  const std::pair<int32_t, int32_t> cases[] = {
      {51, 1}, {45, 2}, {20, 3}, {21, 3}, {22, 3}, {31, 3}, {33, 3}, {35, 3}, {43, 3}, {52, 3},
      {56, 3}, {70, 3}, {41, 4}, {42, 4}, {44, 4}, {46, 4}, {54, 4}, {62, 4}, {1108, 0}, {55, 0},
      {63, 0}, {53, -1},
  };
  for (const auto& [status, category] : cases) {
    EXPECT_EQ(PeerFailureCategory(status), category) << status;
  }
  CountPeerFailure(nullptr, 45);  // nothing to count into
  StatsPeerStats stats("u");
  CountPeerFailure(&stats, 53);
  // Status 53 has category -1, so it counts nowhere and leaves the stats unchanged.
  EXPECT_FALSE(stats.dirty());
  CountPeerFailure(&stats, 45);
  CountPeerFailure(&stats, 1108);
  EXPECT_TRUE(stats.dirty());
  const std::string json = stats.ToJson().payload;
  // Two failures were counted: 45 in category 2 and 1108 in category 0. The total is therefore 2
  // and each category holds 1.
  EXPECT_NE(json.find("\"ffp\":2"), std::string::npos) << json;
  EXPECT_NE(json.find("\"ffp2\":1"), std::string::npos) << json;
  EXPECT_NE(json.find("\"ffp0\":1"), std::string::npos) << json;
}

}  // namespace
}  // namespace zq
