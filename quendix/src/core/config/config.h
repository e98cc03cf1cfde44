#ifndef QUENDIX_SRC_CORE_CONFIG_CONFIG_H_
#define QUENDIX_SRC_CORE_CONFIG_CONFIG_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/http/http_client_config.h"
#include "quendix/src/core/config/http_client_config.h"
#include "quendix/src/core/config/local_static_config.h"

namespace zq {

class Context;

// The values of Config that host threads read. Published as an immutable
// snapshot after each parse, so a host thread never sees a half-applied
// document.
struct ConfigHostView {
  bool EnableCloseSdk = true;
};

// The "cfg" section: configuration fetching, local cache, transport and DNS
// switches, private-protocol key material and HTTP-DNS addresses. Parsed and
// read on the network thread; host threads read HostView() only.
class Config : public LocalStaticConfig<Config> {
 public:
  static constexpr char kTag[] = "[Config]";
  static constexpr int32_t kMaxCpuMode = 3;
  static constexpr int32_t kMaxWinTimePeriod = 50;
  static constexpr uint64_t kHttpDnsExpireMs = 4294967284ull;

  // Public so that tests can parse onto fresh defaults; the library uses
  // LocalStaticConfig<Config>::Instance only.
  Config();
  ~Config() override;

  void Parse(cJSON* cfg) override;
  // "off" never expires; anything but eight digits has; otherwise expired
  // once today's local date (YYYYMMDD) is later than the date.
  bool IsExpired() const;
  // The host's configuration path when set, else LocalDefaultSavePath.
  std::string GetLocalPath() const;
  std::string GetUpdateURL() const { return UpdateURL; }
  static std::string GetLocalFileName() { return "localfile.cfg"; }

  std::shared_ptr<const ConfigHostView> HostView() const;

  std::string DomainPrefix = "conf-tarvik";
  std::string UpdateURL;
  int32_t UpdateInterval = 180000;
  int32_t RequestTimeout = 5000;
  int32_t FailRetryCount = 3;
  int32_t FailRetryDelay = 1000;
  bool EnableEncrypt = true;
  bool EnableCompress = false;
  bool RtmfpEnable = false;
  bool DisableHTTPLog = true;
  bool EnableCloseSdk = true;
  bool EnableInfoCallback = true;
  bool LocalEnable = true;
  int32_t WinTimePeriod = 0;
  int32_t LocalExpiredTime = 300000;
  int32_t LocalReadTimout = 50;
  std::string ConfigExpireDate = "off";
  int32_t CPUMode = 3;
  std::unique_ptr<HttpClientConfig> ClientConfig;
  bool ReadOldSdkConfig = true;
  bool ReportPath = true;
  std::string LocalDefaultSavePath;
  int32_t UseNatType = 1;
  bool EnableZQP = true;
  bool EnableErrorReBind = false;
  int32_t ReBindRetryMax = 10;
  int32_t ReBindInterval = 10;
  bool ZqtpEnable = false;
  bool EnableTrackerCluster = false;
  bool EnableZXSetNetworkChange = false;
  bool EnableHistoryConfig = false;
  int32_t HistoryConfigExpiredtime = 120000;
  bool EnableSingleDnsThread = false;
  bool EnableSingleDnsThreadLog = false;
  std::vector<uint8_t> PrivateKeyDict;
  int32_t PrivateKeyIndex = 2;
  std::string PrivateKey;  // never logged
  std::vector<std::string> HttpDnsIpCache;
  AsyncClientConfig HttpDnsClientConfig;
  bool EnableUPnP = false;
  // The running Context; attached before a "cfg" section is parsed and
  // cleared by that Context when it goes. Network thread only.
  Context* context = nullptr;

 private:
  void ParseKeyMaterial(cJSON* cfg);
  void PublishHostView();

  std::shared_ptr<const ConfigHostView> host_view_;  // atomic access only
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_CONFIG_H_
