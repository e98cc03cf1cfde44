/*
 * Turns a configuration record into the bytes of an encrypted cache file and back. Writing builds
 * JSON text with the document in base64 and then encrypts it; reading decrypts, parses, applies
 * the version rule and only then decodes the base64. Failures travel as ConfigCode values, or as
 * an empty string that the sealing step reports as kBuildFailed. The functions share no state, so
 * the only order that matters is the order of steps inside one call.
 */
#include "quendix/src/core/config/config_cache_codec.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <memory>
#include <utility>

#include "quendix/netlib/base/aes_cbc.h"
#include "quendix/netlib/base/digest.h"
#include "quendix/netlib/base/encoding.h"
#include "quendix/netlib/base/file_utils.h"

namespace zq {
namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// cJSON_GetObjectItem compares names without regard to letter case.
bool TakeString(const cJSON* root, const char* name, std::string* out) {
  // A missing name gives null, for which cJSON_IsString is false, so absent and wrongly typed
  // members fail alike.
  const cJSON* item = cJSON_GetObjectItem(root, name);
  if (!cJSON_IsString(item) || item->valuestring == nullptr) return false;
  *out = item->valuestring;
  return true;
}

// Casting a double outside 0..2^64 to uint64_t is undefined, so such a
// "time" counts as the wrong type.
bool TakeTime(const cJSON* root, const char* name, uint64_t* out) {
  const cJSON* item = cJSON_GetObjectItem(root, name);
  if (!cJSON_IsNumber(item)) return false;
  const double value = item->valuedouble;
  // The bound is 2^64 and is itself excluded: the largest uint64_t, 2^64 - 1, has no exact double
  // and would round up to it.
  if (!std::isfinite(value) || value < 0 || value >= 18446744073709551616.0) return false;
  *out = static_cast<uint64_t>(value);
  return true;
}

}  // namespace

// Without a '_' find gives npos and substr keeps everything: "3.1_77" gives "3.1", "3.1" stays
// "3.1".
std::string VersionPrefix(const std::string& version) {
  return version.substr(0, version.find('_'));
}

bool IsAcceptedVersion(const std::string& version, const std::string& build_tag,
                       bool old_version) {
  if (!old_version) return version == build_tag;
  // Tested before the prefixes are compared, because VersionPrefix returns a string without '_'
  // whole: "3.1" would otherwise match "3.1_77".
  if (version.find('_') == std::string::npos || build_tag.find('_') == std::string::npos) {
    return false;
  }
  return VersionPrefix(version) == VersionPrefix(build_tag);
}

ConfigCode ParseLocalConfigText(const std::string& text, LocalConfigRecord* out) {
  if (text.empty()) return ConfigCode::kParseFailed;
  const char* end = nullptr;
  JsonPtr root(cJSON_ParseWithOpts(text.c_str(), &end, /*require_null_terminated=*/1),
               &cJSON_Delete);
  // An embedded NUL would end the parse early; the whole text must be JSON.
  if (!root || end != text.c_str() + text.size() || !cJSON_IsObject(root.get())) {
    return ConfigCode::kParseFailed;
  }
  // Filled locally first, so a missing or mistyped member leaves `out` untouched.
  LocalConfigRecord record;
  if (!TakeString(root.get(), "ver", &record.version) ||
      !TakeString(root.get(), "scg", &record.scg) ||
      !TakeString(root.get(), "scid", &record.scid) ||
      !TakeString(root.get(), "conf", &record.conf) ||
      !TakeTime(root.get(), "time", &record.time)) {
    return ConfigCode::kParseFailed;
  }
  *out = std::move(record);
  return ConfigCode::kOk;
}

std::string BuildLocalConfigText(const LocalConfigRecord& record, const std::string& build_tag) {
  JsonPtr root(cJSON_CreateObject(), &cJSON_Delete);
  if (!root) return std::string();
  const std::string conf = Base64Encode(record.conf);
  // Items added so far belong to root, so the early return frees them too. cJSON keeps numbers as
  // doubles, which are exact up to 2^53, far above present-day times in milliseconds.
  if (!cJSON_AddStringToObject(root.get(), "ver", build_tag.c_str()) ||
      !cJSON_AddStringToObject(root.get(), "scg", record.scg.c_str()) ||
      !cJSON_AddStringToObject(root.get(), "scid", record.scid.c_str()) ||
      !cJSON_AddNumberToObject(root.get(), "time", static_cast<double>(record.time)) ||
      !cJSON_AddStringToObject(root.get(), "conf", conf.c_str())) {
    return std::string();
  }
  char* printed = cJSON_PrintUnformatted(root.get());
  if (printed == nullptr) return std::string();
  // The printed buffer is owned here and must go back through cJSON_free, so the text is copied
  // out first.
  std::string text(printed);
  cJSON_free(printed);
  return text;
}

LocalConfigDecoded DecodeLocalConfig(const uint8_t* data, size_t size,
                                     const LocalCacheSettings& keys,
                                     const std::string& build_tag, bool old_version) {
  LocalConfigDecoded result;
  if (size == 0 || size > kMaxCacheFileBytes) {
    result.code = ConfigCode::kReadFailed;
    return result;
  }
  AesCbc cipher(keys.aes_key, keys.aes_iv);
  std::pair<bool, std::string> plain =
      cipher.Decrypt(std::string(reinterpret_cast<const char*>(data), size));
  if (!plain.first) {
    result.code = ConfigCode::kDecryptFailed;
    return result;
  }
  LocalConfigRecord record;
  result.code = ParseLocalConfigText(plain.second, &record);
  if (result.code != ConfigCode::kOk) return result;
  result.version = record.version;
  if (!IsAcceptedVersion(record.version, build_tag, old_version)) {
    result.code = ConfigCode::kVersionMismatch;
    return result;
  }
  // Not valid base64 still counts as read; applying the text fails later.
  result.conf_text = std::move(record.conf);
  // The move above left record.conf unspecified; this gives it a value again, now the plain
  // document, and has to happen before the record is moved into the result.
  record.conf = Base64Decode(result.conf_text);
  result.record = std::move(record);
  return result;
}

ConfigCode SealLocalConfigText(std::string text, const LocalCacheSettings& keys,
                               std::string* out) {
  out->clear();
  // Padding makes the file larger than the text; a file the reader would
  // refuse is not made at all.
  if (text.empty() || text.size() >= kMaxCacheFileBytes) return ConfigCode::kBuildFailed;
  AesCbc cipher(keys.aes_key, keys.aes_iv);
  std::pair<bool, std::string> sealed = cipher.Encrypt(std::move(text));
  // PKCS#7 adds 1 to 16 bytes: a text of 16,777,215 bytes seals to 16,777,216, exactly the limit,
  // and passes. One byte more would have become 16,777,232, so the size check above already turned
  // it away.
  if (!sealed.first || sealed.second.empty() || sealed.second.size() > kMaxCacheFileBytes) {
    return ConfigCode::kBuildFailed;
  }
  *out = std::move(sealed.second);
  return ConfigCode::kOk;
}

ConfigCode EncodeLocalConfig(const LocalConfigRecord& record, const std::string& build_tag,
                             const LocalCacheSettings& keys, std::string* out) {
  // A failed build arrives as empty text, which SealLocalConfigText answers with kBuildFailed, so
  // it needs no check of its own.
  return SealLocalConfigText(BuildLocalConfigText(record, build_tag), keys, out);
}

std::string ResolveCacheDirectory(const std::string& host_dir, const std::string& online_name,
                                  const std::string& library_dir) {
  if (!host_dir.empty()) return host_dir;
  if (online_name.empty() || library_dir.empty()) return std::string();
  // The explicit length 3 keeps the NUL in the search set; without it the set would end after the
  // backslash and a name with an embedded NUL would pass. "a/b" gives "", "a.b" is accepted.
  if (online_name == "." || online_name == ".." ||
      online_name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
    return std::string();
  }
  return JoinPath(library_dir, online_name);
}

std::string DescribeSecret(const std::string& data) {
  return "len=" + std::to_string(data.size()) + " sha256=" + Sha256Hex(data).substr(0, 8);
}

}  // namespace zq
