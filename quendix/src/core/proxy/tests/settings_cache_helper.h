#ifndef QUENDIX_SRC_CORE_PROXY_TESTS_SETTINGS_CACHE_HELPER_H_
#define QUENDIX_SRC_CORE_PROXY_TESTS_SETTINGS_CACHE_HELPER_H_

#include <string>

namespace zq_proxy_test {

// Writes `doc` as the cached settings document in `folder` (the folder a
// host gives the library before it opens): the library starts with those
// settings. Fails the test when the document cannot be encoded.
void WriteSettingsCache(const std::string& folder, const std::string& doc);

}  // namespace zq_proxy_test

#endif  // QUENDIX_SRC_CORE_PROXY_TESTS_SETTINGS_CACHE_HELPER_H_
