/*
 * Applies a "zqp" JSON section to the process-wide ZQPConfig and, through it, to the transport's
 * own zqp::Config. Creating the settings already changes the transport. Parse then updates its own
 * fields key by key, and finally prints a nested "zqp" object back to text for the transport's
 * parser, which can override the values set at creation.
 */
#include "quendix/src/core/config/zqp_config.h"

#include <cjson/cJSON.h>

#include <cstdlib>

#include "quendix/netlib/log/logger.h"
#include "quendix/zqp/config.h"

namespace zq {
namespace {

const char* ZqpBoolText(bool v) { return v ? "true" : "false"; }

// Leaves the field alone and logs nothing unless the item is a JSON true or false.
void ReadBool(cJSON* object, const char* key, const char* name, bool* out) {
  cJSON* item = cJSON_GetObjectItem(object, key);
  if (!cJSON_IsBool(item)) return;
  *out = cJSON_IsTrue(item);
  ZLOG(lm::kInfo, "[ZQPConfig] %s = %s", name, ZqpBoolText(*out));
}

// Negative numbers and 0 are stored too, as no range is checked here. The log prints valueint
// because the field is 64 bits wide and %d is not.
void ReadInt(cJSON* object, const char* key, const char* name, int64_t* out) {
  cJSON* item = cJSON_GetObjectItem(object, key);
  if (!cJSON_IsNumber(item)) return;
  *out = item->valueint;  // cJSON clamps to the 32-bit range
  ZLOG(lm::kInfo, "[ZQPConfig] %s = %d", name, item->valueint);
}

}  // namespace

// Runs when the shared instance is first created, so the first use of these settings also
// overwrites two transport values.
ZQPConfig::ZQPConfig() { ApplyTransportDefaults(); }

// Static and separate from the constructor so that it can be repeated after the transport has been
// reset.
void ZQPConfig::ApplyTransportDefaults() {
  zqp::Config& transport = zqp::Config::Instance();
  transport.SetLLvl(0);
  transport.SetAIdleTo(15000);
}

void ZQPConfig::Parse(cJSON* object) {
  if (!cJSON_IsObject(object)) return;
  ReadBool(object, "ed", "EnableDetect", &EnableDetect);
  ReadInt(object, "rmc", "RetryMaxCount", &RetryMaxCount);
  ReadInt(object, "ri", "RetryInterval", &RetryInterval);
  ReadInt(object, "drt", "DomainResolveTimeout", &DomainResolveTimeout);
  ReadInt(object, "dct", "DomainCacheTimeout", &DomainCacheTimeout);
  ReadInt(object, "rbs", "ReadBufferSize", &ReadBufferSize);
  cJSON* port = cJSON_GetObjectItem(object, "zqpnsp");
  if (cJSON_IsNumber(port)) {
    // Keeps the low 16 bits, so 70000 becomes 4464; the log line shows the stored port, not the
    // one in the document.
    ZQPNatServicePort = static_cast<uint16_t>(port->valueint);
    ZLOG(lm::kInfo, "[ZQPConfig] ZQPNatServicePort = %d", ZQPNatServicePort);
  }
  cJSON* domain = cJSON_GetObjectItem(object, "zqpnsd");
  if (cJSON_IsString(domain)) {
    ZQPNatServiceDomain = domain->valuestring;
    ZLOG(lm::kInfo, "[ZQPConfig] ZQPNatServiceDomain = %s", ZQPNatServiceDomain.c_str());
  }
  ReadBool(object, "ehd", "EnableHttpDns", &EnableHttpDns);

  cJSON* inner = cJSON_GetObjectItem(object, "zqp");
  // Without an inner object the transport isn't touched at all, which keeps the values from
  // ApplyTransportDefaults.
  if (!cJSON_IsObject(inner)) return;
  // cJSON allocates this text, so each path after the null check must reach cJSON_free.
  char* text = cJSON_PrintUnformatted(inner);
  if (!text) return;
  ZLOG(lm::kInfo, "[ZQPConfig] zqp json = %s", text);
  // The transport's parser sets every key, defaults for the missing ones.
  if (text[0] != '\0') zqp::Config::Instance().Parse(text);
  cJSON_free(text);
}

}  // namespace zq
