#ifndef QUENDIX_SRC_CORE_PROXY_GURU_GURU_DASH_TASK_H_
#define QUENDIX_SRC_CORE_PROXY_GURU_GURU_DASH_TASK_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/http/http_request_record.h"
#include "quendix/src/core/base/mpd_parser.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/proxy/dash_session.h"
#include "quendix/src/core/proxy/guru/segment_session.h"
#include "quendix/src/core/proxy/play/cdn_source.h"

namespace zq {

class GuruDashConfig;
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
class GuruDashTask : public SegmentSession, public DashSession {
 public:
  // How this task reads its p2p mode (the peer-source factory's table).
  static constexpr PeerModeTable kPeerModes = PeerModeTable::kChunkOnly;
  enum State : int32_t { kCreated = 0, kMpdRequest = 1, kMpdServed = 2, kIdle = 3, kDashRequest = 4, kPreload = 5 };
  // An MPD above this is not proxied: the player is sent to the origin.
  static constexpr uint64_t kMaxMpdBytes = 4 << 20;

  explicit GuruDashTask(const TaskArgs& args);
  ~GuruDashTask() override;

  // ProxyTask
  int32_t state() const override { return state_; }
  void Start(TaskRequest&& request, const MediaInfo& media) override;

  // DashSession
  StreamSession* AsStreamSession() override { return this; }
  DashSession* AsDashSession() override { return this; }
  std::string playlist_task_id() const override { return parser_.fid_; }
  int32_t media_type() const override { return media_type_; }
  void SetMediaType(int32_t type) override;
  void RestoreDash(std::shared_ptr<const MPDParser> parser) override;

  // The rewrite of one SegmentTemplate value (exposed for tests).
  bool RewriteSegmentUrl(const std::string& value, std::string& replacement) const;
  const MPDParser& parser() const { return parser_; }

 private:
  struct PreloadBuffer {
    uint64_t size = 0;  // from the origin's head; 0 until known
    std::string data;   // grows as bytes arrive
    bool running = false;
  };

  void StartMpdRequest(http::Request&& request, http::Responder* responder);
  void StartDashRequest(http::Request&& request, http::Responder* responder);
  void EnsureConfig();
  // A player's segment request is taken and not yet answered (or, without a
  // player, not yet dispatched).
  bool SegmentRequestRuns() const;
  void Close(int code);

  // SegmentSession
  SessionRules rules() const override;
  const std::shared_ptr<HttpConfig>& http_config() const override;
  bool has_config() const override { return config_ != nullptr; }
  PeerSourceSettings peer_sources() const override;
  const std::string& playlist_key() const override { return parser_.fid_; }
  void DeleteSelf() override;
  void OnRetry() override;
  void OnPlaylistResponderFinish() override;
  void OnPlaylistResponderError(int code) override;
  int OnSegmentHead(const RangeHead& head) override;
  int OnSegmentBody(const RangeBody& body) override;
  void OnSegmentError(int code) override;
  void OnWriterTurn() override { SendData(); }
  void OnSegmentFinish() override;
  void OnSegmentResponderError(int code) override;
  void FetchSegment() override { RequestCdn(); }
  void SendPending() override { SendData(); }
  void OnChunksCached() override { SendData(); }
  uint64_t LowCache() const override;
  uint64_t ChunkRequestEnd() const override { return file_range_end_offset_; }
  void RequestChunks(uint64_t offset) override;
  void UpdateSnapshot() override;
  int OnChunkReady(uint64_t file_size, uint32_t chunk_size) override;

  void RequestMpd();
  int OnMpdHead(const RangeHead& head);
  int OnMpdBody(const RangeBody& body);
  void OnMpdDone();
  void OnMpdError(int code);
  void ServeMpd();
  // Sends the player to the origin for a manifest too large to serve.
  void RedirectMpd();

  void DispatchDashRequest();
  void RequestCdn();
  // False when the head cannot answer the player's range (WriteSegmentHead).
  bool SendHead(uint64_t size);
  void SendData();
  uint64_t ReadData(std::string* data, uint64_t offset, uint64_t want);
  PreloadBuffer* BufferOf(const std::string& rel_path);

  // Preload.
  void AfterMpdServed();
  bool CanPreload() const;
  std::string BuildSegmentUrl(const std::string& tmpl, const std::string& id, int64_t number) const;
  void PreloadNext();
  void RequestPreload(const std::string& url);
  // Ends the running preload; its buffer keeps what came.
  void StopPreload();
  int OnPreloadHead(const RangeHead& head);
  int OnPreloadBody(const RangeBody& body);
  void OnPreloadDone();
  void OnPreloadError(int code);

  // Chunk source.
  uint64_t AbsoluteOffset() const { return response_offset_ + range_offset_; }
  void OpenChunkTask();
  void SendCachedChunks();
  void StartStatusTimer();

  std::shared_ptr<GuruDashConfig> config_;
  int32_t state_ = kCreated;
  int running_ = 0;
  int close_code_ = 0;
  int mpd_parse_code_ = 0;
  int32_t media_type_ = 0;

  http::Request mpd_request_;
  HeaderMap mpd_headers_;
  int mpd_status_ = 0;
  MPDParser parser_;

  uint64_t segment_size_ = 0;
  std::string last_rel_path_;

  std::map<std::string, PreloadBuffer> preload_buffers_;  // by rel_path
  std::string preload_rel_path_;
  int32_t preload_count_ = 0;

  // Chunk source.
  uint64_t chunk_file_size_ = 0;
  bool mapped_ = false;  // the request lies in the chunk content
  uint64_t range_offset_ = 0;
  uint64_t range_end_ = 0;
  uint64_t file_range_end_offset_ = 0;

  CdnSource mpd_cdn_;
  CdnSource preload_cdn_;

  EventTimer mpd_timer_;
  EventTimer dispatch_timer_;
  EventTimer after_mpd_timer_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_GURU_GURU_DASH_TASK_H_
