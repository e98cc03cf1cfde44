#ifndef QUENDIX_SRC_CORE_PROXY_PLAY_CDN_SOURCE_H_
#define QUENDIX_SRC_CORE_PROXY_PLAY_CDN_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quendix/netlib/event/graveyard.h"
#include "quendix/netlib/event/weak_ref.h"
#include "quendix/netlib/http/header_map.h"
#include "quendix/src/core/base/retry_budget.h"

namespace zq {

class Context;
class HttpConfig;
class HttpPeer;
class PlayConfig;
struct RangeBody;
struct RangeHead;
struct Snapshot;

// The CDN road of a play task: the current HttpPeer for the task's URL (or
// the configured CDN domain's rewrite of it), the peers retired from it, the
// retry budget of a player request and the pause of its reading at the
// task's bound.
//
// Ownership: a member of its task; owns its peers. A retired peer stays
// until the next loop turn, because it is often retired from inside its own
// callback; its later callbacks are dropped. The task is called back only
// by the current peer:
//   on_head(head)  a response head; non-zero refuses it (the peer stops);
//   on_body(body)  a body piece; non-zero stops the response;
//   on_done()      the range is complete;
//   on_error(code) the request failed (HttpPeerCode or a client code);
//   head_out()     the player's head is out: from then on only the asked
//                  range is taken and any other answer is a source error
//                  (on_error) for the task's retry. Unset: never.
// A callback may Retire or Prepare, or destroy the source (with its task):
// the source touches nothing of itself after calling back.
//
// Network thread only.
class CdnSource {
 public:
  struct Callbacks {
    std::function<int(const RangeHead&)> on_head;
    std::function<int(const RangeBody&)> on_body;
    std::function<void()> on_done;
    std::function<void(int code)> on_error;
    std::function<bool()> head_out = nullptr;
    // Optional: memory where the next body bytes at a file offset may land
    // in place (HttpPeer's body target); 0 for the peer's own buffer. No
    // more than the task takes before it pauses the source.
    std::function<size_t(uint64_t offset, char** out, uint64_t left)> body_target = nullptr;
  };

  // tag: the task's log tag. context: not owned; outlives the source.
  CdnSource(std::string tag, Context* context, Callbacks callbacks);
  // Destroys the peers; a running request is reported by the peer and ends
  // without callbacks.
  ~CdnSource();
  CdnSource(const CdnSource&) = delete;
  CdnSource& operator=(const CdnSource&) = delete;

  // Makes a peer for url (its host replaced by config's CDN domain when one
  // is set) with the player's request headers, unless the current peer
  // serves it already. A new peer spends one attempt of the budget.
  void Prepare(const std::string& url, const PlayConfig& config, const HeaderMap& headers);
  // The same for tasks with settings of their own: the peer's HTTP settings
  // and the CDN domain that replaces the URL's host (empty: none).
  void Prepare(const std::string& url, const std::shared_ptr<HttpConfig>& http,
               const std::string& cdn_domain, const HeaderMap& headers);
  // The same for a task without a CDN domain rewrite: a peer for url itself
  // under the given HTTP settings.
  void Prepare(const std::string& url, std::shared_ptr<HttpConfig> http, const HeaderMap& headers);
  // The current peer leaves: destroyed on the next loop turn, silent until
  // then. Nothing without a peer.
  void Retire();

  // A range of the prepared peer; 0 when asked, else the peer's code.
  int Request(uint64_t start, uint64_t end);
  int RequestSuffix(uint64_t length);

  bool has_peer() const { return peer_ != nullptr; }
  // No peer, or its peer holds no running request.
  bool IsIdle() const;
  // For statistics and logs; null without a peer.
  const HttpPeer* peer() const { return peer_.get(); }
  // For the owner's per-request switches of the prepared peer.
  HttpPeer* mutable_peer() { return peer_.get(); }
  int peers_made() const { return peers_made_; }
  // The task answers its player with the file's total: every peer made from
  // now on refuses a 206 whose total is "*" as a source error.
  void set_needs_total(bool on) { needs_total_ = on; }
  // The peer's last range-end figures (address, costs, status) into a
  // task's snapshot; nothing without a peer.
  void FillSnapshot(Snapshot* snapshot) const;

  // The attempts (peers) of the current player request. A failure after
  // body bytes the task took gives them back; an accepted head alone does
  // not.
  void ResetBudget(int32_t attempts) { budget_.Reset(attempts); }
  // Whether the CDN may (still) try the request.
  bool HasRetry() const { return budget_.CanAttempt(); }
  int32_t budget() const { return static_cast<int32_t>(budget_.left()); }
  // The current attempt failed: whether to try again and after how long.
  // An attempt that ended in a framing error gives nothing back, whatever
  // bytes it brought.
  RetryBudget::Decision OnFailure() { return budget_.OnFailure(); }
  // Whether the last request ended in a framing error of its answer (false
  // again at the next request): owners with budgets of their own report it
  // to them.
  bool last_error_was_framing() const { return framing_error_; }

  // Pauses the peer's reading when the task holds its bound (held >= bound,
  // above) and resumes it below. Returns whether the peer is paused now.
  bool UpdatePause(bool above, uint64_t held, uint64_t bound);
  bool IsPaused() const;

 private:
  void MakePeer(const std::string& cdn_url, const std::string& host_name,
                std::shared_ptr<HttpConfig> http, const HeaderMap& headers);

  std::string tag_;
  Context* context_;  // not owned
  Callbacks callbacks_;
  std::string cdn_url_;  // the URL the current peer was made for
  // The size the peers for cdn_url_ learned: a new peer for the same URL
  // must be answered with it.
  uint64_t known_size_ = 0;
  std::unique_ptr<HttpPeer> peer_;
  Graveyard retired_;  // destroys retired peers on the next turn
  RetryBudget budget_;
  bool framing_error_ = false;
  int peers_made_ = 0;
  bool needs_total_ = false;
  // Last member: expires first, so a body callback can tell that it
  // destroyed the source.
  WeakOwner weak_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_PLAY_CDN_SOURCE_H_
