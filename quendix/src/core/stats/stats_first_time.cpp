#include "quendix/src/core/stats/stats_first_time.h"

#include "quendix/src/core/stats/stats_json_writer.h"

namespace zq {

ReportRecord StatsFirstTime::ToJson() {
  // "fb" does not check its additions: a key that cannot be added is missing.
  StatsJsonWriter w(StatsJsonWriter::Mode::kUnchecked);
  w.Act("fb").Version().DeviceId().NetworkType().Upts().Url(u);
  w.Number("ft", ft).Number("r", r).Number("fb", fb);
  w.Number("dt", static_cast<double>(dt))
      .Number("ct", static_cast<double>(ct))
      .Number("rt", static_cast<double>(rt));
  w.Number("rc", rc).Number("hc", hc).String("ci", ci);
  return w.Finish(kKind);
}

}  // namespace zq
