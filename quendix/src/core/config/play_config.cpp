/*
 * Fills one domain's play settings from a JSON section by walking tables that tie each key to a
 * member, a reading form, a log level and, for some, a smallest value. Parse hands the tables to
 * key_table::Apply, with the task-choice keys applied around the second table, then goes on to the
 * black domains and finally to the settings of the individual sources. Defaults come from the
 * member initialisers in the class, and the object is updated in place. There is no locking, since
 * parsing and reading share the network thread.
 */
#include "quendix/src/core/config/play_config.h"

#include <cjson/cJSON.h>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/config/key_table.h"

namespace zq {
namespace {
namespace play_keys {

using key_table::Form;
using Field = key_table::Field<PlayConfig>;

// The level affects only the log line: ApplyField stores a changed value whether or not the level
// lets the line out.
constexpr int W = lm::kWarn;
constexpr int D = lm::kDebug;
using P = PlayConfig;

// Columns are the JSON key, the name printed in the log, the form, the log level, the member and
// an optional minimum. Key and name can differ, so a log line about li comes from the key dli. The
// form has to fit the member's type: ApplyField picks the pointer with std::get, which throws
// std::bad_variant_access on a mismatch, and the compiler does not notice. kFlag takes numbers and
// kBool takes JSON true or false, so "cup": true and "ebfts": 1 are both ignored.
const Field kFields[] = {
    {"upload_interval", "upload_interval", Form::kInt32OnChange, W, &P::upload_interval, 1},
    {"cup", "cdn_use_peer", Form::kFlag, W, &P::cdn_use_peer},
    {"hco", "http_cdn_only", Form::kFlag, W, &P::http_cdn_only},
    {"po", "p2p_only", Form::kFlag, W, &P::p2p_only},
    {"rtmfp_check_peer_list_interval", "rtmfp_check_peer_list_interval", Form::kInt32OnChange, W,
     &P::rtmfp_check_peer_list_interval},
    {"rtmfp_peer_count_min", "rtmfp_peer_count_min", Form::kInt32OnChange, W, &P::rtmfp_peer_count_min},
    {"rtmfp_use_udp_peer_max", "rtmfp_use_udp_peer_max", Form::kInt32OnChange, W, &P::rtmfp_use_udp_peer_max},
    {"rtmfp_peer_use_max_count", "rtmfp_peer_use_max_count", Form::kInt32OnChange, W,
     &P::rtmfp_peer_use_max_count},
    {"pfum", "peer_fast_using_min", Form::kInt32OnChange, W, &P::peer_fast_using_min},
    {"pum", "peer_using_min", Form::kInt32OnChange, W, &P::peer_using_min},
    {"ipt", "init_phase_time", Form::kInt32OnChange, W, &P::init_phase_time},
    {"cdn_phase_time", "cdn_phase_time", Form::kInt32OnChange, W, &P::cdn_phase_time},
    {"cdn_peer_phase_time", "cdn_peer_phase_time", Form::kInt32OnChange, W, &P::cdn_peer_phase_time},
    {"cspt", "cdn_slow_phase_time", Form::kInt32OnChange, W, &P::cdn_slow_phase_time},
    {"pfpt", "peer_fast_phase_time", Form::kInt32OnChange, W, &P::peer_fast_phase_time},
    {"peer_phase_time", "peer_phase_time", Form::kInt32OnChange, W, &P::peer_phase_time},
    {"cache_peer_phase_time", "cache_peer_phase_time", Form::kInt32OnChange, W, &P::cache_peer_phase_time},
    {"cdn_phase_piece_count", "cdn_phase_piece_count", Form::kInt32OnChange, W, &P::cdn_phase_piece_count},
    {"cdn_peer_phase_piece_count", "cdn_peer_phase_piece_count", Form::kInt32OnChange, W,
     &P::cdn_peer_phase_piece_count},
    {"peer_phase_piece_count", "peer_phase_piece_count", Form::kInt32OnChange, W, &P::peer_phase_piece_count},
    {"css", "common_stop_size", Form::kInt32OnChange, W, &P::common_stop_size},
    {"cdn_phase_cdn_first_req_count", "cdn_phase_cdn_first_req_count", Form::kInt32OnChange, W,
     &P::cdn_phase_cdn_first_req_count},
    {"cdn_phase_cdn_req_count", "cdn_phase_cdn_req_count", Form::kInt32OnChange, W,
     &P::cdn_phase_cdn_req_count},
    {"cdn_peer_phase_cdn_req_count", "cdn_peer_phase_cdn_req_count", Form::kInt32OnChange, W,
     &P::cdn_peer_phase_cdn_req_count},
    {"cspcrc", "cdn_slow_phase_cdn_req_count", Form::kInt32OnChange, W, &P::cdn_slow_phase_cdn_req_count},
    {"ppcrc", "peer_phase_cdn_req_count", Form::kInt32OnChange, W, &P::peer_phase_cdn_req_count},
    {"download_phase_cdn_req_count", "download_phase_cdn_req_count", Form::kInt32OnChange, W,
     &P::download_phase_cdn_req_count},
    {"dt", "download_threshold", Form::kInt32OnChange, W, &P::download_threshold},
    {"mdcrc", "max_down_cdn_req_count", Form::kInt32OnChange, W, &P::max_down_cdn_req_count},
    {"pcrc", "preload_cdn_req_count", Form::kInt32OnChange, W, &P::preload_cdn_req_count},
    {"delete_task_time", "delete_task_time", Form::kInt32OnChange, W, &P::delete_task_time, 0},
    {"re_delete_task_time", "re_delete_task_time", Form::kInt32OnChange, W, &P::re_delete_task_time, 1},
    {"grab_piece_timeout", "grab_piece_timeout", Form::kInt32OnChange, W, &P::grab_piece_timeout},
    {"cgpt", "cdn_grab_piece_timeout", Form::kInt32OnChange, W, &P::cdn_grab_piece_timeout},
    {"pgpt", "peer_grab_piece_timeout", Form::kInt32OnChange, W, &P::peer_grab_piece_timeout},
    {"grab_peer_count", "grab_peer_count", Form::kInt32OnChange, W, &P::grab_peer_count},
    {"last_piece_calc_ratio", "peer_last_piece_calc_ratio", Form::kInt32OnChange, W,
     &P::peer_last_piece_calc_ratio},
    {"last_piece_min", "peer_last_piece_min", Form::kInt32OnChange, W, &P::peer_last_piece_min},
    {"last_piece_middle", "peer_last_piece_middle", Form::kInt32OnChange, W, &P::peer_last_piece_middle},
    {"peer_req_count_min", "peer_req_count_min", Form::kInt32OnChange, W, &P::peer_req_count_min},
    {"peer_alloc_type", "peer_alloc_type", Form::kInt32OnChange, W, &P::peer_alloc_type},
    {"peer_diff_piece_count", "peer_diff_piece_count", Form::kInt32OnChange, W, &P::peer_diff_piece_count},
    {"peer_slow_timeout", "peer_slow_timeout", Form::kInt32OnChange, W, &P::peer_slow_timeout},
    {"cdn_min_down_rate", "cdn_min_down_rate", Form::kInt32OnChange, W, &P::cdn_min_down_rate},
    {"down_min_rate", "down_min_rate", Form::kInt32OnChange, W, &P::down_min_rate},
    {"task_mem_size", "task_mem_size", Form::kInt32OnChange, W, &P::task_mem_size},
    {"cdn_retry_count", "cdn_retry_count", Form::kInt32OnChange, W, &P::cdn_retry_count},
    {"p2p_retry_count", "p2p_retry_count", Form::kInt32OnChange, W, &P::p2p_retry_count, -1},
    {"pddt", "pddt", Form::kInt32OnChange, W, &P::pddt},
    {"ppd", "ppd", Form::kInt32OnChange, W, &P::ppd},
    {"dli", "li", Form::kInt32OnChange, W, &P::li},
    {"sb", "socket_buffer", Form::kInt64, D, &P::socket_buffer},
    {"sbs", "send_buffer_size", Form::kInt64, D, &P::send_buffer_size, 1},
    {"drt", "drt", Form::kInt32OnChange, W, &P::drt},
    {"pci", "peer_check_interval", Form::kInt32OnChange, W, &P::peer_check_interval, 0},
    {"ebfts", "enable_buffer_full_to_send", Form::kBool, W, &P::enable_buffer_full_to_send},
    {"rbs", "read_buffer_size", Form::kInt32OnChange, W, &P::read_buffer_size, 1},
    {"ct", "chunk_type", Form::kInt32OnChange, W, &P::chunk_type},
    {"crc", "chunk_req_count", Form::kInt32OnChange, W, &P::chunk_req_count, 1},
    {"crl", "cdn_range_length", Form::kInt32OnChange, W, &P::cdn_range_length, 1},
    {"bcl", "buffer_cache_length", Form::kInt32OnChange, W, &P::buffer_cache_length},
    {"prl", "p2p_range_length", Form::kInt32OnChange, W, &P::p2p_range_length, 1},
    {"crp", "continue_request_phase", Form::kInt32OnChange, W, &P::continue_request_phase},
    {"crspt", "continue_request_select_phase_type", Form::kInt32OnChange, W,
     &P::continue_request_select_phase_type},
    {"eco", "enable_chunk_ordered", Form::kBool, W, &P::enable_chunk_ordered},
    {"eced", "enable_chunk_error_delete", Form::kBool, W, &P::enable_chunk_error_delete},
    {"ebed", "enable_duz_error_delete", Form::kBool, W, &P::enable_duz_error_delete},
    {"ecrp", "enable_continue_request_phase", Form::kBool, W, &P::enable_continue_request_phase},
    {"efcr", "enable_force_continue_request", Form::kBool, W, &P::enable_force_continue_request},
    {"eppc", "enable_p2p_precedence_cdn", Form::kBool, W, &P::enable_p2p_precedence_cdn},
    {"ercr", "enable_reduce_cycle_report", Form::kBool, W, &P::enable_reduce_cycle_report},
    {"emp", "enable_mp3_parse", Form::kBool, W, &P::enable_mp3_parse},
    {"sdt", "send_data_timeout", Form::kInt32OnChange, W, &P::send_data_timeout},
    {"bt", "buffer_type", Form::kInt32OnChange, W, &P::buffer_type},
    {"ebc", "enable_buffer_cache", Form::kBool, W, &P::enable_buffer_cache},
    {"lsr", "limit_send_rate", Form::kInt32OnChange, W, &P::limit_send_rate},
    {"lri", "limit_rate_interval", Form::kInt32OnChange, D, &P::limit_rate_interval},
    {"crsub", "cdn_range_size_upper_bound", Form::kInt32OnChange, D, &P::cdn_range_size_upper_bound},
    {"crslb", "cdn_range_size_lower_bound", Form::kInt32OnChange, D, &P::cdn_range_size_lower_bound},
    {"zcd", "zq_cdn_domain", Form::kString, D, &P::zq_cdn_domain},
    {"preload_cdn_req_ms", "preload_cdn_req_ms", Form::kInt32OnChange, D, &P::preload_cdn_req_ms},
    {"cdn_phase_cdn_first_req_ms", "cdn_phase_cdn_first_req_ms", Form::kInt32OnChange, D,
     &P::cdn_phase_cdn_first_req_ms},
    {"cdn_phase_cdn_req_ms", "cdn_phase_cdn_req_ms", Form::kInt32OnChange, D, &P::cdn_phase_cdn_req_ms},
    {"cdn_peer_phase_cdn_req_ms", "cdn_peer_phase_cdn_req_ms", Form::kInt32OnChange, D,
     &P::cdn_peer_phase_cdn_req_ms},
    {"cdn_slow_phase_cdn_req_ms", "cdn_slow_phase_cdn_req_ms", Form::kInt32OnChange, D,
     &P::cdn_slow_phase_cdn_req_ms},
    {"peer_phase_cdn_req_ms", "peer_phase_cdn_req_ms", Form::kInt32OnChange, D, &P::peer_phase_cdn_req_ms},
};

// Between the task choice by file size and by range size.
const Field kConfigChoice[] = {
    {"ccf", "config_choice_filesize", Form::kBool, D, &P::config_choice_filesize},
    {"ccfmin", "config_choice_filesize_min", Form::kUint64, D, &P::config_choice_filesize_min},
    {"ccfmax", "config_choice_filesize_max", Form::kUint64, D, &P::config_choice_filesize_max},
};

}  // namespace play_keys
}  // namespace

// The bases are complete before MakeSource runs, and the three sources are then built in the order
// the class declares them. Their pointers are const, so this is the only place they can be set;
// later parses have to change the objects behind them.
PlayConfig::PlayConfig(const std::string& name)
    : DomainSection("PlayConfig", name, DripConfigPair::QuietVerbose::kDripOnly,
                    PeerTagSuffixes{"[Drip]", "[MDrip]", "[River]"}),
      cdn(MakeSource("[CDN]")),
      duz(MakeSource("[DUZ]")),
      mbkj(MakeSource("[MBKJ]")) {}

// Drops only this object's references to the source records; a source that still shares one keeps
// it alive.
PlayConfig::~PlayConfig() = default;

// Parsing is cumulative, not a reset to defaults. If one document sets upload_interval to 60000
// and the next one leaves the key out, the value stays 60000 and does not return to 120000.
void PlayConfig::Parse(cJSON* object) {
  // cJSON_IsObject is false for a null pointer too, so an absent section leaves everything as it
  // was.
  if (!cJSON_IsObject(object)) return;
  // A row without a minimum accepts any int. With 1 on upload_interval, a value of 0 is logged as
  // rejected and the previous one stays; delete_task_time has 0, so 0 passes and -1 does not. Keys
  // match in any letter case, because the default Style looks them up with cJSON_GetObjectItem.
  // The sb and sbs keys fill 64-bit members but are read through valueint, so 3000000000 arrives
  // as 2147483647.
  key_table::Apply(this, tag_, play_keys::kFields, object);
  ApplyFileSizeKeys(tag_, object);
  // Kept as a table of its own so that it can run between the two task-choice calls. Its bounds go
  // through NumberToUint64, where -1 becomes all ones: "ccfmax": -1 therefore means UINT64_MAX,
  // and on a fresh object it equals the default, so nothing is stored or logged.
  key_table::Apply(this, tag_, play_keys::kConfigChoice, object);
  ApplyRangeKeys(tag_, object);
  ApplyFailKeys(tag_, object);

  ParseBlackDomains(object);

  // This call takes the whole section object, whereas the three sources below are looked up by
  // name in what Peers returns.
  peers_.ParsePeers(object);
  const cJSON* peers = Peers(object);
  // The record is passed as a raw pointer and filled in place, so whoever already shares it reads
  // the new values without fetching the pointer again.
  ParseSource(peers, "cdn", cdn.get());
  ParseSource(peers, "duz", duz.get());
  ParseSource(peers, "mbkj", mbkj.get());
}

}  // namespace zq
