#include "quendix/src/core/proxy/snapshot.h"

#include <cjson/cJSON.h>

#include <cinttypes>
#include <cstdio>
#include <memory>

#include "quendix/src/core/config/platform.h"

namespace zq {
namespace {

// Replaces every byte that does not start or continue a well-formed UTF-8
// sequence with U+FFFD: a JSON text must be UTF-8, and URLs from a host may
// carry any bytes.
std::string ValidUtf8(const std::string& in) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = s[i];
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c < 0x80) {
      len = c == 0 ? 0 : 1;  // a NUL would cut the C string cJSON copies
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // no overlong forms
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    }
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char b = s[i + k];
      ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    }
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      out += kReplacement;
      ++i;
    }
  }
  return out;
}

// Numbers go in as raw text: cJSON keeps numbers as doubles, which would
// round 64-bit counters and print speeds in another format.
void AddRaw(cJSON* object, const char* name, const char* text) {
  cJSON_AddItemToObject(object, name, cJSON_CreateRaw(text));
}

void AddUnsigned(cJSON* object, const char* name, uint64_t value) {
  char text[32];
  snprintf(text, sizeof(text), "%" PRIu64, value);
  AddRaw(object, name, text);
}

void AddDouble(cJSON* object, const char* name, double value) {
  char text[512];
  // "%f" of inf or nan is not JSON.
  if (!(value == value) || value > 1e300 || value < -1e300) value = 0;
  snprintf(text, sizeof(text), "%f", value);
  AddRaw(object, name, text);
}

}  // namespace

std::string Snapshot::ToJson() const {
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> object(cJSON_CreateObject(), cJSON_Delete);
  if (!object) return "{}";
  cJSON* o = object.get();
  cJSON_AddItemToObject(o, "url", cJSON_CreateString(ValidUtf8(url).c_str()));
  cJSON_AddItemToObject(o, "ver", cJSON_CreateString(ValidUtf8(Platform::Instance().GetVersion()).c_str()));
  AddUnsigned(o, "down_cdn", down_cdn);
  AddUnsigned(o, "down_peer", down_peer);
  cJSON_AddItemToObject(o, "ip", cJSON_CreateString(ValidUtf8(ip).c_str()));
  AddDouble(o, "down_cdn_speed", down_cdn_speed);
  AddDouble(o, "down_peer_speed", down_peer_speed);
  char status[16];
  snprintf(status, sizeof(status), "%" PRId32, cdn_status);
  AddRaw(o, "cdn_status", status);
  AddUnsigned(o, "dns_cost", dns_cost);
  AddUnsigned(o, "connect_cost", connect_cost);
  AddUnsigned(o, "header_cost", header_cost);
  std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(o), cJSON_free);
  return text ? std::string(text.get()) : std::string("{}");
}

}  // namespace zq
