#ifndef QUENDIX_SRC_CORE_CONFIG_GURU_HLS_CONFIG_H_
#define QUENDIX_SRC_CORE_CONFIG_GURU_HLS_CONFIG_H_

// The settings live beside their reader, the streaming task.
#include "quendix/src/core/proxy/guru/guru_hls_config.h"

#endif  // QUENDIX_SRC_CORE_CONFIG_GURU_HLS_CONFIG_H_
