/*
 * Asks the seeds tracker which nodes can serve one source URL and turns its JSON answer into a
 * list of peers. The owner fills the public request fields; TrackerBase then fetches the request
 * text through BuildRequest, sends it and hands the decoded reply to ParseResponse. That method
 * rebuilds result_ for each reply, and GetPeerCount reads the same result_ for the statistics. The
 * outcome goes back as a pair of result code and detail.
 */
#include "quendix/src/core/tracker/tracker.h"

#include <cjson/cJSON.h>

#include "quendix/netlib/base/document_number.h"
#include "quendix/netlib/base/json_text_writer.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/text_for_log.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/config/platform.h"
#include "quendix/src/core/config/tracker_config.h"

namespace zq {
namespace {

// Skips entries that are not objects with both strings, so one malformed entry does not cost the
// whole list. It appends, so a list that already holds entries has to be cleared by the caller.
void ReadUrlList(const cJSON* o, const char* key, std::vector<PeerInfo::UrlEntry>* list) {
  const cJSON* a = cJSON_GetObjectItem(o, key);
  if (!cJSON_IsArray(a)) return;
  const cJSON* e = nullptr;
  cJSON_ArrayForEach(e, a) {
    const cJSON* u = cJSON_GetObjectItem(e, "u");
    const cJSON* n = cJSON_GetObjectItem(e, "n");
    if (cJSON_IsObject(e) && cJSON_IsString(u) && cJSON_IsString(n)) {
      list->push_back({u->valuestring, n->valuestring});
    }
  }
}

// The pointer belongs to the cJSON tree and dies with it, so text that is kept must be copied
// while the root is alive. An empty string comes back non-null, unlike a missing value.
const char* StrOf(const cJSON* o, const char* key) {
  const cJSON* v = cJSON_GetObjectItem(o, key);
  return cJSON_IsString(v) ? v->valuestring : nullptr;
}

// The number under key when it fits T; nothing when it is missing, no
// number, or outside T (never wrapped into it).
template <typename T>
std::optional<T> NumberOf(const cJSON* o, const char* key) {
  const cJSON* v = cJSON_GetObjectItem(o, key);
  return cJSON_IsNumber(v) ? IntegerPartIn<T>(v->valuedouble) : std::nullopt;
}

}  // namespace

Tracker::Tracker(TrackerManager* manager, const std::string& owner_tag)
    : TrackerBase(manager, owner_tag, "DUZ") {}

// Calling this even once makes BuildRequest send an "fi" object, since the info is created here on
// demand and its presence is the condition.
Mp4FileInfo& Tracker::GetFileInfo() {
  if (!file_info_) file_info_ = std::make_shared<Mp4FileInfo>();
  return *file_info_;
}

std::string Tracker::GetRequestUrl() { return TrackerConfig::Instance().GetTrackerURL(); }

std::string Tracker::BuildRequest() {
  if (!client_info_) client_info_ = std::make_shared<ClientInfo>();
  JsonTextWriter w;
  w.Number("nat6", Platform::Instance().GetNat6Type()).String("surl", url_);
  w.Number("ofs", static_cast<double>(offset_)).Number("rt", request_type_);
  if (seed_count_ != INT_MAX) w.Number("ssn", seed_count_);
  WriteClientInfo(w.BeginObject("ci"));
  w.EndObject();
  if (file_info_) {
    TrackerFileInfo::Write(w.BeginObject("fi"), *file_info_);
    w.EndObject();
  }
  player_info_.Write(w);
  return w.Finish();
}

std::pair<int32_t, int32_t> Tracker::ParseResponse(const std::string& body) {
  // Cleared before anything can fail, so an early return leaves no peers of the previous answer
  // behind for GetPeerCount.
  result_ = TrackerResult();
  std::unique_ptr<cJSON, void (*)(cJSON*)> root(cJSON_ParseWithLength(body.data(), body.size()),
                                                &cJSON_Delete);
  const char* tag = tag_.c_str();
  if (!root) {
    ZLOG(lm::kError, "%s parse json failed: %s", tag, lm::TextForLog(body).c_str());
    return {-33, 0};
  }
  const cJSON* o = root.get();
  const std::optional<int32_t> cd = NumberOf<int32_t>(o, "cd");
  if (!cd) {
    ZLOG(lm::kError, "%s parse result code failed", tag);
    return {-33, 0};
  }
  if (*cd != 0) {
    ZLOG(lm::kError, "%s tracker result code error", tag);
    // The tracker's own code goes out as the detail: cd 5 gives {-34, 5}, while a malformed answer
    // gives {-33, 0}.
    return {-34, *cd};
  }
  if (const char* m = StrOf(o, "murl"); m != nullptr && *m != '\0') result_.murl = m;
  if (cJSON_IsNumber(cJSON_GetObjectItem(o, "fSize"))) {
    // Not a 64-bit size (negative, 2^64 or more): 0, the unknown size.
    result_.file_size = NumberOf<uint64_t>(o, "fSize").value_or(0);
    report_file_size_ = result_.file_size;
  }
  const char* rg = StrOf(o, "rg");
  if (rg == nullptr) {
    ZLOG(lm::kError, "%s 'rg' is not string, or value is empty.", tag);
    return {-33, 0};
  }
  result_.rg = rg;
  if (const char* ct = StrOf(o, "ct"); ct != nullptr && *ct != '\0') result_.ct = ct;
  const cJSON* md = cJSON_GetObjectItem(o, "md");
  if (!cJSON_IsNumber(md) || (md->valueint != 1 && md->valueint != 2)) {
    ZLOG(lm::kError, "%s 'md' not a number, or value is not 1 or 2.", tag);
    return {-33, 0};
  }
  result_.mode = md->valueint;
  result_.num = NumberOf<int32_t>(o, "num").value_or(result_.num);
  result_.block_id = NumberOf<int32_t>(o, "bid").value_or(result_.block_id);
  const cJSON* pl = cJSON_GetObjectItem(o, "pl");
  if (!cJSON_IsArray(pl)) {
    ZLOG(lm::kError, "%s parse peer resource list failed: %d", tag, *cd);
    return {-33, 0};
  }
  const cJSON* e = nullptr;
  // From here on a bad entry is skipped instead of failing the answer, so {0, 0} can come with an
  // empty peer list.
  cJSON_ArrayForEach(e, pl) {
    PeerInfo p;
    p.block_id = result_.block_id;
    const char* hn = StrOf(e, "hn");
    if (hn == nullptr || *hn == '\0') {
      ZLOG(lm::kError, "%s parse peer info,  host_name is empty", tag);
      continue;
    }
    p.host_name = hn;
    if (const char* pid = StrOf(e, "pid")) p.peer_id = pid;
    const char* typ = StrOf(e, "typ");
    if (typ == nullptr) {
      ZLOG(lm::kError, "%s parse peer info, peer type is empty", tag);
      continue;
    }
    const std::string type = typ;
    // The same "ss" means an HTTP node in mode 1 and an info node in mode 2. An unknown type is
    // kept as kCdn, whereas a missing one drops the entry.
    if (type == "ss") {
      p.type = result_.mode == 1 ? PeerInfo::kHttpNode : PeerInfo::kInfoNode;
    } else if (type == "ms") {
      p.type = PeerInfo::kMsNode;
    } else {
      p.type = PeerInfo::kCdn;
      ZLOG(lm::kError, "%s parse peer info, peer type unknown %s", tag, typ);
    }
    // A capacity outside its field is left out, as a missing one. The ports
    // keep the low 16 bits of their integer, as this answer defines them;
    // a number past 64 bits has none and is left out.
    auto low16 = [e](const char* key, uint16_t current) {
      const std::optional<int64_t> v = NumberOf<int64_t>(e, key);
      // The cast through uint64_t gives negative numbers defined low bits too: 70000 becomes 4464
      // and -1 becomes 65535.
      return v ? static_cast<uint16_t>(static_cast<uint64_t>(*v) & 0xFFFFu) : current;
    };
    p.cap = NumberOf<uint32_t>(e, "cap").value_or(p.cap);
    if (const char* ma = StrOf(e, "ma")) p.mapped_ip = ma;
    p.mapped_port = low16("up", p.mapped_port);
    if (const char* ip = StrOf(e, "pip")) p.ip = ip;
    p.port = low16("tp", p.port);
    if (const char* ip6 = StrOf(e, "pip6")) p.ip6 = ip6;
    p.port6 = low16("tp6", p.port6);
    if (const char* ua = StrOf(e, "uaddr")) p.uaddr = ua;
    // Has to run before mode 1 replaces p.ip with the URL's domain, because this address is built
    // from "pip" and the "up" port. A uaddr in the answer wins.
    if (p.uaddr.empty() && !p.ip.empty() && p.mapped_port != 0) {
      p.uaddr = p.ip + ":" + std::to_string(p.mapped_port);
    }
    if (result_.mode == 1) {
      const char* ru = StrOf(e, "ru");
      if (ru == nullptr) continue;
      p.request_url = ru;
      p.ip = UrlUtils::GetDomain(p.request_url);
      ReadUrlList(e, "rul", &p.url_list);
      if (const char* ru6 = StrOf(e, "ru6")) {
        // Counts an offered ru6 even when the setting or the NAT type keeps its peer out of the
        // list.
        ++result_.ru6_count;
        if (TrackerConfig::Instance().EnableUseRU6Peer && Platform::Instance().GetNat6Type() != 0) {
          // A copy of the peer as parsed so far, pushed ahead of the "ru" entry it came from. Its
          // list is cleared because ReadUrlList appends and would otherwise mix in the "rul"
          // entries.
          PeerInfo six = p;
          six.request_url = ru6;
          six.ip = UrlUtils::GetDomain(six.request_url);
          six.url_list.clear();
          ReadUrlList(e, "rul6", &six.url_list);
          result_.peers.push_back(std::move(six));
        }
      }
      if (p.request_url.empty()) {
        ZLOG(lm::kError, "%s mode is %d but http is invalid", tag, result_.mode);
        continue;
      }
    } else {
      // One way to reach the peer is enough. Since uaddr may have been built above, a peer id with
      // "pip" and a nonzero "up" port passes even when "tp" is 0.
      const bool usable = (!p.peer_id.empty() && (!p.mapped_ip.empty() || !p.uaddr.empty())) ||
                          (!p.ip.empty() && p.port != 0) || (!p.ip6.empty() && p.port6 != 0);
      if (!usable) {
        ZLOG(lm::kError, "%s mode is %d but info is invalid", tag, result_.mode);
        continue;
      }
    }
    result_.peers.push_back(std::move(p));
  }
  return {0, 0};
}

}  // namespace zq
