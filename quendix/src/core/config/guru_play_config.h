#ifndef QUENDIX_SRC_CORE_CONFIG_GURU_PLAY_CONFIG_H_
#define QUENDIX_SRC_CORE_CONFIG_GURU_PLAY_CONFIG_H_

// The seekable-play settings live beside their reader, the seekable-play task.
#include "quendix/src/core/proxy/guru/guru_play_config.h"

#endif  // QUENDIX_SRC_CORE_CONFIG_GURU_PLAY_CONFIG_H_
