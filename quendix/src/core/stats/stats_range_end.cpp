#include "quendix/src/core/stats/stats_range_end.h"

#include "quendix/src/core/stats/stats_json_writer.h"

namespace zq {

ReportRecord StatsRangeEnd::ToJson() {
  StatsJsonWriter w;
  w.Act("re").Version().Splat().DeviceId().NetworkType().Nat6().Nat().Upts().Url(u);
  // Doubles hold integers exactly up to 2^53, beyond any file offset.
  w.Number("r", r).Number("prc", prc).Number("crc", crc).String("pri", pri);
  w.Number("pt", pt).Number("pro", pro).String("pid", pid).Number("rc", rc);
  w.Number("prt", static_cast<double>(prt)).Number("tt", tt).String("rid", rid);
  w.String("tcid", tcid);
  w.Number("rso", static_cast<double>(rso))
      .Number("rs", static_cast<double>(rs))
      .Number("fs", static_cast<double>(fs))
      .Number("ds", static_cast<double>(ds));
  w.Number("fhb", fhb).Number("hc", hc).Number("cec", cec);
  w.Number("dt", dt).Number("ct", ct).Number("rt", rt).Number("rdt", rdt).Number("fut", fut);
  w.Info(info).ServerGroup();
  return w.Finish(kKind);
}

int MapHttpErrorCode(int client_error) {
  switch (client_error) {
    case 0:
      return 0;
    case 3:   // request time-out
    case 4:   // whole-request time-out
    case 20:  // receive time-out
      return -6;
    case 6:  // resolve failed
      return -1;
    case 7:  // resolve time-out
      return -2;
    case 8:   // connect failed
    case 35:  // certificate not accepted: a failed connect to the records
      return -3;
    case 9:  // connect time-out
      return -4;
    case 19:  // race connection sent data
    case 22:  // bad head
    case 23:  // body longer than announced
    case 24:  // bad chunk
      return -5;
    default:
      return -7;
  }
}

}  // namespace zq
