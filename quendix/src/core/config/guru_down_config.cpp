/*
 * Fills a GuruDownConfig from its JSON section through three key tables, with the settings that
 * need their own parser read between them. An entry holds the JSON key, a name for the log, the
 * expected form, a log level, the member to write and, for some, a lower bound. Parse works on one
 * object throughout, so tables, error set, headers and peer sources all land in the same instance.
 * The constructor creates the three HttpConfig objects once and Parse refills them through raw
 * pointers without replacing them.
 */
#include "quendix/src/core/config/guru_down_config.h"

#include <cjson/cJSON.h>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/config/guru_config_parse.h"
#include "quendix/src/core/config/key_table.h"

namespace zq {
namespace {
namespace guru_down_keys {

using key_table::Form;
using F = key_table::Field<GuruDownConfig>;
// Refusals keep the download settings' own warning text.
constexpr key_table::Style kStyle{key_table::Style::Lookup::kAnyCase,
                                  key_table::Style::Refusal::kKeepPrevious};
using C = GuruDownConfig;
// In these tables info is used for switches only; the numeric entries and the remaining switches
// log at debug.
constexpr int I = lm::kInfo;
constexpr int D = lm::kDebug;

// Keys up to "tclsmin", in the order they are read and logged.
const F kHead[] = {
    {"dp", "disable_p2p", Form::kBool, I, &C::disable_p2p},
    {"ei", "enable_infos", Form::kBool, I, &C::enable_infos},
    {"cpgm", "create_p2p_grow_mode", Form::kBool, I, &C::create_p2p_grow_mode},
    {"eps", "enable_p2p_support", Form::kBool, I, &C::enable_p2p_support},
    {"epcg", "enable_pure_cdn_grow", Form::kBool, I, &C::enable_pure_cdn_grow},
    {"edo", "enable_drip_order", Form::kBool, I, &C::enable_drip_order},
    {"crc", "cdn_retry_count", Form::kInt64, D, &C::cdn_retry_count},
    {"crt", "cdn_retry_timeout", Form::kInt64, D, &C::cdn_retry_timeout},
    {"sb", "socket_buffer", Form::kInt64, D, &C::socket_buffer},
    {"cm", "cycle_mode_", Form::kInt64, D, &C::cycle_mode_},
    {"cri", "cycle_report_interval", Form::kInt64, D, &C::cycle_report_interval},
    {"bci", "buffer_check_interval", Form::kInt64, D, &C::buffer_check_interval, 1},
    {"rt", "resume_threshold", Form::kInt64, D, &C::resume_threshold},
    {"crl", "cdn_range_length", Form::kInt64, D, &C::cdn_range_length},
    {"prl", "p2p_range_length", Form::kInt64, D, &C::p2p_range_length},
    {"css", "cdn_speed_sample", Form::kInt64, D, &C::cdn_speed_sample},
    {"ptm", "p2p_task_mode", Form::kInt64, D, &C::p2p_task_mode},
    {"pss", "p2p_speed_sample", Form::kInt64, D, &C::p2p_speed_sample},
    {"psmc", "p2p_speed_max_criteria", Form::kInt64, D, &C::p2p_speed_max_criteria},
    {"psmic", "p2p_speed_min_criteria", Form::kInt64, D, &C::p2p_speed_min_criteria},
    {"psf", "p2p_speed_factor", Form::kInt64, D, &C::p2p_speed_factor},
    {"pdpsf", "pure_dl_p2p_speed_factor", Form::kInt64, D, &C::pure_dl_p2p_speed_factor},
    {"pfsf", "p2p_first_speed_factor", Form::kInt64, D, &C::p2p_first_speed_factor},
    {"pdpfsf", "pure_dl_p2p_first_speed_factor", Form::kInt64, D,
     &C::pure_dl_p2p_first_speed_factor},
    {"cpsi", "check_p2p_speed_interval_", Form::kInt64, D, &C::check_p2p_speed_interval_, 1},
    {"rmc", "replenish_chunk_size", Form::kInt64, D, &C::replenish_chunk_size},
    {"cmt", "chunk_max_time", Form::kInt64, D, &C::chunk_max_time},
    {"cct", "chunk_cost_time", Form::kInt64, D, &C::chunk_cost_time},
    {"cdt", "chunk_delay_time", Form::kInt64, D, &C::chunk_delay_time},
    {"pdcdt", "pure_dl_chunk_delay_time", Form::kInt64, D, &C::pure_dl_chunk_delay_time},
    {"cmgc", "cdn_max_grow_count", Form::kInt64, D, &C::cdn_max_grow_count},
    {"cret", "check_replenish_time", Form::kInt64, D, &C::check_replenish_time, 1},
    {"uti", "update_task_info", Form::kBool, D, &C::update_task_info},
    {"pmfc", "p2p_max_fail_count", Form::kInt64, D, &C::p2p_max_fail_count},
    {"ddtt", "delay_delete_task_time", Form::kInt64, D, &C::delay_delete_task_time},
    {"cpi", "create_drip_interval", Form::kInt64, D, &C::create_drip_interval},
    {"csrl", "cdn_small_range_length", Form::kInt64, D, &C::cdn_small_range_length},
    {"pdcrl", "pure_dl_cdn_range_length", Form::kInt64, D, &C::pure_dl_cdn_range_length},
    {"srt", "small_range_threshold", Form::kInt64, D, &C::small_range_threshold},
    {"mvl", "verbose_log", Form::kBool, I, &C::verbose_log},
    {"lsr", "limit_send_rate", Form::kInt64, D, &C::limit_send_rate},
    {"lri", "limit_rate_interval", Form::kInt64, D, &C::limit_rate_interval},
    {"tui", "taskinfo_update_interval", Form::kInt64, D, &C::taskinfo_update_interval},
    {"psri", "p2p_slow_retry_interval", Form::kInt64, D, &C::p2p_slow_retry_interval},
    {"tcls", "task_choice_left_size", Form::kBool, D, &C::task_choice_left_size},
    {"tclsmin", "task_choice_left_size_min", Form::kInt64, D, &C::task_choice_left_size_min},
};

// "pes" comes between these two groups.
const F kMiddle[] = {
    {"ebprl", "enable_big_p2p_range_length", Form::kBool, D, &C::enable_big_p2p_range_length},
    {"efhu", "enable_force_http_url", Form::kBoolNum, D, &C::enable_force_http_url},
};

// After "headers" and "peers".
const F kTail[] = {
    {"rlt", "range_limit_threshold", Form::kInt64, D, &C::range_limit_threshold},
    {"blrd", "buffer_limit_reset_download", Form::kBool, I, &C::buffer_limit_reset_download},
    {"tcf", "task_choice_filesize", Form::kBool, D, &C::task_choice_filesize},
    {"tcfmin", "task_choice_filesize_min", Form::kUint64, D, &C::task_choice_filesize_min},
    {"tcfmax", "task_choice_filesize_max", Form::kUint64, D, &C::task_choice_filesize_max},
    {"ccf", "config_choice_filesize", Form::kBool, D, &C::config_choice_filesize},
    {"ccfmin", "config_choice_filesize_min", Form::kUint64, D, &C::config_choice_filesize_min},
    {"ccfmax", "config_choice_filesize_max", Form::kUint64, D, &C::config_choice_filesize_max},
};

}  // namespace guru_down_keys
}  // namespace

// The three sources get different log tags because they share the same HttpConfig type and would
// otherwise look alike in the log. They are created even if the section never mentions them, which
// gives ParseSource a target for each.
GuruDownConfig::GuruDownConfig(const std::string& domain)
    : DomainSection("GuruDownConfig", domain, DripConfigPair::QuietVerbose::kBoth),
      cdn(MakeSource("[cdn]")),
      http(MakeSource("[http]")),
      bmhttp(MakeSource("[bmht]")) {}

GuruDownConfig::~GuruDownConfig() = default;

// Runs again on a live object whenever the section is parsed anew, so each step overwrites members
// in place. The order of the calls is the order in which the settings are read and logged.
void GuruDownConfig::Parse(cJSON* object) {
  // Stops before anything is written, also for a null pointer: the defaults or the values of the
  // last parse stay in force.
  if (!cJSON_IsObject(object)) return;
  // Three periods in this table, "bci", "cpsi" and "cret", carry a trailing 1 as their lower
  // bound, so a 0 is below the limit for them. The other entries state no bound. Keys match in any
  // case, so a new key must differ from the existing ones by more than upper and lower case.
  key_table::Apply(this, tag_, guru_down_keys::kHead, object, guru_down_keys::kStyle);
  // Takes the address of the member because the set is cleared and refilled in place; without a
  // "pes" member it keeps its codes.
  guru::ParseErrorSet(tag_, object, &p2p_error_set);
  key_table::Apply(this, tag_, guru_down_keys::kMiddle, object, guru_down_keys::kStyle);
  // Replaces the whole map instead of merging into it: after {"A":"1"}, a later {"B":"2"} leaves B
  // alone.
  guru::ParseHeaders(tag_, object, &headers);
  // Gets the section object itself, while the ParseSource calls below get its "peers" member; the
  // two arguments are not interchangeable.
  peers_.ParsePeers(object);
  const cJSON* peers = Peers(object);
  // The names are keys inside "peers". Writing through get() keeps the shared pointers unchanged,
  // so the http and bmhttp copies given out by peer_sources() still refer to the objects being
  // updated here.
  ParseSource(peers, "cdn", cdn.get());
  ParseSource(peers, "http", http.get());
  ParseSource(peers, "bmhttp", bmhttp.get());
  // Uses the section object again, not peers: the tail keys sit at the same level as those of the
  // first table.
  key_table::Apply(this, tag_, guru_down_keys::kTail, object, guru_down_keys::kStyle);
}

}  // namespace zq
