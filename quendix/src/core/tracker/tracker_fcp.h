#ifndef QUENDIX_SRC_CORE_TRACKER_TRACKER_FCP_H_
#define QUENDIX_SRC_CORE_TRACKER_TRACKER_FCP_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quendix/src/core/swarm/drip_peer_info.h"
#include "quendix/src/core/tracker/tracker_base.h"

namespace zq {

struct FcpTrackerResult {
  std::string mUrl;
  uint64_t fSize = 0;
  uint16_t pSize = 0;
  uint16_t ppc = 0;
  std::vector<uint64_t> tl;
  std::vector<DripPeerInfo> peerList;
};

// The chunk tasks' tracker: a file's geometry and the peers that hold it.
class TrackerFCP : public TrackerBase {
 public:
  TrackerFCP(TrackerManager* manager, const std::string& owner_tag);

  // Request fields, filled by the owner before Request.
  std::string url_;
  std::string file_index_;
  uint64_t file_size_ = 0;
  uint16_t piece_size_ = 0;
  uint16_t ppc_ = 0;
  uint32_t mode_ = 0;
  uint16_t peer_count_ = 0;
  uint32_t task_number_ = 0;
  std::string version_;
  FcpTrackerResult result_;

  std::string BuildRequest() override;
  std::pair<int32_t, int32_t> ParseResponse(const std::string& body) override;

 protected:
  std::string GetRequestUrl() override;
  const std::string& GetResourceId() override { return url_; }
  int32_t GetPeerCount() override { return static_cast<int32_t>(result_.peerList.size()); }
  std::string GetInfoJson() override;

 private:
  std::pair<int32_t, int32_t> ParseDefault(const std::string& body);
  std::pair<int32_t, int32_t> ParseCjson(const std::string& body);
  // The answer's file against the request's: 0, or -40 (size), -41 (piece
  // size), -42 (ppc) when missing or different.
  int32_t CheckFile() const;
  // Logs the accepted answer; `prefix` marks the parser, `listed` counts the
  // peers the answer named before filtering.
  void DescribeFile(const char* prefix, int listed) const;
  ClientInfo client_info_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_TRACKER_TRACKER_FCP_H_
