#ifndef QUENDIX_SRC_CORE_HTTP_EDGE_NODE_SOURCES_H_
#define QUENDIX_SRC_CORE_HTTP_EDGE_NODE_SOURCES_H_

namespace zq {

class PeerSourceFactory;

// p2p mode of the single-node edge source and of the parallel one.
constexpr int kEdgeNodeSingleMode = 2;
constexpr int kEdgeNodeParallelMode = 4;

// Registers the edge-node range makers: mode 2 an HttpTask, mode 4 a
// DuzMultiHttpTask, each on the owner's source settings.
void RegisterEdgeNodeSources(PeerSourceFactory& factory);

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_HTTP_EDGE_NODE_SOURCES_H_
