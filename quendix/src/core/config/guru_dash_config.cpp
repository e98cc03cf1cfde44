/*
 * Maps the short JSON keys of a DASH section onto GuruDashConfig members. The table pairs each key
 * with a name for the log, the expected form, a log level and a pointer to the member, so a new
 * scalar setting needs a member with a default and one table line. Parse runs the table first and
 * then hands the same JSON object on for the segment sources, which have nested settings of their
 * own.
 */
#include "quendix/src/core/config/guru_dash_config.h"

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/config/key_table.h"

namespace zq {
namespace {
namespace guru_dash_keys {

using C = GuruDashConfig;
using F = key_table::Field<C>;
using key_table::Form;
// Every entry of this table logs at debug level, unlike the download tables, which raise some
// entries to info or warn.
constexpr int D = lm::kDebug;
// Keys have a meaning only within their own table: "crl" is http_retry_limit here but
// cdn_range_length for the download tasks, and "carl" is chunk_audio_request_length here but
// cdn_align_range_length for playback. The form has to agree with the member's width, so the
// int64_t members use kInt64 and the int32_t ones kInt32.
const F kFields[] = {
    {"tkt", "task_keep_time", Form::kInt32, D, &C::task_keep_time},
    {"akt", "abort_keep_time", Form::kInt32, D, &C::abort_keep_time},
    {"crd", "cdn_retry_delay", Form::kInt32, D, &C::cdn_retry_delay},
    {"crl", "http_retry_limit", Form::kInt32, D, &C::http_retry_limit},
    {"cri", "cycle_report_interval", Form::kInt32, D, &C::cycle_report_interval},
    {"sui", "snapshot_update_interval", Form::kInt32, D, &C::snapshot_update_interval},
    {"ctm", "chunk_task_mode", Form::kInt32, D, &C::chunk_task_mode},
    {"ct", "chunk_threshold", Form::kInt32, D, &C::chunk_threshold},
    {"cet", "chunk_error_threshold", Form::kInt32, D, &C::chunk_error_threshold},
    {"cdi", "chunk_disable_interval", Form::kInt64, D, &C::chunk_disable_interval},
    {"camc", "chunk_access_min_criteria", Form::kInt64, D, &C::chunk_access_min_criteria},
    {"cmsc", "chunk_max_speed_criteria", Form::kInt64, D, &C::chunk_max_speed_criteria},
    {"csi", "check_speed_interval", Form::kInt32, D, &C::check_speed_interval},
    {"ckt", "chunk_keep_time", Form::kInt32, D, &C::chunk_keep_time},
    {"bsi", "begin_speed_immune", Form::kInt32, D, &C::begin_speed_immune},
    {"bsf", "begin_speed_factor", Form::kInt32, D, &C::begin_speed_factor},
    {"rsf", "recv_speed_factor", Form::kInt32, D, &C::recv_speed_factor},
    {"cst", "chunk_slow_threshold", Form::kInt32, D, &C::chunk_slow_threshold},
    {"cvrd", "chunk_video_request_dash", Form::kInt32, D, &C::chunk_video_request_dash},
    {"card", "chunk_audio_request_dash", Form::kInt32, D, &C::chunk_audio_request_dash},
    {"cvrl", "chunk_video_request_length", Form::kInt32, D, &C::chunk_video_request_length},
    {"carl", "chunk_audio_request_length", Form::kInt32, D, &C::chunk_audio_request_length},
    {"cvlc", "chunk_video_low_cache", Form::kInt32, D, &C::chunk_video_low_cache},
    {"calc", "chunk_audio_low_cache", Form::kInt32, D, &C::chunk_audio_low_cache},
    {"ercr", "enable_reduce_cycle_report", Form::kBool, D, &C::enable_reduce_cycle_report},
    {"uti", "update_task_info", Form::kBool, D, &C::update_task_info},
    {"cd", "chunk_disable", Form::kBool, D, &C::chunk_disable},
    {"ckrd", "chunk_request_dash", Form::kBool, D, &C::chunk_request_dash},
    {"ep", "enable_preload", Form::kBool, D, &C::enable_preload},
    {"poc", "preload_open_chunk", Form::kBool, D, &C::preload_open_chunk},
    {"epc", "expect_preload_count", Form::kInt32, D, &C::expect_preload_count},
    {"pmc", "preload_max_cache", Form::kInt32, D, &C::preload_max_cache},
};

}  // namespace guru_dash_keys
}  // namespace

// The base class is constructed before http, so the domain's section exists by the time MakeSource
// runs. The HttpConfig is created once here and lives as long as something shares it.
GuruDashConfig::GuruDashConfig(const std::string& domain)
    : DomainSection("GuruDashConfig", domain, DripConfigPair::QuietVerbose::kNone), http(MakeSource("[cdn]")) {}

GuruDashConfig::~GuruDashConfig() = default;

void GuruDashConfig::Parse(cJSON* object) {
  // A null pointer fails this test as well, so a missing section leaves the object untouched.
  if (!cJSON_IsObject(object)) return;
  key_table::Apply(this, tag_, guru_dash_keys::kFields, object);
  // Takes the whole section rather than its "peers" member, and fills the existing HttpConfig in
  // place, so holders of the shared pointer see the new values.
  ParseSegmentSources(object, http.get());
}

}  // namespace zq
