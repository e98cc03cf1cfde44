/*
 * Applies the "rpt" configuration section to the report settings and answers what is derived from
 * them: sample counts, force bits and the upload URL. RegisterReportSection ties the section to
 * Parse on the shared instance. Parse sends keys through small helpers that leave a field alone
 * when its key is absent or of the wrong type, so repeated sections add up on one object. The
 * group number has to be read before the user group is worked out, and the group picks the sample
 * object whose counts SampleCount later returns.
 */
#include "quendix/src/core/report/report_config.h"

#include <cjson/cJSON.h>
#include <xxhash.h>

#include <cmath>

#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/config/config_sections.h"
#include "quendix/src/core/config/platform.h"

namespace zq {
namespace {

// Endpoints of the report service and its edge schedule. TLS with peer and
// host name checks, like every other client of the library.
constexpr char kDefaultReportUrl[] = "https://report.velunai.example/o_live_p2p_mobilesdk";
constexpr char kDefaultEdgeScheduleUrl[] = "https://edge.velunai.example/schedule/node/list";
// Default upload key pair; the report receiver and the edge schedule service
// hold the same values.
constexpr char kDefaultUploadKey[] = "Vr3kT8pLw2Qz6NcY";
constexpr char kDefaultUploadIv[] = "Hj5mB9xRt1Ds4GfK";
constexpr char kDefaultEdgeScheduleSecret[] = "k3Jd9QwT5zLx2VbN8mRc4HyF7pGs1AeU";

// The process-wide domain suffix: nothing in this system sets it.
const std::string& DomainSuffix() {
  // Built on the first call and kept for the process, so handing out a reference is fine.
  static const std::string suffix;
  return suffix;
}

const char* BoolText(bool value) { return value ? "true" : "false"; }

// The integral value of a JSON number, clamped to the 64-bit range.
int64_t IntegerOf(const cJSON* item) {
  // cJSON keeps numbers as doubles, so integers beyond 2^53 may already be rounded here.
  double v = item->valuedouble;
  // NaN compares false with both bounds below and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  // The literal rounds to 2^63 as a double, one more than int64_t holds; >= therefore catches each
  // value too large for the cast.
  if (v >= 9223372036854775807.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  // The cast cuts toward zero: 1.9 gives 1, and -0.5 gives 0, which then passes a minimum of 0.
  return static_cast<int64_t>(v);
}

const cJSON* NumberItem(cJSON* rpt, const char* key) {
  // cJSON_GetObjectItem ignores the case of keys, so new keys must differ in more than case. A
  // missing key gives null, which cJSON_IsNumber answers with false.
  const cJSON* item = cJSON_GetObjectItem(rpt, key);
  return cJSON_IsNumber(item) ? item : nullptr;
}

void TakeBool(cJSON* rpt, const char* key, const char* name, bool* field) {
  const cJSON* item = cJSON_GetObjectItem(rpt, key);
  // Takes JSON true and false only; 1 or "true" leaves the field as it was.
  if (!cJSON_IsBool(item)) return;
  *field = cJSON_IsTrue(item);
  ZLOG(lm::kInfo, "[ReportConfig] %s = %s", name, BoolText(*field));
}

// A number >= min (or > 0 when positive_only) sets field.
void TakeUint(cJSON* rpt, const char* key, const char* name, uint64_t* field, int64_t min) {
  const cJSON* item = NumberItem(rpt, key);
  if (item == nullptr) return;
  int64_t value = IntegerOf(item);
  // Compared while still signed: after the cast below, -1 would look like a huge valid number.
  if (value < min) return;
  *field = static_cast<uint64_t>(value);
  ZLOG(lm::kInfo, "[ReportConfig] %s = %lld", name, static_cast<long long>(value));
}

// Any number; a negative one wraps to a huge unsigned value.
void TakeWrapping(cJSON* rpt, const char* key, const char* name, uint64_t* field) {
  const cJSON* item = NumberItem(rpt, key);
  if (item == nullptr) return;
  *field = static_cast<uint64_t>(IntegerOf(item));
  // Prints the stored value, so -1 in the section shows as 18446744073709551615.
  ZLOG(lm::kInfo, "[ReportConfig] %s = %llu", name, static_cast<unsigned long long>(*field));
}

// Returns true only when the field was written. It does not log by itself, so that callers can
// shorten a URL with UrlForLog first.
bool TakeString(cJSON* rpt, const char* key, std::string* field, bool allow_empty) {
  const cJSON* item = cJSON_GetObjectItem(rpt, key);
  if (!cJSON_IsString(item) || item->valuestring == nullptr) return false;
  if (!allow_empty && item->valuestring[0] == '\0') return false;
  *field = item->valuestring;
  return true;
}

// Ties a key of a sample object to the index in SampleCounts that its number goes to.
struct SampleKey {
  const char* key;
  int kind;
};
// Read in this order.
constexpr SampleKey kSampleKeys[] = {
    {"cy", kStatsKindCycle},        {"re", kStatsKindRangeEnd},    {"tr", kStatsKindTrackerResult},
    {"co", kStatsKindConfigResult}, {"ti", kStatsKindTaskInfo},    {"fb", kStatsKindFirstTime},
    {"to", kStatsKindTimeout},      {"ps", kStatsKindPeerStats},
};

}  // namespace

// ClientConfig is created here and not replaced by Parse, which uses it without a null check.
ReportConfig::ReportConfig()
    : URL(kDefaultReportUrl),
      EdgeScheduleURL(kDefaultEdgeScheduleUrl),
      ClientConfig(std::make_unique<HttpClientConfig>("ReportConfig")),
      UploadKey(kDefaultUploadKey),
      UploadIv(kDefaultUploadIv),
      EdgeScheduleSecret(kDefaultEdgeScheduleSecret) {}

ReportConfig::~ReportConfig() = default;

void ReportConfig::Parse(cJSON* rpt) {
  if (!cJSON_IsObject(rpt)) return;
  // Taken before "gn" is read, to tell further down whether this section changed the group number.
  uint32_t previous_group_number = GroupNumber;

  // An empty prefix is accepted, unlike an empty URL: it switches the host rebuilding in
  // GetReportUrl off.
  if (TakeString(rpt, "dp", &DomainPrefix, true)) {
    ZLOG(lm::kInfo, "[Config] DomainPrefix = %s", DomainPrefix.c_str());
  }
  if (TakeString(rpt, "uu", &URL, false))
    ZLOG(lm::kInfo, "[ReportConfig] URL = %s", lm::UrlForLog(URL).c_str());
  if (const cJSON* item = NumberItem(rpt, "ui")) {
    int64_t value = IntegerOf(item);
    // The minimum is cast to signed so that a negative value counts as too small. 999 is discarded
    // and the earlier interval stays; 1000 is taken.
    if (value < static_cast<int64_t>(kMinInterval)) {
      ZLOG(lm::kWarn, "[ReportConfig] Interval is too small (%lld < 1000), discard it.",
           static_cast<long long>(value));
    } else {
      Interval = static_cast<uint64_t>(value);
      ZLOG(lm::kInfo, "[ReportConfig] Interval = %lld", static_cast<long long>(value));
    }
  }
  TakeUint(rpt, "ut", "Timeout", &Timeout, 0);
  TakeUint(rpt, "mw", "MaxWorkers", &MaxWorkers, 0);
  TakeUint(rpt, "mc", "MergeCount", &MergeCount, 0);
  TakeUint(rpt, "rc", "RetryCount", &RetryCount, 0);
  TakeUint(rpt, "rd", "RetryDelay", &RetryDelay, 0);
  TakeBool(rpt, "ee", "EnableEncrypt", &EnableEncrypt);
  TakeBool(rpt, "ec", "EnableCompress", &EnableCompress);
  TakeBool(rpt, "dhl", "DisableHTTPLog", &DisableHTTPLog);
  TakeBool(rpt, "ecr", "EnableConnReuse", &EnableConnReuse);
  // The two intervals here need at least 1; a 0 is ignored and the earlier value stays.
  TakeUint(rpt, "ci", "CheckInterval", &CheckInterval, 1);
  TakeUint(rpt, "fei", "FailReportInterval", &FailReportInterval, 1);
  TakeUint(rpt, "msc", "MaxSaveCount", &MaxSaveCount, 0);
  cJSON* client = cJSON_GetObjectItem(rpt, "client");
  if (cJSON_IsObject(client)) ClientConfig->Parse(client);
  TakeBool(rpt, "erte", "EnableReportToEdge", &EnableReportToEdge);
  if (TakeString(rpt, "esu", &EdgeScheduleURL, false)) {
    ZLOG(lm::kInfo, "[ReportConfig] EdgeScheduleURL = %s", lm::UrlForLog(EdgeScheduleURL).c_str());
  }
  if (const cJSON* item = NumberItem(rpt, "eri")) {
    int64_t value = IntegerOf(item);
    if (value >= 0) {
      EdgeRequestInterval = static_cast<uint64_t>(value);
      ZLOG(lm::kInfo, "[ReportConfig] EdgeRequestInterval = %llu",
           static_cast<unsigned long long>(EdgeRequestInterval));
    }
  }
  TakeBool(rpt, "eese", "EnableEdgeScheduleEncryption", &EnableEdgeScheduleEncryption);
  TakeUint(rpt, "wi", "WriteInterval", &WriteInterval, 0);
  TakeUint(rpt, "mwf", "MaxWriteFail", &MaxWriteFail, 0);
  TakeBool(rpt, "le", "LocalEnable", &LocalEnable);
  TakeWrapping(rpt, "lrt", "LocalReadTimout", &LocalReadTimout);
  TakeWrapping(rpt, "mst", "MaxSaveTime", &MaxSaveTime);
  TakeBool(rpt, "dis", "DisableSample", &DisableSample);
  TakeBool(rpt, "cdrp", "CycleDisableReportPeer", &CycleDisableReportPeer);
  TakeBool(rpt, "erps", "EnableReportPeerStats", &EnableReportPeerStats);
  if (const cJSON* item = NumberItem(rpt, "efr")) {
    // Keeps the low 16 bits: 65537 becomes 1, and 31 sets all five force bits (1 + 2 + 4 + 8 +
    // 16).
    EnableForceReport = static_cast<uint16_t>(static_cast<uint64_t>(IntegerOf(item)) & 0xFFFFu);
    ZLOG(lm::kInfo, "[ReportConfig] EnableForceReport = %d", EnableForceReport);
  }
  if (const cJSON* item = NumberItem(rpt, "gn")) {
    // Keeps the low 32 bits, so 4294967296 becomes 0, which turns grouping off below.
    GroupNumber = static_cast<uint32_t>(static_cast<uint64_t>(IntegerOf(item)));
    ZLOG(lm::kDebug, "[ReportConfig] GroupNumber = %lld", static_cast<long long>(IntegerOf(item)));
  }
  cJSON* no_edge = cJSON_GetObjectItem(rpt, "ucne");
  if (cJSON_IsArray(no_edge)) {
    // Collected apart and swapped in at the end: a present array replaces the earlier set as a
    // whole, and an empty one clears it.
    std::set<int32_t> kinds;
    long long index = 0;
    for (const cJSON* element = no_edge->child; element != nullptr; element = element->next, ++index) {
      // The loop step still runs after this, so the logged index is the place in the array, not
      // among the numbers.
      if (!cJSON_IsNumber(element)) continue;
      kinds.insert(element->valueint);
      ZLOG(lm::kInfo, "[ReportConfig] get conf dev[%lld]: %lld", index,
           static_cast<long long>(element->valueint));
    }
    NoEdgeKinds.swap(kinds);
  }

  std::string sample_name = kDefaultSampleConfig;
  const std::string& device_id = Platform::Instance().device_id_;
  // Without a group number (it is the divisor below) or a device id there is no group, and the
  // default sample object is used.
  if (GroupNumber != 0 && !device_id.empty()) {
    if (GroupNumber != previous_group_number) {
      // The seed is fixed, so a device lands in the same group on each run while the number stays
      // the same. With 10 groups, a hash of 1000003 gives group 3 and the key "g_3"; groups run
      // from 0 to GroupNumber - 1.
      UserGroup = XXH32(device_id.data(), device_id.size(), 0) % GroupNumber;
    }
    // Looked up on each parse, not just when the group changes, as the section may name another
    // sample object for the same group.
    cJSON* groups = cJSON_GetObjectItem(rpt, "rbgs");
    if (cJSON_IsObject(groups)) {
      std::string key = "g_" + std::to_string(UserGroup);
      const cJSON* name = cJSON_GetObjectItem(groups, key.c_str());
      if (cJSON_IsString(name) && name->valuestring != nullptr) {
        sample_name = name->valuestring;
        ZLOG(lm::kInfo,
             "[ReportConfig] current user group = %s, report sample config name by group set = %s",
             key.c_str(), sample_name.c_str());
      } else {
        ZLOG(lm::kInfo, "[ReportConfig] current user group = %s not find config", key.c_str());
      }
    }
  }
  // A group's object that is missing falls back to the default one. The name check saves a second
  // try when the default itself has just failed; the earlier counts then stay.
  if (!ParseSampleConfig(rpt, sample_name) && sample_name != kDefaultSampleConfig) {
    ZLOG(lm::kInfo,
         "[ReportConfig] try parse report sample config fail: %s, now try parse config: rs",
         sample_name.c_str());
    ParseSampleConfig(rpt, kDefaultSampleConfig);
  }
}

bool ReportConfig::ParseSampleConfig(cJSON* rpt, const std::string& name) {
  cJSON* sample = cJSON_GetObjectItem(rpt, name.c_str());
  if (!cJSON_IsObject(sample)) {
    ZLOG(lm::kInfo, "[ReportConfig] parse report sample config : %s fail", name.c_str());
    return false;
  }
  for (const SampleKey& entry : kSampleKeys) {
    const cJSON* item = NumberItem(sample, entry.key);
    // A kind without its key keeps the count of an earlier parse, or 0 if there was none.
    if (item == nullptr) continue;
    SampleCounts[entry.kind] = item->valueint;
    ZLOG(lm::kInfo, "[ReportConfig] Sample type %d, sample count %d", entry.kind, item->valueint);
  }
  ZLOG(lm::kInfo, "[ReportConfig] parse report sample config : %s success", name.c_str());
  return true;
}

int32_t ReportConfig::SampleCount(int kind) const {
  // The listed cases also guard the array: a kind outside them returns 0 and is never used as an
  // index.
  switch (kind) {
    case kStatsKindCycle:
    case kStatsKindRangeEnd:
    case kStatsKindTaskInfo:
    case kStatsKindConfigResult:
    case kStatsKindTrackerResult:
    case kStatsKindFirstTime:
    case kStatsKindTimeout:
    case kStatsKindPeerStats:
      return SampleCounts[kind];
    default:
      return 0;
  }
}

// The result is meant to be tested against EnableForceReport. Cycle, first-time and timeout kinds
// have sample counts but no bit, so they get 0, which matches no setting.
uint16_t ReportConfig::ForceMask(int kind) {
  switch (kind) {
    case kStatsKindRangeEnd:
      return kForceRangeEnd;
    case kStatsKindTaskInfo:
      return kForceTaskInfo;
    case kStatsKindConfigResult:
      return kForceConfigResult;
    case kStatsKindTrackerResult:
      return kForceTrackerResult;
    case kStatsKindPeerStats:
      return kForcePeerStats;
    default:
      return 0;
  }
}

// Fills in the process-wide suffix; the other overload takes the suffix from the caller.
std::string GetReportUrl(const ReportConfig& config) { return GetReportUrl(config, DomainSuffix()); }

std::string GetReportUrl(const ReportConfig& config, const std::string& domain_suffix) {
  return UrlUtils::ReplaceDomain(config.URL, config.DomainPrefix, domain_suffix);
}

std::string GetReportFileName() { return "rfile"; }

void RegisterReportSection() {
  // The instance is fetched when a section arrives, so registering does not itself touch the
  // configuration object.
  RegisterConfigSection("rpt", [](ConfigUpdater*, cJSON* section) {
    LocalStaticConfig<ReportConfig>::Instance().Parse(section);
  });
}

}  // namespace zq
