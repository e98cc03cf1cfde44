/*
 * Feeds arbitrary bytes to the HTTP-DNS answer parser with three known domains, and traps when a
 * domain's address list or the server address list exceeds its cap.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "quendix/netlib/http/http_dns_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  static const std::map<std::string, int32_t> kDomains = {
      {"a.example", 0}, {"b.example", 1}, {"c.example", 2}};
  zq::HttpDnsAnswerResult r = zq::ParseHttpDnsAnswer(body, kDomains, 2);
  for (const auto& entry : r.answer) {
    if (entry.second.second.size() > zq::kMaxHttpDnsIpsPerDomain) __builtin_trap();
  }
  if (r.server_ips.size() > zq::kMaxHttpDnsServerIps) __builtin_trap();
  return 0;
}
