#ifndef QUENDIX_SRC_CORE_STATS_STATS_HTTP_DNS_H_
#define QUENDIX_SRC_CORE_STATS_STATS_HTTP_DNS_H_

#include <cstdint>
#include <string>

#include "quendix/src/core/report/stats_base.h"

namespace zq {

// The "hd" record: how one HTTP-DNS query went. Built on the stack for each
// query, reported and destroyed; never sampled out.
class StatsHttpDns : public StatsBase {
 public:
  static constexpr int kKind = kStatsKindHttpDns;

  // StatsBase
  ReportRecord ToJson() override;
  int Kind() const override { return kKind; }

  std::string domain;        // "dm": the queried domains, comma-separated
  std::string address;       // "addr": the service address connected to
  int32_t query_result = 0;  // "hdqr": 0 answered, see HttpDnsQueryFacts
  int32_t client_error = 0;  // "cec": the HTTP client's error number
  int32_t status = 0;        // "hc": HTTP status
  int32_t rs = 0;            // "rs": domains the answer resolved
  int32_t query_time = 0;    // "hdqt": total ms
  int32_t dt = 0;            // resolve ms
  int32_t ct = 0;            // connect ms
  int32_t rt = 0;            // request ms
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_STATS_STATS_HTTP_DNS_H_
