#ifndef QUENDIX_SRC_CORE_CONFIG_DRIP_CONFIG_PAIR_H_
#define QUENDIX_SRC_CORE_CONFIG_DRIP_CONFIG_PAIR_H_

#include <memory>
#include <string>

#include "quendix/src/core/config/drip_config.h"

struct cJSON;

namespace zq {

// The "drip" and "mdrip" records of one per-domain settings object, made with
// it and kept for its life; tasks share them.
class DripConfigPair {
 public:
  enum class QuietVerbose { kNone, kDripOnly, kBoth };

  DripConfigPair(const std::string& owner_tag, QuietVerbose quiet);

  // Hands "peers"."drip" and "peers"."mdrip" of a section object, when they
  // are objects, to the two records; anything else changes nothing.
  void ParsePeers(const cJSON* object);

  const std::shared_ptr<DripConfig>& drip() const { return drip_; }
  const std::shared_ptr<DripConfig>& mdrip() const { return mdrip_; }

 private:
  std::shared_ptr<DripConfig> drip_;
  std::shared_ptr<DripConfig> mdrip_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_DRIP_CONFIG_PAIR_H_
