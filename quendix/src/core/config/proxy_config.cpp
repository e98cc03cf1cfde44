/*
 * Turns three JSON sections into proxy settings: process-wide limits and switches, the switch and
 * refusal lists that host threads consult, and per-domain task types. Small readers check type and
 * range before they touch a field, so a refused value leaves the earlier one in force and is
 * logged when it was a number. ProxyConfig and ProxyDomainConfig are changed in place.
 * ProxyConfigSingle is read by other threads, so its parser edits a private copy, compiles the
 * refusal rules from the new lists and only then swaps the finished record into a shared slot.
 */
#include "quendix/src/core/config/proxy_config.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdlib>
#include <utility>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/config/domain_config_tag.h"

namespace zq {
namespace {

// Accepted ranges of the document's numbers. A count bounds memory or work;
// a time is at most a day; the caches need room for one entry.
constexpr int64_t kMaxCacheEntries = 10000;
constexpr int64_t kMaxParserCount = 1000;
constexpr int64_t kMaxDashIds = 100000;
constexpr int64_t kMaxConcurrentRequests = 1000;
constexpr int64_t kMaxWindowMs = 86400000;
constexpr int64_t kMaxExceptionCount = 1000000;
// 1023 is the ten lowest bits set, which covers the highest stop bit the header declares, 512;
// 1024 would be refused.
constexpr int64_t kMaxStopMask = 1023;
// The largest limit in use here. ReadNumber casts to int32_t after the range check, so a limit
// above INT32_MAX would let an undefined conversion through.
constexpr int64_t kMaxChunkBytes = INT32_MAX;
constexpr int64_t kMaxOpenUrls = 100000;
constexpr int64_t kMaxTaskCount = 10000;

const char* ProxyBoolText(bool value) { return value ? "true" : "false"; }

bool ReadBool(cJSON* object, const char* key, bool* out) {
  cJSON* item = cJSON_GetObjectItem(object, key);
  // A missing key gives a null item, which cJSON's type checks answer with false, so absent and
  // mistyped end the same way. The numbers 0 and 1 are not taken as booleans.
  if (!cJSON_IsBool(item)) return false;
  *out = cJSON_IsTrue(item);
  return true;
}

// The number under key when it is one and lies in [min, max], truncated
// toward zero as any 32-bit document number; a number outside is logged and
// refused.
bool ReadNumber(cJSON* object, const char* tag, const char* key, const char* name, int64_t min,
                int64_t max, int32_t* out) {
  cJSON* item = cJSON_GetObjectItem(object, key);
  if (!cJSON_IsNumber(item)) return false;
  double value = item->valuedouble;
  // The finiteness test must come first because NaN compares false with both limits and would pass
  // them. Truncating before comparing makes the test judge the value that gets stored: with [1,
  // 1000], 1000.9 is accepted as 1000, while 0.9 becomes 0 and is refused.
  if (!std::isfinite(value) || std::trunc(value) < static_cast<double>(min) ||
      std::trunc(value) > static_cast<double>(max)) {
    ZLOG(lm::kWarn, "%s %s out of range [%lld, %lld]: %g", tag, name, static_cast<long long>(min),
         static_cast<long long>(max), value);
    return false;
  }
  *out = static_cast<int32_t>(value);
  return true;
}

void ProxyTakeBool(cJSON* object, const char* key, const char* name, bool* field) {
  if (!ReadBool(object, key, field)) return;
  ZLOG(lm::kInfo, "%s %s = %s", ProxyConfig::kTag, name, ProxyBoolText(*field));
}

// Reads into a local 32-bit value first, so one reader serves both the int32_t and the uint64_t
// fields and a refusal never touches the field. The callers' minimums are 0 or more, so the cast
// to an unsigned field cannot wrap.
template <typename T>
void TakeNumber(cJSON* object, const char* key, const char* name, int64_t min, int64_t max,
                T* field) {
  int32_t value = 0;
  if (!ReadNumber(object, ProxyConfig::kTag, key, name, min, max, &value)) return;
  *field = static_cast<T>(value);
  ZLOG(lm::kInfo, "%s %s = %d", ProxyConfig::kTag, name, value);
}

// The current "pxys" record. Replaced whole, never changed in place, so a
// reader's copy is always one consistent record. Never destroyed: a host
// thread may still rewrite a URL while the process runs its exit handlers.
std::shared_ptr<const ProxyConfigSingle>& SingleSlot() {
  // The first call stores a record of defaults, so readers get a complete one before a document
  // arrives. C++ runs this initialisation once even when two threads make the first call together.
  static auto* slot = new std::shared_ptr<const ProxyConfigSingle>(std::make_shared<ProxyConfigSingle>());
  return *slot;
}

// The text of an array element for the log: strings as they are, other
// values as JSON.
std::string ElementText(cJSON* element) {
  if (cJSON_IsString(element) && element->valuestring != nullptr) return element->valuestring;
  // cJSON allocates the printed text and the caller owns it, hence the copy into a string before
  // cJSON_free.
  char* printed = cJSON_PrintUnformatted(element);
  if (printed == nullptr) return std::string();
  std::string text = printed;
  cJSON_free(printed);
  return text;
}

// Clears before the type check, so a missing or mistyped list empties the set instead of keeping
// the old one. For ["a.com", 5, "", "a.com"] four elements are logged, with idx 0 to 3, and the
// set ends up with the single entry a.com.
void FillSet(cJSON* array, const char* what, const char* item_name, std::set<std::string>* out) {
  out->clear();
  if (!cJSON_IsArray(array)) return;
  int index = 0;
  cJSON* element = nullptr;
  cJSON_ArrayForEach(element, array) {
    ZLOG(lm::kInfo, "%s %s idx:%d, %s:%s", ProxyConfigSingle::kTag, what, index, item_name,
         ElementText(element).c_str());
    if (cJSON_IsString(element) && element->valuestring != nullptr &&
        element->valuestring[0] != '\0') {
      out->insert(element->valuestring);
    }
    // Counts skipped elements too, so the logged idx is the position in the document's array.
    ++index;
  }
}

}  // namespace

// Each key is handled on its own, so a refused one does not stop the rest. The listen_ and stop_
// fields have no key here and keep their values.
void ProxyConfig::Parse(cJSON* pxy) {
  if (!cJSON_IsObject(pxy)) return;
  ProxyTakeBool(pxy, "amp", "AllowMP3Parse", &AllowMP3Parse);
  ProxyTakeBool(pxy, "asu", "AllowSameURL", &AllowSameURL);
  TakeNumber(pxy, "scs", "SnapshotCacheSize", 1, kMaxCacheEntries, &SnapshotCacheSize);
  ProxyTakeBool(pxy, "ahr", "AllowHeadRequest", &AllowHeadRequest);
  ProxyTakeBool(pxy, "ezvoc", "EnableZvoChunk", &EnableZvoChunk);
  ProxyTakeBool(pxy, "ccfs", "CheckChunkFileSize", &CheckChunkFileSize);
  TakeNumber(pxy, "mcr", "MaxConcurrentRequest", 0, kMaxConcurrentRequests, &MaxConcurrentRequest);
  TakeNumber(pxy, "mhpc", "MaxHlsParserCount", 1, kMaxParserCount, &MaxHlsParserCount);
  TakeNumber(pxy, "mmhpc", "MaxMasterHlsParserCount", 1, kMaxParserCount,
             &MaxMasterHlsParserCount);
  TakeNumber(pxy, "mdpc", "MaxDashParserCount", 1, kMaxParserCount, &MaxDashParserCount);
  TakeNumber(pxy, "mddc", "MaxDashDIDCount", 1, kMaxDashIds, &MaxDashDIDCount);
  TakeNumber(pxy, "puss", "PreloadUrlSampleSize", 0, kMaxParserCount, &PreloadUrlSampleSize);
  TakeNumber(pxy, "eto", "ExceptionTimeout", 1, kMaxWindowMs, &ExceptionTimeout);
  TakeNumber(pxy, "emc", "ExceptionMaxCount", 0, kMaxExceptionCount, &ExceptionMaxCount);
  TakeNumber(pxy, "ert", "ExceptionRecoveryTime", 0, kMaxWindowMs, &ExceptionRecoveryTime);
  // A bit mask: the default 15 is 1 + 2 + 4 + 8, and a document sending 79 (15 + 64) adds
  // kStopPure to it.
  TakeNumber(pxy, "est", "EnableStopTask", 0, kMaxStopMask, &EnableStopTask);
  TakeNumber(pxy, "mcms", "ZvoChunkMaxSize", 0, kMaxChunkBytes, &ZvoChunkMaxSize);
  TakeNumber(pxy, "moul", "MaxOpenUrlList", 0, kMaxOpenUrls, &MaxOpenUrlList);
  TakeNumber(pxy, "mprtc", "MaxPreloadTaskCount", 0, kMaxTaskCount, &MaxPreloadTaskCount);
  TakeNumber(pxy, "mpltc", "MaxPlayTaskCount", 0, kMaxTaskCount, &MaxPlayTaskCount);
  ProxyTakeBool(pxy, "ebl", "EnableBufferLimit", &EnableBufferLimit);
  ProxyTakeBool(pxy, "asmpd", "AllowSameMPD", &AllowSameMPD);
  ProxyTakeBool(pxy, "up", "UsePct", &UsePct);
}

// The temporary shared_ptr keeps the record alive until the copy is complete, even if a new one is
// published meanwhile. The sets are copied in full; the compiled rules are shared.
ProxyConfigSingle GetProxyConfigSingle() { return *std::atomic_load(&SingleSlot()); }

void ParseProxyConfigSingle(cJSON* pxys) {
  if (!cJSON_IsObject(pxys)) return;
  constexpr const char* kTag = ProxyConfigSingle::kTag;
  // Only the network thread writes, so reading, changing and publishing a
  // copy cannot lose another writer's change.
  auto next = std::make_shared<ProxyConfigSingle>(*std::atomic_load(&SingleSlot()));
  // The scalar keys start from the previous record's values, so a missing one carries over, unlike
  // the two lists below.
  if (ReadBool(pxys, "ep", &next->EnableProxy)) {
    ZLOG(lm::kInfo, "%s EnableProxy = %s", kTag, ProxyBoolText(next->EnableProxy));
  }
  if (ReadNumber(pxys, kTag, "lti", "LocalTestInterval", 0, kMaxWindowMs,
                 &next->LocalTestInterval)) {
    ZLOG(lm::kInfo, "%s LocalTestInterval = %d", kTag, next->LocalTestInterval);
  }
  if (ReadBool(pxys, "svl", &next->SnapshotVerboseLog)) {
    ZLOG(lm::kDebug, "%s SnapshotVerboseLog = %s", kTag, ProxyBoolText(next->SnapshotVerboseLog));
  }
  if (ReadBool(pxys, "erwc", &next->ExceptionRewriteControl)) {
    ZLOG(lm::kInfo, "%s ExceptionRewriteControl = %s", kTag,
         ProxyBoolText(next->ExceptionRewriteControl));
  }
  // An object such as {"ep": false} therefore also clears both lists; a sender that wants to keep
  // them must repeat them.
  FillSet(cJSON_GetObjectItem(pxys, "fds"), "ForbidDomainSet", "domain", &next->ForbidDomainSet);
  FillSet(cJSON_GetObjectItem(pxys, "frs"), "ForbidRegexSet", "rule", &next->ForbidRegexSet);
  // Compiled after both sets are filled and before publishing, so a reader never sees rules that
  // belong to other lists.
  auto rules = std::make_shared<ForbidRules>(next->ForbidDomainSet, next->ForbidRegexSet);
  // Reported once here rather than on every rewrite; the rewrites skip such
  // a rule until a document replaces it.
  for (const ForbidRules::BrokenRule& broken : rules->BrokenRules()) {
    ZLOG(lm::kError, "%s ForbidRegexSet rule:%s invalid: %s", kTag, broken.rule.c_str(),
         broken.error.c_str());
  }
  // The move empties rules, so the broken rules have to be reported before it.
  next->forbid_rules = std::move(rules);
  // The slot may be touched only through atomic_load and atomic_store, since a plain access would
  // race with host threads. The old record lives until its last holder lets go.
  std::atomic_store(&SingleSlot(), std::shared_ptr<const ProxyConfigSingle>(std::move(next)));
}

ProxyDomainConfig::ProxyDomainConfig(std::string domain)
    : tag_(DomainConfigTag("ProxyDomainConfig", domain)) {}

void ProxyDomainConfig::Parse(cJSON* entry) {
  if (!cJSON_IsObject(entry)) return;
  struct Key {
    const char* key;
    const char* name;
    int32_t* field;
  };
  // The table points at this object's own fields, so it is built on each call and cannot be a
  // shared constant.
  const Key keys[] = {{"ptt", "PlayTaskType", &PlayTaskType},
                      {"dtt", "DownTaskType", &DownTaskType},
                      {"htt", "HlsTaskType", &HlsTaskType},
                      {"dstt", "DashTaskType", &DashTaskType}};
  for (const Key& k : keys) {
    // With limits 3 and 13, a "ptt" of 14 leaves PlayTaskType alone, while 13.7 is stored as 13.
    if (ReadNumber(entry, tag_.c_str(), k.key, k.name, kMinTaskType, kMaxTaskType, k.field)) {
      ZLOG(lm::kInfo, "%s %s = %d", tag_.c_str(), k.name, *k.field);
    }
  }
}

}  // namespace zq
