/*
 * Builds a settings cache file for tests by wrapping the document in a record and running it
 * through the library's own encoder.
 */
#include "quendix/src/core/proxy/tests/settings_cache_helper.h"

#include <fstream>

#include <gtest/gtest.h>

#include "quendix/src/core/config/config_cache_codec.h"
#include "quendix/src/core/config/platform.h"

namespace zq_proxy_test {

void WriteSettingsCache(const std::string& folder, const std::string& doc) {
  zq::LocalConfigRecord record;
  record.conf = doc;
  std::string file;
  ASSERT_EQ(zq::ConfigCode::kOk, zq::EncodeLocalConfig(record, zq::Platform::kBuildTag, {}, &file));
  // Binary mode writes the encoded bytes unchanged.
  std::ofstream(folder + "/" + zq::kLocalConfigFileName, std::ios::binary) << file;
}

}  // namespace zq_proxy_test
