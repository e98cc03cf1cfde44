#ifndef QUENDIX_SRC_CORE_PROXY_GURU_GURU_HLS_TASK_H_
#define QUENDIX_SRC_CORE_PROXY_GURU_GURU_HLS_TASK_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/http/http_request_record.h"
#include "quendix/src/core/base/m3u8_parser.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/proxy/guru/segment_session.h"
#include "quendix/src/core/proxy/hls_session.h"
#include "quendix/src/core/proxy/play/cdn_source.h"

namespace zq {

class GuruHlsConfig;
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
class GuruHlsTask : public SegmentSession, public HlsSession {
 public:
  // How this task reads its p2p mode (the peer-source factory's table).
  static constexpr PeerModeTable kPeerModes = PeerModeTable::kChunkOnly;

  explicit GuruHlsTask(const TaskArgs& args);
  ~GuruHlsTask() override;

  // ProxyTask
  int32_t state() const override { return 0; }
  void Start(TaskRequest&& request, const MediaInfo& media) override;

  // HlsSession
  StreamSession* AsStreamSession() override { return this; }
  HlsSession* AsHlsSession() override { return this; }
  std::string playlist_task_id() const override { return parser_.fid_; }
  bool playlist_ready() const override { return session_ready_ && !replaced_; }
  void SetMasterUrl(const std::string& url, const std::string& task_id) override;
  void RestoreHls(std::shared_ptr<const M3u8Parser> parser) override;
  // A live reload: this session takes no new request and ends once its
  // running segment response ends.
  bool ReplaceSession() override;
  bool session_replaced() const override { return replaced_; }

  const M3u8Parser& parser() const { return parser_; }

  // The local URL the `index`-th URI of a playlist becomes: a proxy URL in
  // mode 3 that carries the session id (media playlists only: a variant
  // starts a session of its own) and the index. Empty when the URI cannot be
  // rewritten.
  static std::string LocalUri(hls::M3U8Type type, const std::string& uri, uint16_t port,
                              uint32_t session_id, uint32_t index);

 private:
  void StartM3u8Request(http::Request&& request, http::Responder* responder);
  void StartTsRequest(http::Request&& request, http::Responder* responder);
  void EnsureConfig();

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
  void OnWriterTurn() override;
  void OnSegmentFinish() override;
  void OnSegmentResponderError(int code) override;
  void FetchSegment() override { RequestSegmentCdn(); }
  void SendPending() override;
  void OnChunksCached() override { SendCachedChunks(); }
  uint64_t LowCache() const override;
  uint64_t ChunkRequestEnd() const override { return file_size_; }
  void RequestChunks(uint64_t offset) override;
  std::string SegmentForLog() const override;
  void UpdateSnapshot() override;
  int OnChunkReady(uint64_t file_size, uint32_t chunk_size) override;

  // Playlist.
  void FetchPlaylist();
  int OnM3u8Head(const RangeHead& head);
  int OnM3u8Body(const RangeBody& body);
  void OnM3u8Done();
  void OnM3u8Error(int code);
  void RedirectPlaylist();
  std::string RewriteUri(hls::M3U8Type type, const std::string& uri);

  // Segments.
  bool IsContinuous();
  void ChooseTsSource();
  // False when the head cannot answer the player's range (WriteSegmentHead).
  bool SendTsHead(uint64_t total);

  // Chunk source.
  bool ChunkSourceFits() const;
  uint64_t GetMappedOffset() const;
  std::string ChunkUrl() const;
  void OpenChunkTask();
  void SendCachedChunks();
  void StartStatusTimer();

  std::shared_ptr<GuruHlsConfig> config_;
  bool session_ready_ = false;
  bool replaced_ = false;
  std::string master_url_;
  std::string master_fid_;

  http::Request m3u8_request_;
  std::string m3u8_body_;
  M3u8Parser parser_;
  uint32_t rewrite_index_ = 0;

  uint64_t previous_range_end_ = UINT64_MAX;
  int32_t previous_index_ = 0;
  uint64_t file_size_ = 0;         // content size of a byte-range playlist
  uint64_t mapped_start_ = 0;  // the request's place in the chunk content
  uint64_t mapped_size_ = 0;
  uint64_t mapped_end_ = 0;
  std::vector<uint64_t> ts_sizes_;

  CdnSource m3u8_cdn_;

  EventTimer fetch_m3u8_timer_;
  EventTimer choose_source_timer_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_GURU_GURU_HLS_TASK_H_
