// Feeds arbitrary bytes to the cache file decoder twice: as the file itself
// (mostly stops at decryption), and sealed with the default key pair so the
// JSON checks, the version rule and base64 see the bytes as plain text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "quendix/src/core/config/config_cache_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zq::LocalCacheSettings keys;
  const std::string tag = "rv_3.0.36.7";
  zq::DecodeLocalConfig(data, size, keys, tag, /*old_version=*/true);

  std::string sealed;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (zq::SealLocalConfigText(text, keys, &sealed) != zq::ConfigCode::kOk) return 0;
  for (bool old_version : {false, true}) {
    zq::LocalConfigDecoded decoded = zq::DecodeLocalConfig(
        reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size(), keys, tag, old_version);
    if (decoded.code != zq::ConfigCode::kOk) continue;
    // What decodes must encode and decode to the same record.
    std::string again;
    if (zq::EncodeLocalConfig(decoded.record, tag, keys, &again) != zq::ConfigCode::kOk) continue;
    zq::LocalConfigDecoded round = zq::DecodeLocalConfig(
        reinterpret_cast<const uint8_t*>(again.data()), again.size(), keys, tag, old_version);
    if (round.code != zq::ConfigCode::kOk || round.record.conf != decoded.record.conf ||
        round.record.scg != decoded.record.scg || round.record.scid != decoded.record.scid) {
      __builtin_trap();
    }
  }
  return 0;
}
