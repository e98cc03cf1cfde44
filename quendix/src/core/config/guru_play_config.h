#ifndef QUENDIX_SRC_CORE_CONFIG_GURU_PLAY_CONFIG_H_
#define QUENDIX_SRC_CORE_CONFIG_GURU_PLAY_CONFIG_H_

#include <memory>
#include <string>

#include "quendix/src/core/config/domain_config_tag.h"
#include "quendix/src/core/config/drip_config_pair.h"

struct cJSON;

namespace zq {

// Per-domain settings of the GuruPlayTask (section "gpt"), one object per domain
// key in the ConfigManager. Network thread only.
// TODO(tasks): the fields and their keys arrive with their readers (GuruPlayTask);
// until then Parse takes only the peer records.
class GuruPlayConfig {
 public:
  explicit GuruPlayConfig(const std::string& name)
      : tag_(DomainConfigTag("GuruPlayConfig", name)),
        peers_(tag_, DripConfigPair::QuietVerbose::kBoth) {}

  void Parse(cJSON* object) { peers_.ParsePeers(object); }
  const std::string& tag() const { return tag_; }
  // The records handed to the Drip and M-Drip tasks this object makes.
  const std::shared_ptr<DripConfig>& drip_config() const { return peers_.drip(); }
  const std::shared_ptr<DripConfig>& mdrip_config() const { return peers_.mdrip(); }
  const std::shared_ptr<RiverConfig>& river_config() const { return peers_.river(); }

 private:
  std::string tag_;
  DripConfigPair peers_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_GURU_PLAY_CONFIG_H_
