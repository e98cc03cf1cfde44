#ifndef QUENDIX_SRC_CORE_PROXY_GURU_GURU_DASH_TASK_H_
#define QUENDIX_SRC_CORE_PROXY_GURU_GURU_DASH_TASK_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/http/header_map.h"
#include "quendix/netlib/http/http_request_record.h"
#include "quendix/src/core/base/mpd_parser.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/proxy/play/cdn_source.h"
#include "quendix/src/core/proxy/guru/segment_chunk_cache.h"
#include "quendix/src/core/proxy/play/player_writer.h"
#include "quendix/src/core/proxy/proxy_task.h"
#include "quendix/src/core/stats/stats_cycle.h"

namespace zq {

class ChunkTask;
class Context;
class GuruDashConfig;
class StatsPeerStats;
class ProxyManager;
struct RangeBody;
struct RangeHead;
struct TaskArgs;

// One DASH session (one media type of it) through the proxy: fetches the
// MPD, answers it with the segment templates rewritten to local URLs of this
// dash id, serves the segment requests from the CDN and, after the MPD, the
// first files of each representation from a preload fetched ahead of the
// player, and, once requests run in order, from the cache of one peer chunk
// source (made through the Context's PeerSourceFactory) whose content is all
// the session's files one after the other. Owned by the ProxyManager;
// network thread only.
class GuruDashTask : public ProxyTask {
 public:
  // How this task reads its p2p mode (the peer-source factory's table).
  static constexpr PeerModeTable kPeerModes = PeerModeTable::kChunkOnly;
  enum State : int32_t { kCreated = 0, kMpdRequest = 1, kMpdServed = 2, kIdle = 3, kDashRequest = 4, kPreload = 5 };
  // An MPD above this is not proxied: the player is sent to the origin.
  static constexpr uint64_t kMaxMpdBytes = 4 << 20;
  static constexpr uint64_t kSegmentBound = 1 << 20;

  explicit GuruDashTask(const TaskArgs& args);
  ~GuruDashTask() override;

  // ProxyTask
  int32_t state() const override { return state_; }
  void Start(TaskRequest&& request, const MediaInfo& media) override;
  std::string log_tag() const override { return tag_; }
  std::string playlist_task_id() const override { return parser_.fid_; }
  int32_t media_type() const override { return media_type_; }
  void SetMediaType(int32_t type) override;
  void RestoreDash(std::shared_ptr<const MPDParser> parser) override;

  // The rewrite of one SegmentTemplate value (exposed for tests).
  bool RewriteSegmentUrl(const std::string& value, std::string& replacement) const;
  const MPDParser& parser() const { return parser_; }
  uint32_t cdn_requests() const { return cdn_requests_; }
  bool has_chunk_task() const { return chunk_task_ != nullptr; }

 private:
  struct PreloadBuffer {
    uint64_t size = 0;  // from the origin's head; 0 until known
    std::string data;   // grows as bytes arrive
    bool running = false;
  };

  void StartMpdRequest(http::Request&& request, http::Responder* responder);
  void StartDashRequest(http::Request&& request, http::Responder* responder);
  void EnsureConfig();
  void Close(int code);

  void RequestMpd();
  int OnMpdHead(const RangeHead& head);
  int OnMpdBody(const RangeBody& body);
  void OnMpdDone();
  void OnMpdError(int code);
  void ServeMpd();
  // Sends the player to the origin for a manifest too large to serve.
  void RedirectMpd();
  void WriteMpd(int status, HeaderMap headers, const std::string& body);
  void OnMpdResponderFinish();
  void OnMpdResponderError(int code);

  void DispatchDashRequest();
  void RequestCdn();
  int OnCdnHead(const RangeHead& head);
  int OnCdnBody(const RangeBody& body);
  void OnCdnDone();
  void OnCdnError(int code);
  void SendHead(uint64_t size);
  void SendData();
  uint64_t ReadData(std::string* data, uint64_t offset, uint64_t want);
  void OnDashResponderFinish();
  void OnDashResponderError(int code);
  uint64_t RangeEnd() const;
  PreloadBuffer* BufferOf(const std::string& rel_path);

  // Preload.
  void AfterMpdServed();
  bool CanPreload() const;
  std::string BuildSegmentUrl(const std::string& tmpl, const std::string& id, int64_t number) const;
  void PreloadNext();
  void RequestPreload(const std::string& url);
  int OnPreloadHead(const RangeHead& head);
  int OnPreloadBody(const RangeBody& body);
  void OnPreloadDone();
  void OnPreloadError(int code);

  void RetryRequest();
  void DeleteSelf();

  // Chunk source.
  uint64_t AbsoluteOffset() const { return response_offset_ + range_offset_; }
  void OpenChunkTask();
  void CloseChunkTask();
  void StopSpeedCheck();
  int OnChunkReady(uint64_t file_size, uint32_t chunk_size);
  int OnChunkBody(uint32_t index, std::string& data);
  void OnChunkEmpty();
  void OnChunkError(int code);
  void RequestChunks(uint64_t offset);
  void RequestNextChunks();
  void CheckChunkSpeed();
  void CloseIdleChunkTask();
  void ResetChunkCounts();
  void SendCachedChunks();
  uint64_t LowCache() const;
  void ReportStatus();
  void UpdateSnapshot();
  void StartStatusTimer();

  Context* context_;     // not owned
  ProxyManager* proxy_;  // not owned; owns this task
  std::string tag_;
  StatsCycle cycle_;
  std::shared_ptr<GuruDashConfig> config_;
  int32_t state_ = kCreated;
  int running_ = 0;
  int close_code_ = 0;
  int mpd_parse_code_ = 0;
  int32_t media_type_ = 0;
  uint32_t cdn_retry_count_ = 0;
  uint32_t cdn_requests_ = 0;

  http::Request mpd_request_;
  http::Responder* mpd_responder_ = nullptr;  // not owned
  HeaderMap mpd_headers_;
  int mpd_status_ = 0;
  MPDParser parser_;

  http::Request dash_request_;
  bool dash_open_ = false;
  HeaderMap dash_headers_;
  uint64_t segment_size_ = 0;
  uint64_t response_offset_ = 0;
  std::string pending_;          // CDN bytes not yet on the player's connection
  uint64_t pending_offset_ = 0;  // file offset of pending_[0]
  std::string last_rel_path_;

  std::map<std::string, PreloadBuffer> preload_buffers_;  // by rel_path
  std::string preload_rel_path_;
  int32_t preload_count_ = 0;

  // Chunk source.
  std::unique_ptr<ChunkTask> chunk_task_;
  std::vector<std::unique_ptr<ChunkTask>> dead_chunk_tasks_;  // freed next turn
  uint64_t chunk_generation_ = 0;  // callbacks of older sources are ignored
  uint64_t chunk_file_size_ = 0;
  uint32_t chunk_size_ = 0;
  uint64_t chunk_count_ = 0;
  SegmentChunkCache chunk_cache_{tag_, &cycle_, "dash"};
  uint32_t chunk_error_count_ = 0;
  uint32_t chunk_slow_count_ = 0;
  uint32_t speed_check_rounds_ = 0;
  uint64_t recent_cdn_speed_ = 0;
  uint32_t dash_request_count_ = 0;
  bool mapped_ = false;  // the request lies in the chunk content
  uint64_t range_offset_ = 0;
  uint64_t range_end_ = 0;
  uint64_t file_range_end_offset_ = 0;
  uint64_t period_chunk_bytes_ = 0;
  uint64_t period_cdn_bytes_ = 0;
  uint64_t last_snapshot_ms_ = 0;
  std::string last_cdn_ip_;
  std::unique_ptr<StatsPeerStats> peer_stats_;

  CdnSource mpd_cdn_;
  CdnSource seg_cdn_;
  CdnSource preload_cdn_;
  PlayerWriter writer_;

  EventTimer mpd_timer_;
  EventTimer dispatch_timer_;
  EventTimer delete_timer_;
  EventTimer retry_timer_;
  EventTimer after_mpd_timer_;
  EventTimer chunk_request_timer_;
  EventTimer speed_timer_;
  EventTimer chunk_idle_timer_;
  EventTimer chunk_disable_timer_;
  EventTimer reap_timer_;
  EventTimer status_timer_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_GURU_GURU_DASH_TASK_H_
