/*
 * Fills a GuruMixConfig in the same way as the whole-file download settings, but with one main
 * table and a single separate field. Parse goes through the table, the error set, that field, the
 * headers and the peer sources, in the order in which they are read and logged. Members are
 * overwritten in place, and the cdn source created by the constructor is refilled, not replaced.
 */
#include "quendix/src/core/config/guru_mix_config.h"

#include <cjson/cJSON.h>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/config/guru_config_parse.h"
#include "quendix/src/core/config/key_table.h"

namespace zq {
namespace {
namespace guru_mix_keys {

using key_table::Form;
using F = key_table::Field<GuruMixConfig>;
// Refusals keep the download settings' own warning text.
constexpr key_table::Style kStyle{key_table::Style::Lookup::kAnyCase,
                                  key_table::Style::Refusal::kKeepPrevious};
using C = GuruMixConfig;
// Warn level marks the three buffer settings "bt", "ebfts" and "rbs"; the two int32_t ones among
// them also use the kInt32OnChange form.
constexpr int W = lm::kWarn;
constexpr int I = lm::kInfo;
constexpr int D = lm::kDebug;

// Keys before "pes", in the order they are read and logged.
const F kHead[] = {
    {"dp", "disable_p2p", Form::kBool, I, &C::disable_p2p},
    {"ei", "enable_infos", Form::kBool, I, &C::enable_infos},
    {"bt", "buffer_type", Form::kInt32OnChange, W, &C::buffer_type},
    {"ebfts", "enable_buffer_full_to_send", Form::kBool, W, &C::enable_buffer_full_to_send},
    {"rbs", "read_buffer_size", Form::kInt32OnChange, W, &C::read_buffer_size},
    {"lruc", "last_range_use_cdn", Form::kBool, I, &C::last_range_use_cdn},
    {"edo", "enable_drip_order", Form::kBool, I, &C::enable_drip_order},
    {"crc", "cdn_retry_count", Form::kInt64, D, &C::cdn_retry_count},
    {"crt", "cdn_retry_timeout", Form::kInt64, D, &C::cdn_retry_timeout},
    {"sb", "socket_buffer", Form::kInt64, D, &C::socket_buffer},
    {"cm", "cycle_mode_", Form::kInt64, D, &C::cycle_mode_},
    {"cri", "cycle_report_interval", Form::kInt64, D, &C::cycle_report_interval},
    {"bci", "buffer_check_interval", Form::kInt64, D, &C::buffer_check_interval, 1},
    {"rt", "resume_threshold", Form::kInt64, D, &C::resume_threshold},
    {"crl", "cdn_range_length", Form::kInt64, D, &C::cdn_range_length},
    {"crp", "cdn_range_prop", Form::kInt64, D, &C::cdn_range_prop},
    {"ptm", "p2p_task_mode", Form::kInt64, D, &C::p2p_task_mode},
    {"prl", "p2p_range_length", Form::kInt64, D, &C::p2p_range_length},
    {"prp", "p2p_range_prop", Form::kInt64, D, &C::p2p_range_prop},
    {"uti", "update_task_info", Form::kBool, D, &C::update_task_info},
    {"ddtt", "delay_delete_task_time", Form::kInt64, D, &C::delay_delete_task_time},
    {"lsr", "limit_send_rate", Form::kInt64, D, &C::limit_send_rate},
    {"lri", "limit_rate_interval", Form::kInt64, D, &C::limit_rate_interval},
    {"rui", "rate_update_interval", Form::kInt64, D, &C::rate_update_interval, 1},
    {"tui", "taskinfo_update_interval", Form::kInt64, D, &C::taskinfo_update_interval},
    {"lst", "low_speed_threashold", Form::kInt64, D, &C::low_speed_threashold},
};

// Kept apart from the table because "pes" is read between the two. It is a single field, not an
// array, so it goes through ApplyField instead of Apply.
const F kEfhu = {"efhu", "enable_force_http_url", Form::kBoolNum, D, &C::enable_force_http_url};

}  // namespace guru_mix_keys
}  // namespace

// Creates only the cdn source; there is no counterpart here to the http and bmhttp sources of
// GuruDownConfig.
GuruMixConfig::GuruMixConfig(const std::string& domain)
    : DomainSection("GuruMixConfig", domain, DripConfigPair::QuietVerbose::kBoth), cdn(MakeSource("[cdn]")) {}

GuruMixConfig::~GuruMixConfig() = default;

void GuruMixConfig::Parse(cJSON* object) {
  // Returns before any member is written, so a section of the wrong type can't leave the settings
  // half updated.
  if (!cJSON_IsObject(object)) return;
  // "bci" and "rui" end in a lower bound of 1; the remaining entries give none.
  key_table::Apply(this, tag_, guru_mix_keys::kHead, object, guru_mix_keys::kStyle);
  guru::ParseErrorSet(tag_, object, &p2p_error_set);
  // ApplyField takes the JSON member instead of the section, so the lookup is done here.
  // cJSON_GetObjectItem ignores case, in line with the kAnyCase lookup in kStyle, and yields null
  // when the key is absent.
  key_table::ApplyField(this, tag_, guru_mix_keys::kEfhu,
                        cJSON_GetObjectItem(object, guru_mix_keys::kEfhu.key), guru_mix_keys::kStyle);
  guru::ParseHeaders(tag_, object, &headers);
  // Reads the base's peer sources from the section object; the cdn source is not among them and
  // follows separately.
  peers_.ParsePeers(object);
  ParseSource(Peers(object), "cdn", cdn.get());
}

}  // namespace zq
