#ifndef QUENDIX_SRC_CORE_TRACKER_TRACKER_MANAGER_H_
#define QUENDIX_SRC_CORE_TRACKER_TRACKER_MANAGER_H_

#include <cstdint>
#include <string>

namespace zq {

class Context;

// The tracker clients and the chunk-information cache filled from tracker
// answers. Owned by the Context; network thread only.
class TrackerManager {
 public:
  static constexpr char kTag[] = "[TrackerMgr]";

  explicit TrackerManager(Context* context);
  ~TrackerManager();
  TrackerManager(const TrackerManager&) = delete;
  TrackerManager& operator=(const TrackerManager&) = delete;

  // The id with every match of the chunk pattern replaced by the format;
  // empty when the id, the pattern or the format is empty or the pattern is
  // broken.
  std::string GetChunkName(const std::string& task_id) const;
  // The chunk's size with its offset in the package written to *offset; 0
  // (offset untouched) when the package or chunk is not cached. Nothing is
  // cached until the tracker clients answer.
  int64_t FindChunkInfo(const std::string& chunk_name, const std::string& package_url,
                        int64_t* offset);

  // The configured chunk pattern and format (tracker settings).
  std::string chunk_pattern_;
  std::string chunk_format_;

 private:
  Context* context_;  // not owned; owns this
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_TRACKER_TRACKER_MANAGER_H_
