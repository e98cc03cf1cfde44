#ifndef QUENDIX_SRC_CORE_PROXY_GURU_CHUNK_GENERATION_H_
#define QUENDIX_SRC_CORE_PROXY_GURU_CHUNK_GENERATION_H_

#include <cstdint>
#include <string>

#include "quendix/src/core/swarm/chunk_task.h"

namespace zq {

// Wires a new chunk source to its owner's handlers under a new generation of
// the owner's (*generation is advanced). A source the owner has replaced
// since may still answer from a pending callback; its answers then reach no
// handler, and its ready and body answers return -1.
template <class Owner>
void WireChunkGeneration(ChunkTask* task, Owner* owner, uint64_t* generation,
                         int (Owner::*ready)(uint64_t, uint32_t),
                         int (Owner::*body)(uint32_t, std::string&), void (Owner::*done)(),
                         void (Owner::*error)(int32_t)) {
  const uint64_t gen = ++*generation;
  task->onReadyCallback_ = [owner, generation, gen, ready](uint64_t size, uint32_t chunk_size) {
    return gen == *generation ? (owner->*ready)(size, chunk_size) : -1;
  };
  task->onBodyCallback_ = [owner, generation, gen, body](uint32_t index, std::string& data) {
    return gen == *generation ? (owner->*body)(index, data) : -1;
  };
  task->onDoneCallback_ = [owner, generation, gen, done] {
    if (gen == *generation) (owner->*done)();
  };
  task->onErrorCallback_ = [owner, generation, gen, error](int32_t code) {
    if (gen == *generation) (owner->*error)(code);
  };
}

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_GURU_CHUNK_GENERATION_H_
