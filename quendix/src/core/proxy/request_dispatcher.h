#ifndef QUENDIX_SRC_CORE_PROXY_REQUEST_DISPATCHER_H_
#define QUENDIX_SRC_CORE_PROXY_REQUEST_DISPATCHER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quendix/src/core/proxy/media_info.h"

namespace http {
struct Request;
}

namespace zq {

class ProxyDomainConfig;
class ProxyConfig;

// The decisions of the proxy's request dispatch, apart from sockets and
// tasks: whether a Host header names the proxy, and which task type a
// player request goes to with what it says about its media. The
// ProxyManager answers and creates the task. Stateless; any thread.
class RequestDispatcher {
 public:
  using DomainConfigLookup =
      std::function<std::shared_ptr<ProxyDomainConfig>(const std::string& domain)>;

  // Where a GET goes.
  struct Route {
    int32_t type = 0;  // TaskType; unlisted values go to the default task
    int32_t mode = 0;  // RequestMode (zqmod)
    int32_t pt = -1;   // zqpt, -1 when absent
    int32_t gdt = -1;  // zqgdt, -1 when absent
    // A small file of known size: the chunk task, whatever the type.
    bool small_file = false;
  };

  // A loopback name ("127.0.0.1", "localhost", "[::1]") with port.
  static bool IsOwnHost(const std::string& host, uint16_t port);

  // Drops the hop headers (Connection, Host) and takes the bind address:
  // X-Zq-Bip (removed), else local_ip.
  static MediaInfo TakeBindIp(http::Request* request, const std::string& local_ip);

  // Reads and removes the proxy's query keys, restores the target to the
  // origin URL and picks the task type from the keys and the domain's
  // settings. Fills the rest of media.
  static Route Decide(http::Request* request, MediaInfo* media,
                      const DomainConfigLookup& domain_config, const ProxyConfig& config);

  // As atoi, saturated to 32 bits.
  static int32_t ParseInt32(const std::string& text);
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_REQUEST_DISPATCHER_H_
