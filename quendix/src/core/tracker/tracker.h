#ifndef QUENDIX_SRC_CORE_TRACKER_TRACKER_H_
#define QUENDIX_SRC_CORE_TRACKER_TRACKER_H_

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quendix/src/core/tracker/peer_info.h"
#include "quendix/src/core/tracker/tracker_base.h"

namespace zq {

// The seeds tracker's answer: the edge nodes of a resource.
struct TrackerResult {
  int32_t block_id = 0;
  int32_t num = 0;
  int32_t ru6_count = 0;
  int32_t mode = 0;  // 1 HTTP nodes, 2 nodes by address
  uint64_t file_size = 0;
  std::string murl;
  std::string rg;
  std::string ct;
  std::vector<PeerInfo> peers;
};

// The seeds tracker of the CDN edge sources.
class Tracker : public TrackerBase {
 public:
  Tracker(TrackerManager* manager, const std::string& owner_tag);

  Mp4FileInfo& GetFileInfo();

  std::string url_;
  uint64_t offset_ = 0;
  int32_t request_type_ = 0;
  int32_t seed_count_ = INT_MAX;  // INT_MAX: not sent
  TrackerResult result_;

  std::string BuildRequest() override;
  std::pair<int32_t, int32_t> ParseResponse(const std::string& body) override;

 protected:
  std::string GetRequestUrl() override;
  const std::string& GetResourceId() override { return url_; }
  int32_t GetPeerCount() override { return static_cast<int32_t>(result_.peers.size()); }
  std::string GetInfoJson() override { return R"({"trt":0})"; }

 private:
  std::shared_ptr<ClientInfo> client_info_;
  std::shared_ptr<Mp4FileInfo> file_info_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_TRACKER_TRACKER_H_
