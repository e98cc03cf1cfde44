/*
 * Fills the shared download settings from a JSON object by table: each row ties a short key to a
 * long name, a value form, a log level and a pointer to the member it sets. The three protected
 * steps hand their rows to key_table with one common style, so a derived section decides when each
 * step runs. The peer settings come last, through the base class.
 */
#include "quendix/src/core/config/guru_transfer_config.h"

#include <cjson/cJSON.h>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/config/guru_config_parse.h"
#include "quendix/src/core/config/key_table.h"

namespace zq {
namespace {

using key_table::Form;
using C = GuruTransferConfig;
using F = key_table::Field<C>;
// Refusals keep the download settings' own warning text.
constexpr key_table::Style kStyle{key_table::Style::Lookup::kAnyCase,
                                  key_table::Style::Refusal::kKeepPrevious};
constexpr int I = lm::kInfo;
constexpr int D = lm::kDebug;

const F kSwitches[] = {
    {"dp", "disable_p2p", Form::kBool, I, &C::disable_p2p},
    {"ei", "enable_infos", Form::kBool, I, &C::enable_infos},
};

const F kCdnKeys[] = {
    {"edo", "enable_drip_order", Form::kBool, I, &C::enable_drip_order},
    {"crc", "cdn_retry_count", Form::kInt64, D, &C::cdn_retry_count},
    {"crt", "cdn_retry_timeout", Form::kInt64, D, &C::cdn_retry_timeout},
    {"sb", "socket_buffer", Form::kInt64, D, &C::socket_buffer},
    {"cm", "cycle_mode_", Form::kInt64, D, &C::cycle_mode_},
    {"cri", "cycle_report_interval", Form::kInt64, D, &C::cycle_report_interval},
    {"bci", "buffer_check_interval", Form::kInt64, D, &C::buffer_check_interval, 1},
    {"rt", "resume_threshold", Form::kInt64, D, &C::resume_threshold},
    {"crl", "cdn_range_length", Form::kInt64, D, &C::cdn_range_length},
};

// Held outside the tables because it is applied in the later step, just before the headers, and
// takes another form than the plain switches.
const F kEfhu = {"efhu", "enable_force_http_url", Form::kBoolNum, D, &C::enable_force_http_url};

}  // namespace

// The base is complete before MakeSource runs, and cdn exists from here on, so parsing can fill
// it.
GuruTransferConfig::GuruTransferConfig(const char* class_name, const std::string& domain)
    : DomainSection(class_name, domain, DripConfigPair::QuietVerbose::kBoth), cdn(MakeSource("[cdn]")) {}

GuruTransferConfig::~GuruTransferConfig() = default;

void GuruTransferConfig::ApplySwitches(const cJSON* object) {
  key_table::Apply(this, tag_, kSwitches, object, kStyle);
}

void GuruTransferConfig::ApplyCdnKeys(const cJSON* object) {
  key_table::Apply(this, tag_, kCdnKeys, object, kStyle);
}

void GuruTransferConfig::ParseForceUrlHeadersAndPeers(const cJSON* object) {
  key_table::ApplyField(this, tag_, kEfhu, cJSON_GetObjectItem(object, kEfhu.key), kStyle);
  guru::ParseHeaders(tag_, object, &headers);
  peers_.ParsePeers(object);
  // Fills the existing source through a borrowed pointer; the shared pointer itself is not
  // replaced.
  ParseSource(Peers(object), "cdn", cdn.get());
}

}  // namespace zq
