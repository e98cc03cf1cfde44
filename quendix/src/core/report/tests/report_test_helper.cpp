#include "quendix/src/core/report/tests/report_test_helper.h"

#include <algorithm>
#include <iterator>

namespace zq {
namespace test {

void ScopedReportConfig::Reset() {
  ReportConfig& c = LocalStaticConfig<ReportConfig>::Instance();
  const ReportConfig d;
  c.DomainPrefix = d.DomainPrefix;
  c.URL = d.URL;
  c.Interval = d.Interval;
  c.Timeout = d.Timeout;
  c.MaxWorkers = d.MaxWorkers;
  c.MergeCount = d.MergeCount;
  c.RetryCount = d.RetryCount;
  c.RetryDelay = d.RetryDelay;
  c.FailReportInterval = d.FailReportInterval;
  c.MaxSaveCount = d.MaxSaveCount;
  c.MaxRecordCount = d.MaxRecordCount;
  c.EnableEncrypt = d.EnableEncrypt;
  c.EnableCompress = d.EnableCompress;
  c.DisableHTTPLog = d.DisableHTTPLog;
  c.EnableConnReuse = d.EnableConnReuse;
  c.EnableReportToEdge = d.EnableReportToEdge;
  c.EdgeScheduleURL = d.EdgeScheduleURL;
  c.EdgeRequestInterval = d.EdgeRequestInterval;
  c.EnableEdgeScheduleEncryption = d.EnableEdgeScheduleEncryption;
  c.LocalEnable = d.LocalEnable;
  c.LocalReadTimout = d.LocalReadTimout;
  c.MaxWriteFail = d.MaxWriteFail;
  c.WriteInterval = d.WriteInterval;
  c.MaxSaveTime = d.MaxSaveTime;
  c.CheckInterval = d.CheckInterval;
  c.DisableSample = d.DisableSample;
  c.CycleDisableReportPeer = d.CycleDisableReportPeer;
  c.EnableReportPeerStats = d.EnableReportPeerStats;
  std::copy(std::begin(d.SampleCounts), std::end(d.SampleCounts), std::begin(c.SampleCounts));
  c.GroupNumber = d.GroupNumber;
  c.NoEdgeKinds = d.NoEdgeKinds;
  c.EnableForceReport = d.EnableForceReport;
  c.UserGroup = d.UserGroup;
  c.UploadKey = d.UploadKey;
  c.UploadIv = d.UploadIv;
}

JsonPtr ParseJson(const std::string& text) { return JsonPtr(cJSON_Parse(text.c_str()), cJSON_Delete); }

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::vector<std::string> KeysOf(const cJSON* object) {
  std::vector<std::string> keys;
  for (const cJSON* item = object->child; item != nullptr; item = item->next) keys.push_back(item->string);
  return keys;
}

}  // namespace test
}  // namespace zq
