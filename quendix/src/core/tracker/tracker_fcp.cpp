/*
 * Builds the JSON body of an fcp tracker query and turns the reply into result_. One of two
 * parsers reads the reply, picked by a setting; both wrap JSON values in the same small struct, so
 * the peer reader and the file checks are shared. A reply is judged in order: result code, file
 * figures, size list, chunk table, peers, and the first failure that counts ends it with a
 * negative code. Chunk data goes to the manager before the peer list is read, so it is handed over
 * even when the answer then fails for want of peers.
 */
#include "quendix/src/core/tracker/tracker_fcp.h"

#include <cjson/cJSON.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "quendix/netlib/base/document_number.h"
#include "quendix/netlib/base/json_text_writer.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/text_for_log.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/config/platform.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/tracker/tracker_manager.h"

namespace zq {
namespace {

// One JSON value as both parsers see it. A number is read through As<T>,
// which gives nothing when it does not fit the type it will be used in.
struct Value {
  // kMissing is the default, so a freshly built Value already stands for an absent key.
  enum Kind { kMissing, kString, kNumber, kOther } kind = kMissing;
  std::string text;
  double number = 0;
  bool is_integer = false;  // written without a fraction or exponent (default parser)
  // The exact integer the default parser kept; the alternative parser has
  // only the double.
  enum Exact { kNone, kSigned, kUnsigned } exact = kNone;
  int64_t as_signed = 0;
  uint64_t as_unsigned = 0;

  // Prefers the exact integer, because a double holds whole numbers exactly only up to 2^53:
  // 9007199254740993 would come back as 9007199254740992.
  template <typename T>
  std::optional<T> As() const {
    if (kind != kNumber) return std::nullopt;
    if (exact == kSigned) return IntegerIn<T>(as_signed);
    if (exact == kUnsigned) return IntegerIn<T>(as_unsigned);
    return IntegerPartIn<T>(number);
  }
};
using Lookup = std::function<Value(const char* key)>;

Value FromNlohmann(const nlohmann::json::const_iterator& it) {
  Value v;
  if (it->is_string()) {
    v.kind = Value::kString;
    v.text = it->get<std::string>();
  } else if (it->is_number()) {
    v.kind = Value::kNumber;
    v.number = it->get<double>();
    v.is_integer = it->is_number_integer();
    // The unsigned test comes first because is_number_integer is true for unsigned values too. The
    // parser stores 5 as unsigned and -5 as signed, so a size above INT64_MAX keeps its value only
    // through this branch.
    if (it->is_number_unsigned()) {
      v.exact = Value::kUnsigned;
      v.as_unsigned = it->get<uint64_t>();
    } else if (it->is_number_integer()) {
      v.exact = Value::kSigned;
      v.as_signed = it->get<int64_t>();
    }
  } else {
    v.kind = Value::kOther;
  }
  return v;
}

Value FromNlohmann(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? Value() : FromNlohmann(it);
}

// A null item gives kMissing, which is what cJSON_GetObjectItem returns for an absent key. exact
// stays kNone, so As works from the double, and is_integer carries no information here.
Value FromCjson(const cJSON* item) {
  Value v;
  if (item == nullptr) return v;
  if (cJSON_IsString(item)) {
    v.kind = Value::kString;
    v.text = item->valuestring;
  } else if (cJSON_IsNumber(item)) {
    v.kind = Value::kNumber;
    v.number = item->valuedouble;
    v.is_integer = true;
  } else {
    v.kind = Value::kOther;
  }
  return v;
}

// cJSON_GetObjectItem ignores case in key names, unlike the find of the default parser, so
// "PEERID" would answer for "peerId" here only.
Value FromCjson(const cJSON* o, const char* key) { return FromCjson(cJSON_GetObjectItem(o, key)); }

// Decimal port text: blanks and a sign allowed, trailing text ignored,
// 32-bit range; otherwise the whole answer is malformed. A number that is
// no port (negative or past 65535) leaves the port out, as a missing one.
uint16_t PortOf(const std::string& text) { return IntegerIn<uint16_t>(int64_t{std::stoi(text)}).value_or(0); }

// A value of another type reads as empty, just like a missing one, so a peer's optional text
// fields cannot get it refused.
std::string Str(const Lookup& get, const char* key) {
  Value v = get(key);
  return v.kind == Value::kString ? v.text : std::string();
}

// Reads one peer; false when a required key breaks its rule (logged).
bool ReadPeer(const Lookup& get, const std::string& tag, const char* prefix, bool cjson,
              DripPeerInfo* p) {
  Value host = get("hostname");
  // The flag changes only the log line: both parsers refuse a host name that is missing, not a
  // string, or empty.
  if (cjson && (host.kind != Value::kString || host.text.empty())) {
    ZLOG(lm::kError, "%s%s 'hostname' is not string or empty.", tag.c_str(), prefix);
    return false;
  }
  if (host.kind != Value::kString) {
    ZLOG(lm::kError, "%s 'hostname' is not string.", tag.c_str());
    return false;
  }
  if (host.text.empty()) {
    ZLOG(lm::kError, "%s 'hostname' is empty.", tag.c_str());
    return false;
  }
  p->hostname = host.text;
  // Both are 16-bit fields: a value past 65535 is refused like a negative
  // one rather than wrapped (65536 would become 0 pieces).
  const std::optional<uint16_t> nt = get("nt").As<uint16_t>();
  if (!nt) {
    ZLOG(lm::kError, "%s%s 'nt' is not number or negative.", tag.c_str(), prefix);
    return false;
  }
  p->nt = *nt;
  // Zero is refused here, while 'nt' above may be zero.
  const std::optional<uint16_t> cppc = get("cppc").As<uint16_t>();
  if (!cppc || *cppc == 0) {
    ZLOG(lm::kError, "%s%s 'cppc' is not number or not positive number.", tag.c_str(), prefix);
    return false;
  }
  p->cppc = *cppc;
  // With a 'cppc' of 64, a setting of 16 lowers it to 16 and one of 100 leaves 64. A negative
  // setting changes nothing but is still logged.
  const int64_t use = TrackerConfig::Instance().UseCppcCount;
  if (use != 0) {
    // The setting caps the count only where it is itself a count.
    if (use > 0 && use < p->cppc) p->cppc = static_cast<uint16_t>(use);
    ZLOG(lm::kInfo, "%s%s peer [%s] apply 'cppc' %llu (%lld).", tag.c_str(), prefix,
         p->hostname.c_str(), static_cast<unsigned long long>(p->cppc),
         static_cast<long long>(*cppc));
  }
  p->peerId = Str(get, "peerId");
  p->vexoAddr = Str(get, "vexoAddr");
  p->uaddr = Str(get, "uaddr");
  // 'uaddr' wins when present; otherwise it is put together from 'peerIp' and 'uPort'. A port that
  // is missing, 0 or past 65535 leaves it empty without refusing the peer.
  if (p->uaddr.empty()) {
    const std::string ip = Str(get, "peerIp");
    const std::optional<uint16_t> port = get("uPort").As<uint16_t>();
    if (!ip.empty() && port && *port > 0) p->uaddr = ip + ":" + std::to_string(*port);
  }
  p->vexoAddr6 = Str(get, "vexoAddr6");
  p->uaddr6 = Str(get, "uaddr6");
  p->zqpm = Str(get, "zqpm");
  p->zqp = Str(get, "zqp");
  p->zqpm6 = Str(get, "zqpm6");
  p->zqp6 = Str(get, "zqp6");
  const std::string t = Str(get, "t");
  // Splits at the first colon and wants text after it: "host:8080" gives "host" and 8080, while
  // "host:" sets neither field. Port text that is no number throws from PortOf and fails the whole
  // answer, not just this peer.
  const size_t c4 = t.find(':');
  if (c4 != std::string::npos && c4 + 1 < t.size()) {
    p->tcp_host = t.substr(0, c4);
    p->tcp_port = PortOf(t.substr(c4 + 1));
  }
  const std::string t6 = Str(get, "t6");
  // The last colon is the separator, as an IPv6 host has colons of its own. The host is taken only
  // from inside square brackets, and "[]" is too short to count; the port is set either way.
  const size_t c6 = t6.rfind(':');
  if (c6 != std::string::npos && c6 + 1 < t6.size()) {
    const std::string host = t6.substr(0, c6);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      p->tcp6_host = host.substr(1, host.size() - 2);
    }
    p->tcp6_port = PortOf(t6.substr(c6 + 1));
  }
  p->tpm = Str(get, "tpm");
  p->tpm6 = Str(get, "tpm6");
  return true;
}

// ReadPeer only says that an entry is well formed; this drops the peers that offer none of the
// four ways to connect.
bool Keep(const DripPeerInfo& p) { return p.CanZqp4() || p.CanZqp6() || p.CanTcp4() || p.CanTcp6(); }

}  // namespace

TrackerFCP::TrackerFCP(TrackerManager* manager, const std::string& owner_tag)
    : TrackerBase(manager, owner_tag, "FCP") {}

std::string TrackerFCP::GetRequestUrl() { return TrackerConfig::Instance().GetTrackerFCPURL(); }

std::string TrackerFCP::GetInfoJson() {
  nlohmann::json j = {{"ppc", request_ppc_}};
  return j.dump();
}

std::string TrackerFCP::BuildRequest() {
  const Platform& platform = Platform::Instance();
  // Taken whatever happens next: each status rides in one request at most.
  std::vector<TrackerManager::ReportStatus> statuses = manager_->TakeReportStatuses();
  JsonTextWriter w;
  w.String("sid", platform.device_id_).Number("nat", platform.GetNatType());
  w.Number("nat6", platform.GetNat6Type());
  w.String("ver", version_.empty() ? platform.GetVersion() : version_).Number("oid", 43);
  w.String("surl", url_).Number("fs", static_cast<double>(file_size_)).Number("ppc", ppc_);
  w.Number("mode", mode_).Number("pcnt", peer_count_).Number("tid", task_number_);
  w.Number("br", static_cast<double>(bitrate_));
  // The file index goes out only in modes 2 and 4 and only once ppc_ is known. While ppc_ is 0 the
  // parsers look for 'mUrl' and the chunk table in the reply instead.
  if ((mode_ == 2 || mode_ == 4) && ppc_ != 0) w.String("murl", file_index_);
  WriteClientInfo(w.BeginObject("si"));
  // Written before EndObject, so the player's fields land inside "si" beside the client's.
  player_info_.Write(w);
  w.EndObject();
  if (!statuses.empty()) {
    w.BeginArray("ps");
    for (const TrackerManager::ReportStatus& s : statuses) {
      // Array elements carry no key, hence the null name.
      w.BeginObject(nullptr).String("h", s.host).Number("t", static_cast<double>(s.traffic));
      w.Number("s", s.status).Number("sp", static_cast<double>(s.speed)).EndObject();
    }
    w.EndArray();
  }
  std::string text = w.Finish();
  // Remembers the value as sent, so GetInfoJson reports what this request carried even if ppc_
  // changes before the reply.
  request_ppc_ = ppc_;
  return text;
}

// A reply value of 0 is refused, which also covers one that was missing or did not fit its type. A
// 0 on this side means not known yet and accepts any other value: file_size_ 0 takes 1000, but
// file_size_ 1000 against 1001 gives -40. The order decides the code when several differ.
int32_t TrackerFCP::CheckFile() const {
  if (result_.fSize == 0 || (file_size_ != 0 && file_size_ != result_.fSize)) return -40;
  if (result_.pSize == 0 || (piece_size_ != 0 && piece_size_ != result_.pSize)) return -41;
  if (result_.ppc == 0 || (ppc_ != 0 && ppc_ != result_.ppc)) return -42;
  return 0;
}

// The peers show as kept/listed: 3/10 means seven entries were dropped.
void TrackerFCP::DescribeFile(const char* prefix, int listed) const {
  ZLOG(lm::kInfo,
       "%s%s parse success, file size: %llu, piece size: %u, ppc: %d, peers count: %zu/%d, "
       "murl: '%s'",
       tag_.c_str(), prefix, static_cast<unsigned long long>(result_.fSize), result_.pSize,
       result_.ppc, result_.peerList.size(), listed, lm::UrlForLog(result_.mUrl).c_str());
}

// Starts from an empty result, so nothing from an earlier reply survives. The parsers fill result_
// as they go, so after a failure it may hold the part read before it.
std::pair<int32_t, int32_t> TrackerFCP::ParseResponse(const std::string& body) {
  result_ = FcpTrackerResult();
  return TrackerConfig::Instance().DisbaleCjson ? ParseDefault(body) : ParseCjson(body);
}

std::pair<int32_t, int32_t> TrackerFCP::ParseDefault(const std::string& body) {
  try {
    const nlohmann::json j = nlohmann::json::parse(body);
    Lookup get = [&j](const char* key) { return FromNlohmann(j, key); };
    if (!j.is_object()) throw std::runtime_error("reply is not an object");
    // The code travels on as a 32-bit detail; one past that range is no code.
    const Value rc_value = get("resultCode");
    // A code written with a fraction or exponent, such as 0.0, is refused, so only a plain integer
    // 0 counts as success.
    const std::optional<int32_t> rc = rc_value.is_integer ? rc_value.As<int32_t>() : std::nullopt;
    if (!rc) {
      ZLOG(lm::kError, "%s parse result code failed, 'resultCode' is not number: %s", tag_.c_str(),
           lm::TextForLog(body).c_str());
      return {-33, 0};
    }
    if (*rc != 0) {
      ZLOG(lm::kError, "%s tracker result code error: %d, response: %s", tag_.c_str(), *rc,
           lm::TextForLog(body).c_str());
      return {-34, *rc};
    }
    Value murl = get("mUrl");
    if (murl.kind == Value::kString) result_.mUrl = murl.text;
    // A size outside its field's type counts as missing, and the checks
    // below refuse the answer as they refuse a missing one.
    if (const std::optional<uint64_t> fs = get("fSize").As<uint64_t>()) {
      result_.fSize = *fs;
      // Set ahead of CheckFile, so a refused answer still leaves the size the tracker gave.
      report_file_size_ = result_.fSize;
    }
    result_.pSize = get("pSize").As<uint16_t>().value_or(0);
    result_.ppc = get("ppc").As<uint16_t>().value_or(0);
    if (const int32_t bad = CheckFile(); bad != 0) return {bad, 0};
    // The list is optional, but when present it must add up to the file size. An empty array sums
    // to 0 and gives -40, as CheckFile has already ruled out a size of 0.
    if (j.contains("tl") && j["tl"].is_array()) {
      const nlohmann::json& tl = j["tl"];
      uint64_t sum = 0;
      bool past_any_size = false;  // no 64-bit size can equal such a sum
      for (auto it = tl.begin(); it != tl.end(); ++it) {
        const std::optional<uint64_t> v = FromNlohmann(it).As<uint64_t>();
        if (!v || *v < 1) return {-33, 0};
        result_.tl.push_back(*v);
        // Tested before the addition, which would wrap: with sum at UINT64_MAX - 5, a value of 5
        // still fits and 6 does not. The flag stays set while the loop runs on, so a bad entry
        // further down still gives -33 rather than -40.
        past_any_size = past_any_size || *v > UINT64_MAX - sum;
        sum += *v;
      }
      if (past_any_size || sum != result_.fSize) return {-40, 0};
    }
    if (ppc_ == 0 && !result_.mUrl.empty()) {
      if (manager_->HasChunkInfo(result_.mUrl)) {
        ZLOG(lm::kDebug, "%s already has chunk info.", tag_.c_str());
      } else {
        TrackerManager::ChunkTable table;
        auto cl = j.find("cl");
        if (cl != j.end()) {
          // Null and an empty object pass as an empty list, and the loop below then runs zero
          // times. Any other shape throws, and the catch at the end turns that into -33.
          if (!(cl->is_array() || cl->is_null() || (cl->is_object() && cl->empty()))) {
            throw std::runtime_error("'cl' is not an array");
          }
          uint64_t offset = 0;
          for (const auto& e : *cl) {
            if (!e.is_object()) continue;
            auto i = e.find("i");
            // The proxy takes sizes and offsets as signed 64-bit counts: a
            // size outside them, or one that ends the chunk past them, is
            // no size.
            const std::optional<int64_t> size = FromNlohmann(e, "s").As<int64_t>();
            // The subtraction cannot wrap, because offset grows only by sizes that passed this
            // same test.
            if (i == e.end() || !i->is_string() || !size || *size < 0 ||
                static_cast<uint64_t>(*size) > TrackerManager::kMaxChunkEnd - offset) {
              ZLOG(lm::kError, "%s 'id' is not string. or 'size' is not number", tag_.c_str());
              // Offsets are running sums, so past a bad entry they would be unknown. The whole
              // table is dropped, but the answer itself goes on.
              table.clear();
              break;
            }
            // Sizes 100, 50 and 25 get offsets 0, 100 and 150. A repeated id keeps its last entry,
            // and the offset still moves past both.
            table[i->get<std::string>()] = {static_cast<uint64_t>(*size), offset};
            offset += static_cast<uint64_t>(*size);
          }
        }
        if (!table.empty()) manager_->AddChunkInfo(result_.mUrl, table);
      }
    }
    // An optional pair of strings; any other shape is passed over without a log line or an error.
    auto ur = j.find("ur");
    if (ur != j.end() && ur->is_array() && ur->size() == 2 && (*ur)[0].is_string() &&
        (*ur)[1].is_string()) {
      manager_->UpdateChunkRegex((*ur)[0].get<std::string>(), (*ur)[1].get<std::string>());
    }
    auto pl = j.find("peerList");
    // A missing list is a malformed answer, -33, whereas a list that yields no usable peer ends in
    // -43 below.
    if (pl == j.end() || !pl->is_array()) {
      ZLOG(lm::kError, "%s parse peer resource list failed: %d", tag_.c_str(), *rc);
      return {-33, 0};
    }
    for (const auto& e : *pl) {
      if (!e.is_object()) continue;
      DripPeerInfo peer;
      Lookup pget = [&e](const char* key) { return FromNlohmann(e, key); };
      if (!ReadPeer(pget, tag_, "", false, &peer)) continue;
      if (Keep(peer)) result_.peerList.push_back(std::move(peer));
    }
    if (result_.peerList.empty()) return {-43, 0};
    DescribeFile("", static_cast<int>(pl->size()));
    return {0, 0};
  } catch (const std::exception& e) {
    ZLOG(lm::kError, "%s parse json failed, exception info:%s", tag_.c_str(), e.what());
    return {-33, 0};
  }
}

std::pair<int32_t, int32_t> TrackerFCP::ParseCjson(const std::string& body) {
  // The deleter frees the tree on each return path. The lookups and the cJSON pointers below point
  // into that tree, so they must not outlive root.
  std::unique_ptr<cJSON, void (*)(cJSON*)> root(cJSON_ParseWithLength(body.data(), body.size()),
                                                &cJSON_Delete);
  if (!root) {
    ZLOG(lm::kError, "%s cjson, parse json failed: %s", tag_.c_str(), lm::TextForLog(body).c_str());
    return {-33, 0};
  }
  const cJSON* o = root.get();
  Lookup get = [o](const char* key) { return FromCjson(o, key); };
  const std::optional<int32_t> rc = get("resultCode").As<int32_t>();
  if (!cJSON_IsObject(o) || !rc) {
    ZLOG(lm::kError, "%s cjson, parse result code failed, 'resultCode' is not number: %s",
         tag_.c_str(), lm::TextForLog(body).c_str());
    return {-33, 0};
  }
  if (*rc != 0) {
    ZLOG(lm::kError, "%s cjson, tracker result code error: %d, response: %s", tag_.c_str(), *rc,
         lm::TextForLog(body).c_str());
    return {-34, *rc};
  }
  Value murl = get("mUrl");
  if (murl.kind == Value::kString && !murl.text.empty()) result_.mUrl = murl.text;
  if (const std::optional<uint64_t> fs = get("fSize").As<uint64_t>()) {
    result_.fSize = *fs;
    report_file_size_ = result_.fSize;
  }
  result_.pSize = get("pSize").As<uint16_t>().value_or(0);
  result_.ppc = get("ppc").As<uint16_t>().value_or(0);
  if (const int32_t bad = CheckFile(); bad != 0) return {bad, 0};
  const cJSON* tl = cJSON_GetObjectItem(o, "tl");
  if (cJSON_IsArray(tl)) {
    uint64_t sum = 0;
    bool past_any_size = false;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, tl) {
      const std::optional<uint64_t> v = FromCjson(e).As<uint64_t>();
      if (!v || *v < 1) return {-33, 0};
      result_.tl.push_back(*v);
      past_any_size = past_any_size || *v > UINT64_MAX - sum;
      sum += *v;
    }
    if (past_any_size || sum != result_.fSize) return {-40, 0};
  }
  if (ppc_ == 0 && !result_.mUrl.empty()) {
    const cJSON* cl = cJSON_GetObjectItem(o, "cl");
    // Here a missing or empty 'cl' is only logged and the answer goes on, where the default parser
    // fails a 'cl' of the wrong type.
    if (!cJSON_IsArray(cl) || cJSON_GetArraySize(cl) == 0) {
      ZLOG(lm::kError, "%s not find cl", tag_.c_str());
    } else if (manager_->HasChunkInfo(result_.mUrl)) {
      ZLOG(lm::kDebug, "%s already has chunk info.", tag_.c_str());
    } else {
      TrackerManager::ChunkTable table;
      uint64_t offset = 0;
      const cJSON* e = nullptr;
      cJSON_ArrayForEach(e, cl) {
        const cJSON* i = cJSON_GetObjectItem(e, "i");
        const std::optional<int64_t> size = FromCjson(e, "s").As<int64_t>();
        if (!cJSON_IsString(i) || i->valuestring[0] == '\0' || !size || *size < 1 ||
            static_cast<uint64_t>(*size) > TrackerManager::kMaxChunkEnd - offset) {
          ZLOG(lm::kError, "%s cjson, 'i' is not string or 's' is not positive number",
               tag_.c_str());
          // Entries read before the bad one stay in the table, since their offsets rest on earlier
          // sizes alone; the default parser clears its table at this point.
          break;
        }
        table[i->valuestring] = {static_cast<uint64_t>(*size), offset};
        offset += static_cast<uint64_t>(*size);
      }
      if (!table.empty()) manager_->AddChunkInfo(result_.mUrl, table);
    }
  }
  const cJSON* ur = cJSON_GetObjectItem(o, "ur");
  if (cJSON_IsArray(ur) && cJSON_GetArraySize(ur) == 2 && cJSON_IsString(cJSON_GetArrayItem(ur, 0)) &&
      cJSON_IsString(cJSON_GetArrayItem(ur, 1))) {
    manager_->UpdateChunkRegex(cJSON_GetArrayItem(ur, 0)->valuestring,
                               cJSON_GetArrayItem(ur, 1)->valuestring);
  }
  const cJSON* pl = cJSON_GetObjectItem(o, "peerList");
  if (!cJSON_IsArray(pl)) {
    ZLOG(lm::kError, "%s cjson, parse peer resource list failed: %d", tag_.c_str(), *rc);
    return {-33, 0};
  }
  try {
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, pl) {
      DripPeerInfo peer;
      Lookup pget = [e](const char* key) { return FromCjson(e, key); };
      // A refused entry costs only that peer, while port text that is no number leaves through the
      // catch and fails the whole answer.
      if (!ReadPeer(pget, tag_, " cjson,", true, &peer)) continue;
      if (Keep(peer)) result_.peerList.push_back(std::move(peer));
    }
  } catch (const std::exception&) {
    return {-33, 0};  // a port text that is no number
  }
  if (result_.peerList.empty()) return {-43, 0};
  DescribeFile(" cjson,", cJSON_GetArraySize(pl));
  return {0, 0};
}

}  // namespace zq
