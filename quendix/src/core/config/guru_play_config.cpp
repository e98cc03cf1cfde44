/*
 * Fills the playback task's settings from JSON: one large key table for the scalars, then the
 * error set, then the sources under "peers". Compared with the download settings, many more
 * numeric entries carry a lower bound, and the source part is skipped as a whole if "peers" is not
 * an object. The constructor creates the cdn, duz and mbkj sources once, and Parse updates them in
 * place, so holders of these pointers see later changes.
 */
#include "quendix/src/core/config/guru_play_config.h"

#include <cjson/cJSON.h>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/config/guru_config_parse.h"
#include "quendix/src/core/config/key_table.h"

namespace zq {
namespace {
namespace guru_play_keys {

using key_table::Form;
using F = key_table::Field<GuruPlayConfig>;
// Refusals keep the download settings' own warning text.
constexpr key_table::Style kStyle{key_table::Style::Lookup::kAnyCase,
                                  key_table::Style::Refusal::kKeepPrevious};
using C = GuruPlayConfig;
// Only three switches and counts of interest to the tasks differ in level elsewhere; in this table
// "dp" alone logs at info and the rest at debug.
constexpr int I = lm::kInfo;
constexpr int D = lm::kDebug;
// Stands in an entry's last column as the smallest accepted value: for "crl" a 1 passes and a 0
// does not. Use it for any new setting that serves as a divisor, a step length or a timer period.
constexpr int64_t kPositive = 1;  // lengths and periods: 0 would divide or spin
// For the socket buffer and the three resume thresholds, where 0 is an acceptable setting but a
// negative number is not. An entry with no last column states no bound at all, so code that reads
// such a member can't count on its sign.
constexpr int64_t kNonNegative = 0;

// In the order they are read and logged; "pes" and "peers" follow.
const F kFields[] = {
    {"dp", "disable_drip", Form::kBool, I, &C::disable_drip},
    {"crc", "cdn_retry_count", Form::kInt64, D, &C::cdn_retry_count},
    {"crt", "cdn_retry_timeout", Form::kInt64, D, &C::cdn_retry_timeout},
    {"pmfc", "p2p_max_fail_count", Form::kInt64, D, &C::p2p_max_fail_count},
    {"pdi", "p2p_disable_interval", Form::kInt64, D, &C::p2p_disable_interval},
    {"clsm", "cdn_low_speed_max", Form::kInt64, D, &C::cdn_low_speed_max},
    {"sb", "socket_buffer", Form::kInt64, D, &C::socket_buffer, kNonNegative},
    {"cri", "cycle_report_interval", Form::kInt64, D, &C::cycle_report_interval, kPositive},
    {"bci", "buffer_check_interval", Form::kInt64, D, &C::buffer_check_interval, kPositive},
    {"nci", "network_check_interval", Form::kInt64, D, &C::network_check_interval},
    {"pltrt", "preload_task_resume_threshold", Form::kInt64, D, &C::preload_task_resume_threshold,
     kNonNegative},
    {"ptrt", "play_task_resume_threshold", Form::kInt64, D, &C::play_task_resume_threshold,
     kNonNegative},
    {"sdrt", "slow_download_resume_threshold", Form::kInt64, D, &C::slow_download_resume_threshold,
     kNonNegative},
    {"crl", "cdn_range_length", Form::kInt64, D, &C::cdn_range_length, kPositive},
    {"sdcrl", "slow_dl_cdn_range_length", Form::kInt64, D, &C::slow_dl_cdn_range_length, kPositive},
    {"prl", "p2p_range_length", Form::kInt64, D, &C::p2p_range_length, kPositive},
    {"pprl", "preload_p2p_range_length", Form::kInt64, D, &C::preload_p2p_range_length, kPositive},
    {"pcrl", "preload_cdn_range_length", Form::kInt64, D, &C::preload_cdn_range_length, kPositive},
    {"pprtm", "p2p_preload_task_ms", Form::kInt64, D, &C::p2p_preload_task_ms},
    {"cprtm", "cdn_preload_task_ms", Form::kInt64, D, &C::cdn_preload_task_ms},
    {"pptm", "p2p_play_task_ms", Form::kInt64, D, &C::p2p_play_task_ms},
    {"prsub", "p2p_range_size_upper_bound", Form::kInt64, D, &C::p2p_range_size_upper_bound},
    {"prslb", "p2p_range_size_lower_bound", Form::kInt64, D, &C::p2p_range_size_lower_bound},
    {"prsam", "p2p_range_size_algo_mode", Form::kInt64, D, &C::p2p_range_size_algo_mode},
    {"crsam", "cdn_range_size_algo_mode", Form::kInt64, D, &C::cdn_range_size_algo_mode},
    {"sdprl", "slow_dl_p2p_range_length", Form::kInt64, D, &C::slow_dl_p2p_range_length, kPositive},
    {"carl", "cdn_align_range_length", Form::kInt64, D, &C::cdn_align_range_length, kPositive},
    {"csmc", "cdn_speed_min_criteria", Form::kInt64, D, &C::cdn_speed_min_criteria},
    {"bsr", "bitrate_speed_ratio", Form::kInt64, D, &C::bitrate_speed_ratio},
    {"css", "cdn_speed_sample", Form::kInt64, D, &C::cdn_speed_sample, kPositive},
    {"cpm", "create_p2p_mode", Form::kInt64, D, &C::create_p2p_mode},
    {"ptm", "chunk_task_mode", Form::kInt64, D, &C::chunk_task_mode},
    {"psi", "p2p_speed_interval", Form::kInt64, D, &C::p2p_speed_interval, kPositive},
    {"psmc", "p2p_speed_max_criteria", Form::kInt64, D, &C::p2p_speed_max_criteria},
    {"psf", "p2p_speed_factor", Form::kInt64, D, &C::p2p_speed_factor},
    {"pbsf", "p2p_bitrate_speed_factor", Form::kInt64, D, &C::p2p_bitrate_speed_factor},
    {"pfsf", "p2p_first_speed_factor", Form::kInt64, D, &C::p2p_first_speed_factor},
    {"bsi", "begin_speed_immune", Form::kInt64, D, &C::begin_speed_immune},
    {"pltkt", "preload_task_keep_time", Form::kInt64, D, &C::preload_task_keep_time},
    {"ptkt", "play_task_keep_time", Form::kInt64, D, &C::play_task_keep_time},
    {"delt", "delay_enqueue_lru_time", Form::kInt64, D, &C::delay_enqueue_lru_time},
    {"opi", "open_p2p_interval", Form::kInt64, D, &C::open_p2p_interval},
    {"hrc", "http_request_count", Form::kInt64, D, &C::http_request_count},
    {"sui", "snapshot_update_interval", Form::kInt64, D, &C::snapshot_update_interval, kPositive},
    {"tusi", "ti_update_speed_interval", Form::kInt64, D, &C::ti_update_speed_interval, kPositive},
    {"uti", "update_task_info", Form::kBool, D, &C::update_task_info},
    {"tvl", "task_verbose_log", Form::kBool, D, &C::task_verbose_log},
    {"csrl", "cdn_small_range_length", Form::kInt64, D, &C::cdn_small_range_length, kPositive},
    {"srt", "small_range_threshold", Form::kInt64, D, &C::small_range_threshold},
    {"pasf", "p2p_available_speed_factor", Form::kInt64, D, &C::p2p_available_speed_factor},
    {"pidt", "p2p_idle_duration_threshold", Form::kInt64, D, &C::p2p_idle_duration_threshold},
    {"sdt", "suspend_duration_threshold", Form::kInt64, D, &C::suspend_duration_threshold},
    {"cpms", "cdn_prefetch_ms", Form::kInt64, D, &C::cdn_prefetch_ms},
    {"crm", "cdn_request_ms", Form::kInt64, D, &C::cdn_request_ms},
    {"crsub", "cdn_range_size_upper_bound", Form::kInt64, D, &C::cdn_range_size_upper_bound},
    {"crslb", "cdn_range_size_lower_bound", Form::kInt64, D, &C::cdn_range_size_lower_bound},
    {"sre", "small_range_enable", Form::kBool, D, &C::small_range_enable},
    {"rpfe", "ready_p2p_first_enable", Form::kBool, D, &C::ready_p2p_first_enable},
    {"pavs", "drip_available_via_speed", Form::kBool, D, &C::drip_available_via_speed},
    {"put", "p2p_unavailable_times", Form::kInt64, D, &C::p2p_unavailable_times},
    {"dlip", "delete_longtime_idle_p2p", Form::kBoolNum, D, &C::delete_longtime_idle_p2p},
    {"ehp", "enable_http_peer", Form::kBoolNum, D, &C::enable_http_peer},
    {"edpwe", "enable_delete_p2p_when_error", Form::kBoolNum, D, &C::enable_delete_p2p_when_error},
    {"ercr", "enable_reduce_cycle_report", Form::kBoolNum, D, &C::enable_reduce_cycle_report},
    {"ectq", "enable_close_task_quickly", Form::kBoolNum, D, &C::enable_close_task_quickly},
    {"efpwpe", "enable_forbid_p2p_when_p2p_error", Form::kBoolNum, D,
     &C::enable_forbid_p2p_when_p2p_error},
    {"efhu", "enable_force_http_url", Form::kBoolNum, D, &C::enable_force_http_url},
    {"ecpc", "enable_cache_partial_chunk", Form::kBoolNum, D, &C::enable_cache_partial_chunk},
    {"minpb", "min_player_buffer", Form::kInt64, D, &C::min_player_buffer},
    {"midpb", "middel_player_buffer", Form::kInt64, D, &C::middel_player_buffer},
    {"maxpb", "max_player_buffer", Form::kInt64, D, &C::max_player_buffer},
    {"sss", "snap_short_speed_samples", Form::kInt64, D, &C::snap_short_speed_samples},
    {"cpsm", "calc_p2p_speed_mode", Form::kInt64, D, &C::calc_p2p_speed_mode},
};

}  // namespace guru_play_keys
}  // namespace

// Passes its own log suffixes for the base's peer sources, which the other task settings leave at
// the default. The cdn, duz and mbkj sources are created here whether or not a section names them,
// so Parse has a target for each from the start.
GuruPlayConfig::GuruPlayConfig(const std::string& domain)
    : DomainSection("GuruPlayConfig", domain, DripConfigPair::QuietVerbose::kBoth,
                    PeerTagSuffixes{"[drip]", "[mdrip]", "[river]"}),
      cdn(MakeSource("[cdn]")),
      duz(MakeSource("[duz]")),
      mbkj(MakeSource("[mbkj]")) {}

GuruPlayConfig::~GuruPlayConfig() = default;

// Applies the settings in two stages: the section's own keys first, then the nested sources. The
// second stage depends on the shape of "peers", the first does not. Unlike the download settings,
// it makes no call to guru::ParseHeaders.
void GuruPlayConfig::Parse(cJSON* object) {
  // With a null pointer or a non-object nothing is touched, so a bad section leaves the last good
  // values in use.
  if (!cJSON_IsObject(object)) return;
  // Some keys mean something else here than in the download tables: "ptm" sets chunk_task_mode
  // here and p2p_task_mode there, and "dp" sets disable_drip here and disable_p2p there. Keys
  // match in any case, so a new one has to differ from the others by more than case.
  key_table::Apply(this, tag_, guru_play_keys::kFields, object, guru_play_keys::kStyle);
  // Comes before the check on "peers", so the error codes are updated even when the section has no
  // sources.
  guru::ParseErrorSet(tag_, object, &p2p_error_set);
  const cJSON* peers = Peers(object);
  // Leaves all sources, the base's included, as they were, while the scalars and the error set
  // above have already been applied. For {"crc":5,"peers":[]} the table handles "crc", and then
  // the array ends the parse here.
  if (!cJSON_IsObject(peers)) return;
  // Writes through the raw pointer into the object made by the constructor; the shared pointer
  // itself is not reassigned.
  ParseSource(peers, "cdn", cdn.get());
  // Takes the section object although peers is at hand, unlike the ParseSource calls around it. It
  // runs after cdn here, while the download settings run it before their own sources.
  peers_.ParsePeers(object);
  // "duz" and "mbkj" are looked up inside "peers", so the same names at the top level of the
  // section would not reach these two calls.
  ParseSource(peers, "duz", duz.get());
  ParseSource(peers, "mbkj", mbkj.get());
}

}  // namespace zq
