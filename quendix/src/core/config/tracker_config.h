#ifndef QUENDIX_SRC_CORE_CONFIG_TRACKER_CONFIG_H_
#define QUENDIX_SRC_CORE_CONFIG_TRACKER_CONFIG_H_

#include <cstdint>
#include <set>
#include <string>

#include "quendix/src/core/config/config_cache_codec.h"
#include "quendix/src/core/config/http_client_config.h"
#include "quendix/src/core/config/local_static_config.h"

namespace zq {

// Process-wide settings of the tracker clients (section "tkr"). Read by the
// trackers and the tracker manager at the moment of use. Network thread only.
class TrackerConfig : public LocalStaticConfig<TrackerConfig> {
 public:
  static constexpr char kTag[] = "[TrackerConfig]";

  void Parse(cJSON* object) override;

  // The URL with its host replaced by prefix + the process-wide domain suffix
  // when both are set; the suffix is empty unless set, so as given.
  std::string GetTrackerURL() const;
  std::string GetTrackerFCPURL() const;

  // Tracker answers choose peers, sizes and a pattern, and the body cipher
  // is only obfuscation: the defaults use https with certificate checks.
  // A URL from a document is used as given.
  std::string TrackerDomainPrefix = "tseed";
  std::string TrackerFCPDomainPrefix = "tfcp";
  std::string TrackerSKJDomainPrefix = "tskj";
  std::string TrackerURL = "https://tseed.velunai.example/api/sdk/get_seeds";
  std::string TrackerSKJURL = "https://tskj.velunai.example/psdk/getseeds";
  std::string TrackerFCPURL = "https://tfcp.velunai.example/psdk/getseeds_v3";
  std::string TrackerFCPSDKURL = "https://tsdk.velunai.example/psdk/getsdks";
  std::string TrackerClusterURL = "https://tseed.velunai.example/api/sdk/get_seeds_async";
  int64_t DNSResolveTimeout = 3000;
  int64_t ConnectTimeout = 3000;
  int64_t RequestTimeout = 3000;
  int64_t UseCppcCount = 0;
  bool EnableConnectReuse = true;
  bool DisbaleCjson = true;
  bool EnableCompress = true;
  bool EnableEncrypt = true;
  bool EnableUseRU6Peer = false;
  bool DisableHTTPLog = true;
  int32_t PeerStatusMaxCount = 50;
  int32_t ReportStatusMaxCount = 0;
  int32_t ReportStatusTaskSkip = 0;
  int32_t ReportStatusPeerSkip = 0;
  int32_t RecordChunkInfoMax = 5;
  bool EnableReportHistory = false;
  bool EnableReportDUZKeepConnection = false;
  std::set<int32_t> ValidPieceSize{1280};
  HttpClientConfig client{"TrackerConfig"};
  // The local-files key pair of tracker request and reply bodies: a setting
  // with the default the servers share. Never logged.
  std::string local_files_key = kDefaultLocalFilesKey;
  std::string local_files_iv = kDefaultLocalFilesIv;
  // Process-wide domain suffix; never set in this system.
  std::string domain_suffix;

 private:
  friend struct LocalStaticConfig<TrackerConfig>;
  TrackerConfig() = default;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_TRACKER_CONFIG_H_
