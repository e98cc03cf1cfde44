/*
 * Fills the settings of one domain's package task from a JSON object. A constant table ties the
 * flat keys to members, the base classes' helpers handle the key groups shared with other
 * sections, and the source records under "peers" come last. Parsing works in place, so holders of
 * the object or its cdn record see the new values.
 */
#include "quendix/src/core/config/pure_chunk_config.h"

#include <cjson/cJSON.h>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/config/key_table.h"

namespace zq {
namespace {
namespace pure_chunk_keys {

using key_table::Form;
using Field = key_table::Field<PureChunkConfig>;

constexpr int W = lm::kWarn;
constexpr int D = lm::kDebug;
using P = PureChunkConfig;

// Member pointers let one table serve every instance. Mind the near twins: "crc" is
// chunk_req_count, whereas "crc2" is cdn_retry_count.
const Field kFields[] = {
    {"ui", "upload_interval", Form::kInt32OnChange, W, &P::upload_interval, 1},
    {"po", "p2p_only", Form::kFlag, W, &P::p2p_only},
    {"dtt", "delete_task_time", Form::kInt32OnChange, W, &P::delete_task_time, 0},
    {"rdtt", "re_delete_task_time", Form::kInt32OnChange, W, &P::re_delete_task_time, 1},
    {"crc2", "cdn_retry_count", Form::kInt32OnChange, W, &P::cdn_retry_count},
    {"prc", "p2p_retry_count", Form::kInt32OnChange, W, &P::p2p_retry_count},
    {"sb", "socket_buffer", Form::kInt64, D, &P::socket_buffer},
    {"pci", "peer_check_interval", Form::kInt32OnChange, W, &P::peer_check_interval, 0},
    {"ebfts", "enable_buffer_full_to_send", Form::kBool, W, &P::enable_buffer_full_to_send},
    {"rbs", "read_buffer_size", Form::kInt32OnChange, W, &P::read_buffer_size, 1},
    {"ct", "chunk_type", Form::kInt32OnChange, W, &P::chunk_type},
    {"crc", "chunk_req_count", Form::kInt32OnChange, W, &P::chunk_req_count, 1},
    {"eco", "enable_chunk_ordered", Form::kBool, W, &P::enable_chunk_ordered},
    {"eced", "enable_chunk_error_delete", Form::kBool, W, &P::enable_chunk_error_delete},
    {"ercr", "enable_reduce_cycle_report", Form::kBool, W, &P::enable_reduce_cycle_report},
    {"sdt", "send_data_timeout", Form::kInt32OnChange, W, &P::send_data_timeout},
    {"bt", "buffer_type", Form::kInt32OnChange, W, &P::buffer_type},
    {"zcd", "zq_cdn_domain", Form::kString, D, &P::zq_cdn_domain},
};

}  // namespace pure_chunk_keys
}  // namespace

// Base classes are built before members, so MakeSource can be called for cdn here. The pointer is
// const, so later parses have to fill that same record.
PureChunkConfig::PureChunkConfig(const std::string& name)
    : DomainSection("PureChunkConfig", name, DripConfigPair::QuietVerbose::kDripOnly,
                    PeerTagSuffixes{"[Drip]", "[MDrip]", "[River]"}),
      cdn(MakeSource("[CDN]")) {}

PureChunkConfig::~PureChunkConfig() = default;

void PureChunkConfig::Parse(cJSON* object) {
  if (!cJSON_IsObject(object)) return;
  key_table::Apply(this, tag_, pure_chunk_keys::kFields, object);
  ApplyRangeKeys(tag_, object);
  ApplyFileSizeKeys(tag_, object);
  ApplyFailKeys(tag_, object);

  ParseBlackDomains(object);

  const cJSON* peers = Peers(object);
  // Everything above also applies to an object without "peers"; only the source records are
  // skipped then. ParseSource takes the inner object, ParsePeers the whole section.
  if (!cJSON_IsObject(peers)) return;
  ParseSource(peers, "cdn", cdn.get());
  peers_.ParsePeers(object);
}

}  // namespace zq
