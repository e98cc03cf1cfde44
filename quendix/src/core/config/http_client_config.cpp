#include "quendix/src/core/config/http_client_config.h"

#include <cjson/cJSON.h>

#include <utility>

#include "quendix/netlib/http/http_client.h"
#include "quendix/netlib/log/logger.h"

namespace zq {
namespace {

using C = AsyncClientConfig;

// One setting as the change log names it, in document order.
struct Logged {
  const char* long_name;
  bool C::*b;
  int C::*i;
  uint64_t C::*u;
};

constexpr Logged kLogged[] = {
    {"verbose_log", &C::verbose_log, nullptr, nullptr},
    {"dns_rotate_ip", &C::dns_rotate_ip, nullptr, nullptr},
    {"fresh_connect", &C::fresh_connect, nullptr, nullptr},
    {"forbid_reuse", &C::forbid_reuse, nullptr, nullptr},
    {"use_http_dns", &C::use_http_dns, nullptr, nullptr},
    {"dns_ip_type", nullptr, &C::dns_ip_type, nullptr},
    {"dns_expire_ms", nullptr, nullptr, &C::dns_expire_ms},
    {"connection_expire_ms", nullptr, &C::connection_expire_ms, nullptr},
    {"connection_max_reuse_count", nullptr, &C::connection_max_reuse_count, nullptr},
    {"connection_receive_buffer_size", nullptr, &C::connection_receive_buffer_size, nullptr},
    {"multi_ip_connect", &C::multi_ip_connect, nullptr, nullptr},
    {"multi_ip_delay", nullptr, &C::multi_ip_delay, nullptr},
    {"multi_ip_count", nullptr, &C::multi_ip_count, nullptr},
    {"multi_ip_count_v4", nullptr, &C::multi_ip_count_v4, nullptr},
    {"socket_keep_alive", &C::socket_keep_alive, nullptr, nullptr},
    {"socket_idle_ms", nullptr, &C::socket_idle_ms, nullptr},
    {"socket_send_probe_interval_ms", nullptr, &C::socket_send_probe_interval_ms, nullptr},
    {"socket_max_num_probes", nullptr, &C::socket_max_num_probes, nullptr},
    {"socket_send_buffer_size", nullptr, &C::socket_send_buffer_size, nullptr},
    {"socket_recv_buffer_size", nullptr, &C::socket_recv_buffer_size, nullptr},
    {"perform_timeout_ms", nullptr, &C::perform_timeout_ms, nullptr},
    {"resolve_timeout_ms", nullptr, &C::resolve_timeout_ms, nullptr},
    {"connect_timeout_ms", nullptr, &C::connect_timeout_ms, nullptr},
    {"request_timeout_ms", nullptr, &C::request_timeout_ms, nullptr},
    {"send_timeout_ms", nullptr, &C::send_timeout_ms, nullptr},
    {"recv_timeout_ms", nullptr, &C::recv_timeout_ms, nullptr},
};

// The client treats 0 as "no timer" for these; with the whole-request and
// request timeouts also 0 (their defaults) a silent server would hold the
// request for ever, so 0 is refused.
struct Guarded {
  const char* long_name;
  int C::*i;
};
constexpr Guarded kNeverZero[] = {
    {"resolve_timeout_ms", &C::resolve_timeout_ms},
    {"connect_timeout_ms", &C::connect_timeout_ms},
    {"send_timeout_ms", &C::send_timeout_ms},
    {"recv_timeout_ms", &C::recv_timeout_ms},
};

const char* TrueFalse(bool value) { return value ? "true" : "false"; }

}  // namespace

HttpClientConfig::HttpClientConfig(std::string owner_tag)
    : AsyncClientConfig(owner_tag, std::string(), 0) {
  tag_ = std::move(owner_tag) + kTagSuffix;
}

void HttpClientConfig::Parse(const cJSON* object) {
  if (object == nullptr) {
    ZLOG(lm::kError, "%sconfig nullptr", tag_.c_str());
    return;
  }
  const AsyncClientConfig before = *this;
  ParseCompact(object);
  // Not settings of this record: the HTTP-DNS URL and "ec" belong to the
  // network library's own client record.
  enable_compress = before.enable_compress;
  http_dns_url = before.http_dns_url;
  for (const Guarded& g : kNeverZero) {
    if (this->*(g.i) == 0 && before.*(g.i) != 0) {
      ZLOG(lm::kWarn, "%s %s = 0 refused, keep %d", tag_.c_str(), g.long_name, before.*(g.i));
      this->*(g.i) = before.*(g.i);
    }
  }
  const cJSON* eh = cJSON_GetObjectItem(object, "eh");
  bool h2_before = enable_h2;
  if (cJSON_IsBool(eh)) enable_h2 = cJSON_IsTrue(eh) != 0;

  for (const Logged& f : kLogged) {
    if (f.b != nullptr) {
      if (this->*(f.b) != before.*(f.b)) {
        ZLOG(lm::kInfo, "%s %s = %s", tag_.c_str(), f.long_name, TrueFalse(this->*(f.b)));
      }
    } else if (f.i != nullptr) {
      if (this->*(f.i) != before.*(f.i)) {
        ZLOG(lm::kInfo, "%s %s = %d", tag_.c_str(), f.long_name, this->*(f.i));
      }
    } else if (this->*(f.u) != before.*(f.u)) {
      // At most a day in ms, so it fits the int the log line prints.
      ZLOG(lm::kInfo, "%s %s = %d", tag_.c_str(), f.long_name, static_cast<int>(this->*(f.u)));
    }
  }
  // The last three follow "rtm" in document order.
  if (enable_h2 != h2_before) {
    ZLOG(lm::kInfo, "%s enable_h2 = %s", tag_.c_str(), TrueFalse(enable_h2));
  }
  if (enable_private_protocol != before.enable_private_protocol) {
    ZLOG(lm::kInfo, "%s enable_private_protocol = %s", tag_.c_str(),
         TrueFalse(enable_private_protocol));
  }
  if (disable_sni != before.disable_sni) {
    ZLOG(lm::kInfo, "%s disable_sni = %s", tag_.c_str(), TrueFalse(disable_sni));
  }
}

void ApplyHttpClientConfig(AsyncClient* client, const HttpClientConfig& config) {
  if (client == nullptr) return;
  // SetConfig copies exactly the client settings of the record, in order,
  // widening the 32-bit values with their sign.
  client->SetConfig(config);
}

}  // namespace zq
