/*
 * Fills the settings of one GURU HLS domain from a cJSON object. A file-local table ties JSON key
 * names to members, and Parse runs it over the object before handing the same object to the peer
 * settings and the nested "peers"/"http" part to the HttpConfig. The constructor creates that
 * HttpConfig, so Parse can use it without a null check.
 */
#include "quendix/src/core/proxy/guru/guru_hls_config.h"

#include "quendix/src/core/config/domain_config_tag.h"
#include "quendix/src/core/http/http_config.h"
#include "quendix/src/core/proxy/guru/guru_stream_config_parse.h"

namespace zq {
namespace {

using C = GuruHlsConfig;
using F = guru_config::Field<C>;
// Each row gives two key names and the member they fill. A new setting needs its row here, or
// ParseFields has nothing that leads to it.
const F kFields[] = {
    {"tkt", "task_keep_time", &C::task_keep_time},
    {"akt", "abort_keep_time", &C::abort_keep_time},
    {"dt", "drip_threshold", &C::drip_threshold},
    {"det", "drip_error_threshold", &C::drip_error_threshold},
    {"ddi", "drip_disable_interval", &C::drip_disable_interval},
    {"damc", "drip_access_min_criteria", &C::drip_access_min_criteria},
    {"dmsc", "drip_max_speed_criteria", &C::drip_max_speed_criteria},
    {"eddo", "enable_drip_delay_open", &C::enable_drip_delay_open},
    {"csi", "check_speed_interval", &C::check_speed_interval},
    {"bsi", "begin_speed_immune", &C::begin_speed_immune},
    {"bsf", "begin_speed_factor", &C::begin_speed_factor},
    {"rsf", "recv_speed_factor", &C::recv_speed_factor},
    {"dst", "drip_slow_threshold", &C::drip_slow_threshold},
    {"cri", "cycle_report_interval", &C::cycle_report_interval},
    {"mfsl", "m3u8_file_size_limit", &C::m3u8_file_size_limit},
    {"drl", "drip_request_length", &C::drip_request_length},
    {"dlc", "drip_low_cache", &C::drip_low_cache},
    {"dd", "drip_disable", &C::drip_disable},
    {"dkt", "drip_keep_time", &C::drip_keep_time},
    {"hrd", "http_retry_delay", &C::http_retry_delay},
    {"hrl", "http_retry_limit", &C::http_retry_limit},
    {"uti", "update_task_info", &C::update_task_info},
    {"sui", "snapshot_update_interval", &C::snapshot_update_interval},
    {"ctm", "chunk_task_mode", &C::chunk_task_mode},
};

}  // namespace

// peers_ is built from tag_, so tag_ has to be declared ahead of it in the class: members
// initialise in declaration order, not in the order written here.
GuruHlsConfig::GuruHlsConfig(const std::string& domain)
    : tag_(DomainConfigTag("GuruHlsConfig", domain)),
      peers_(tag_, DripConfigPair::QuietVerbose::kDripOnly) {
  http = std::make_shared<HttpConfig>(tag_ + "[http]");
}

GuruHlsConfig::~GuruHlsConfig() = default;

// Input that is not a JSON object, null included, leaves the settings as they are.
void GuruHlsConfig::Parse(cJSON* object) {
  if (!cJSON_IsObject(object)) return;
  guru_config::ParseFields(this, tag_, kFields, object);
  peers_.ParsePeers(object);
  const cJSON* peers = cJSON_GetObjectItemCaseSensitive(object, "peers");
  if (!cJSON_IsObject(peers)) return;
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(peers, "http");
  // Parsed into the existing HttpConfig, not a new one, so holders of the shared pointer see the
  // new values.
  if (cJSON_IsObject(item)) http->Parse(item);
}

}  // namespace zq
