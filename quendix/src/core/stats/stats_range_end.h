#ifndef QUENDIX_SRC_CORE_STATS_STATS_RANGE_END_H_
#define QUENDIX_SRC_CORE_STATS_STATS_RANGE_END_H_

#include <cstdint>
#include <string>

#include "quendix/src/core/report/stats_base.h"

namespace zq {

// The "re" record: the end of one byte range of an HTTP source. The source
// keeps one for its life and rewrites it at each range end; it is never
// reset, so fields it does not rewrite keep their last values.
class StatsRangeEnd : public StatsBase {
 public:
  static constexpr int32_t kKind = 1;

  // StatsBase
  ReportRecord ToJson() override;
  int32_t Kind() const override { return kKind; }

  std::string u;        // URL
  int32_t r = 0;        // range result code
  int32_t prc = 1;      // request count of the source
  int32_t crc = 0;      // use count of the connection
  std::string pri;      // peer address
  int32_t pt = 0;       // source type
  int32_t pro = 0;      // IP family: 1 IPv4, 2 IPv6
  std::string pid;      // source name
  int32_t rc = 1;
  uint64_t prt = 0;     // request time, steady ms
  int32_t tt = 0;
  std::string rid;      // request id the server sent
  std::string tcid;
  uint64_t rso = 0;     // range start
  uint64_t rs = 0;      // range size
  uint64_t fs = 0;      // file size
  uint64_t ds = 0;      // bytes received
  int32_t fhb = 0;
  int32_t hc = 0;       // HTTP status
  int32_t cec = 0;      // HTTP client error number
  int32_t dt = 0;       // resolve ms
  int32_t ct = 0;       // connect ms
  int32_t rt = 0;       // ms to the first response byte
  int32_t rdt = 0;      // ms to the first body byte
  int32_t fut = 0;      // total ms
  std::string info;     // JSON text; left out when empty
};

// The range result code of an HTTP client error number: time-outs -6,
// resolve -1 / -2, connect -3 / -4, malformed responses -5, others -7.
int MapHttpErrorCode(int client_error);

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_STATS_STATS_RANGE_END_H_
