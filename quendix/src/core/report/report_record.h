#ifndef QUENDIX_SRC_CORE_REPORT_REPORT_RECORD_H_
#define QUENDIX_SRC_CORE_REPORT_REPORT_RECORD_H_

#include <string>

namespace zq {

// Record kinds: the number each record class reports through Kind. The report
// configuration samples by them; they are part of the upload format and are
// never renumbered.
enum StatsKind : int {
  kStatsKindCycle = 0,         // "cycle", sample key "cy"
  kStatsKindRangeEnd = 1,      // "re"
  kStatsKindTaskInfo = 2,      // "ti"
  kStatsKindConfigResult = 3,  // "conf", sample key "co"
  kStatsKindTrackerResult = 4, // "tr"
  kStatsKindFirstTime = 5,     // "fb"
  kStatsKindHttpDns = 6,       // "hd", never sampled out
  kStatsKindUnused7 = 7,       // no record class
  kStatsKindTimeout = 8,       // no record class; sample key "to"
  kStatsKindPeerStats = 9,     // "peer_stats", sample key "ps"
  kStatsKindCount = 10,        // kinds from here on are not counted
};

// One rendered record: what travels from AddRecord to the upload.
struct ReportRecord {
  std::string payload;  // one compact JSON object; empty when it could not be built
  int kind = 0;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_REPORT_REPORT_RECORD_H_
