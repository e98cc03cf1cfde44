#ifndef QUENDIX_SRC_CORE_CONFIG_TESTS_CONFIG_TEST_HELPER_H_
#define QUENDIX_SRC_CORE_CONFIG_TESTS_CONFIG_TEST_HELPER_H_

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>

namespace zq {
namespace test {

// Applies the settings object `json` to `config` through its Parse; a text
// that is no JSON fails the test.
template <typename Settings>
void ParseInto(Settings* config, const std::string& json) {
  cJSON* root = cJSON_Parse(json.c_str());
  ASSERT_NE(root, nullptr) << json;
  config->Parse(root);
  cJSON_Delete(root);
}

// A parsed document freed with the holder; value is null for a text that is
// no JSON.
struct Json {
  explicit Json(const char* text) : value(cJSON_Parse(text)) {}
  ~Json() { cJSON_Delete(value); }
  Json(const Json&) = delete;
  Json& operator=(const Json&) = delete;
  cJSON* value;
};

}  // namespace test
}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_TESTS_CONFIG_TEST_HELPER_H_
