/*
 * Holds the built-in configuration and overlays JSON documents on it one key at a time, so a
 * document carries only what it changes. Parse sends the plain values through helpers that check
 * type and range, and gives key material a step of its own that hands a changed key to the HTTP
 * context. It ends by publishing a snapshot, which other threads read instead of the live fields.
 * The remaining methods tell whether the settings have passed their expiry date and which
 * directory the local copy uses.
 */
#include "quendix/src/core/config/config.h"

#include <cjson/cJSON.h>

#include "quendix/netlib/base/digest.h"
#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/http/http_context.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/platform_hooks.h"
#include "quendix/src/core/config/config_cache_codec.h"
#include "quendix/src/core/config/library_data_directory.h"
#include "quendix/src/core/config/local_paths.h"

namespace zq {
namespace {

// Built-in values; documents from the configuration server replace them.
// https: the answer sets the device identity and the settings in force.
constexpr char kDefaultUpdateUrl[] = "https://conf.velunai.example/psdk_param?version=";
constexpr char kDefaultHttpDnsUrl[] = "http://httpdns.velunai.example:9090/multiDnsQuery";
constexpr uint8_t kDefaultPrivateKeyDict[16] = {0x3a, 0x91, 0x5c, 0x07, 0xe4, 0x28, 0xb6, 0x4f,
                                                0xd3, 0x62, 0x1e, 0xa9, 0x75, 0xc0, 0x8b, 0x14};
constexpr char kDefaultPrivateKey[] = "Qn8mN5uTa9Oz8NfY";
constexpr const char* kDefaultHttpDnsIps[18] = {
    "192.0.2.11",    "192.0.2.12",    "192.0.2.13",    "192.0.2.14",    "192.0.2.15",
    "192.0.2.16",    "198.51.100.21", "198.51.100.22", "198.51.100.23", "198.51.100.24",
    "198.51.100.25", "198.51.100.26", "203.0.113.31",  "203.0.113.32",  "203.0.113.33",
    "203.0.113.34",  "203.0.113.35",  "203.0.113.36"};

// Ranges of the configuration loop's numbers. A period or retry delay near 0
// would turn the check into a busy loop; a read timeout of minutes would
// hold the first check.
constexpr int32_t kMinUpdateIntervalMs = 1000;
constexpr int32_t kMinRequestTimeoutMs = 100;
constexpr int32_t kMaxRequestTimeoutMs = 600000;
constexpr int32_t kMaxFailRetryCount = 100;
constexpr int32_t kMinFailRetryDelayMs = 100;
// 86400000 ms is 24 hours, the longest pause a document can put between retries.
constexpr int32_t kMaxFailRetryDelayMs = 86400000;
constexpr int32_t kMaxLocalReadTimeoutMs = 60000;
// The zqp re-bind retry timer runs at this period (10 by default); 0 would spin.
constexpr int32_t kMinReBindIntervalMs = 10;

const char* BoolText(bool value) { return value ? "true" : "false"; }

// Only a JSON true or false counts: a missing key, the number 1 or the string "true" leaves the
// field as it was.
void TakeBool(cJSON* cfg, const char* key, const char* name, bool* field) {
  cJSON* item = cJSON_GetObjectItem(cfg, key);
  if (!cJSON_IsBool(item)) return;
  *field = cJSON_IsTrue(item);
  ZLOG(lm::kInfo, "[Config] %s = %s", name, BoolText(*field));
}

// Both bounds are inclusive, and a value outside them is refused, not clamped: with a minimum of
// 1000, 999 keeps the old value and 1000 is stored. The default bounds span the whole type, so a
// caller that gives none accepts whatever cJSON delivers.
void TakeInt(cJSON* cfg, const char* key, const char* name, int32_t* field,
             int32_t min = INT32_MIN, int32_t max = INT32_MAX) {
  cJSON* item = cJSON_GetObjectItem(cfg, key);
  if (!cJSON_IsNumber(item)) return;
  // cJSON truncates toward zero and clamps to the 32-bit range.
  int32_t value = item->valueint;
  if (value < min || value > max) {
    ZLOG(lm::kWarn, "[Config] %s = %d refused, out of range", name, value);
    return;
  }
  *field = value;
  ZLOG(lm::kInfo, "[Config] %s = %d", name, *field);
}

// Affects the log line only; the field receives the full text either way.
enum class Shown { kAsIs, kUrl };

// A URL may carry a token or a password: the log shows it masked.
void TakeString(cJSON* cfg, const char* key, const char* name, std::string* field,
                bool allow_empty, Shown shown = Shown::kAsIs) {
  cJSON* item = cJSON_GetObjectItem(cfg, key);
  if (!cJSON_IsString(item) || item->valuestring == nullptr) return;
  // Where empty text is not allowed it counts as an absent key, so a document cannot blank the
  // update URL, for example. Of the keys read through this helper, only "dp" may be set to empty.
  if (!allow_empty && item->valuestring[0] == '\0') return;
  *field = item->valuestring;
  ZLOG(lm::kInfo, "[Config] %s = %s", name,
       (shown == Shown::kUrl ? lm::UrlForLog(*field) : *field).c_str());
}

// A short fingerprint for the log: key material itself is never written.
std::string KeyFingerprint(const void* data, size_t size) {
  // Eight hex digits are 32 of the digest's 160 bits: different prints prove that the keys differ,
  // while equal prints only suggest that they match.
  return Sha1Hex(data, size).substr(0, 8);
}

}  // namespace

Config::Config()
    : UpdateURL(kDefaultUpdateUrl),
      ClientConfig(std::make_unique<HttpClientConfig>("ConfigConfig")),
      PrivateKeyDict(std::begin(kDefaultPrivateKeyDict), std::end(kDefaultPrivateKeyDict)),
      PrivateKey(kDefaultPrivateKey),
      HttpDnsIpCache(std::begin(kDefaultHttpDnsIps), std::end(kDefaultHttpDnsIps)),
      HttpDnsClientConfig("[Config]", "[AsyncClientConfig]", 0) {
  // The platform decides whether HTTP DNS is on before a document arrives. The address list is
  // filled in either case, so a document that turns the feature on later finds addresses to use.
  if (PlatformHooks::UseDefaultHttpDns()) {
    ClientConfig->use_http_dns = true;
    HttpDnsClientConfig.enable_private_protocol = true;
    HttpDnsClientConfig.http_dns_url = kDefaultHttpDnsUrl;
  }
  // Set outside the branch so that it also holds when a document supplies the HTTP-DNS settings
  // later. The value is about 49.7 days in milliseconds.
  HttpDnsClientConfig.dns_expire_ms = kHttpDnsExpireMs;
  // Publishing here means that HostView() has a snapshot to return even if no document is ever
  // parsed.
  PublishHostView();
}

Config::~Config() = default;

// Fields that a document does not mention keep their current value, not the built-in one, so
// successive documents add up. There is no rollback either: keys already applied stay applied when
// a later one is refused.
void Config::Parse(cJSON* cfg) {
  if (!cJSON_IsObject(cfg)) return;
  TakeString(cfg, "dp", "DomainPrefix", &DomainPrefix, true);
  TakeString(cfg, "uu", "UpdateURL", &UpdateURL, false, Shown::kUrl);
  TakeInt(cfg, "ui", "UpdateInterval", &UpdateInterval, kMinUpdateIntervalMs);
  TakeInt(cfg, "rt", "RequestTimeout", &RequestTimeout, kMinRequestTimeoutMs,
          kMaxRequestTimeoutMs);
  TakeInt(cfg, "frc", "FailRetryCount", &FailRetryCount, 0, kMaxFailRetryCount);
  TakeInt(cfg, "frd", "FailRetryDelay", &FailRetryDelay, kMinFailRetryDelayMs,
          kMaxFailRetryDelayMs);
  TakeBool(cfg, "ee", "EnableEncrypt", &EnableEncrypt);
  TakeBool(cfg, "ec", "EnableCompress", &EnableCompress);
  TakeBool(cfg, "dhl", "DisableHTTPLog", &DisableHTTPLog);
  TakeString(cfg, "exp", "ConfigExpireDate", &ConfigExpireDate, false);
  TakeBool(cfg, "le", "LocalEnable", &LocalEnable);
  TakeInt(cfg, "let", "LocalExpiredTime", &LocalExpiredTime, 0);
  TakeInt(cfg, "lrt", "LocalReadTimout", &LocalReadTimout, 0, kMaxLocalReadTimeoutMs);
  TakeBool(cfg, "re", "RtmfpEnable", &RtmfpEnable);
  TakeBool(cfg, "zte", "ZqtpEnable", &ZqtpEnable);
  TakeBool(cfg, "ecs", "EnableCloseSdk", &EnableCloseSdk);
  TakeInt(cfg, "cpu", "CPUMode", &CPUMode, 0, kMaxCpuMode);
  TakeBool(cfg, "rosc", "ReadOldSdkConfig", &ReadOldSdkConfig);
  TakeBool(cfg, "rp", "ReportPath", &ReportPath);
  cJSON* client = cJSON_GetObjectItem(cfg, "client");
  // Parses into the existing object and does not replace it, so a pointer to it held elsewhere
  // stays valid.
  if (cJSON_IsObject(client)) ClientConfig->Parse(client);
  TakeString(cfg, "ldsp", "LocalDefaultSavePath", &LocalDefaultSavePath, false);
  TakeBool(cfg, "etc", "EnableTrackerCluster", &EnableTrackerCluster);
  TakeBool(cfg, "ezsnc", "EnableZXSetNetworkChange", &EnableZXSetNetworkChange);
  TakeBool(cfg, "ehc", "EnableHistoryConfig", &EnableHistoryConfig);
  TakeInt(cfg, "hcet", "HistoryConfigExpiredtime", &HistoryConfigExpiredtime, 0);
  TakeBool(cfg, "ezqp", "EnableZQP", &EnableZQP);
  TakeBool(cfg, "eerb", "EnableErrorReBind", &EnableErrorReBind);
  TakeInt(cfg, "rbrm", "ReBindRetryMax", &ReBindRetryMax);
  TakeInt(cfg, "rbi", "ReBindInterval", &ReBindInterval, kMinReBindIntervalMs);
  TakeBool(cfg, "esdt", "EnableSingleDnsThread", &EnableSingleDnsThread);
  TakeBool(cfg, "esdtl", "EnableSingleDnsThreadLog", &EnableSingleDnsThreadLog);
  TakeInt(cfg, "unt", "UseNatType", &UseNatType);
  TakeInt(cfg, "wtp", "WinTimePeriod", &WinTimePeriod, 0, kMaxWinTimePeriod);
  TakeBool(cfg, "eic", "EnableInfoCallback", &EnableInfoCallback);
  ParseKeyMaterial(cfg);
  cJSON* hdip = cJSON_GetObjectItem(cfg, "hdip");
  if (cJSON_IsArray(hdip)) {
    // An array replaces the whole list, built-in addresses included. An empty array therefore
    // leaves no addresses, while a missing key leaves the list alone.
    HttpDnsIpCache.clear();
    cJSON* element = nullptr;
    cJSON_ArrayForEach(element, hdip) {
      // Elements other than strings have no meaning here.
      if (!cJSON_IsString(element) || element->valuestring == nullptr) continue;
      HttpDnsIpCache.emplace_back(element->valuestring);
      ZLOG(lm::kInfo, "[Config] add %s to HttpDnsIpCache", element->valuestring);
    }
  }
  cJSON* hdclient = cJSON_GetObjectItem(cfg, "hdclient");
  if (cJSON_IsObject(hdclient)) HttpDnsClientConfig.ParseCompact(hdclient);
  TakeBool(cfg, "eupnp", "EnableUPnP", &EnableUPnP);
  // Has to stay last: a view published earlier could miss values applied after it. Until this call
  // host threads go on reading the previous snapshot.
  PublishHostView();
}

// Takes dictionary, index and key first and hands them over together at the end, so the HTTP
// context is not given a new dictionary with an old index. A document that repeats the values in
// force leaves "changed" false and triggers no call.
void Config::ParseKeyMaterial(cJSON* cfg) {
  bool changed = false;
  cJSON* pkd = cJSON_GetObjectItem(cfg, "pkd");
  // An empty array is treated like a missing one, so the dictionary in force is not wiped.
  if (cJSON_IsArray(pkd) && cJSON_GetArraySize(pkd) > 0) {
    std::vector<uint8_t> dict;
    cJSON* element = nullptr;
    cJSON_ArrayForEach(element, pkd) {
      // An element that is no number becomes 0 and is not skipped, because skipping it would shift
      // every later byte to another position. The mask on the next line keeps the low eight bits:
      // 300 becomes 44 and -1 becomes 255.
      int value = cJSON_IsNumber(element) ? element->valueint : 0;
      dict.push_back(static_cast<uint8_t>(value & 0xff));
    }
    // The dictionary is key material: only its size and a fingerprint are logged.
    ZLOG(lm::kInfo, "[Config] PrivateKeyDict: %zu bytes, sha1 %s", dict.size(),
         KeyFingerprint(dict.data(), dict.size()).c_str());
    if (dict != PrivateKeyDict) {
      PrivateKeyDict = std::move(dict);
      changed = true;
    }
  }
  cJSON* pki = cJSON_GetObjectItem(cfg, "pki");
  if (cJSON_IsNumber(pki)) {
    ZLOG(lm::kInfo, "[Config] PrivateKeyIndex = %d, old = %d", pki->valueint, PrivateKeyIndex);
    // The comparison must come before the assignment below, which overwrites the old index.
    if (pki->valueint != PrivateKeyIndex) changed = true;
    PrivateKeyIndex = pki->valueint;
  }
  cJSON* pk = cJSON_GetObjectItem(cfg, "pk");
  if (cJSON_IsString(pk) && pk->valuestring != nullptr && pk->valuestring[0] != '\0' &&
      PrivateKey != pk->valuestring) {
    // Taken now because the next statement overwrites the old key, and the log line shows both
    // prints.
    std::string old_print = KeyFingerprint(PrivateKey.data(), PrivateKey.size());
    PrivateKey = pk->valuestring;
    ZLOG(lm::kInfo, "[Config] PrivateKey: %zu bytes, sha1 %s, old sha1 %s", PrivateKey.size(),
         KeyFingerprint(PrivateKey.data(), PrivateKey.size()).c_str(), old_print.c_str());
    changed = true;
  }
  // Both pointers are checked because documents can be applied with no Context attached; the new
  // values then just stay in the fields.
  if (changed && context != nullptr && context->http_context_ != nullptr) {
    // The key also serves as the IV.
    context->http_context_->SetPrivateKey(PrivateKeyDict, PrivateKey, PrivateKey, PrivateKeyIndex);
  }
}

bool Config::IsExpired() const {
  // Tested first, since "off" would fail the length check below and count as expired.
  if (ConfigExpireDate == "off") return false;
  if (ConfigExpireDate.size() != 8) return true;
  for (char c : ConfigExpireDate) {
    // With exactly eight digits on both sides, comparing the strings gives the same order as
    // comparing the dates, so no date parsing is needed.
    if (c < '0' || c > '9') return true;
  }
  std::string today = GetLocalTimeString().substr(0, 8);
  // Strictly greater: the configuration remains usable through the whole of its last day, in local
  // time.
  if (today > ConfigExpireDate) {
    ZLOG(lm::kInfo, "[Config] drop expired config: %s > %s", today.c_str(),
         ConfigExpireDate.c_str());
    return true;
  }
  return false;
}

std::string Config::GetLocalPath() const {
  // A document only names a folder below the library's own directory; the
  // host's folder, when given, is taken as it is.
  return ResolveCacheDirectory(LocalPaths::GetConfigPath(), LocalDefaultSavePath,
                               LibraryDataDirectory());
}

std::shared_ptr<const ConfigHostView> Config::HostView() const {
  // Pairs with the atomic store in PublishHostView. The caller gets its own reference, so its
  // snapshot stays alive and unchanged after a newer one is published.
  return std::atomic_load(&host_view_);
}

// Builds a new view each time and leaves the published one untouched, as readers may still hold
// it. A field added to ConfigHostView must be copied here too, or host threads would see only its
// default.
void Config::PublishHostView() {
  auto view = std::make_shared<ConfigHostView>();
  view->EnableCloseSdk = EnableCloseSdk;
  std::atomic_store(&host_view_, std::shared_ptr<const ConfigHostView>(std::move(view)));
}

}  // namespace zq
