#ifndef QUENDIX_SRC_CORE_CONFIG_PLAY_CONFIG_H_
#define QUENDIX_SRC_CORE_CONFIG_PLAY_CONFIG_H_

// PlayConfig lives beside its reader, the default task.
#include "quendix/src/core/proxy/play/play_config.h"

#endif  // QUENDIX_SRC_CORE_CONFIG_PLAY_CONFIG_H_
