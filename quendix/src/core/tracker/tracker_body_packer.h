#ifndef QUENDIX_SRC_CORE_TRACKER_TRACKER_BODY_PACKER_H_
#define QUENDIX_SRC_CORE_TRACKER_TRACKER_BODY_PACKER_H_

#include "quendix/src/core/base/body_packer.h"

namespace zq {

// The tracker's request bodies go through their own pool, so a slow report
// upload's packing never holds a tracker request back. Owned by the
// TrackerManager; loop thread only.
class TrackerBodyPacker : public BodyPacker {
 public:
  // The worker pool's thread name (15 bytes at most).
  static constexpr char kPoolName[] = "ZQThread-TrkZip";

  explicit TrackerBodyPacker(struct event_base* base) : BodyPacker(base, kPoolName) {}
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_TRACKER_TRACKER_BODY_PACKER_H_
