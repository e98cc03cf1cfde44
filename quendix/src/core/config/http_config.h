#ifndef QUENDIX_SRC_CORE_CONFIG_HTTP_CONFIG_H_
#define QUENDIX_SRC_CORE_CONFIG_HTTP_CONFIG_H_

#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

struct cJSON;

namespace zq {

class HttpClientConfig;

// Tunables of one HTTP source (the CDN peer of a task and the edge-node
// sources). Held by shared ownership: the settings object that parses it and
// every source made from it, so a source keeps its values alive. Parsed and
// read on the network thread only.
class HttpConfig {
 public:
  explicit HttpConfig(std::string name);
  explicit HttpConfig(const char* name);
  ~HttpConfig();
  HttpConfig(const HttpConfig&) = delete;
  HttpConfig& operator=(const HttpConfig&) = delete;

  // Applies the keys found in one JSON object; every other setting keeps its
  // value. Wrong JSON types, arrays of the wrong length and values that would
  // stall a source or divide by zero are ignored.
  void Parse(const cJSON* object);

  const std::string& name() const { return name_; }
  const std::shared_ptr<HttpClientConfig>& client() const { return client_; }

  uint64_t task_ready_timeout = 2000;  // ms
  uint64_t assign_piece_count = 256;
  uint64_t upload_threshold = 65536;  // bytes
  uint64_t conn_pool_size = 5;
  bool verbose_log = false;
  bool disable_http_log = true;
  bool use_fast_ready = false;
  bool record_rate_sampler = false;
  bool if_http3 = false;
  int32_t request_peer_num = INT_MAX;  // INT_MAX: not sent to the tracker
  // Statuses by which one link of a multi-URL edge node refuses a range.
  std::set<int32_t> duz_link_http_code{425, 427};
  std::set<int32_t> duz_http_code;
  uint64_t duz_preconnect_count = 1;
  uint64_t peer_type = 0;
  bool forbid_reuse_conn = false;
  bool enable_custom_report_url = false;
  uint64_t h2_max_sessions = 5;
  uint64_t h2_max_concurrent_streams = 5;
  bool prefer_ipv6_peer = false;
  uint64_t max_wait_ipv6_time = 100;  // ms
  uint64_t cdn_range_receive_sample = 0;
  uint64_t cdn_range_receive_threshold = 100;
  uint64_t http_multi_conn_max = 2;
  uint64_t http_multi_redundancy_conn_num = 1;
  int32_t max_http_connect_retry_times = 6;
  int32_t range_chunk_size = 5242880;          // bytes
  int32_t range_slide_window_size = 20971520;  // bytes
  int32_t http_dl_speed = 131072;              // bytes/s
  int32_t http_request_check_interval = 500;   // ms
  int32_t rate_update_interval = 1000;         // ms
  int32_t piece_timeout_ms = 3000;
  int32_t range_max_retry_times = 1;
  int32_t later_piece_max_retry_times = 3;
  int32_t range_retry_failed_timeout = 50;  // ms
  int32_t multi_duz_request_tracker_timer_interval = 60000;  // ms
  int32_t multi_duz_request_tracker_interval = 1000;         // ms
  int32_t multi_duz_request_tracker_max_fail_times = 20;
  bool enable_delete_single_peer = false;
  int32_t max_replenish_peer_times = 20;
  bool enable_close_when_no_peer_availabe = true;
  bool enable_close_when_peers_pre_conn_failed = true;
  bool enable_force_request_with_same_peer = true;
  bool enable_change_range_size_via_speed = false;
  bool enable_measure_speed_change_via_percentage = false;
  // "ghsp": speed source, samples kept, weight of the newest, weight of each older.
  std::array<int32_t, 4> speed_history_params{0, 3, 80, 20};
  // "sbp": piece-length growth rule; [4] is the largest piece length.
  std::array<int32_t, 5> speed_boost_params{102400, 10485760, 15, 10, 20971520};
  // "swp": piece-length shrink rule; [4] is the smallest piece length.
  std::array<int32_t, 5> speed_weaken_params{102400, 10485760, 10, 5, 1048576};
  // "aphtnp": single/multi mode strategy; [4] is the single-mode piece length.
  std::array<int32_t, 5> adjust_parall_http_task_num_params{1, 3145728, 3145728, 3, 10485760};

 private:
  std::string name_;
  std::shared_ptr<HttpClientConfig> client_;  // shared with nothing else; never null
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_HTTP_CONFIG_H_
