#ifndef QUENDIX_NETLIB_HTTP_HTTP_DNS_ANSWER_H_
#define QUENDIX_NETLIB_HTTP_HTTP_DNS_ANSWER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quendix/netlib/http/dns_ip_addr.h"

namespace zq {

// An answer names at most this many addresses per domain and for the
// service itself; the rest are dropped, so a hostile answer cannot flood the
// caches.
constexpr size_t kMaxHttpDnsIpsPerDomain = 32;
constexpr size_t kMaxHttpDnsServerIps = 16;

enum HttpDnsAnswerCode : int {
  kHttpDnsAnswerOk = 0,
  kHttpDnsAnswerBadJson = 1,  // the body is not JSON
  kHttpDnsAnswerBadCode = 2,  // "code" missing, not a number, or not 0
  kHttpDnsAnswerNoData = 3,   // "data" missing or not an object
};

struct HttpDnsAnswerResult {
  int code = kHttpDnsAnswerOk;
  bool has_iplist = false;
  // Queried domain -> (its ip type, kept addresses); empty without "iplist".
  std::map<std::string, std::pair<int32_t, std::vector<DnsIPAddr>>> answer;
  std::vector<DnsIPAddr> server_ips;  // "ipdnslist", by the server ip type
  // For the log, in the order read: each queried domain that "iplist" names
  // with an array, and the string elements looked at (valid or not, at most
  // the cap of kept addresses), as for "ipdnslist" in server_listed.
  std::vector<std::pair<std::string, std::vector<std::string>>> listed;
  std::vector<std::string> server_listed;
};

// Keeps `text` for `ip_type` (0 IPv4, 1 IPv6, 2 both) only when it parses as
// an address of a wanted family; false when dropped.
bool KeepHttpDnsIp(const std::string& text, int32_t ip_type, std::vector<DnsIPAddr>* out);

// Parses an HTTP-DNS answer body for the queried domains (domain -> ip type).
// Member names are matched without regard to case. Pure: no I/O, no logs.
HttpDnsAnswerResult ParseHttpDnsAnswer(const std::string& body,
                                       const std::map<std::string, int32_t>& domains,
                                       int32_t server_ip_type);

}  // namespace zq

#endif  // QUENDIX_NETLIB_HTTP_HTTP_DNS_ANSWER_H_
