/*
 * Holds the process-wide settings and fills them from JSON. The key lists in the header are
 * expanded here several times, into resets, setters and parse calls, so a key added there gets all
 * three. Parse reads each value or its default and passes it through the setter, whose test
 * decides whether the field changes.
 */
#include "quendix/zqp/config.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <memory>

namespace zqp {
namespace {

// The number truncated toward zero and clamped to 32 bits; `def` when the
// member is missing or not a number.
int64_t IntOf(const cJSON* root, const char* key, int64_t def) {
  // A root that is not an object, such as an array, counts as having no members, so the caller
  // gets the default. cJSON_GetObjectItem ignores case in key names.
  const cJSON* item = cJSON_IsObject(root) ? cJSON_GetObjectItem(root, key) : nullptr;
  if (!cJSON_IsNumber(item)) return def;
  double d = item->valuedouble;
  if (std::isnan(d)) return 0;
  // The range is checked while the value is still a double, since converting one outside the
  // target range is undefined. 1e12 becomes 2147483647.
  if (d >= 2147483647.0) return INT32_MAX;
  if (d <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(std::trunc(d));
}

bool TrueOf(const cJSON* root, const char* key) {
  const cJSON* item = cJSON_IsObject(root) ? cJSON_GetObjectItem(root, key) : nullptr;
  // Only a literal true counts; 1, "true" and a missing key all give false.
  return cJSON_IsTrue(item);
}

}  // namespace

Config& Config::Instance() {
  static Config instance;  // thread-safe one-time initialisation
  return instance;
}

void Config::ResetForTest() {
  llvl_ = 2;
  ltag_ = "zqp";
// Assigns the fields directly, without the setters' tests. The constructor relies on this method
// too, so it defines the state at program start.
#define ZQP_RESET_U64(name, def, test) name##_ = def;
  ZQP_CONFIG_U64_KEYS_A(ZQP_RESET_U64)
  ZQP_CONFIG_U64_KEYS_B(ZQP_RESET_U64)
  ZQP_CONFIG_U64_KEYS_C(ZQP_RESET_U64)
  ZQP_CONFIG_U64_KEYS_D(ZQP_RESET_U64)
  ZQP_CONFIG_U64_KEYS_E(ZQP_RESET_U64)
  ZQP_CONFIG_U64_KEYS_F(ZQP_RESET_U64)
  ZQP_CONFIG_U64_KEYS_G(ZQP_RESET_U64)
#undef ZQP_RESET_U64
  NatTo_ = 300;  // until the first Parse
  pt_pred_min_pt_ = 1024;
  pt_pred_inc_s_ = 30;
  ack_mode_ = 0;
  pkt_reorder_thresh_ = 3;
  read_unordered_ = false;
  hint_ = false;
  hide_ = false;
  reuse_port_ = false;
  any_v6_only_ = false;
}

// Generates one setter per key; the test sees the candidate as v. SetKAItv(999) returns false and
// leaves the field alone, because that key requires v >= 1000.
#define ZQP_DEFINE_SETTER(name, def, test) \
  bool Config::Set##name(uint64_t v) {     \
    if (!(test)) return false;             \
    name##_ = v;                           \
    return true;                           \
  }
ZQP_CONFIG_U64_KEYS_A(ZQP_DEFINE_SETTER)
ZQP_CONFIG_U64_KEYS_B(ZQP_DEFINE_SETTER)
ZQP_CONFIG_U64_KEYS_C(ZQP_DEFINE_SETTER)
ZQP_CONFIG_U64_KEYS_D(ZQP_DEFINE_SETTER)
ZQP_CONFIG_U64_KEYS_E(ZQP_DEFINE_SETTER)
ZQP_CONFIG_U64_KEYS_F(ZQP_DEFINE_SETTER)
ZQP_CONFIG_U64_KEYS_G(ZQP_DEFINE_SETTER)
#undef ZQP_DEFINE_SETTER

bool Config::SetLLvl(int32_t v) {
  // The unsigned cast turns negative levels into huge numbers, so one comparison enforces 0 to 4.
  if (static_cast<uint32_t>(v) > 4) return false;
  llvl_ = v;
  return true;
}

bool Config::SetLTag(const std::string& v) {
  if (v.empty()) return false;
  ltag_ = v;
  return true;
}

bool Config::SetPktReorderThresh(int32_t v) {
  if (v < 0) return false;
  pkt_reorder_thresh_ = v;
  return true;
}

bool Config::Parse(const std::string& json) {
  // The deleter frees the parsed tree on every return path; root and the items found in it are
  // valid only while doc lives.
  std::unique_ptr<cJSON, void (*)(cJSON*)> doc(cJSON_Parse(json.c_str()), cJSON_Delete);
  if (!doc) return false;
  const cJSON* root = doc.get();
  // Sign extension: -1 reaches a 64-bit field as all bits set.
  auto u64 = [root](const char* key, uint64_t def) {
    // A default beyond the signed range survives the round trip: UINT64_MAX for MaxRate passes as
    // -1 and comes back unchanged. A number in the text is clamped to 32 bits, so MaxRate cannot
    // be set above 2147483647 here except by a negative value.
    return static_cast<uint64_t>(IntOf(root, key, static_cast<int64_t>(def)));
  };
  SetLLvl(static_cast<int32_t>(IntOf(root, "LLvl", 2)));
  const cJSON* tag = cJSON_IsObject(root) ? cJSON_GetObjectItem(root, "LTag") : nullptr;
  // A missing or non-string tag becomes "zqp", whereas an empty string is refused by SetLTag and
  // keeps the present tag.
  SetLTag(cJSON_IsString(tag) ? std::string(tag->valuestring) : std::string("zqp"));
#define ZQP_PARSE_U64(name, def, test) Set##name(u64(#name, def));
  ZQP_CONFIG_U64_KEYS_A(ZQP_PARSE_U64)
  SetPtPredMinPt(static_cast<uint16_t>(IntOf(root, "PtPredMinPt", 1024)));
  ZQP_CONFIG_U64_KEYS_B(ZQP_PARSE_U64)
  SetPtPredIncS(static_cast<uint16_t>(IntOf(root, "PtPredIncS", 30)));
  ZQP_CONFIG_U64_KEYS_C(ZQP_PARSE_U64)
  SetAckMode(static_cast<uint8_t>(IntOf(root, "AckMode", 0)));
  ZQP_CONFIG_U64_KEYS_D(ZQP_PARSE_U64)
  SetPktReorderThresh(static_cast<int32_t>(IntOf(root, "PktReorderThresh", 3)));
  ZQP_CONFIG_U64_KEYS_E(ZQP_PARSE_U64)
  SetReadUnordered(TrueOf(root, "ReadUnordered"));
  ZQP_CONFIG_U64_KEYS_F(ZQP_PARSE_U64)
  SetHint(TrueOf(root, "Hint"));
  ZQP_CONFIG_U64_KEYS_G(ZQP_PARSE_U64)
  SetHide(TrueOf(root, "Hide"));
#undef ZQP_PARSE_U64
  // Success means only that the text parsed; setter results are not checked, so some values may
  // have been refused.
  return true;
}

}  // namespace zqp
