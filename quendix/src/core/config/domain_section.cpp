#include "quendix/src/core/config/domain_section.h"

#include <cjson/cJSON.h>

#include "quendix/src/core/config/domain_config_tag.h"
#include "quendix/src/core/config/http_config.h"

namespace zq {
namespace {

const cJSON* Member(const cJSON* object, const char* key, bool exact_case) {
  return exact_case ? cJSON_GetObjectItemCaseSensitive(object, key) : cJSON_GetObjectItem(object, key);
}

}  // namespace

DomainSection::DomainSection(const char* class_name, const std::string& domain,
                             DripConfigPair::QuietVerbose quiet, const PeerTagSuffixes& suffixes)
    : tag_(DomainConfigTag(class_name, domain)), peers_(tag_, quiet, suffixes) {}

DomainSection::~DomainSection() = default;

std::shared_ptr<HttpConfig> DomainSection::MakeSource(const char* suffix) const {
  return std::make_shared<HttpConfig>(tag_ + suffix);
}

void DomainSection::ParseSource(const cJSON* peers, const char* key, HttpConfig* config, Lookup lookup) {
  if (!cJSON_IsObject(peers)) return;
  const cJSON* item = Member(peers, key, lookup == Lookup::kExactCase);
  if (cJSON_IsObject(item)) config->Parse(item);
}

const cJSON* DomainSection::Peers(const cJSON* object, Lookup lookup) {
  return Member(object, "peers", lookup == Lookup::kExactCase);
}

void DomainSection::ParseSegmentSources(const cJSON* object, HttpConfig* http) {
  peers_.ParsePeers(object);
  ParseSource(Peers(object, Lookup::kExactCase), "http", http, Lookup::kExactCase);
}

}  // namespace zq
