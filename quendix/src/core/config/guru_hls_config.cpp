/*
 * Loads the HLS session settings: one table maps short JSON keys to GuruHlsConfig members, and a
 * second step reads the nested segment sources from the same object. The constructor also adjusts
 * one default of the Drip source that belongs to the base. All of it happens in place, so an
 * instance that is already shared picks up new values at the next Parse.
 */
#include "quendix/src/core/config/guru_hls_config.h"

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/config/key_table.h"

namespace zq {
namespace {
namespace guru_hls_keys {

using C = GuruHlsConfig;
using F = key_table::Field<C>;
using key_table::Form;
constexpr int D = lm::kDebug;
// The retry keys differ from those of the DASH table: http_retry_limit is "hrl" here and "crl"
// there. A key copied between the two sections may therefore match nothing or a different member.
const F kFields[] = {
    {"tkt", "task_keep_time", Form::kInt32, D, &C::task_keep_time},
    {"akt", "abort_keep_time", Form::kInt32, D, &C::abort_keep_time},
    {"dt", "drip_threshold", Form::kInt32, D, &C::drip_threshold},
    {"det", "drip_error_threshold", Form::kInt32, D, &C::drip_error_threshold},
    {"ddi", "drip_disable_interval", Form::kInt64, D, &C::drip_disable_interval},
    {"damc", "drip_access_min_criteria", Form::kInt64, D, &C::drip_access_min_criteria},
    {"dmsc", "drip_max_speed_criteria", Form::kInt64, D, &C::drip_max_speed_criteria},
    {"eddo", "enable_drip_delay_open", Form::kBool, D, &C::enable_drip_delay_open},
    {"csi", "check_speed_interval", Form::kInt32, D, &C::check_speed_interval},
    {"bsi", "begin_speed_immune", Form::kInt32, D, &C::begin_speed_immune},
    {"bsf", "begin_speed_factor", Form::kInt32, D, &C::begin_speed_factor},
    {"rsf", "recv_speed_factor", Form::kInt32, D, &C::recv_speed_factor},
    {"dst", "drip_slow_threshold", Form::kInt32, D, &C::drip_slow_threshold},
    {"cri", "cycle_report_interval", Form::kInt32, D, &C::cycle_report_interval},
    {"mfsl", "m3u8_file_size_limit", Form::kInt32, D, &C::m3u8_file_size_limit},
    {"drl", "drip_request_length", Form::kInt32, D, &C::drip_request_length},
    {"dlc", "drip_low_cache", Form::kInt32, D, &C::drip_low_cache},
    {"dd", "drip_disable", Form::kBool, D, &C::drip_disable},
    {"dkt", "drip_keep_time", Form::kInt32, D, &C::drip_keep_time},
    {"hrd", "http_retry_delay", Form::kInt32, D, &C::http_retry_delay},
    {"hrl", "http_retry_limit", Form::kInt32, D, &C::http_retry_limit},
    {"uti", "update_task_info", Form::kBool, D, &C::update_task_info},
    {"sui", "snapshot_update_interval", Form::kInt32, D, &C::snapshot_update_interval},
    {"ctm", "chunk_task_mode", Form::kInt32, D, &C::chunk_task_mode},
};

}  // namespace guru_hls_keys
}  // namespace

// The sample count is set in the body because the Drip settings belong to the base and are
// reachable only once that is constructed. It is in place before Parse can run.
GuruHlsConfig::GuruHlsConfig(const std::string& domain)
    : DomainSection("GuruHlsConfig", domain, DripConfigPair::QuietVerbose::kDripOnly), http(MakeSource("[http]")) {
  // The segment task's Drip source samples its rate over a shorter window.
  drip_config()->rate_max_samples = 10;
}

GuruHlsConfig::~GuruHlsConfig() = default;

void GuruHlsConfig::Parse(cJSON* object) {
  // Anything but a JSON object, including a null pointer, leaves the settings and the sample count
  // above as they are.
  if (!cJSON_IsObject(object)) return;
  key_table::Apply(this, tag_, guru_hls_keys::kFields, object);
  // Passes the section object, not its "peers" member, and lends the HttpConfig as a raw pointer;
  // ownership stays with http.
  ParseSegmentSources(object, http.get());
}

}  // namespace zq
