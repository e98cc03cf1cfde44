/*
 * Treats one edge node as a set of parallel connections, called links, each a plain HttpPeer made
 * from one url_list entry. Links move from connecting_links_ to connected_links_ when ready and to
 * graveyard_ when they fail. A request goes to the idle connected links; the first to answer 206
 * becomes current_link_, and its body alone reaches the owner. Link records are collected in
 * link_stats_, and ReportRangeEnd folds them into one record per range. Owner callbacks may delete
 * the node, so code that goes on after one holds a WeakRef and checks it.
 */
#include "quendix/src/core/http/http_duz_peer.h"

#include <cjson/cJSON.h>

#include <exception>
#include <map>
#include <utility>

#include "quendix/netlib/http/url.h"
#include "quendix/netlib/http/url_helpers.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/http_config.h"
#include "quendix/src/core/report/report_manager.h"
#include "quendix/src/core/stats/rate_sampler.h"

namespace zq {
namespace {

std::string PrintJson(cJSON* object) {
  // A null object or a failed print gives an empty string; the text is cJSON's allocation, so
  // cJSON frees it, and the object stays the caller's.
  char* text = object != nullptr ? cJSON_PrintUnformatted(object) : nullptr;
  std::string out = text != nullptr ? text : "";
  if (text != nullptr) cJSON_free(text);
  return out;
}

}  // namespace

HttpDuzPeer::HttpDuzPeer(std::string owner_tag, Context* context,
                         std::shared_ptr<HttpConfig> config, std::string url, PeerInfo info)
    : HttpPeer(std::move(owner_tag), context, std::move(config), std::move(url), std::move(info)) {
  tag_ += "[DUZ]";
  ZLOG(lm::kInfo, "%s CREATE", tag_.c_str());
  if (!peer_info_.url_list.empty()) {
    Url parsed;
    // Only the first entry's URL is searched: a query "a=1&zq_rid=abc" gives the id abc, which
    // ReportRangeEnd later adds to the reported URL.
    if (parsed.Parse(peer_info_.url_list.front().url)) {
      QueryMap query = ParseQueryString(parsed.query);
      auto it = query.find("zq_rid");
      if (it != query.end()) request_id_ = it->second;
    }
  }
  if (context_ != nullptr) {
    request_timer_.Init(context_->event_base_, [this] { SendRequestOnLinks(); });
    graveyard_.Init(context_->event_base_);
  }
}

HttpDuzPeer::~HttpDuzPeer() {
  request_timer_.Stop();
  // A destructor calls nobody back: the owner's report hook is not run.
  onRangeEndCallback_ = nullptr;
  // Must run while the links are still held, since the report reads current_link_ and
  // connected_links_; it does nothing when no range is open.
  ReportRangeEnd(kPeerDestroyed, 0);
  current_link_ = nullptr;
  connecting_links_.TakeAll();
  connected_links_.TakeAll();
  node_status_ = kNodeDestroyed;
  ZLOG(lm::kInfo, "%s DELETE", tag_.c_str());
}

std::unique_ptr<HttpPeer> HttpDuzPeer::CreateLink(const PeerInfo::UrlEntry& entry) {
  PeerInfo info = peer_info_;
  info.request_url = entry.url;
  info.host_name = entry.name;
  auto link = std::make_unique<HttpPeer>(tag_, context_, config_, url_, std::move(info));
  // A link fills its record at each range end; the node submits one for all.
  link->report_disabled_ = true;
  link->keep_alive_codes_.insert(config_->duz_link_http_code.begin(),
                                 config_->duz_link_http_code.end());
  link->bind_ip_ = bind_ip_;
  HttpPeer* raw = link.get();
  link->onHeadCallback_ = [this, raw](const RangeHead& head) { return OnLinkHead(raw, head); };
  link->onBodyCallback_ = [this, raw](const RangeBody& body) { return OnLinkBody(raw, body); };
  link->onDoneCallback_ = [this, raw] { OnLinkDone(raw); };
  link->onErrorCallback_ = [this, raw](int code) { OnLinkError(raw, code); };
  link->onConnectReadyCallback_ = [this, raw] { OnLinkConnectReady(raw); };
  link->onConnectErrorCallback_ = [this, raw](int code) { OnLinkConnectError(raw, code); };
  return link;
}

int HttpDuzPeer::PreConnect() {
  if (peer_info_.url_list.empty() || node_status_ != kNodeInit) {
    ZLOG(lm::kError, "%s link pre connect error, status %d", tag_.c_str(), node_status_);
    return kWrongState;
  }
  for (const PeerInfo::UrlEntry& entry : peer_info_.url_list) {
    std::unique_ptr<HttpPeer> link = CreateLink(entry);
    if (link->PreConnect() != 0) continue;  // the link dies here, before any callback
    connecting_links_.Add(std::move(link));
  }
  // One started link is enough. With none the status stays kNodeInit, so PreConnect may be called
  // again.
  if (connecting_links_.empty()) return kNoLinkStarted;
  node_status_ = kNodeConnecting;
  return 0;
}

int HttpDuzPeer::Request(uint64_t start, uint64_t end) {
  request_start_ = start;
  request_end_ = end;
  received_offset_ = start;
  current_link_ = nullptr;
  // An unconnected node only stores the range and starts connecting; OnLinkConnectReady arms the
  // timer once a link is up, if url_serial_ is above 0.
  if (node_status_ == kNodeInit) {
    ZLOG(lm::kDebug, "%s status is init, preconnect first", tag_.c_str());
    return PreConnect();
  }
  // Sending happens in the timer callback, so 0 here does not mean a link took the range; if none
  // does, onErrorCallback_ gets kNoLinkTook.
  request_timer_.Start(0);
  reported_ = false;
  done_ = false;
  requested_ = true;
  return 0;
}

// May delete this.
void HttpDuzPeer::SendRequestOnLinks() {
  // A link that became ready late also arms the timer; a finished range must not be sent again.
  if (done_) return;
  WeakRef self = node_weak_.Ref();
  bool sent = false;
  for (HttpPeer* link : connected_links_.Snapshot()) {
    // A Request earlier in this loop may call back and drop links, so a pointer from the snapshot
    // is used only if the pool still holds it.
    if (!connected_links_.Contains(link)) continue;
    if (link->IsIdle()) {
      link->url_serial_ = url_serial_;
      link->SetRequestHeaders(request_headers_);
      link->AssumeFileSize(known_file_size_);
      const int rc = link->Request(request_start_, request_end_);
      if (!self) return;
      if (rc != 0) {
        ZLOG(lm::kError, "%s link %s send request fail: %lld", tag_.c_str(),
             link->GetIp().c_str(), static_cast<long long>(rc));
      } else {
        sent = true;
      }
    } else if (link->url_serial_ != url_serial_) {
      ZLOG(lm::kWarn, "%s link %s not idle, request id: %d", tag_.c_str(),
           link->GetIp().c_str(), link->url_serial_);
    }
  }
  if (sent) {
    node_status_ = kNodeRequesting;
    return;
  }
  // Called through a copy: the owner may delete this node, and the member function object with it,
  // while it runs.
  ErrorCallback callback = onErrorCallback_;
  if (callback) callback(kNoLinkTook);
}

void HttpDuzPeer::RecordLink(HttpPeer* link, int code, int detail) {
  link->ReportRangeEnd(code, detail);  // fills the link's record once per range
  // The link pointer is kept only to be compared; the link may be gone by the time the record is
  // used.
  link_stats_.push_back({link->range_report_, link->url_serial_, link});
}

// May delete this.
int HttpDuzPeer::OnLinkHead(HttpPeer* link, const RangeHead& head) {
  const int status = head.status_code;
  ZLOG(lm::kDebug, "%s link %s on head, status code: %u", tag_.c_str(), link->GetIp().c_str(),
       static_cast<unsigned>(status));
  if (status == 206 && current_link_ == nullptr) {
    current_link_ = link;
    refused_count_ = 0;
    range_head_ = head;
    if (known_file_size_ == 0) known_file_size_ = head.file_size;
    ZLOG(lm::kDebug, "%s link %s is current peer", tag_.c_str(), link->GetIp().c_str());
    if (!onHeadCallback_) return 0;
    WeakRef self = node_weak_.Ref();
    HeadCallback callback = onHeadCallback_;
    const int rc = callback(head);
    if (!self || rc != 0) return kPeerOwnerStopped;
    return 0;
  }
  if (status == 206) {
    ZLOG(lm::kWarn, "%s link %s on head error, current peer %s", link->tag().c_str(),
         link->GetIp().c_str(), current_link_->GetIp().c_str());
    // Another link already carries the range, so a second 206 costs this link its connection.
    OnLinkError(link, kWrongState);
    return kWrongState;
  }
  if (config_->duz_link_http_code.count(status) != 0) {
    // With LinkCount() at 3, the first two refusals are just recorded and the third goes on to
    // OnLinkError. Once a link carries the range, refusals are no longer counted.
    if (current_link_ == nullptr) ++refused_count_;
    if (refused_count_ < LinkCount()) {
      RecordLink(link, kPeerBadStatus);
      return 0;
    }
  }
  OnLinkError(link, kRefused);
  return kRefused;
}

// May delete this.
int HttpDuzPeer::OnLinkBody(HttpPeer* link, const RangeBody& body) {
  if (config_->verbose_log) {
    ZLOG(lm::kDebug, "%s link %s on body, len %zu", tag_.c_str(), link->GetIp().c_str(),
         body.length);
  }
  if (link->url_serial_ == url_serial_ && link == current_link_) {
    received_offset_ += body.length;
    if (!onBodyCallback_) return 0;
    WeakRef self = node_weak_.Ref();
    BodyCallback callback = onBodyCallback_;
    const int rc = callback(body);
    if (!self || rc != 0) return kPeerOwnerStopped;
    return 0;
  }
  // The answer of a link that refused the range ends quietly; it keeps the link.
  if (config_->duz_link_http_code.count(link->range_head().status_code) != 0) return 0;
  ZLOG(lm::kWarn, "%s link %p on body error, current peer %p, current request id %d, "
       "peer request id %d", link->tag().c_str(), static_cast<void*>(link),
       static_cast<void*>(current_link_), url_serial_, link->url_serial_);
  OnLinkError(link, kWrongState);
  return kWrongState;
}

// May delete this.
void HttpDuzPeer::OnLinkDone(HttpPeer* link) {
  if (node_status_ != kNodeRequesting || link != current_link_) return;
  ZLOG(lm::kError, "%s link %s on done", tag_.c_str(), link->GetIp().c_str());
  node_status_ = kNodeIdle;
  WeakRef self = node_weak_.Ref();
  ReportRangeEnd(kPeerOk, 0);
  if (!self) return;
  if (config_->record_rate_sampler && context_ != nullptr && context_->rate_sampler_) {
    const uint64_t speed = link->GetSpeed();
    if (speed != 0) {
      context_->rate_sampler_->AddSample(peer_info_.host_name, speed, link->GetRangeLength());
    }
  }
  // Set before the callback, because the owner may call Request from it, which clears the flag for
  // the new range.
  done_ = true;
  DoneCallback callback = onDoneCallback_;
  if (callback) callback();
}

// May delete this.
void HttpDuzPeer::OnLinkError(HttpPeer* link, int code) {
  RecordLink(link, code);
  std::unique_ptr<HttpPeer> dead = connected_links_.Take(link);
  if (!dead) dead = connecting_links_.Take(link);
  // The link may be the one whose callback is running, so it goes to graveyard_ rather than being
  // destroyed here.
  DropPeer(std::move(dead), &graveyard_);
  const bool was_current = link == current_link_;
  if (was_current) current_link_ = nullptr;
  // The loss of a link that carries nothing stays hidden while others are connected and not all
  // have refused.
  if (!was_current && !connected_links_.empty() && refused_count_ < LinkCount()) return;
  ZLOG(lm::kError, "%s link %s on error: %d", tag_.c_str(), link->tag().c_str(), code);
  WeakRef self = node_weak_.Ref();
  ReportRangeEnd(MapHttpErrorCode(code), code);
  if (!self) return;
  ErrorCallback callback = onErrorCallback_;
  if (callback) callback(code);
}

// May delete this.
void HttpDuzPeer::OnLinkConnectReady(HttpPeer* link) {
  // The first ready link supplies both values; ReportRangeEnd zeroes them so that a link
  // connecting later can supply them again.
  if (range_report_.ct == 0) {
    range_report_.ct = link->range_report_.ct;
    range_report_.dt = link->range_report_.dt;
  }
  ZLOG(lm::kInfo, "%s link %s pre connect ready", link->tag().c_str(), link->GetIp().c_str());
  std::unique_ptr<HttpPeer> moved = connecting_links_.Take(link);
  if (moved) connected_links_.Add(std::move(moved));
  // With duz_preconnect_count at 2, the first ready link leaves the node connecting and the second
  // makes it idle.
  if (node_status_ == kNodeConnecting &&
      connected_links_.size() >= config_->duz_preconnect_count) {
    node_status_ = kNodeIdle;
  }
  if (url_serial_ > 0) {
    request_timer_.Start(0);  // the new link joins the running range
    return;
  }
  ConnectReadyCallback callback = onConnectReadyCallback_;
  if (callback) callback();
}

// May delete this.
void HttpDuzPeer::OnLinkConnectError(HttpPeer* link, int code) {
  ZLOG(lm::kDebug, "%s link %p pre connect error %d", tag_.c_str(), static_cast<void*>(link),
       code);
  DropPeer(connecting_links_.Take(link), &graveyard_);
  // The other links may still succeed, so the owner hears of a failure only when none is left
  // connecting.
  if (!connecting_links_.empty()) return;
  if (url_serial_ > 0) {
    ErrorCallback callback = onErrorCallback_;
    if (callback) callback(code);
    return;
  }
  ConnectErrorCallback callback = onConnectErrorCallback_;
  if (callback) callback(code);
}

// Without a carrying link, this and the three getters below fall back to 0, an empty string or
// family 1.
uint64_t HttpDuzPeer::GetSpeed() const { return current_link_ ? current_link_->GetSpeed() : 0; }

std::string HttpDuzPeer::GetIp() const { return current_link_ ? current_link_->GetIp() : ""; }

std::string HttpDuzPeer::GetRedirectUrl() const {
  return current_link_ ? current_link_->GetRedirectUrl() : "";
}

int HttpDuzPeer::GetIpFamily() const { return current_link_ ? current_link_->GetIpFamily() : 1; }

// May delete this (through the owner's report hook).
void HttpDuzPeer::ReportRangeEnd(int code, int detail) {
  // One report per range: these two flags make a second call, or a call before any request, do
  // nothing.
  if (reported_) return;
  if (!requested_) {
    ZLOG(lm::kDebug, "%s duz not request, ignore report re", tag_.c_str());
    return;
  }
  reported_ = true;
  requested_ = false;
  if (link_stats_.empty()) {
    if (connected_links_.empty()) return;
    RecordLink(connected_links_.Snapshot().front(), code, detail);
  }
  // The carrying link's record is the node's: add it when it is missing.
  if (current_link_ != nullptr) {
    bool recorded = false;
    for (const LinkRecord& entry : link_stats_) recorded = recorded || entry.link == current_link_;
    if (!recorded) RecordLink(current_link_, code, detail);
  }
  // The last record stands for the node. With id abc and serial 2, its URL "/f?a=1" becomes
  // "/f?a=1&zq_rid=abc&zqsrid=2", while "/f" gets a "?" first.
  range_report_ = link_stats_.back().record;
  std::string& u = range_report_.u;
  u += u.find('?') != std::string::npos ? "&" : "?";
  u += "zq_rid=" + request_id_ + "&zqsrid=" + std::to_string(url_serial_);

  std::map<std::string, int64_t> counts;
  for (const LinkRecord& entry : link_stats_) {
    // Equal outcomes are counted together: two links with r 3, hc 403 and serial 2 give the key
    // "3_403_2" the count 2.
    const std::string key = std::to_string(entry.record.r) + "_" +
                            std::to_string(entry.record.hc) + "_" + std::to_string(entry.serial);
    ++counts[key];
    ZLOG(lm::kDebug, "%s link stat info: %s %lld ", tag_.c_str(), entry.record.pri.c_str(),
         static_cast<long long>(entry.record.hc));
  }
  link_stats_.clear();
  if (onRangeEndCallback_) {
    WeakRef self = node_weak_.Ref();
    RangeEndCallback callback = onRangeEndCallback_;
    // The hook gets writable pointers and runs before the JSON is built, so pairs it adds to
    // report_info_ are still printed below.
    callback(&range_report_, &report_info_);
    if (!self) return;
  }
  cJSON* object = cJSON_CreateObject();
  if (object != nullptr) {
    for (const auto& pair : report_info_) {
      cJSON_AddStringToObject(object, pair.first.c_str(), pair.second.c_str());
    }
    cJSON* peers = cJSON_AddArrayToObject(object, "PeersInfo");
    for (const auto& pair : counts) {
      cJSON* item = cJSON_CreateObject();
      if (item == nullptr) continue;
      cJSON_AddNumberToObject(item, pair.first.c_str(), static_cast<double>(pair.second));
      cJSON_AddItemToArray(peers, item);
    }
  }
  report_info_.clear();
  range_report_.info = PrintJson(object);
  cJSON_Delete(object);

  // A good range is sent only when big enough: with upload_threshold 1000, a 206 with code 0 is
  // skipped at rs 500 and sent at 1000, unless report_always_ is set.
  if (!report_disabled_ && context_ != nullptr && context_->report_manager_ &&
      (report_always_ || code != 0 || range_report_.hc != 206 ||
       range_report_.rs >= config_->upload_threshold)) {
    // An exception while recording turns reporting off instead of disturbing the transfer.
    try {
      context_->report_manager_->AddRecord(&range_report_, tag_, code != 0);
    } catch (const std::exception& e) {
      ZLOG(lm::kDebug, "%s catch exception: %s", tag_.c_str(), e.what());
      context_->report_manager_->DisableReport();
    }
  }
  range_report_.ct = 0;
  range_report_.dt = 0;
}

}  // namespace zq
