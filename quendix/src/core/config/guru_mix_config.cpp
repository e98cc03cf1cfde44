#include "quendix/src/core/config/guru_mix_config.h"

#include <cjson/cJSON.h>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/config/guru_config_parse.h"
#include "quendix/src/core/config/key_table.h"

namespace zq {
namespace {

using key_table::Form;
using F = key_table::Field<GuruMixConfig>;
// Refusals keep the download settings' own warning text.
constexpr key_table::Style kStyle{key_table::Style::Lookup::kAnyCase,
                                  key_table::Style::Refusal::kKeepPrevious};
using C = GuruMixConfig;
constexpr int W = lm::kWarn;
constexpr int I = lm::kInfo;
constexpr int D = lm::kDebug;

// Read and logged in this order: the shared switches, these, the shared CDN
// keys, then kHead.
const F kBuffer[] = {
    {"bt", "buffer_type", Form::kInt32OnChange, W, &C::buffer_type},
    {"ebfts", "enable_buffer_full_to_send", Form::kBool, W, &C::enable_buffer_full_to_send},
    {"rbs", "read_buffer_size", Form::kInt32OnChange, W, &C::read_buffer_size},
    {"lruc", "last_range_use_cdn", Form::kBool, I, &C::last_range_use_cdn},
};

// Keys before "pes".
const F kHead[] = {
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

}  // namespace

GuruMixConfig::GuruMixConfig(const std::string& domain)
    : GuruTransferConfig("GuruMixConfig", domain) {}

GuruMixConfig::~GuruMixConfig() = default;

void GuruMixConfig::Parse(cJSON* object) {
  if (!cJSON_IsObject(object)) return;
  ApplySwitches(object);
  key_table::Apply(this, tag_, kBuffer, object, kStyle);
  ApplyCdnKeys(object);
  key_table::Apply(this, tag_, kHead, object, kStyle);
  guru::ParseErrorSet(tag_, object, &p2p_error_set);
  ParseForceUrlHeadersAndPeers(object);
}

}  // namespace zq
