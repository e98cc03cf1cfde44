/*
 * Gives a play task one current HttpPeer at a time and relays that peer's callbacks to it. Prepare
 * works out the URL, then keeps a peer that already fits or has MakePeer retire the old one and
 * wire up its successor; Request asks that peer for bytes. Answers return through lambdas that
 * drop reports from a replaced peer and keep the retry budget informed. A learned file size
 * outlives its peer while the URL stays the same.
 */
#include "quendix/src/core/proxy/play/cdn_source.h"

#include <algorithm>
#include <utility>

#include "quendix/netlib/http/http_client_codes.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/config/play_config.h"
#include "quendix/src/core/http/http_peer.h"
#include "quendix/src/core/proxy/play/play_numbers.h"
#include "quendix/src/core/proxy/snapshot.h"

namespace zq {
namespace {

using play::U;

}  // namespace

CdnSource::CdnSource(std::string tag, Context* context, Callbacks callbacks)
    : tag_(std::move(tag)), context_(context), callbacks_(std::move(callbacks)) {
  retired_.Init(context_->event_base_);
}

// Peers go here, while the members their callbacks use are still alive. reset() nulls peer_ before
// deleting, so a late report from the dying peer fails the current-peer check.
CdnSource::~CdnSource() {
  peer_.reset();
  retired_.Clear();
}

void CdnSource::Prepare(const std::string& url, const PlayConfig& config,
                        const HeaderMap& headers) {
  Prepare(url, config.cdn, config.zq_cdn_domain, headers);
}

void CdnSource::Prepare(const std::string& url, const std::shared_ptr<HttpConfig>& http,
                        const std::string& zcd, const HeaderMap& headers) {
  std::string cdn_url = url;
  std::string host_name = "CDN";
  if (!zcd.empty()) {
    // A setting that starts with "http" replaces scheme and host together, any other replaces the
    // host alone. When the rewrite fails, the task's own URL is used and the host name stays
    // "CDN".
    int rc = zcd.compare(0, 4, "http") == 0 ? UrlUtils::ReplaceSchemeHost(&cdn_url, zcd)
                                            : UrlUtils::ReplaceHost(&cdn_url, zcd);
    if (rc == 0) {
      host_name = "ZQCDN";
    } else {
      cdn_url = url;
    }
  }
  // A live peer for this very URL is kept; sessions ask for other URLs.
  if (peer_ && peer_->GetRequestUrl() == cdn_url_ && cdn_url_ == cdn_url) return;
  MakePeer(cdn_url, host_name, http, headers);
}

void CdnSource::Prepare(const std::string& url, std::shared_ptr<HttpConfig> http,
                        const HeaderMap& headers) {
  Prepare(url, http, std::string(), headers);
}

void CdnSource::MakePeer(const std::string& cdn_url, const std::string& host_name,
                         std::shared_ptr<HttpConfig> http, const HeaderMap& headers) {
  // Retire comes first because it saves the old peer's file size, which the next line drops if the
  // URL changed. The other way round, the old URL's size would reach the new peer.
  Retire();
  if (cdn_url != cdn_url_) known_size_ = 0;
  cdn_url_ = cdn_url;
  PeerInfo info;
  info.type = PeerInfo::kCdn;
  info.host_name = host_name;
  peer_ = std::make_unique<HttpPeer>(tag_, context_, std::move(http), cdn_url_, info);
  ++peers_made_;
  peer_->SetRequestHeaders(headers);
  peer_->AssumeFileSize(known_size_);
  HttpPeer* peer = peer_.get();
  // Play, download, mixed and seekable tasks send their player to the origin
  // when it ignores ranges (a 200 before the head; after it the answer is a
  // source error); the segment roads turn expect_partial_ off and take it.
  peer_->whole_file_ends_request_ = true;
  peer_->needs_total_ = needs_total_;
  peer_->takes_other_answers_ = [this] {
    return !callbacks_.head_out || !callbacks_.head_out();
  };
  // Each callback checks it still comes from the current peer: a retired one
  // may report once more before it is destroyed.
  peer_->onHeadCallback_ = [this, peer](const RangeHead& h) {
    if (peer != peer_.get()) return static_cast<int>(kPeerOwnerStopped);
    return callbacks_.on_head(h);
  };
  peer_->onBodyCallback_ = [this, peer](const RangeBody& b) {
    if (peer != peer_.get()) return static_cast<int>(kPeerOwnerStopped);
    // The length and a weak reference are taken before the call, since the callback may destroy
    // this source and budget_ with it. Only a non-empty piece that the task accepted counts as
    // progress.
    const size_t length = b.length;
    WeakRef self = weak_.Ref();
    const int rc = callbacks_.on_body(b);
    if (rc == 0 && length != 0 && self) budget_.NoteProgress();
    return rc;
  };
  if (callbacks_.body_target) {
    peer_->onBodyTargetCallback_ = [this, peer](uint64_t offset, char** out, uint64_t left) -> size_t {
      if (peer != peer_.get()) return 0;
      return callbacks_.body_target(offset, out, left);
    };
  }
  peer_->onDoneCallback_ = [this, peer] {
    if (peer == peer_.get()) callbacks_.on_done();
  };
  peer_->onErrorCallback_ = [this, peer](int code) {
    if (peer != peer_.get()) return;
    // The client's own code is in the peer's report of the range.
    framing_error_ = code == kPeerClientError && IsFramingError(peer->range_report_.cec);
    // The budget learns of the framing error before the task does, because the task may call
    // OnFailure from inside on_error.
    if (framing_error_) budget_.NoteFramingError();
    callbacks_.on_error(code);
  };
  budget_.Spend();
}

void CdnSource::Retire() {
  if (!peer_) return;
  if (peer_->known_file_size() != 0) known_size_ = peer_->known_file_size();
  retired_.Bury(std::move(peer_));
}

int CdnSource::Request(uint64_t start, uint64_t end) {
  framing_error_ = false;
  return peer_ ? peer_->Request(start, end) : kPeerClientRefused;
}

int CdnSource::RequestSuffix(uint64_t length) {
  framing_error_ = false;
  return peer_ ? peer_->RequestSuffix(length) : kPeerClientRefused;
}

void CdnSource::FillSnapshot(Snapshot* snapshot) const {
  if (!peer_) return;
  const StatsRangeEnd& range = peer_->range_report_;
  snapshot->ip = range.pri;
  snapshot->dns_cost = static_cast<uint32_t>(std::max(range.dt, 0));
  snapshot->connect_cost = static_cast<uint32_t>(std::max(range.ct, 0));
  snapshot->header_cost = static_cast<uint32_t>(std::max(range.rt, 0));
  // A range that succeeded or failed on its status reports the HTTP status; other failures report
  // the peer's own code.
  snapshot->cdn_status = range.r == kPeerOk || range.r == kPeerBadStatus ? range.hc : range.r;
}

bool CdnSource::IsIdle() const { return !peer_ || peer_->IsIdle(); }

bool CdnSource::IsPaused() const { return peer_ && peer_->IsReadPaused(); }

bool CdnSource::UpdatePause(bool above, uint64_t held, uint64_t bound) {
  if (!peer_) return false;
  // The peer is called only when its state has to change; held and bound serve just the log. The
  // result is read back from the peer, so a pause that did not take effect is not reported as one.
  if (above && !peer_->IsReadPaused()) {
    int rc = peer_->PauseRead();
    ZLOG(lm::kDebug, "%s hold %llu bytes over %llu, pause cdn: %d", tag_.c_str(), U(held),
         U(bound), rc);
  } else if (!above && peer_->IsReadPaused()) {
    int rc = peer_->ResumeRead();
    ZLOG(lm::kDebug, "%s hold %llu bytes, resume cdn: %d", tag_.c_str(), U(held), rc);
  }
  return peer_->IsReadPaused();
}

}  // namespace zq
