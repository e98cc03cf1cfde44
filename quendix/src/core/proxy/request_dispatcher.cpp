/*
 * Turns a request to the local proxy into a routing decision without touching sockets or tasks.
 * TakeBindIp starts the media record with the local address to bind, and Decide then fills in the
 * other fields from the query keys and headers and picks the task type. A type forced in the query
 * goes before the request mode, which in turn selects one of the domain's settings. The request is
 * edited along the way, so a second Decide on the same request would no longer find the keys the
 * first one removed. IsOwnHost stands apart and only compares a Host value with the proxy's port.
 */
#include "quendix/src/core/proxy/request_dispatcher.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "quendix/netlib/http/http_request_record.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/config/proxy_config.h"
#include "quendix/src/core/proxy/request_mode.h"
#include "quendix/src/core/proxy/task_type.h"

namespace zq {
namespace {

constexpr char kDispatchLoopbackIp[] = "127.0.0.1";

// As atoll: blanks, sign, digits up to the first other character; 0 without
// digits. Saturates instead of overflowing.
int64_t ParseInt64(const std::string& text) {
  // strtoll clamps to the ends of the 64-bit range, so "12abc" gives 12 and a number with 30
  // digits gives INT64_MAX.
  long long v = strtoll(text.c_str(), nullptr, 10);
  return static_cast<int64_t>(v);
}

// Leading blanks, then at least one digit, all within 64 bits.
bool ParseUnsigned64(const std::string& text, uint64_t* out) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  // The digit test has to come before strtoull, which accepts a minus sign and would turn "-1"
  // into 18446744073709551615.
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
  // strtoull sets errno on overflow but never clears it, so an ERANGE left by an earlier call
  // would reject a good value. The returned maximum alone cannot tell overflow, since it is also a
  // valid number.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text.c_str() + i, &end, 10);
  if (errno == ERANGE) return false;
  *out = v;
  return true;
}

}  // namespace

// Going through 64 bits first makes the clamp possible: "3000000000" becomes 2147483647 and does
// not wrap to a negative number. Text without digits gives 0, which as a mode is kRequestModeNone.
int32_t RequestDispatcher::ParseInt32(const std::string& text) {
  int64_t v = ParseInt64(text);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

bool RequestDispatcher::IsOwnHost(const std::string& host, uint16_t port) {
  // The last colon is the one before the port, as an IPv6 name has colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080". A bare "[::1]" splits inside the brackets and fails the digit
  // test on "1]".
  size_t colon = host.rfind(':');
  if (colon == std::string::npos || port == 0) return false;
  std::string name = host.substr(0, colon);
  std::string port_text = host.substr(colon + 1);
  // With at most five digits, all checked below, std::stoul can neither throw nor overflow. A
  // value such as 65536 still passes here but equals no 16-bit port.
  if (port_text.empty() || port_text.size() > 5) return false;
  for (char c : port_text) {
    if (c < '0' || c > '9') return false;
  }
  if (std::stoul(port_text) != port) return false;
  return name == kDispatchLoopbackIp || strcasecmp(name.c_str(), "localhost") == 0 || name == "[::1]";
}

// The address in the header wins over local_ip; a header that is present but empty is removed and
// local_ip is used. With neither, bind_ip stays empty.
MediaInfo RequestDispatcher::TakeBindIp(http::Request* request, const std::string& local_ip) {
  request->headers.erase("Connection");
  request->headers.erase("Host");
  MediaInfo media;
  auto bip = request->headers.find("X-Zq-Bip");
  if (bip != request->headers.end()) {
    // Copied before the erase, which destroys the header entry that bip points to.
    media.bind_ip = bip->second;
    request->headers.erase(bip);
    ZLOG(lm::kInfo, "[PM] request force bind ip is %s", media.bind_ip.c_str());
  }
  if (media.bind_ip.empty() && !local_ip.empty()) {
    media.bind_ip = local_ip;
    ZLOG(lm::kInfo, "[PM] request global bind ip is %s", media.bind_ip.c_str());
  }
  return media;
}

RequestDispatcher::Route RequestDispatcher::Decide(http::Request* request, MediaInfo* media,
                                                   const DomainConfigLookup& domain_config,
                                                   const ProxyConfig& config) {
  Route route;
  QueryMap& query = request->query;
  // Without zqmod the mode stays 0 and, unless zqtt is given, falls to the last branch below, the
  // domain's DownTaskType.
  int32_t mode = kRequestModeNone;
  auto it = query.find("zqmod");
  if (it != query.end()) {
    mode = ParseInt32(it->second);
    ZLOG(lm::kInfo, "[PM] request force zqmod is %d", mode);
  }
  // The target must be restored before the domain is taken from it, so that the settings looked up
  // are those of the origin and not of the proxy's address.
  UrlUtils::RestoreOriginUrl(&request->target);
  ZLOG(lm::kInfo, "[PM] after restore, origin url is %s ", lm::UrlForLog(request->target).c_str());
  std::string domain = UrlUtils::GetDomain(request->target);
  ZLOG(lm::kInfo, "[PM] domain is %s", lm::UrlForLog(domain).c_str());
  // The lookup must return a non-null pointer for any domain, unknown ones included, as the result
  // is dereferenced below without a test.
  std::shared_ptr<ProxyDomainConfig> domain_settings = domain_config(domain);

  int32_t type = 0;
  it = query.find("zqtt");
  if (it != query.end()) {
    type = ParseInt32(it->second);
    ZLOG(lm::kInfo, "[PM] request force zqtt is %d", type);
    query.erase(it);
    // These two forced types are not taken literally but leave the choice to the domain's download
    // setting. Any other forced value is passed on as it is.
    if (type == kTaskTypeDownload7 || type == kTaskTypeDownload9) {
      type = domain_settings->DownTaskType;
    }
  } else if (mode == kRequestModePlay || mode == kRequestModePreload) {
    type = domain_settings->PlayTaskType;
  } else if (mode == kRequestModeHls) {
    type = domain_settings->HlsTaskType;
  } else if (mode == kRequestModeDash) {
    type = domain_settings->DashTaskType;
  } else {
    type = domain_settings->DownTaskType;
  }

  // The value is parsed before the erase, which invalidates the iterator; the next find assigns it
  // anew. The same order holds for the keys below.
  if ((it = query.find("zqpt")) != query.end()) {
    route.pt = ParseInt32(it->second);
    ZLOG(lm::kInfo, "[PM] request force zqpt is %d", route.pt);
    query.erase(it);
  }
  if ((it = query.find("zqgdt")) != query.end()) {
    route.gdt = ParseInt32(it->second);
    ZLOG(lm::kInfo, "[PM] request force zqgdt is %d", route.gdt);
    query.erase(it);
  }
  uint64_t rate_limit = 0;
  if ((it = query.find("zqrl")) != query.end()) {
    rate_limit = static_cast<uint64_t>(ParseInt64(it->second));
    ZLOG(lm::kInfo, "[PM] request rate limit is %llu", static_cast<unsigned long long>(rate_limit));
    query.erase(it);
  }
  uint64_t media_length = 0;
  if ((it = query.find("zqfs")) != query.end()) {
    media_length = static_cast<uint64_t>(ParseInt64(it->second));
    ZLOG(lm::kInfo, "[PM] request file size is %llu", static_cast<unsigned long long>(media_length));
    query.erase(it);
  }
  ZLOG(lm::kInfo, "[PM] type:%d, mode: %d", type, mode);
  if ((it = query.find("zqp2pmfc")) != query.end()) {
    ZLOG(lm::kInfo, "[PM] request force zqp2pmfc is %d", ParseInt32(it->second));
    query.erase(it);
  }
  uint64_t cdn_range_size = 0;
  if ((it = query.find("zqrangesize")) != query.end()) {
    // A value that is not a number is ignored: the request is served as if
    // the key were absent.
    if (ParseUnsigned64(it->second, &cdn_range_size)) {
      ZLOG(lm::kInfo, "[PM] request force cdn_range_size is %zu", static_cast<size_t>(cdn_range_size));
    } else {
      ZLOG(lm::kWarn, "[PM] request cdn_range_size '%s' ignored", it->second.c_str());
      cdn_range_size = 0;
    }
    query.erase(it);
  }
  media->cdn_trace_tag = HeaderValue(request->headers, "User-Agent");
  ZLOG(lm::kDebug, "[PM] media_length:%llu, media_duration:%llu, cdn_trace_tag:%s",
       static_cast<unsigned long long>(media_length), 0ULL, media->cdn_trace_tag.c_str());
  media->media_length = media_length;
  media->media_duration = 0;
  media->rate_limit = rate_limit;
  // Follows the mode alone, so a type forced with zqtt does not change it.
  media->pure_download = mode == kRequestModePureDownload;
  media->cdn_range_size = cdn_range_size;
  route.type = type;
  route.mode = mode;
  // An unknown length is 0 and never counts as small. The limit is inclusive: with ZvoChunkMaxSize
  // at 1000, a length of 1000 is small and 1001 is not. The type is still filled in, and it is for
  // the caller to let this flag go first.
  route.small_file =
      config.EnableZvoChunk && media_length > 0 && media_length <= config.ZvoChunkMaxSize;
  return route;
}

}  // namespace zq
