/*
 * Builds the log tag and peer records that per-domain sections share, and passes the source
 * objects inside a section's JSON to the HttpConfig or peer records that parse them.
 */
#include "quendix/src/core/config/domain_section.h"

#include <cjson/cJSON.h>

#include "quendix/src/core/config/domain_config_tag.h"
#include "quendix/src/core/config/http_config.h"

namespace zq {

// peers_ is built from tag_, so tag_ has to stay declared before it.
DomainSection::DomainSection(const char* class_name, const std::string& domain,
                             DripConfigPair::QuietVerbose quiet, const PeerTagSuffixes& suffixes)
    : tag_(DomainConfigTag(class_name, domain)), peers_(tag_, quiet, suffixes) {}

DomainSection::~DomainSection() = default;

std::shared_ptr<HttpConfig> DomainSection::MakeSource(const char* suffix) const {
  return std::make_shared<HttpConfig>(tag_ + suffix);
}

void DomainSection::ParseSource(const cJSON* peers, const char* key, HttpConfig* config) {
  if (!cJSON_IsObject(peers)) return;
  const cJSON* item = cJSON_GetObjectItem(peers, key);
  if (cJSON_IsObject(item)) config->Parse(item);
}

const cJSON* DomainSection::Peers(const cJSON* object) { return cJSON_GetObjectItem(object, "peers"); }

void DomainSection::ParseSegmentSources(const cJSON* object, HttpConfig* http) {
  ParseSource(Peers(object), "http", http);
  // Gets the whole section, not its "peers" object as ParseSource does.
  peers_.ParsePeers(object);
}

}  // namespace zq
