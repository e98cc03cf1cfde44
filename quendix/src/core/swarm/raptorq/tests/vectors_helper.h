#ifndef QUENDIX_SRC_CORE_SWARM_RAPTORQ_TESTS_VECTORS_HELPER_H_
#define QUENDIX_SRC_CORE_SWARM_RAPTORQ_TESTS_VECTORS_HELPER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace raptorq_test {

// One symbol set made by the reference encoder (see gen_vectors.mjs).
struct VectorCase {
  int k = 0;
  int t = 0;
  bool reference_decodes = false;
  std::vector<uint8_t> source;  // k * t bytes
  std::vector<int32_t> ids;
  std::vector<std::vector<uint8_t>> symbols;
};

// Reads a vector file; false (with the reason in error) when it is missing or
// malformed.
bool LoadVectors(const std::string& path, std::vector<VectorCase>* cases, std::string* error);

// The committed set.
std::string SmallVectorsPath();

// Makes a fresh seeded set with the reference encoder under node into path.
// False with the reason when node or the pinned package is not there.
bool GenerateVectors(const std::string& mode, uint32_t seed, const std::string& path,
                     std::string* why);

}  // namespace raptorq_test

#endif  // QUENDIX_SRC_CORE_SWARM_RAPTORQ_TESTS_VECTORS_HELPER_H_
