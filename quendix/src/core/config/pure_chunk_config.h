#ifndef QUENDIX_SRC_CORE_CONFIG_PURE_CHUNK_CONFIG_H_
#define QUENDIX_SRC_CORE_CONFIG_PURE_CHUNK_CONFIG_H_

#include <cstdint>
#include <memory>
#include <string>

#include "quendix/src/core/config/domain_section.h"
#include "quendix/src/core/config/task_choice_settings.h"

struct cJSON;

namespace zq {

class HttpConfig;

// Per-domain settings of the package task (section "pct"): a reduced twin of
// PlayConfig with keys and defaults of its own. The ConfigManager keeps one
// per domain key and re-parses it in place; tasks hold the shared pointer
// and only read it. Network thread only.
class PureChunkConfig : public DomainSection, public TaskChoiceSettings {
 public:
  explicit PureChunkConfig(const std::string& name);
  ~PureChunkConfig();

  // Applies one object of the section with PlayConfig's forms; missing or
  // mistyped keys keep their value, and so do values that would make a task
  // divide by zero or wait for ever (with a warning).
  void Parse(cJSON* object);

  int32_t upload_interval = 120000;                // "ui", ms
  bool p2p_only = true;                            // "po"
  int32_t delete_task_time = 30000;                // "dtt", ms
  int32_t re_delete_task_time = 1000;              // "rdtt", ms
  int32_t cdn_retry_count = 3;                     // "crc2"
  int32_t p2p_retry_count = 0;                     // "prc"
  int64_t socket_buffer = 0;                       // "sb"
  int32_t peer_check_interval = 1000;              // "pci", ms
  bool enable_buffer_full_to_send = false;         // "ebfts"
  int32_t read_buffer_size = 131072;               // "rbs"
  int32_t buffer_type = 0;                         // "bt"
  int32_t chunk_type = 5;                          // "ct": 3 M-Drip, 5 River, else Drip
  int32_t chunk_req_count = 128;                   // "crc"
  bool enable_chunk_ordered = false;               // "eco"
  bool enable_chunk_error_delete = false;          // "eced"
  bool enable_reduce_cycle_report = false;         // "ercr"
  int32_t send_data_timeout = 0;                   // "sdt", ms; 0: none
  std::string zq_cdn_domain;                       // "zcd"

  // Source settings under "peers"; made here and never replaced. The
  // "river" record is the DomainSection's, as "drip" and "mdrip" are.
  const std::shared_ptr<HttpConfig> cdn;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_PURE_CHUNK_CONFIG_H_
