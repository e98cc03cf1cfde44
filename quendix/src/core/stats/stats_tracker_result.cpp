/*
 * Renders one tracker request as the "tr" record by writing the public fields in a fixed key
 * order; the domain goes through lm::UrlForLog first, and no field is changed, so rendering again
 * repeats the same figures.
 */
#include "quendix/src/core/stats/stats_tracker_result.h"

#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/stats/stats_json_writer.h"

namespace zq {

ReportRecord StatsTrackerResult::ToJson() {
  StatsJsonWriter w(StatsJsonWriter::Mode::kText);
  w.Act("tr").Version().DeviceId().NetworkType().Nat6().Nat().Upts().Url(url);
  w.Number("tqr", query_result).Number("cec", client_error).Number("hc", status);
  w.Number("fqt", fqt).Number("rs", ipv4_peers).Number("rs6", ipv6_peers).Number("rpc", rpc);
  w.String("domain", lm::UrlForLog(domain)).String("addr", address);
  w.Number("dt", dt).Number("ct", ct).Number("rt", rt).Number("fs", static_cast<double>(fs));
  w.ServerGroup().Info(info);
  return w.Finish(kKind);
}

}  // namespace zq
