#ifndef QUENDIX_SRC_CORE_CONFIG_DRIP_CONFIG_PAIR_H_
#define QUENDIX_SRC_CORE_CONFIG_DRIP_CONFIG_PAIR_H_

#include <memory>
#include <string>

#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/config/drip_config.h"
#include "quendix/src/core/config/river_config.h"

struct cJSON;

namespace zq {

// What each peer record's tag appends to its owner's tag; sections differ in
// the letter case they log (the play and chunk-package sections capitalise).
struct PeerTagSuffixes {
  const char* drip = "[drip]";
  const char* mdrip = "[mdrip]";
  const char* river = "[river]";
};

// The "drip", "mdrip" and "river" records of one per-domain settings object,
// made with it and kept for its life; tasks share them.
class DripConfigPair {
 public:
  enum class QuietVerbose { kNone, kDripOnly, kBoth };

  DripConfigPair(const std::string& owner_tag, QuietVerbose quiet,
                 const PeerTagSuffixes& suffixes = PeerTagSuffixes());

  // Hands "peers"."drip", "peers"."mdrip" and "peers"."river" of a section
  // object, when they are objects, to the records; anything else changes
  // nothing.
  void ParsePeers(const cJSON* object);

  const std::shared_ptr<DripConfig>& drip() const { return drip_; }
  const std::shared_ptr<DripConfig>& mdrip() const { return mdrip_; }
  const std::shared_ptr<RiverConfig>& river() const { return river_; }
  // The three records as the peer-source factory takes them; the owner adds
  // its edge-node settings.
  PeerSourceSettings sources() const { return PeerSourceSettings{drip_, mdrip_, river_, nullptr, nullptr}; }

 private:
  std::shared_ptr<DripConfig> drip_;
  std::shared_ptr<DripConfig> mdrip_;
  std::shared_ptr<RiverConfig> river_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_DRIP_CONFIG_PAIR_H_
