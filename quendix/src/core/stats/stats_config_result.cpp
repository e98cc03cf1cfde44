/*
 * Writes the result of a configuration update as a report record, first the fields shared by
 * reports, then the result's own values, and closes it under this record's kind.
 */
#include "quendix/src/core/stats/stats_config_result.h"

#include "quendix/src/core/stats/stats_json_writer.h"

namespace zq {

ReportRecord StatsConfigResult::ToJson() {
  StatsJsonWriter w;
  w.Act("conf").Version().Splat().DeviceId().NetworkType().Nat6().Nat().Upts();
  w.Number("r", r).Number("cec", cec).Number("hc", hc).Number("rl", rl).String("addr", addr);
  w.Number("qt", qt).Number("dt", dt).Number("ct", ct).Number("rt", rt);
  w.Number("rc", rc).Number("wc", wc).Number("qc", qc);
  w.ServerGroup().Info(info);
  return w.Finish(kKind);
}

// Assigns a fresh object, so the defaults live only in the member initializers and need no second
// list here.
void StatsConfigResult::Reset() { *this = StatsConfigResult(); }

}  // namespace zq
