/*
 * Fills the settings of a DASH session from one JSON object. Parse works in three steps: the flat
 * keys go through the kFields table, the whole object goes to peers_, and the object nested under
 * "peers" and "http" goes to the HttpConfig made in the constructor. The steps write to separate
 * members, so a missing nested object ends Parse early without undoing the earlier ones.
 */
#include "quendix/src/core/proxy/guru/guru_dash_config.h"

#include "quendix/src/core/config/domain_config_tag.h"
#include "quendix/src/core/http/http_config.h"
#include "quendix/src/core/proxy/guru/guru_stream_config_parse.h"

namespace zq {
namespace {

using C = GuruDashConfig;
using F = guru_config::Field<C>;
// A row ties a JSON key to a readable name and a member. Several keys differ by one letter, such
// as "cd" and "cdi" or "ct" and "ctm", so check the key against the whole table before adding one.
const F kFields[] = {
    {"tkt", "task_keep_time", &C::task_keep_time},
    {"akt", "abort_keep_time", &C::abort_keep_time},
    {"crd", "cdn_retry_delay", &C::cdn_retry_delay},
    {"crl", "http_retry_limit", &C::http_retry_limit},
    {"cri", "cycle_report_interval", &C::cycle_report_interval},
    {"sui", "snapshot_update_interval", &C::snapshot_update_interval},
    {"ctm", "chunk_task_mode", &C::chunk_task_mode},
    {"ct", "chunk_threshold", &C::chunk_threshold},
    {"cet", "chunk_error_threshold", &C::chunk_error_threshold},
    {"cdi", "chunk_disable_interval", &C::chunk_disable_interval},
    {"camc", "chunk_access_min_criteria", &C::chunk_access_min_criteria},
    {"cmsc", "chunk_max_speed_criteria", &C::chunk_max_speed_criteria},
    {"csi", "check_speed_interval", &C::check_speed_interval},
    {"ckt", "chunk_keep_time", &C::chunk_keep_time},
    {"bsi", "begin_speed_immune", &C::begin_speed_immune},
    {"bsf", "begin_speed_factor", &C::begin_speed_factor},
    {"rsf", "recv_speed_factor", &C::recv_speed_factor},
    {"cst", "chunk_slow_threshold", &C::chunk_slow_threshold},
    {"cvrd", "chunk_video_request_dash", &C::chunk_video_request_dash},
    {"card", "chunk_audio_request_dash", &C::chunk_audio_request_dash},
    {"cvrl", "chunk_video_request_length", &C::chunk_video_request_length},
    {"carl", "chunk_audio_request_length", &C::chunk_audio_request_length},
    {"cvlc", "chunk_video_low_cache", &C::chunk_video_low_cache},
    {"calc", "chunk_audio_low_cache", &C::chunk_audio_low_cache},
    {"ercr", "enable_reduce_cycle_report", &C::enable_reduce_cycle_report},
    {"uti", "update_task_info", &C::update_task_info},
    {"cd", "chunk_disable", &C::chunk_disable},
    {"ckrd", "chunk_request_dash", &C::chunk_request_dash},
    {"ep", "enable_preload", &C::enable_preload},
    {"poc", "preload_open_chunk", &C::preload_open_chunk},
    {"epc", "expect_preload_count", &C::expect_preload_count},
    {"pmc", "preload_max_cache", &C::preload_max_cache},
};

}  // namespace

// peers_ is built from tag_, so tag_ has to be declared before it in the class: members are
// initialized in declaration order.
GuruDashConfig::GuruDashConfig(const std::string& domain)
    : tag_(DomainConfigTag("GuruDashConfig", domain)),
      peers_(tag_, DripConfigPair::QuietVerbose::kNone) {
  // Created here so that Parse can use http without a null check.
  http = std::make_shared<HttpConfig>(tag_ + "[cdn]");
}

GuruDashConfig::~GuruDashConfig() = default;

void GuruDashConfig::Parse(cJSON* object) {
  // cJSON_IsObject is false for null as well, so a missing object leaves the settings untouched.
  if (!cJSON_IsObject(object)) return;
  guru_config::ParseFields(this, tag_, kFields, object);
  peers_.ParsePeers(object);
  const cJSON* peers = cJSON_GetObjectItemCaseSensitive(object, "peers");
  if (!cJSON_IsObject(peers)) return;
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(peers, "http");
  if (cJSON_IsObject(item)) http->Parse(item);
}

}  // namespace zq
