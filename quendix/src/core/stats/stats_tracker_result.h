#ifndef QUENDIX_SRC_CORE_STATS_STATS_TRACKER_RESULT_H_
#define QUENDIX_SRC_CORE_STATS_STATS_TRACKER_RESULT_H_

#include <cstdint>
#include <string>

#include "quendix/src/core/report/stats_base.h"

namespace zq {

// The "tr" record: how one tracker request went. The tracker client creates
// one per request, fills it when the request ends, reports and deletes it.
// Never reset: an event record keeps its fields.
class StatsTrackerResult : public StatsBase {
 public:
  static constexpr int kKind = kStatsKindTrackerResult;

  // StatsBase
  ReportRecord ToJson() override;
  int Kind() const override { return kKind; }

  std::string url;           // "u"
  int32_t query_result = 0;  // "tqr"
  int32_t client_error = 0;  // "cec": the HTTP client's error number
  int32_t status = 0;        // "hc": HTTP status
  int32_t ipv4_peers = 0;    // "rs": valid IPv4 peers in the answer
  int32_t ipv6_peers = 0;    // "rs6": valid IPv6 peers in the answer
  int32_t rpc = 0;           // "rpc"
  std::string domain;        // "domain"
  std::string address;       // "addr": the server address connected to
  int32_t fqt = 0;           // "fqt", ms
  int32_t dt = 0;            // "dt": resolve ms
  int32_t ct = 0;            // "ct": connect ms
  int32_t rt = 0;            // "rt": request ms
  uint64_t fs = 0;           // "fs"
  std::string info;          // "info": a JSON text, left out when empty
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_STATS_STATS_TRACKER_RESULT_H_
