/*
 * Puts the client, player and file fields into JSON in two ways: as cJSON trees, and as text
 * through a JsonTextWriter. The client fields come from the Platform singleton, while the player
 * and file fields come from the structs handed in. Both ways have to give the same keys in the
 * same order with the same number conversions, since the seeds tracker test compares a tree built
 * here with the request text byte for byte.
 */
#include "quendix/src/core/tracker/client_info.h"

#include <cjson/cJSON.h>

#include "quendix/netlib/base/json_text_writer.h"
#include "quendix/src/core/config/platform.h"

namespace zq {

cJSON* BuildClientInfoJson(ClientInfo& /*info*/, cJSON* object) {
  // An object made here belongs to the caller, and it comes back even when only part of the keys
  // went in.
  if (object == nullptr) object = cJSON_CreateObject();
  if (object == nullptr) return nullptr;
  const Platform& p = Platform::Instance();
  // Each key in turn; a failure leaves the rest out.
  if (!cJSON_AddStringToObject(object, "v", p.GetVersion().c_str())) return object;
  if (!cJSON_AddNumberToObject(object, "ct", 4)) return object;
  if (!cJSON_AddStringToObject(object, "sid", p.device_id_.c_str())) return object;
  if (!cJSON_AddNumberToObject(object, "nat", p.GetNatType())) return object;
  if (!cJSON_AddNumberToObject(object, "nat6", p.GetNat6Type())) return object;
  if (!cJSON_AddNumberToObject(object, "nwt", p.GetNetworkType())) return object;
  // The start time is sent as a string of digits, so it never passes through a double.
  if (!cJSON_AddStringToObject(object, "st", std::to_string(p.start_time_ms_).c_str())) {
    return object;
  }
  if (!cJSON_AddStringToObject(object, "pm", p.phone_model_.c_str())) return object;
  if (!cJSON_AddNumberToObject(object, "devs", static_cast<double>(p.device_score_))) return object;
  if (!cJSON_AddStringToObject(object, "sv", p.system_version_.c_str())) return object;
  cJSON_AddStringToObject(object, "pa", p.cpu_arch_.c_str());
  return object;
}

void WriteClientInfo(JsonTextWriter& w) {
  const Platform& p = Platform::Instance();
  w.String("v", p.GetVersion()).Number("ct", 4).String("sid", p.device_id_);
  w.Number("nat", p.GetNatType()).Number("nat6", p.GetNat6Type()).Number("nwt", p.GetNetworkType());
  w.String("st", std::to_string(p.start_time_ms_)).String("pm", p.phone_model_);
  w.Number("devs", static_cast<double>(p.device_score_)).String("sv", p.system_version_);
  w.String("pa", p.cpu_arch_);
}

cJSON* TrackerPlayerInfo::ToJson(cJSON* object) const {
  if (object == nullptr) return nullptr;
  // When "ua" cannot be added, "tt" is left out too.
  if (!ua.empty() && !cJSON_AddStringToObject(object, "ua", ua.c_str())) return object;
  cJSON_AddNumberToObject(object, "tt", tt);
  return object;
}

void TrackerPlayerInfo::Write(JsonTextWriter& w) const {
  if (!ua.empty()) w.String("ua", ua);
  w.Number("tt", tt);
}

cJSON* TrackerFileInfo::ToJson(const Mp4FileInfo& info) {
  cJSON* object = cJSON_CreateObject();
  if (object == nullptr) return nullptr;
  // cJSON numbers are doubles, so sizes above 2^53 are rounded: 9007199254740993 becomes
  // 9007199254740992.
  if (cJSON_AddNumberToObject(object, "fs", static_cast<double>(info.fs))) {
    cJSON_AddNumberToObject(object, "br", static_cast<double>(info.br));
  }
  return object;
}

void TrackerFileInfo::Write(JsonTextWriter& w, const Mp4FileInfo& info) {
  // The cast to double matches the one in ToJson, so large values round alike in both forms.
  w.Number("fs", static_cast<double>(info.fs)).Number("br", static_cast<double>(info.br));
}

}  // namespace zq
