#include "quendix/src/core/stats/stats_http_dns.h"

#include "quendix/src/core/stats/stats_json_writer.h"

namespace zq {

ReportRecord StatsHttpDns::ToJson() {
  // "hd" does not check its additions: a key that cannot be added is missing.
  StatsJsonWriter w(StatsJsonWriter::Mode::kUnchecked);
  w.Act("hd").Version().DeviceId().NetworkType().Upts();
  w.String("dm", domain).Number("hdqr", query_result).Number("hdqt", query_time);
  w.Number("cec", client_error).Number("hc", status).Number("rs", rs).String("addr", address);
  w.Number("dt", dt).Number("ct", ct).Number("rt", rt);
  w.ServerGroup();
  return w.Finish(kKind);
}

}  // namespace zq
