#ifndef QUENDIX_SRC_CORE_REPORT_RECORD_SINK_H_
#define QUENDIX_SRC_CORE_REPORT_RECORD_SINK_H_

#include <string>

namespace zq {

class StatsBase;

// Where statistics records go. The ReportManager is the one the Context
// wires; records that report on their own (the cycle statistics) know only
// this, not the manager. Network thread only.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // Samples and renders record at once; keeps no pointer to it.
  virtual void AddRecord(StatsBase* record, const std::string& owner_tag, bool force) = 0;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_REPORT_RECORD_SINK_H_
