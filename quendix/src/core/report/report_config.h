#ifndef QUENDIX_SRC_CORE_REPORT_REPORT_CONFIG_H_
#define QUENDIX_SRC_CORE_REPORT_REPORT_CONFIG_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "quendix/src/core/config/http_client_config.h"
#include "quendix/src/core/config/local_static_config.h"
#include "quendix/src/core/report/report_record.h"

struct cJSON;

namespace zq {

// The "rpt" section: where and how uploads go, sampling, merging, retries,
// the failed-report store and edge nodes. Only keys that are present with the
// right type and range change a value. Parsed and read on the network thread.
class ReportConfig : public LocalStaticConfig<ReportConfig> {
 public:
  static constexpr char kTag[] = "[ReportConfig]";
  static constexpr char kDefaultSampleConfig[] = "rs";
  static constexpr uint64_t kMinInterval = 1000;
  // Force bits of EnableForceReport per kind; kinds without a bit ignore force.
  static constexpr uint16_t kForceRangeEnd = 1;
  static constexpr uint16_t kForceTaskInfo = 2;
  static constexpr uint16_t kForceConfigResult = 4;
  static constexpr uint16_t kForceTrackerResult = 8;
  static constexpr uint16_t kForcePeerStats = 16;

  // Public so that tests can parse onto fresh defaults; the library uses
  // LocalStaticConfig<ReportConfig>::Instance only.
  ReportConfig();
  ~ReportConfig() override;

  void Parse(cJSON* rpt) override;
  // Reads the sample counts of the object `name` inside rpt; false when
  // there is no such object (the counts stay).
  bool ParseSampleConfig(cJSON* rpt, const std::string& name);
  // The sample count of a kind (0 for kinds without a sample key).
  int32_t SampleCount(int kind) const;
  // The force bit of a kind, 0 when it has none.
  static uint16_t ForceMask(int kind);

  std::string DomainPrefix = "sdkgen";
  std::string URL;
  uint64_t Interval = 3000;
  uint64_t Timeout = 5000;
  uint64_t MaxWorkers = 3;
  uint64_t MergeCount = 10;
  uint64_t RetryCount = 0;
  uint64_t RetryDelay = 2000;
  uint64_t FailReportInterval = 1000;
  uint64_t MaxSaveCount = 50;
  uint64_t MaxRecordCount = 50000;  // no key
  bool EnableEncrypt = true;
  bool EnableCompress = true;
  bool DisableHTTPLog = true;
  bool EnableConnReuse = false;
  bool EnableReportToEdge = false;
  std::string EdgeScheduleURL;
  uint64_t EdgeRequestInterval = 60000;
  bool EnableEdgeScheduleEncryption = false;
  bool LocalEnable = false;
  uint64_t LocalReadTimout = 50;
  uint64_t MaxWriteFail = 3;
  uint64_t WriteInterval = 5000;
  uint64_t MaxSaveTime = 86400000;
  uint64_t CheckInterval = 120000;
  bool DisableSample = false;
  bool CycleDisableReportPeer = false;
  bool EnableReportPeerStats = false;
  int32_t SampleCounts[kStatsKindCount] = {};  // by kind; 6 and 7 stay 0
  uint32_t GroupNumber = 0;
  std::set<int32_t> NoEdgeKinds;
  uint16_t EnableForceReport = 0;
  std::unique_ptr<HttpClientConfig> ClientConfig;
  uint32_t UserGroup = 0;  // computed
  // The upload key pair (16 + 16 ASCII bytes, used as raw AES-128 key and IV),
  // shared with the report receiver and the edge schedule service. Never
  // logged.
  std::string UploadKey;
  std::string UploadIv;
  // The 32-character secret the edge schedule service checks the request's
  // signature with; never sent and never logged.
  std::string EdgeScheduleSecret;
};

// URL with its host rebuilt from DomainPrefix and the process-wide domain
// suffix; URL itself while either is empty.
std::string GetReportUrl(const ReportConfig& config);
std::string GetReportUrl(const ReportConfig& config, const std::string& domain_suffix);
// The name of the failed-report file.
std::string GetReportFileName();
// Makes the configuration updater apply the "rpt" section to ReportConfig.
// The composition root calls it once per process.
void RegisterReportSection();

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_REPORT_REPORT_CONFIG_H_
