#ifndef QUENDIX_SRC_CORE_CONFIG_PROXY_CONFIG_H_
#define QUENDIX_SRC_CORE_CONFIG_PROXY_CONFIG_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "quendix/src/core/config/forbid_rules.h"
#include "quendix/src/core/config/local_static_config.h"

struct cJSON;

namespace zq {

// Process-wide settings of the ProxyManager (section "pxy"). Parsed and read
// on the network thread only. Every number of a document is range-checked;
// a value outside its range leaves the field as it was.
class ProxyConfig : public LocalStaticConfig<ProxyConfig> {
 public:
  static constexpr char kTag[] = "[ProxyConfig]";

  // Stop bits: which task types a stop request ends (EnableStopTask).
  static constexpr int32_t kStopStellarGuru = 1;
  static constexpr int32_t kStopGuruDownMix = 2;
  static constexpr int32_t kStopGuruPlay = 4;
  static constexpr int32_t kStopGuruHls = 8;
  static constexpr int32_t kStopPure = 64;
  static constexpr int32_t kStopPureChunk = 128;
  static constexpr int32_t kStopGuruDash = 512;

  // Public so that tests can parse onto fresh defaults; the library uses
  // LocalStaticConfig<ProxyConfig>::Instance only.
  ProxyConfig() = default;

  void Parse(cJSON* pxy) override;

  std::string listen_ip = "127.0.0.1";
  uint16_t listen_port_base = 20017;
  uint16_t listen_try_count = 200;
  bool AllowMP3Parse = false;
  bool AllowSameURL = false;
  bool AllowHeadRequest = true;
  bool EnableZvoChunk = false;
  bool CheckChunkFileSize = false;
  bool EnableBufferLimit = false;
  bool AllowSameMPD = true;
  bool UsePct = false;
  uint64_t SnapshotCacheSize = 50;
  int32_t MaxConcurrentRequest = 10;  // 0 = no bound
  int32_t MaxHlsParserCount = 3;
  int32_t MaxMasterHlsParserCount = 3;
  int32_t MaxDashParserCount = 3;
  int32_t MaxDashDIDCount = 50;
  uint64_t PreloadUrlSampleSize = 3;
  uint64_t ExceptionTimeout = 30000;       // ms
  uint64_t ExceptionMaxCount = 0;          // 0 = window off
  uint64_t ExceptionRecoveryTime = 120000; // ms
  uint64_t ZvoChunkMaxSize = 5242880;      // bytes
  uint64_t MaxOpenUrlList = 0;             // 0 = off
  uint64_t MaxPreloadTaskCount = 10;
  uint64_t MaxPlayTaskCount = 20;
  int32_t stop_stellar_guru = kStopStellarGuru;
  int32_t stop_guru_down = kStopGuruDownMix;
  int32_t stop_guru_mix = kStopGuruDownMix;
  int32_t stop_guru_play = kStopGuruPlay;
  int32_t stop_guru_hls = kStopGuruHls;
  int32_t stop_pure = kStopPure;
  int32_t stop_pure_chunk = kStopPureChunk;
  int32_t stop_guru_dash = kStopGuruDash;
  int32_t EnableStopTask = 15;
};

// The process-wide switch of the proxy and the rewrite refusal lists
// (section "pxys"). The network thread rebuilds it; host threads take a
// consistent copy with GetProxyConfigSingle.
struct ProxyConfigSingle {
  static constexpr char kTag[] = "[ProxyConfigSingle]";

  bool EnableProxy = true;
  bool ExceptionRewriteControl = false;
  int32_t LocalTestInterval = 0;
  bool SnapshotVerboseLog = false;
  std::set<std::string> ForbidDomainSet;
  std::set<std::string> ForbidRegexSet;
  // Both sets compiled; rebuilt with them. Never null.
  std::shared_ptr<const ForbidRules> forbid_rules = std::make_shared<ForbidRules>();

  // Whether the rewrite must leave url to the host (see ForbidRules).
  ForbidRules::Verdict CheckForbidden(const std::string& url) const {
    return forbid_rules->Check(url);
  }
};

// A consistent copy of the current record; any thread.
ProxyConfigSingle GetProxyConfigSingle();
// Applies one "pxys" object; network thread. The two lists are rebuilt
// (emptied when absent) whenever the object is one.
void ParseProxyConfigSingle(cJSON* pxys);

// Default task types of one domain (an entry of section "pxyd"); held by the
// ConfigManager's registry and shared with readers. Network thread only.
class ProxyDomainConfig {
 public:
  // Task types the proxy knows; other values are refused at parse time.
  static constexpr int32_t kMinTaskType = 3;
  static constexpr int32_t kMaxTaskType = 13;

  explicit ProxyDomainConfig(std::string domain);

  void Parse(cJSON* entry);
  const std::string& tag() const { return tag_; }

  int32_t PlayTaskType = 3;   // modes 1 and 4
  int32_t DownTaskType = 11;  // mode 2 and every mode without its own field
  int32_t HlsTaskType = 8;    // mode 3
  int32_t DashTaskType = 13;  // mode 9

 private:
  std::string tag_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_PROXY_CONFIG_H_
