/*
 * Turns the JSON body of an HTTP-DNS answer into typed address lists. The envelope is checked
 * first, and a failed check returns early with its own code. Then the lists of the queried domains
 * and of the service itself go through the same filter, which keeps addresses of the wanted family
 * and records the raw strings for the log.
 */
#include "quendix/netlib/http/http_dns_answer.h"

#include <cJSON.h>

#include <memory>

#include "quendix/netlib/base/address_utils.h"

namespace zq {
namespace {

// seen gets the string elements looked at, at most `cap` of them: a hostile
// answer of many strings that are no addresses must not flood the log.
void KeepList(const cJSON* array, int32_t ip_type, size_t cap, std::vector<DnsIPAddr>* out,
              std::vector<std::string>* seen) {
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, array) {
    // The cap counts kept addresses, not elements, so dropped strings do not end the scan. With a
    // cap of 32, an array of 40 bad strings and then a good address still yields that address,
    // while seen stops at the first 32 strings.
    if (out->size() >= cap) return;
    if (cJSON_IsString(item) && item->valuestring != nullptr) {
      if (seen->size() < cap) seen->emplace_back(item->valuestring);
      KeepHttpDnsIp(item->valuestring, ip_type, out);
    }
  }
}

}  // namespace

bool KeepHttpDnsIp(const std::string& text, int32_t ip_type, std::vector<DnsIPAddr>* out) {
  const bool v6 = IsIpv6Address(text);
  // At most one of v6 and v4 is true, so a text is added once even for ip_type 2. An ip_type
  // outside 0 to 2 keeps nothing.
  const bool v4 = !v6 && IsIpv4Address(text);
  if ((ip_type == 1 || ip_type == 2) && v6) {
    out->push_back(DnsIPAddr{text, 1});
    return true;
  }
  if ((ip_type == 0 || ip_type == 2) && v4) {
    out->push_back(DnsIPAddr{text, 0});
    return true;
  }
  return false;
}

HttpDnsAnswerResult ParseHttpDnsAnswer(const std::string& body,
                                       const std::map<std::string, int32_t>& domains,
                                       int32_t server_ip_type) {
  HttpDnsAnswerResult result;
  // Frees the tree on every return; the cJSON pointers below only borrow from it.
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(
      cJSON_ParseWithLength(body.data(), body.size()), &cJSON_Delete);
  if (!root) {
    result.code = kHttpDnsAnswerBadJson;
    return result;
  }
  const cJSON* code = cJSON_GetObjectItem(root.get(), "code");
  // valueint drops the fraction, so a code of 0.5 would pass as 0 without the valuedouble test.
  if (!cJSON_IsNumber(code) || code->valueint != 0 || code->valuedouble != 0) {
    result.code = kHttpDnsAnswerBadCode;
    return result;
  }
  const cJSON* data = cJSON_GetObjectItem(root.get(), "data");
  if (!cJSON_IsObject(data)) {
    result.code = kHttpDnsAnswerNoData;
    return result;
  }
  const cJSON* iplist = cJSON_GetObjectItem(data, "iplist");
  if (cJSON_IsObject(iplist)) {
    result.has_iplist = true;
    for (const auto& entry : domains) {
      // Made before the array test, so a queried domain that the answer leaves out still appears,
      // with its ip type and no addresses. Names that were not queried are ignored.
      auto& slot = result.answer[entry.first];
      slot.first = entry.second;
      const cJSON* ips = cJSON_GetObjectItem(iplist, entry.first.c_str());
      if (!cJSON_IsArray(ips)) continue;
      result.listed.emplace_back(entry.first, std::vector<std::string>());
      KeepList(ips, entry.second, kMaxHttpDnsIpsPerDomain, &slot.second, &result.listed.back().second);
    }
  }
  const cJSON* server = cJSON_GetObjectItem(data, "ipdnslist");
  if (cJSON_IsArray(server)) {
    KeepList(server, server_ip_type, kMaxHttpDnsServerIps, &result.server_ips, &result.server_listed);
  }
  return result;
}

}  // namespace zq
