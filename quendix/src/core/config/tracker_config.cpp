/*
 * Applies a "tkr" JSON section to the process-wide tracker settings and builds request URLs from
 * them. Parse walks small tables that tie a JSON key to a log name and a field, one table per
 * value type with its own acceptance rule. It also fills device facts in the shared Platform
 * object and passes the nested "client" object on to the HTTP client settings. The URL getters
 * combine the stored fields at call time, so a later document takes effect on the next call.
 */
#include "quendix/src/core/config/tracker_config.h"

#include <cjson/cJSON.h>

#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/platform_hooks.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/config/platform.h"

namespace zq {
namespace {

const char* TrackerTrueFalse(bool v) { return v ? "true" : "false"; }

}  // namespace

// Works as a partial update: a missing key, a wrong type or a refused value leaves its field as it
// was. Keys are independent, so one bad entry doesn't stop the others.
void TrackerConfig::Parse(cJSON* object) {
  if (!cJSON_IsObject(object)) return;
  auto find = [object](const char* key) { return cJSON_GetObjectItem(object, key); };

  struct Prefix {
    const char* key;
    const char* name;
    std::string* field;
  } const prefixes[] = {
      {"tdp", "TrackerDomainPrefix", &TrackerDomainPrefix},
      {"tsdp", "TrackerSKJDomainPrefix", &TrackerSKJDomainPrefix},
      {"tfdp", "TrackerFCPDomainPrefix", &TrackerFCPDomainPrefix},
  };
  for (const Prefix& p : prefixes) {
    const cJSON* item = find(p.key);
    // An unchanged prefix is skipped, so repeated documents don't log it again. The URLs below
    // have no such check and are logged each time.
    if (!cJSON_IsString(item) || *p.field == item->valuestring) continue;
    *p.field = item->valuestring;
    ZLOG(lm::kInfo, "%s %s = %s", kTag, p.name, p.field->c_str());
  }
  // Reuses the Prefix row type, but in a separate table because these values are logged through
  // UrlForLog.
  const Prefix urls[] = {
      {"tu", "TrackerURL", &TrackerURL},
      {"tgu", "TrackerFCPURL", &TrackerFCPURL},
      {"tgusdk", "TrackerFCPSDKURL", &TrackerFCPSDKURL},
      {"tcu", "TrackerClusterURL", &TrackerClusterURL},
      {"tsu", "TrackerSKJURL", &TrackerSKJURL},
  };
  for (const Prefix& u : urls) {
    const cJSON* item = find(u.key);
    if (!cJSON_IsString(item)) continue;
    *u.field = item->valuestring;
    ZLOG(lm::kInfo, "%s %s = %s", kTag, u.name, lm::UrlForLog(*u.field).c_str());
  }
  struct Timeout {
    const char* key;
    const char* name;
    int64_t* field;
  } const timeouts[] = {
      {"drt", "DNSResolveTimeout", &DNSResolveTimeout},
      {"ct", "ConnectTimeout", &ConnectTimeout},
      {"rt", "RequestTimeout", &RequestTimeout},
  };
  for (const Timeout& t : timeouts) {
    const cJSON* item = find(t.key);
    // A timeout of 0 or less would leave a tracker request hanging.
    if (!cJSON_IsNumber(item) || item->valueint <= 0) continue;
    *t.field = item->valueint;
    // Logs valueint and not the field: the field is int64_t, which %d can't print.
    ZLOG(lm::kInfo, "%s %s = %d", kTag, t.name, item->valueint);
  }
  // The level is part of the row because "dhl" is logged at debug level and the other switches at
  // info.
  struct Switch {
    const char* key;
    const char* name;
    bool* field;
    int level;
  } const switches[] = {
      {"ecr", "EnableConnectReuse", &EnableConnectReuse, lm::kInfo},
      {"dc", "DisbaleCjson", &DisbaleCjson, lm::kInfo},
      {"ec", "EnableCompress", &EnableCompress, lm::kInfo},
      {"ee", "EnableEncrypt", &EnableEncrypt, lm::kInfo},
      {"dhl", "DisableHTTPLog", &DisableHTTPLog, lm::kDebug},
  };
  auto apply_switch = [&](const Switch& s) {
    const cJSON* item = find(s.key);
    // Only JSON true and false count; a number such as 1 leaves the switch alone.
    if (!cJSON_IsBool(item)) return;
    *s.field = cJSON_IsTrue(item);
    ZLOG(s.level, "%s %s = %s", kTag, s.name, TrackerTrueFalse(*s.field));
  };
  for (const Switch& s : switches) apply_switch(s);
  struct Count {
    const char* key;
    const char* name;
    int32_t* field;
  } const counts[] = {
      {"psmc", "PeerStatusMaxCount", &PeerStatusMaxCount},
      {"rsmc", "ReportStatusMaxCount", &ReportStatusMaxCount},
      {"rsts", "ReportStatusTaskSkip", &ReportStatusTaskSkip},
      {"rsps", "ReportStatusPeerSkip", &ReportStatusPeerSkip},
      {"rcim", "RecordChunkInfoMax", &RecordChunkInfoMax},
  };
  for (const Count& c : counts) {
    const cJSON* item = find(c.key);
    // Negative counts make no sense; a skip of -1 would divide by zero.
    if (!cJSON_IsNumber(item) || item->valueint < 0) continue;
    *c.field = item->valueint;
    ZLOG(lm::kDebug, "%s %s = %d", kTag, c.name, *c.field);
  }
  // Handled apart from the table above because UseCppcCount is int64_t and the rows hold int32_t
  // pointers.
  if (const cJSON* item = find("ucppc"); cJSON_IsNumber(item) && item->valueint >= 0) {
    UseCppcCount = item->valueint;
    ZLOG(lm::kDebug, "%s UseCppcCount = %d", kTag, item->valueint);
  }
  const Switch more[] = {
      {"euru6", "EnableUseRU6Peer", &EnableUseRU6Peer, lm::kInfo},
      {"erh", "EnableReportHistory", &EnableReportHistory, lm::kInfo},
      {"erbkc", "EnableReportDUZKeepConnection", &EnableReportDUZKeepConnection, lm::kInfo},
  };
  for (const Switch& s : more) apply_switch(s);

  Platform& platform = Platform::Instance();
  struct Fact {
    const char* key;
    const char* name;
    std::string* field;
    // Plain function pointers, so a platform query runs only when its row is actually needed.
    std::string (*hook)();
  } const facts[] = {
      {"pca", "PhoneCPUArch", &platform.cpu_arch_, &PlatformHooks::GetPhoneCPUArch},
      {"pmdl", "PhoneModel", &platform.phone_model_, &PlatformHooks::GetPhoneModel},
      {"sysv", "SystemVersion", &platform.system_version_, &PlatformHooks::GetSystemVersion},
  };
  for (const Fact& f : facts) {
    // Needs a literal true and a field that is still empty. Once a hook has returned text it isn't
    // called again, and a later false doesn't clear the value.
    if (!cJSON_IsTrue(find(f.key)) || !f.field->empty()) continue;
    *f.field = f.hook();
    ZLOG(lm::kInfo, "%s %s = %s", kTag, f.name, f.field->c_str());
  }
  if (const cJSON* vps = find("vps"); cJSON_IsArray(vps)) {
    // Built aside and moved in at the end, so the array replaces the old set instead of adding to
    // it. [1280, "x", 1280, 64] gives {64, 1280}, and an empty array removes even the default
    // 1280.
    std::set<int32_t> sizes;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, vps) {
      if (!cJSON_IsNumber(e)) continue;
      sizes.insert(e->valueint);
      ZLOG(lm::kDebug, "%s ValidPieceSize = %d", kTag, e->valueint);
    }
    ValidPieceSize = std::move(sizes);
  }
  if (cJSON* c = find("client"); cJSON_IsObject(c)) client.Parse(c);
}

// The stored TrackerURL itself isn't changed, so a new prefix or suffix applies to the original
// URL and not to an earlier result.
std::string TrackerConfig::GetTrackerURL() const {
  return UrlUtils::ReplaceDomain(TrackerURL, TrackerDomainPrefix, domain_suffix);
}

std::string TrackerConfig::GetTrackerFCPURL() const {
  return UrlUtils::ReplaceDomain(TrackerFCPURL, TrackerFCPDomainPrefix, domain_suffix);
}

}  // namespace zq
