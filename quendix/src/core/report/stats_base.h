#ifndef QUENDIX_SRC_CORE_REPORT_STATS_BASE_H_
#define QUENDIX_SRC_CORE_REPORT_STATS_BASE_H_

#include "quendix/src/core/report/report_record.h"

namespace zq {

// A statistics record. Producers own it and fill its fields; the report
// manager asks its kind, samples it and renders it at once through ToJson,
// keeping only the ReportRecord. Network thread only.
class StatsBase {
 public:
  virtual ~StatsBase() = default;
  // Renders the record as one JSON object. Not const: records with counters
  // end by calling Reset, so each report carries what accumulated since the
  // previous one.
  virtual ReportRecord ToJson() = 0;
  virtual int Kind() const = 0;
  // Clears what the record counts per report. The report manager also calls
  // it on records that sampling drops or that render empty.
  virtual void Reset() {}
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_REPORT_STATS_BASE_H_
