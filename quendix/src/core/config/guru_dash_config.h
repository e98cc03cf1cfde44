#ifndef QUENDIX_SRC_CORE_CONFIG_GURU_DASH_CONFIG_H_
#define QUENDIX_SRC_CORE_CONFIG_GURU_DASH_CONFIG_H_

// The settings live beside their reader, the streaming task.
#include "quendix/src/core/proxy/guru/guru_dash_config.h"

#endif  // QUENDIX_SRC_CORE_CONFIG_GURU_DASH_CONFIG_H_
