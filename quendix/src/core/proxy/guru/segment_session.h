#ifndef QUENDIX_SRC_CORE_PROXY_GURU_SEGMENT_SESSION_H_
#define QUENDIX_SRC_CORE_PROXY_GURU_SEGMENT_SESSION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/event/graveyard.h"
#include "quendix/netlib/http/header_map.h"
#include "quendix/netlib/http/http_request_record.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/proxy/guru/segment_chunk_cache.h"
#include "quendix/src/core/proxy/play/cdn_source.h"
#include "quendix/src/core/proxy/play/player_writer.h"
#include "quendix/src/core/proxy/proxy_task.h"
#include "quendix/src/core/stats/stats_cycle.h"

namespace http {
class Responder;
}

namespace zq {

class ChunkTask;
class HttpConfig;
class StatsPeerStats;
struct RangeBody;
struct RangeHead;
struct TaskArgs;

// The settings a session reads at each use, under the names of its own
// section (the HLS and DASH sections name the chunk settings apart). Values
// are the raw settings: each use clamps them as it always has.
struct SessionRules {
  int32_t retry_limit = 0;
  int32_t retry_delay_ms = 0;
  int32_t task_keep_ms = 0;
  int32_t abort_keep_ms = 0;
  int32_t snapshot_interval_ms = 0;
  bool update_task_info = false;
  // Chunk source.
  int32_t chunk_task_mode = 0;
  int32_t open_threshold = 0;     // segment requests before a source opens
  int32_t error_threshold = 0;
  int32_t slow_threshold = 0;
  int64_t disable_interval_ms = 0;
  int64_t access_min_speed = 0;   // bytes/s the CDN must have shown
  int64_t max_speed = 0;          // cap of the speed a source must reach
  const char* max_speed_key = "";  // that setting's name, for the log
  int32_t check_speed_interval_ms = 0;
  int32_t begin_speed_immune = 0;
  int32_t begin_speed_factor = 0;
  int32_t recv_speed_factor = 0;
};

// The rules both sections name alike; each session adds its own names.
template <class Config>
SessionRules CommonSessionRules(const Config& c) {
  SessionRules r;
  r.retry_limit = c.http_retry_limit;
  r.task_keep_ms = c.task_keep_time;
  r.abort_keep_ms = c.abort_keep_time;
  r.snapshot_interval_ms = c.snapshot_update_interval;
  r.update_task_info = c.update_task_info;
  r.chunk_task_mode = c.chunk_task_mode;
  r.check_speed_interval_ms = c.check_speed_interval;
  r.begin_speed_immune = c.begin_speed_immune;
  r.begin_speed_factor = c.begin_speed_factor;
  r.recv_speed_factor = c.recv_speed_factor;
  return r;
}

// The words a session's log lines and records use.
struct SessionTexts {
  const char* unit;      // the segments: "ts", "dash"
  const char* source;    // the peer side in the figures: "p2p", "chunk"
  const char* title;     // first line of the internal snapshot
  const char* fallback;  // where a slow source hands over: "http", "cdn"
  const char* no_source_stop;  // the speed check's line when no source is open
  const char* cdn_done;        // logged when a segment download ends; null: none
};

// The running totals of a session's cycle, as its status lines print them.
struct SessionFigures {
  uint64_t cdn = 0;
  uint64_t peer = 0;
  uint64_t waste = 0;
  uint64_t sent = 0;
  int connect_ok = 0;
  int connect_failed = 0;
  double success = 0;  // percent of connects
  double ratio = 0;    // peer percent of the downloaded bytes
  double waste1 = 0;   // waste over the peer bytes
  double waste2 = 0;   // waste over the peer bytes that were used
};

// What an HLS and a DASH session share: the playlist's answer, one segment
// answer at a time from the CDN (a running one handed off when the next
// request comes), the peer chunk source with its cache, speed checks and
// fallback to the CDN, and the status records. Each session keeps its own
// steps: the playlist or manifest, how a request maps into the chunk
// content, DASH's preload. Owned by the ProxyManager; network thread only.
class SegmentSession : public ProxyTask {
 public:
  // Bytes of a segment held between the CDN and the player's connection
  // before the CDN read pauses.
  static constexpr uint64_t kSegmentBound = 1 << 20;

  ~SegmentSession() override;

  std::string log_tag() const override { return tag_; }

  // For tests.
  bool has_chunk_task() const { return chunk_task_ != nullptr; }
  uint32_t chunk_error_count() const { return chunk_error_count_; }
  uint32_t chunk_slow_count() const { return chunk_slow_count_; }
  uint32_t cdn_requests() const { return cdn_requests_; }
  // Internal snapshot text of the last status report (with update_task_info).
  const std::string& status_text() const { return status_text_; }

 protected:
  SegmentSession(TaskKind kind, const TaskArgs& args, std::string tag, const SessionTexts& texts);

  // The session's settings; valid once the session has its configuration.
  virtual SessionRules rules() const = 0;
  virtual const std::shared_ptr<HttpConfig>& http_config() const = 0;
  virtual bool has_config() const = 0;
  virtual PeerSourceSettings peer_sources() const = 0;
  // The playlist's or manifest's task id, the key of its internal snapshot.
  virtual const std::string& playlist_key() const = 0;
  // Asks the ProxyManager to remove this session.
  virtual void DeleteSelf() = 0;
  virtual void OnRetry() = 0;
  // The playlist's answer ended or failed.
  virtual void OnPlaylistResponderFinish() = 0;
  virtual void OnPlaylistResponderError(int code) = 0;
  // Segment CDN answers.
  virtual int OnSegmentHead(const RangeHead& head) = 0;
  virtual int OnSegmentBody(const RangeBody& body) = 0;
  virtual void OnSegmentError(int code) = 0;
  // The player's connection wants bytes, or its answer ended or failed.
  virtual void OnWriterTurn() = 0;
  virtual void OnSegmentFinish() = 0;
  virtual void OnSegmentResponderError(int code) = 0;
  // Asks the CDN for the rest of the running segment.
  virtual void FetchSegment() = 0;
  // Sends the pending CDN bytes.
  virtual void SendPending() = 0;
  // Chunks arrived in the cache.
  virtual void OnChunksCached() = 0;
  // The cache level below which more chunks are asked, and the end of the
  // chunk content they may reach.
  virtual uint64_t LowCache() const = 0;
  virtual uint64_t ChunkRequestEnd() const = 0;
  virtual void RequestChunks(uint64_t offset) = 0;
  // The running segment for log lines: "'url'" or "'url' (a-b)".
  virtual std::string SegmentForLog() const;
  // Writes the snapshot of the last period; ReportStatus calls it.
  virtual void UpdateSnapshot() = 0;

  uint64_t RangeEnd() const;

  // Playlist.
  void AttachPlaylistResponder(http::Responder* responder);
  // Starts the whole-file request of the playlist; the answer's code.
  int FetchPlaylistFrom(CdnSource* cdn, const http::Request& request);
  // The status of a playlist answer of n bytes, with its length headers.
  static int PlaylistStatus(const http::Request& request, uint64_t n, HeaderMap* headers);
  void AnswerPlaylist(int status, HeaderMap headers, const std::string& body, uint64_t counted);
  // The playlist could not be fetched: a player still waiting for its head
  // is sent to origin with a 302; the connection then closes.
  void SendPlaylistToOrigin(const std::string& origin);
  // The playlist is not served through the session (too large, or its text
  // not rewritten): the player is sent to origin with a 302, so that its
  // relative URLs resolve against the origin, and the answer ends as any
  // playlist answer does (the finish callback runs). asked: the player's
  // request of the playlist; the directory of an https one is noted, as a
  // player may still resolve its relative URLs against the proxy URL.
  // extra: headers added to the 302.
  void SendLargePlaylistToOrigin(const http::Request& asked, const std::string& origin,
                                 const HeaderMap& extra = HeaderMap());
  // Closes the playlist's connection without an answer.
  void ClosePlaylistResponder();
  // Counts a failed request of `what` ("m3u8", "ts", ...) and schedules the
  // next try; false when no try is left.
  bool ScheduleRetry(const char* what);
  uint32_t RetryLimit() const;

  // Segments.
  // Lets the running answer go on by itself (or to a download) before the
  // next request takes the player's connection.
  void HandOffRunningSegment();
  // The session's answer headers from the first CDN head it takes.
  void TakeSegmentHeaders(const RangeHead& head);
  // Relays a CDN error answer to the player; returns -1 for the source.
  int RelaySegmentError(const RangeHead& head);
  // What a failed CDN request of the running segment ended on: the HTTP
  // client's own code for a client error (so that a time-out can be told
  // apart), else `code`. Read before the source is retired.
  int SegmentFailureCause(int code) const;
  // Writes the player's head for a segment of `total` bytes (0: unknown,
  // answered without a length, chunked when the player can read chunks).
  // False, and nothing written, when the total is unknown and the player
  // asked a range other than the whole file (no head could say which bytes
  // follow), or when the range starts at or past the total.
  bool WriteSegmentHead(uint64_t total, bool cors);
  // Takes CDN body bytes in order; false (source retired) on a gap.
  bool AcceptSegmentBody(const RangeBody& body);
  uint64_t ReadPending(std::string* data, uint64_t offset, uint64_t want);
  // Sends what `read` gives and drops the pending bytes that went out.
  void SendPendingWith(const std::function<uint64_t(std::string*, uint64_t, uint64_t)>& read);
  // Starts the CDN request of the running segment's rest.
  void RequestSegmentCdn();
  void OnSegmentDone();

  // Chunk source.
  // The thresholds that keep a source closed; false when one holds.
  bool ChunkSourceAllowed();
  // Opens a source of the session's mode on url (settings of domain_url's
  // domain), wired to this session's current generation.
  void OpenChunkSource(int32_t tracker_mode, const std::string& domain_url, const std::string& url,
                       StatsPeerStats* peer_stats);
  void DropChunkTask();
  void StopSpeedCheck();
  void StartSpeedCheck();
  void CheckChunkSpeed();
  void RequestNextChunks();
  int OnChunkBody(uint32_t index, std::string& data);
  void OnChunkEmpty();
  void OnChunkError(int code);
  virtual int OnChunkReady(uint64_t file_size, uint32_t chunk_size) = 0;
  void OnChunkIdle();
  void ResetChunkCounts();

  // Status.
  SessionFigures Figures() const;
  void ReportStatus();
  void PublishSnapshot(const std::string& url, const std::string& key, int mode);

  std::string tag_;
  StatsCycle cycle_;
  const SessionTexts texts_;

  http::Responder* playlist_responder_ = nullptr;  // not owned; null when none is open
  uint32_t retry_count_ = 0;

  http::Request segment_request_;
  bool segment_open_ = false;     // a segment response is running
  uint64_t response_offset_ = 0;  // next byte for the player, request coordinates
  HeaderMap segment_headers_;     // the session's answer headers; empty until a head
  uint64_t segment_total_ = 0;    // the size the player's head announced; 0: unknown
  std::string pending_;           // CDN bytes not yet on the player's connection
  uint64_t pending_offset_ = 0;   // request coordinate of pending_[0]
  uint32_t segment_request_count_ = 0;
  uint32_t cdn_requests_ = 0;
  uint64_t recent_cdn_speed_ = 0;
  uint64_t period_cdn_bytes_ = 0;
  uint64_t period_chunk_bytes_ = 0;
  uint64_t last_snapshot_ms_ = 0;
  std::string last_cdn_ip_;
  std::string status_text_;

  // DASH sessions: the peers' records; sources hold it, so it outlives them.
  std::unique_ptr<StatsPeerStats> peer_stats_;
  std::unique_ptr<ChunkTask> chunk_task_;
  Graveyard dead_chunk_tasks_;  // freed next turn
  uint64_t chunk_generation_ = 0;  // callbacks of older sources are ignored
  uint32_t chunk_size_ = 0;
  uint64_t chunk_count_ = 0;
  SegmentChunkCache chunk_cache_;
  uint32_t chunk_error_count_ = 0;
  uint32_t chunk_slow_count_ = 0;
  uint32_t speed_check_rounds_ = 0;

  CdnSource segment_cdn_;
  PlayerWriter writer_;

  EventTimer delete_timer_;
  EventTimer retry_timer_;
  EventTimer chunk_request_timer_;
  EventTimer speed_timer_;
  EventTimer chunk_idle_timer_;
  EventTimer chunk_disable_timer_;
  EventTimer status_timer_;
};

// The Access-Control-Allow-Origin value for a request's Origin header: the
// origin itself when it is a loopback origin or "null", else empty (header
// left out), so that no web page can read what the proxy fetched.
std::string AllowedCorsOrigin(const HeaderMap& request_headers);

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_GURU_SEGMENT_SESSION_H_
