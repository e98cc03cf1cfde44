#ifndef QUENDIX_SRC_CORE_CONFIG_GURU_MIX_CONFIG_H_
#define QUENDIX_SRC_CORE_CONFIG_GURU_MIX_CONFIG_H_

// The download settings live beside their reader, the download tasks.
#include "quendix/src/core/proxy/guru/guru_mix_config.h"

#endif  // QUENDIX_SRC_CORE_CONFIG_GURU_MIX_CONFIG_H_
