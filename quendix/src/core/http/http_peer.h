#ifndef QUENDIX_SRC_CORE_HTTP_HTTP_PEER_H_
#define QUENDIX_SRC_CORE_HTTP_HTTP_PEER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "quendix/netlib/event/weak_ref.h"
#include "quendix/netlib/http/header_map.h"
#include "quendix/src/core/base/range_body.h"
#include "quendix/src/core/http/range_answer.h"
#include "quendix/src/core/http/range_head.h"
#include "quendix/src/core/stats/stats_range_end.h"
#include "quendix/src/core/tracker/peer_info.h"

namespace zq {

class AsyncClient;
class Context;
class HttpConfig;

// Codes an HttpPeer reports to its owner or returns. Never renumbered.
enum HttpPeerCode : int {
  kPeerOk = 0,
  kPeerBadRange = -1,        // Request: end before start
  kPeerWrongStart = -5,      // a 206 that starts elsewhere than asked
  kPeerClientRefused = -7,   // Request: the client did not start
  kPeerBadStatus = -10,      // not the expected status; to the owner only when it takes
                             // no other answer than the asked range
  kPeerOtherSize = -20,      // a 206 announcing another resource size
  kPeerDestroyed = -21,      // report only: destroyed while a request ran
  kPeerOwnerStopped = -22,   // owner callback refused the head or a body piece
  kPeerClientError = -24,    // any HTTP client error
  kPeerReportWrongStart = -25,  // report code of kPeerWrongStart
  kPeerWrongLength = -26,    // a 206 that ends elsewhere than asked
  kPeerCoded = -27,          // a 200 or 206 content-coded though identity was asked
  kPeerNoTotal = -28,        // a 206 with total "*" to an owner that needs the total
  kPeerPartOf200 = -29,      // a 200 whose Content-Range names a part of the file
};

// One HTTP source of byte ranges: a URL with the client (and so the
// connection) that serves it, kept from one request to the next. The owner
// sets the callbacks, may pre-connect, then asks for one range at a time.
// Network thread only.
//
// Every answer is judged by JudgeRangeAnswer: body bytes come only from a
// 206 of exactly the asked range (start, end, and the total once known), or
// from an answer the owner still takes (takes_other_answers_). Any other
// answer is a source error: muted, reported, and handed to onErrorCallback_.
// So is a content-coded 200 or 206 (unless takes_coded_answers_): its bytes
// are not the file's.
// A 200 that an owner takes is the whole file (origins that ignore Range
// send it): when a range was asked, only its bytes go to the owner, at their
// own offsets, and the answer ends as done at the asked end; one whose size
// differs from the known size is refused at its head, and one that ends
// before the asked start is a source error when it ends.
//
// Every callback runs synchronously inside the client's event handling and
// the peer touches nothing of itself afterwards once the owner destroyed it,
// so an owner may delete the peer inside any callback. Deleting it inside
// the head or body callback stops the response whatever the callback returns.
class HttpPeer {
 public:
  // Receive buffer of the source's connections when the settings name none.
  static constexpr uint64_t kBulkRecvBufferBytes = 262144;

  using HeadCallback = std::function<int(const RangeHead&)>;
  using BodyCallback = std::function<int(const RangeBody&)>;
  // Memory for the body bytes from file offset `offset` on (at most `left`):
  // sets *out and returns its size, or 0 for the client's own buffer.
  using BodyTargetCallback = std::function<size_t(uint64_t offset, char** out, uint64_t left)>;
  using DoneCallback = std::function<void()>;
  using ErrorCallback = std::function<void(int code)>;
  using ConnectReadyCallback = std::function<void()>;
  using ConnectErrorCallback = std::function<void(int client_error)>;
  using RangeEndCallback =
      std::function<void(StatsRangeEnd* record, std::map<std::string, std::string>* extra)>;

  // context: not owned; outlives the peer. An empty config is replaced by
  // default settings named after the peer.
  HttpPeer(std::string owner_tag, Context* context, std::shared_ptr<HttpConfig> config,
           std::string url, PeerInfo info);
  // Reports a request still running with -21 (without calling back) and
  // hands a finished connection back to the pool unless reuse is forbidden.
  virtual ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  // Resolves and connects to the request URL without sending anything. 0
  // when started, else the client's error number; the outcome arrives through
  // onConnectReadyCallback_ or onConnectErrorCallback_.
  virtual int PreConnect();
  virtual bool IsDuzPeer() const { return false; }
  // GET of bytes start..end inclusive (end all ones: to the end). 0 when
  // started, -1 when end < start, -7 when the client refused.
  virtual int Request(uint64_t start, uint64_t end);
  // GET of the last `length` bytes ("bytes=-length") of a file whose size is
  // not known yet. The 206 head must cover exactly those bytes (all of a
  // shorter file); its start then becomes the range start. -1 for length 0.
  int RequestSuffix(uint64_t length);
  // No client, or its client idle or done.
  virtual bool IsIdle() const;
  // Stop and resume reading the running response; while paused the source
  // is held back by TCP flow control and no receive time-out runs. 0, or
  // the client's code (29 when no response is running). A new request
  // starts unpaused.
  int PauseRead();
  int ResumeRead();
  bool IsReadPaused() const;
  // Bytes per second of the current or last request.
  virtual uint64_t GetSpeed() const;
  virtual std::string GetIp() const;
  virtual std::string GetHost() const;
  virtual std::string GetRedirectUrl() const;
  virtual int GetRequestCount() const { return request_count_; }
  // 2 when connected over IPv6, else 1.
  virtual int GetIpFamily() const;
  // Completes and submits the range report of the current request, at most
  // once per request. May delete this (through onRangeEndCallback_).
  virtual void ReportRangeEnd(int code, int detail);
  // Cuts the owner's callbacks: a peer being dropped may still see its
  // client's events before it is deleted, and must reach nobody.
  void Detach();

  // The task URL for a CDN source; a typed source's own URL with its
  // request serial.
  std::string GetRequestUrl() const;
  // Headers forwarded with every request (the player's). Connection, Range
  // and Host are the peer's own and are dropped.
  void SetRequestHeaders(HeaderMap headers);
  // Content-Length of the last head; 0 when absent or not a decimal number.
  uint64_t GetContentLength() const;
  uint64_t GetRangeStart() const { return request_start_; }
  // end - start (not + 1); 0 for an open end or end <= start.
  uint64_t GetRangeLength() const;

  const std::string& tag() const { return tag_; }
  const std::string& url() const { return url_; }
  const std::shared_ptr<HttpConfig>& config() const { return config_; }
  const RangeHead& range_head() const { return range_head_; }
  uint64_t known_file_size() const { return known_file_size_; }
  // The file's size learned elsewhere (another peer for the same URL): its
  // answers must announce it. Nothing when a size is known already.
  void AssumeFileSize(uint64_t size);
  // Null until the first PreConnect or Request, and after a client error.
  const AsyncClient* client() const { return client_.get(); }

  // Set by owners.
  std::string bind_ip_;  // local address for new clients
  bool report_always_ = false;
  bool report_disabled_ = false;
  bool forbid_reuse_ = false;
  bool use_own_forbid_reuse_ = false;
  bool expect_partial_ = true;
  int32_t url_serial_ = 0;
  std::set<int> keep_alive_codes_;
  // Whether an answer other than a 206 goes to the owner (which takes a 200
  // as the whole file, or relays the status) rather than being a source
  // error. Unset: it goes to the owner. A play task closes it once its
  // player's head is out, since no other bytes may follow that head.
  std::function<bool()> takes_other_answers_;
  // Whether a content-coded 200 or 206 goes to the owner, which passes it on
  // whole as the origin sent it, rather than being a source error (the
  // request asks for identity; byte offsets are offsets into the file).
  bool takes_coded_answers_ = false;
  // The owner answers its player with the file's total: a 206 of total "*"
  // is a source error, never a file of size 0.
  bool needs_total_ = false;
  // What the owner does with a 200 that carries the whole file in answer to
  // a range, as that answer's log line says: with expect_partial_ off it
  // takes the asked bytes from it; otherwise it sends its player to the
  // origin (a 302) when this is set, else it refuses the answer as a source
  // error.
  bool whole_file_ends_request_ = false;
  // Read by owners.
  PeerInfo peer_info_;
  StatsRangeEnd range_report_;

  HeadCallback onHeadCallback_;
  BodyCallback onBodyCallback_;
  BodyTargetCallback onBodyTargetCallback_;  // optional
  DoneCallback onDoneCallback_;
  ErrorCallback onErrorCallback_;
  ConnectReadyCallback onConnectReadyCallback_;
  ConnectErrorCallback onConnectErrorCallback_;
  RangeEndCallback onRangeEndCallback_;

 protected:
  // Fills the record; calls onRangeEndCallback_ only when call_owner. May
  // delete this when call_owner.
  void FinishRangeReport(int code, int detail, bool call_owner);
  std::string BuildReportInfo();
  void CreateClient();
  // Whether Cookie, Authorization and Proxy-Authorization may go with the
  // next request: only to the origin, never to a CDN domain or an edge node
  // (the client drops them on a redirect to another origin).
  bool SendsToOrigin() const;
  bool ForbidReuse() const;

  // Client callbacks. Each may delete this.
  int OnHead();
  int OnBody(const char* data, size_t length);
  void OnDone();
  void OnError(int code);
  void OnConnected();
  // The response was stopped while the client still holds it: its later
  // events must not reach the owner a second time.
  void MuteClient();
  int SendRange(uint64_t start, uint64_t end, uint64_t suffix_length);
  // Takes the range of a 206 answer to a suffix request; false when it is not
  // the file's last suffix_length_ bytes.
  bool ResolveSuffix();
  // Makes a relative Location of the answer absolute against the URL that
  // answered (dropped when that cannot be done).
  void AbsoluteLocation(HeaderMap* headers) const;
  // The verdict on a 200 the owner takes in answer to a range (not the whole
  // file): kOwnerDecides with whole_file_ set, or the fault that refuses it.
  RangeVerdict TakeWholeFile();
  // The asked end of a whole-file answer is delivered: the rest of its body
  // is left unread and the range ends as done. May delete this.
  int FinishWholeFile();
  // A whole-file answer that ended before the asked start. May delete this.
  void FailShortWholeFile();

  Context* context_;  // not owned; outlives the peer
  std::string tag_;
  std::string url_;
  std::shared_ptr<HttpConfig> config_;  // never null
  std::unique_ptr<AsyncClient> client_;
  HeaderMap request_headers_;
  int32_t request_count_ = 0;
  uint64_t request_start_ = 0;
  uint64_t request_end_ = UINT64_MAX;
  uint64_t suffix_length_ = 0;  // non-zero while a suffix request is unresolved
  // The running answer is a 200 with the whole file to a ranged request:
  // received_offset_ counts from the file's first byte.
  bool whole_file_ = false;
  uint64_t request_time_ms_ = 0;
  uint64_t finish_time_ms_ = 0;
  uint64_t received_offset_ = 0;
  std::map<std::string, std::string> report_info_;
  uint64_t known_file_size_ = 0;
  bool report_pending_ = false;
  RangeHead range_head_;
  // Counts PreConnect and Request calls, so a callback can tell whether its
  // owner started something new meanwhile (a client address may be reused).
  uint64_t request_generation_ = 0;

  // Last member: expires first, so callbacks can tell the peer was deleted.
  WeakOwner weak_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_HTTP_HTTP_PEER_H_
