#ifndef QUENDIX_SRC_CORE_CONFIG_DOMAIN_SECTION_H_
#define QUENDIX_SRC_CORE_CONFIG_DOMAIN_SECTION_H_

#include <memory>
#include <string>

#include "quendix/src/core/config/drip_config_pair.h"

struct cJSON;

namespace zq {

class HttpConfig;

// What every per-domain task settings object has: its log tag and the
// "drip", "mdrip" and "river" records handed to the peer sources it makes.
// The ConfigManager keeps one object per domain key and re-parses it in
// place; tasks hold the shared pointer. Network thread only.
class DomainSection {
 public:
  DomainSection(const DomainSection&) = delete;
  DomainSection& operator=(const DomainSection&) = delete;

  const std::string& tag() const { return tag_; }
  const std::shared_ptr<DripConfig>& drip_config() const { return peers_.drip(); }
  const std::shared_ptr<DripConfig>& mdrip_config() const { return peers_.mdrip(); }
  const std::shared_ptr<RiverConfig>& river_config() const { return peers_.river(); }
  // A section with edge-node sources adds their settings in its own
  // peer_sources().
  PeerSourceSettings peer_sources() const { return peers_.sources(); }

 protected:
  // The tag is "[class_name for domain]"; the peer records' tags add
  // suffixes to it.
  DomainSection(const char* class_name, const std::string& domain, DripConfigPair::QuietVerbose quiet,
                const PeerTagSuffixes& suffixes = PeerTagSuffixes());
  ~DomainSection();

  // The settings of one HTTP source, logged under the tag and suffix.
  std::shared_ptr<HttpConfig> MakeSource(const char* suffix) const;

  // Keys match without regard to case, as every section's keys do.
  // peers[key] to config when both are objects; anything else changes
  // nothing.
  static void ParseSource(const cJSON* peers, const char* key, HttpConfig* config);
  // object["peers"], or null.
  static const cJSON* Peers(const cJSON* object);
  // The HLS and DASH sections: "peers"."http", then the peer records.
  void ParseSegmentSources(const cJSON* object, HttpConfig* http);

  const std::string tag_;
  DripConfigPair peers_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_DOMAIN_SECTION_H_
