#ifndef QUENDIX_SRC_CORE_PROXY_CHUNK_PACKAGE_MEMBER_H_
#define QUENDIX_SRC_CORE_PROXY_CHUNK_PACKAGE_MEMBER_H_

#include <string>

#include "quendix/src/core/proxy/proxy_task.h"

namespace zq {

// A task serving one chunk of a package, which a request for another chunk
// of the same package may reuse.
class ChunkPackageMember {
 public:
  virtual ~ChunkPackageMember() = default;
  // The package URL its tracker answers named; empty until known. Only
  // tasks that know it can be reused by package.
  virtual std::string chunk_package_url() const = 0;
};

// The package URL of a task serving a package chunk; empty for other tasks.
inline std::string ChunkPackageUrlOf(const ProxyTask& task) {
  const ChunkPackageMember* member = task.AsChunkPackageMember();
  return member != nullptr ? member->chunk_package_url() : std::string();
}

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_CHUNK_PACKAGE_MEMBER_H_
