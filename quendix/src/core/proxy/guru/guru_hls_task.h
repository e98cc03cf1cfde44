#ifndef QUENDIX_SRC_CORE_PROXY_GURU_GURU_HLS_TASK_H_
#define QUENDIX_SRC_CORE_PROXY_GURU_GURU_HLS_TASK_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/http/header_map.h"
#include "quendix/netlib/http/http_request_record.h"
#include "quendix/src/core/base/m3u8_parser.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/proxy/play/cdn_source.h"
#include "quendix/src/core/proxy/guru/segment_chunk_cache.h"
#include "quendix/src/core/proxy/play/player_writer.h"
#include "quendix/src/core/proxy/proxy_task.h"
#include "quendix/src/core/stats/stats_cycle.h"

namespace zq {

class ChunkTask;
class Context;
class GuruHlsConfig;
class ProxyManager;
struct RangeBody;
struct RangeHead;
struct TaskArgs;

// One HLS session through the proxy: fetches the playlist, answers it with
// every URI rewritten to a local URL of this session, then serves the
// session's segment requests one at a time from the CDN, or from the cache of
// one peer chunk source (made through the Context's PeerSourceFactory) once
// requests run in order and the CDN was fast enough. The chunk source's
// content is the media file of a byte-range playlist, or all segment files
// of the playlist one after the other. Owned by the ProxyManager; network
// thread only.
class GuruHlsTask : public ProxyTask {
 public:
  // How this task reads its p2p mode (the peer-source factory's table).
  static constexpr PeerModeTable kPeerModes = PeerModeTable::kChunkOnly;
  // Bytes of a segment held between the CDN and the player's connection
  // before the CDN read pauses.
  static constexpr uint64_t kSegmentBound = 1 << 20;

  explicit GuruHlsTask(const TaskArgs& args);
  ~GuruHlsTask() override;

  // ProxyTask
  int32_t state() const override { return 0; }
  void Start(TaskRequest&& request, const MediaInfo& media) override;
  std::string log_tag() const override { return tag_; }
  bool playlist_ready() const override { return session_ready_ && !replaced_; }
  std::string playlist_task_id() const override { return parser_.fid_; }
  void SetMasterUrl(const std::string& url, const std::string& task_id) override;
  void RestoreHls(std::shared_ptr<const M3u8Parser> parser) override;

  // The session's playlist was asked again (a live reload): this session
  // takes no new request and ends once its running segment response ends.
  bool ReplaceSession() override;
  bool session_replaced() const override { return replaced_; }
  const M3u8Parser& parser() const { return parser_; }
  // For tests.
  bool has_chunk_task() const { return chunk_task_ != nullptr; }
  uint32_t chunk_error_count() const { return chunk_error_count_; }
  uint32_t chunk_slow_count() const { return chunk_slow_count_; }
  // Internal snapshot text of the last status report (with update_task_info).
  const std::string& status_text() const { return status_text_; }

 private:
  void StartM3u8Request(http::Request&& request, http::Responder* responder);
  void StartTsRequest(http::Request&& request, http::Responder* responder);
  void EnsureConfig();

  // Playlist.
  void FetchPlaylist();
  int OnM3u8Head(const RangeHead& head);
  int OnM3u8Body(const RangeBody& body);
  void OnM3u8Done();
  void OnM3u8Error(int code);
  void RedirectPlaylist();
  void AnswerPlaylist(int status, HeaderMap headers, const std::string& body);
  void OnM3u8ResponderFinish();
  void OnM3u8ResponderError(int code);
  std::string RewriteUri(hls::M3U8Type type, const std::string& uri);

  // Segments.
  bool IsContinuous();
  void ChooseTsSource();
  void FetchSegment();
  int OnTsHead(const RangeHead& head);
  int OnTsBody(const RangeBody& body);
  void OnTsDone();
  void OnTsError(int code);
  void SendTsHead(uint64_t total);
  void SendPending();
  uint64_t ReadPending(std::string* data, uint64_t offset, uint64_t want);
  void OnTsResponderFinish();
  void OnTsResponderError(int code);
  uint64_t RangeEnd() const;

  void OnRetry();
  void DeleteSelf();

  // Chunk source.
  bool ChunkSourceFits() const;
  uint64_t GetMappedOffset() const;
  std::string ChunkUrl() const;
  void OpenChunkTask();
  void DeleteChunkTask();
  void StopSpeedCheck();
  int OnChunkReady(uint64_t file_size, uint32_t chunk_size);
  int OnChunkBody(uint32_t index, std::string& data);
  void OnChunkEmpty();
  void OnChunkError(int code);
  void RequestChunks(uint64_t offset);
  void SendCachedChunks();
  void CheckChunkCache();
  void CheckChunkSpeed();
  void OnChunkIdle();
  void ResetChunkCounts();
  void OnWriterTurn();
  void ReportStatus();
  void UpdateSnapshot();
  void StartStatusTimer();

  Context* context_;     // not owned
  ProxyManager* proxy_;  // not owned; owns this task
  std::string tag_;
  StatsCycle cycle_;
  std::shared_ptr<GuruHlsConfig> config_;
  bool session_ready_ = false;
  bool replaced_ = false;
  uint32_t retry_count_ = 0;
  std::string master_url_;
  std::string master_fid_;

  http::Request m3u8_request_;
  http::Responder* m3u8_responder_ = nullptr;  // not owned; null when none is open
  std::string m3u8_body_;
  M3u8Parser parser_;
  uint32_t rewrite_index_ = 0;

  http::Request ts_request_;
  bool ts_open_ = false;           // a segment response is running
  uint64_t ts_response_offset_ = 0;  // next byte for the player, request coordinates
  uint64_t previous_range_end_ = UINT64_MAX;
  int32_t previous_index_ = 0;
  uint64_t file_size_ = 0;         // content size of a byte-range playlist
  HeaderMap response_headers_;
  uint64_t mapped_start_ = 0;  // the request's place in the chunk content
  uint64_t mapped_size_ = 0;
  uint64_t mapped_end_ = 0;
  uint32_t ts_request_count_ = 0;
  uint64_t recent_cdn_speed_ = 0;
  uint64_t cdn_bytes_ = 0;
  uint64_t p2p_bytes_ = 0;
  uint64_t last_snapshot_ms_ = 0;
  std::string peer_ip_;
  std::string status_text_;

  std::unique_ptr<ChunkTask> chunk_task_;
  std::vector<std::unique_ptr<ChunkTask>> dead_chunk_tasks_;  // freed next turn
  uint64_t chunk_generation_ = 0;  // callbacks of older sources are ignored
  uint32_t chunk_size_ = 0;
  uint64_t chunk_count_ = 0;
  SegmentChunkCache chunk_cache_{tag_, &cycle_, "ts"};
  std::vector<uint64_t> ts_sizes_;
  uint32_t chunk_error_count_ = 0;
  uint32_t chunk_slow_count_ = 0;
  uint32_t speed_check_count_ = 0;
  std::string pending_;            // CDN bytes not yet on the player's connection
  uint64_t pending_offset_ = 0;    // request coordinate of pending_[0]

  CdnSource m3u8_cdn_;
  CdnSource ts_cdn_;
  PlayerWriter writer_;

  EventTimer fetch_m3u8_timer_;
  EventTimer choose_source_timer_;
  EventTimer delete_timer_;
  EventTimer retry_timer_;
  EventTimer speed_timer_;
  EventTimer chunk_timer_;
  EventTimer idle_timer_;
  EventTimer disable_timer_;
  EventTimer reap_timer_;
  EventTimer status_timer_;
};

// The Access-Control-Allow-Origin value for a request's Origin header: the
// origin itself when it is a loopback origin or "null", else empty (header
// left out), so that no web page can read what the proxy fetched.
std::string AllowedCorsOrigin(const HeaderMap& request_headers);

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_GURU_GURU_HLS_TASK_H_
