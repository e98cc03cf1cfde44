#ifndef QUENDIX_NETLIB_HTTP_HTTP_CLIENT_CONFIG_H_
#define QUENDIX_NETLIB_HTTP_HTTP_CLIENT_CONFIG_H_

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

struct cJSON;

namespace zq {

// Settings record of an AsyncClient, read from a configuration document in
// either its short-key ("hdclient") or its long-key form. The values come from
// a server, so every number is checked against a sane range; one outside it
// falls back to the default below and is logged.
struct AsyncClientConfig {
  static constexpr char kTagSuffix[] = "[HClientConf]";

  AsyncClientConfig(std::string owner_tag, std::string logger_name, int quiet);

  // Short keys, looked up case-insensitively; a missing key or one of the
  // wrong JSON type keeps the field. A null object only logs.
  void ParseCompact(const cJSON* object);
  // Long keys; every value taken is logged at info level.
  void Parse(const nlohmann::json& value);

  bool verbose_log = false;
  bool dns_rotate_ip = false;
  bool fresh_connect = false;
  bool forbid_reuse = false;
  bool use_http_dns = false;
  int dns_ip_type = 0;  // 0 IPv4, 1 IPv6, 2 both
  uint64_t dns_expire_ms = 300000;
  int connection_expire_ms = 120000;
  int connection_max_reuse_count = 0;
  int connection_receive_buffer_size = 0;
  bool multi_ip_connect = true;
  int multi_ip_delay = 100;
  int multi_ip_count = 3;
  int multi_ip_count_v4 = 1;
  bool socket_keep_alive = false;
  int socket_idle_ms = 60000;
  int socket_send_probe_interval_ms = 30000;
  int socket_max_num_probes = 5;
  int socket_send_buffer_size = 0;
  int socket_recv_buffer_size = 0;
  int perform_timeout_ms = 0;
  int resolve_timeout_ms = 3000;
  int connect_timeout_ms = 5000;
  int request_timeout_ms = 0;
  int send_timeout_ms = 5000;
  int recv_timeout_ms = 5000;
  bool enable_compress = false;
  bool enable_private_protocol = false;
  std::string http_dns_url;
  bool disable_sni = false;

  std::string tag_;
  std::string logger_name_;
  bool quiet_ = false;

 private:
  void WarnOutOfRange(const char* key, int64_t value, int64_t min, int64_t max,
                      int64_t kept) const;
};

}  // namespace zq

#endif  // QUENDIX_NETLIB_HTTP_HTTP_CLIENT_CONFIG_H_
