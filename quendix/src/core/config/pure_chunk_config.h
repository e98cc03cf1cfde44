#ifndef QUENDIX_SRC_CORE_CONFIG_PURE_CHUNK_CONFIG_H_
#define QUENDIX_SRC_CORE_CONFIG_PURE_CHUNK_CONFIG_H_

// PureChunkConfig lives beside its reader, the package task.
#include "quendix/src/core/proxy/play/pure_chunk_config.h"

#endif  // QUENDIX_SRC_CORE_CONFIG_PURE_CHUNK_CONFIG_H_
