/*
 * Creates the three peer records of one settings object and later parses the matching parts of
 * "peers" into those same records, so whoever already shares one reads the new values.
 */
#include "quendix/src/core/config/drip_config_pair.h"

#include <cjson/cJSON.h>

namespace zq {

DripConfigPair::DripConfigPair(const std::string& owner_tag, QuietVerbose quiet, const PeerTagSuffixes& suffixes)
    : drip_(std::make_shared<DripConfig>(owner_tag + suffixes.drip)),
      mdrip_(std::make_shared<DripConfig>(owner_tag + suffixes.mdrip)),
      river_(std::make_shared<RiverConfig>(owner_tag + suffixes.river)) {
  // kBoth passes this test as well as the next, so drip goes quiet in either quiet mode.
  if (quiet != QuietVerbose::kNone) {
    drip_->peer_verbose_log = false;
    drip_->task_verbose_log = false;
  }
  if (quiet == QuietVerbose::kBoth) {
    mdrip_->peer_verbose_log = false;
    mdrip_->task_verbose_log = false;
  }
}

void DripConfigPair::ParsePeers(const cJSON* object) {
  const cJSON* peers = cJSON_GetObjectItem(object, "peers");
  // A missing key gives null, which cJSON_IsObject rejects like a wrong type.
  if (!cJSON_IsObject(peers)) return;
  const cJSON* drip = cJSON_GetObjectItem(peers, "drip");
  if (cJSON_IsObject(drip)) drip_->Parse(drip);
  const cJSON* mdrip = cJSON_GetObjectItem(peers, "mdrip");
  if (cJSON_IsObject(mdrip)) mdrip_->Parse(mdrip);
  const cJSON* river = cJSON_GetObjectItem(peers, "river");
  if (cJSON_IsObject(river)) river_->Parse(river);
}

}  // namespace zq
