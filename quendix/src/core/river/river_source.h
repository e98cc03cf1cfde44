#ifndef QUENDIX_SRC_CORE_RIVER_RIVER_SOURCE_H_
#define QUENDIX_SRC_CORE_RIVER_RIVER_SOURCE_H_

namespace zq {

class PeerSourceFactory;

// Makes River tasks the chunk source of peer-to-peer mode 5.
void RegisterRiverSource(PeerSourceFactory& factory);

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_RIVER_RIVER_SOURCE_H_
