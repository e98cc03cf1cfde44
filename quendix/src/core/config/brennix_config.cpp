/*
 * Applies one JSON object to the add-on settings in place, each member on its own, so one refused
 * value does not stop the rest. Console settings are handed on to a singleton, while the domain
 * list is rebuilt from scratch with a separate HttpConfig for each entry.
 */
#include "quendix/src/core/config/brennix_config.h"

#include <cjson/cJSON.h>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/config/console_config.h"
#include "quendix/src/core/config/http_config.h"

namespace zq {

void BrennixConfig::Parse(cJSON* object) {
  if (!cJSON_IsObject(object)) return;
  cJSON* cons = cJSON_GetObjectItem(object, "cons");
  if (cJSON_IsObject(cons)) LocalStaticConfig<ConsoleConfig>::Instance().Parse(cons);

  cJSON* ci = cJSON_GetObjectItem(object, "ci");
  if (cJSON_IsNumber(ci)) {
    // A refused value leaves the previous interval in force instead of being raised to the
    // minimum: 99 changes nothing, 100 is taken.
    if (ci->valueint < kMinCheckIntervalMs) {
      ZLOG(lm::kWarn, "%s check_interval %d refused, below %d ms", kTag, ci->valueint,
           kMinCheckIntervalMs);
    } else {
      check_interval = ci->valueint;
      ZLOG(lm::kInfo, "%s check_interval = %d", kTag, check_interval);
    }
  }
  cJSON* dhl = cJSON_GetObjectItem(object, "dhl");
  if (cJSON_IsBool(dhl)) {
    disable_http_log = cJSON_IsTrue(dhl);
    ZLOG(lm::kDebug, "%s disable_http_log = %s", kTag, disable_http_log ? "true" : "false");
  }

  cJSON* pcd = cJSON_GetObjectItem(object, "pcd");
  // Leaving here keeps the current list when "pcd" is absent or no array; an empty array goes on
  // and clears it.
  if (!cJSON_IsArray(pcd)) return;
  pre_connect_domains.clear();
  cJSON* element = nullptr;
  cJSON_ArrayForEach(element, pcd) {
    if (!cJSON_IsObject(element)) continue;
    cJSON* d = cJSON_GetObjectItem(element, "d");
    if (!cJSON_IsString(d) || d->valuestring == nullptr) continue;
    // The cap counts accepted entries, so malformed elements use up no place. The loop goes on
    // past it to log each dropped domain.
    if (pre_connect_domains.size() >= kMaxPreconnDomains) {
      ZLOG(lm::kWarn, "%s preconn domain %s dropped, list holds %zu", kTag, d->valuestring,
           kMaxPreconnDomains);
      continue;
    }
    PreConnectDomain entry;
    entry.domain = d->valuestring;
    cJSON* preconn = cJSON_GetObjectItem(element, "preconn");
    entry.preconn = cJSON_IsTrue(preconn);
    // Created before "http" is looked at, so an element without that object still gets a config
    // with defaults.
    entry.http_config = std::make_shared<HttpConfig>("[PCT][http]");
    cJSON* http = cJSON_GetObjectItem(element, "http");
    if (cJSON_IsObject(http)) entry.http_config->Parse(http);
    ZLOG(lm::kDebug, "%s add preconn domain %s, preconn %s", kTag, entry.domain.c_str(),
         entry.preconn ? "true" : "false");
    pre_connect_domains.push_back(std::move(entry));
  }
}

}  // namespace zq
