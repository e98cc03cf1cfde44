/*
 * Collects peer connection, handshake, NAT and device results and renders them as a "peer_stats"
 * record. Results are sorted by transport into blocks of IPv4 and IPv6 counters with running
 * averages. ToJson writes connection results as top-level keys through a checked StatsJsonWriter,
 * while BuildInfo renders handshakes, close codes, devices and NAT results as a separate JSON text
 * that becomes the "info" string. Only after both are written does ToJson call Reset to start the
 * next period.
 */
#include "quendix/src/core/stats/stats_peer_stats.h"

#include <cjson/cJSON.h>

#include <string>
#include <utility>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/stats/stats_json_writer.h"

namespace zq {

namespace {

// ToJson writes one key for each category below this number, whether or not it occurred.
constexpr int kFailedPeerCategories = 5;  // "ffp0" ... "ffp4"

// Adds a number; false when it could not be added.
bool AddNum(cJSON* object, const std::string& key, double value) {
  // cJSON copies the key, so a temporary such as p + "hs4" may be passed.
  return cJSON_AddNumberToObject(object, key.c_str(), value) != nullptr;
}

// The handshake keys of one block: only the figures that are not zero.
bool AddHandshakeKeys(cJSON* info, const char* prefix, const StatsPeerStats::TransportBlock& b) {
  const std::string p = prefix;
  bool ok = true;
  // A count and its average appear together or not at all. Once ok is false the remaining
  // additions are skipped.
  if (b.hs4 != 0) ok = ok && AddNum(info, p + "hs4", b.hs4) && AddNum(info, p + "aht4", b.aht4);
  if (b.hs6 != 0) ok = ok && AddNum(info, p + "hs6", b.hs6) && AddNum(info, p + "aht6", b.aht6);
  if (b.hf4 != 0) ok = ok && AddNum(info, p + "hf4", b.hf4);
  if (b.hf6 != 0) ok = ok && AddNum(info, p + "hf6", b.hf6);
  return ok;
}

// Writes one child object per NAT type under key, for example {"3":{"xf":1,"xs":2}}. Children are
// attached as they are created, so after a failure the caller frees them with the root.
bool AddNatResults(cJSON* info, const char* key, const std::map<int, StatsPeerStats::NatResult>& results) {
  if (results.empty()) return true;
  cJSON* object = cJSON_AddObjectToObject(info, key);
  if (object == nullptr) return false;
  for (const auto& [type, result] : results) {
    cJSON* entry = cJSON_AddObjectToObject(object, std::to_string(type).c_str());
    if (entry == nullptr || !AddNum(entry, "xf", result.failures) || !AddNum(entry, "xs", result.successes)) {
      return false;
    }
  }
  return true;
}

// Adds key when value > 0.
bool AddPositive(cJSON* object, const char* key, int32_t value) {
  // Leaving a key out counts as success, so a zero does not break the && chains of AddDevices.
  return value <= 0 || AddNum(object, key, value);
}

// The average cost of a device's successes; none without successes.
int32_t AverageCost(int32_t cost_sum, int32_t successes) { return successes > 0 ? cost_sum / successes : 0; }

// Each device becomes an array entry with its type and its positive figures. Costs are stored as
// sums and averaged here with integer division: 100 ms over 3 successes give 33.
bool AddDevices(cJSON* info, const std::map<std::string, StatsPeerStats::DeviceEntry>& devices) {
  if (devices.empty()) return true;
  cJSON* array = cJSON_AddArrayToObject(info, "devices");
  if (array == nullptr) return false;
  for (const auto& [type, d] : devices) {
    cJSON* entry = cJSON_CreateObject();
    if (entry == nullptr) return false;
    // Attached before it is filled, so that deleting the root also frees an entry whose keys could
    // not all be added.
    cJSON_AddItemToArray(array, entry);
    bool ok = cJSON_AddStringToObject(entry, "type", type.c_str()) != nullptr;
    ok = ok && AddPositive(entry, "ts4", d.tcp4_ok) && AddPositive(entry, "tf4", d.tcp4_failed) &&
         AddPositive(entry, "tac4", AverageCost(d.tcp4_cost_ms, d.tcp4_ok)) &&
         AddPositive(entry, "xs4", d.zqp4_ok) && AddPositive(entry, "xf4", d.zqp4_failed) &&
         AddPositive(entry, "xac4", AverageCost(d.zqp4_cost_ms, d.zqp4_ok)) &&
         AddPositive(entry, "ts6", d.tcp6_ok) && AddPositive(entry, "tf6", d.tcp6_failed) &&
         AddPositive(entry, "tac6", AverageCost(d.tcp6_cost_ms, d.tcp6_ok)) &&
         AddPositive(entry, "xs6", d.zqp6_ok) && AddPositive(entry, "xf6", d.zqp6_failed) &&
         AddPositive(entry, "xac6", AverageCost(d.zqp6_cost_ms, d.zqp6_ok));
    if (!ok) return false;
  }
  return true;
}

// Unlike the handshake keys these are written even when zero. The prefix is joined to the name, so
// "r" gives "rcs4".
void WriteBlock(StatsJsonWriter& w, const char* prefix, const StatsPeerStats::TransportBlock& b) {
  const std::string p = prefix;
  w.Number((p + "cs4").c_str(), b.cs4).Number((p + "cf4").c_str(), b.cf4);
  w.Number((p + "cs6").c_str(), b.cs6).Number((p + "cf6").c_str(), b.cf6);
  w.Number((p + "acc4").c_str(), b.acc4).Number((p + "acc6").c_str(), b.acc6);
}

}  // namespace

StatsPeerStats::StatsPeerStats(std::string url) : url_(std::move(url)) {}

// Updates the average from the old count and then raises the count: average 40 over 3 samples and
// a new sample of 80 give (120 + 80) / 4 = 50. Integer division drops the fraction.
void StatsPeerStats::RunningAverage(uint32_t& average, uint32_t& count, uint32_t sample) {
  if (average == 0) {
    average = sample;
  } else {
    average = (average * count + sample) / (count + 1);
  }
  ++count;
}

// duz matters only for TCP, where it selects b_ instead of t_. Unknown transports give null, which
// callers must check.
StatsPeerStats::TransportBlock* StatsPeerStats::BlockOf(int transport, bool duz) {
  switch (transport) {
    case kTcp4:
    case kTcp6:
      return duz ? &b_ : &t_;
    case kRtmfp4:
    case kRtmfp6:
      return &r_;
    case kZqp4:
    case kZqp6:
      return &zqp_;
    case kZqtp4:
    case kZqtp6:
      return &zqtp_;
    default:
      return nullptr;
  }
}

void StatsPeerStats::AddConnectResult(bool ok, int transport, uint32_t cost_ms, bool duz) {
  dirty_ = true;
  TransportBlock* block = BlockOf(transport, duz);
  // Relies on the numbering of the transports: odd ids are IPv4, even ids IPv6.
  bool v4 = transport % 2 == 1;
  if (!ok) {
    if (block != nullptr) ++(v4 ? block->cf4 : block->cf6);
    return;
  }
  if (block != nullptr) {
    if (v4) {
      RunningAverage(block->acc4, block->cs4, cost_ms);
    } else {
      RunningAverage(block->acc6, block->cs6, cost_ms);
    }
  }
  // The cost buckets span all transports, including one without a block, and count successes only.
  // Limits are inclusive: 200 ms goes to pcc200_, 501 ms to pcco_.
  if (cost_ms <= 50) {
    ++pcc50_;
  } else if (cost_ms <= 200) {
    ++pcc200_;
  } else if (cost_ms <= 500) {
    ++pcc500_;
  } else {
    ++pcco_;
  }
}

void StatsPeerStats::AddConnectFailures(uint64_t flags, bool duz) {
  dirty_ = true;
  // The position in this array is the byte number in flags, so the order must not change. duz
  // redirects only the two TCP entries.
  uint32_t* counters[8] = {duz ? &b_.cf4 : &t_.cf4, duz ? &b_.cf6 : &t_.cf6, &r_.cf4,    &r_.cf6,
                           &zqp_.cf4,               &zqp_.cf6,               &zqtp_.cf4, &zqtp_.cf6};
  for (int i = 0; i < 8; ++i) {
    // A byte counts once whatever its value: flags 0x010003 raise the counters of bytes 0 and 2 by
    // one each.
    if (((flags >> (8 * i)) & 0xff) != 0) ++*counters[i];
  }
}

void StatsPeerStats::AddHandshakeResult(bool ok, int transport, uint32_t cost_ms) {
  dirty_ = true;
  // Handshakes over TCP are kept in t_; b_ gets none, which is why BuildInfo has no handshake keys
  // for it.
  TransportBlock* block = BlockOf(transport, /*duz=*/false);
  if (block == nullptr) return;
  bool v4 = transport % 2 == 1;
  if (!ok) {
    ++(v4 ? block->hf4 : block->hf6);
  } else if (v4) {
    RunningAverage(block->aht4, block->hs4, cost_ms);
  } else {
    RunningAverage(block->aht6, block->hs6, cost_ms);
  }
}

void StatsPeerStats::AddNatConnectResult(int nat_type, int transport, bool ok) {
  std::map<int, NatResult>* results = nullptr;
  if (transport == kTcp4 || transport == kZqp4) results = &nat4_;
  if (transport == kTcp6 || transport == kZqp6) results = &nat6_;
  // Other transports leave before the lookup, so they create no empty NAT entry.
  if (results == nullptr) return;
  // The first result of a NAT type creates its entry here.
  NatResult& r = (*results)[nat_type];
  ++(ok ? r.successes : r.failures);
}

// The switch picks the three fields of the transport, and the code after it updates them through
// the pointers. The cost is summed for successes only, matching the success count that AverageCost
// divides by.
void StatsPeerStats::AddDeviceConnectResult(const std::string& device_type, int transport, bool ok,
                                            int cost_ms) {
  DeviceEntry& d = devices_[device_type];
  int32_t* ok_count = nullptr;
  int32_t* failed = nullptr;
  int32_t* cost = nullptr;
  switch (transport) {
    case kTcp4:
      ok_count = &d.tcp4_ok, failed = &d.tcp4_failed, cost = &d.tcp4_cost_ms;
      break;
    case kTcp6:
      ok_count = &d.tcp6_ok, failed = &d.tcp6_failed, cost = &d.tcp6_cost_ms;
      break;
    case kZqp4:
      ok_count = &d.zqp4_ok, failed = &d.zqp4_failed, cost = &d.zqp4_cost_ms;
      break;
    case kZqp6:
      ok_count = &d.zqp6_ok, failed = &d.zqp6_failed, cost = &d.zqp6_cost_ms;
      break;
    default:
      return;
  }
  if (ok) {
    ++*ok_count;
    *cost += cost_ms;
  } else {
    ++*failed;
  }
}

// Any category is counted in ffp_, but only 0 to 4 have keys of their own, so "ffp" can exceed the
// sum of "ffp0" to "ffp4".
void StatsPeerStats::AddFailedPeer(int category) {
  dirty_ = true;
  ++failed_by_category_[category];
  ++ffp_;
}

void StatsPeerStats::AddFate(Fate fate, uint32_t n) {
  dirty_ = true;
  switch (fate) {
    case Fate::kFtp:
      ftp_ += n;
      break;
    case Fate::kFcp:
      fcp_ += n;
      break;
    case Fate::kFup:
      fup_ += n;
      break;
    case Fate::kFbp:
      fbp_ += n;
      break;
  }
}

void StatsPeerStats::AddZqpCloseCode(int code) {
  dirty_ = true;
  ++zqp_close_codes_[code];
}

// Returns the text for "info", or an empty string if any addition or the printing failed. Info
// then leaves the key out, and the rest of the record is still reported.
std::string StatsPeerStats::BuildInfo() const {
  cJSON* info = cJSON_CreateObject();
  bool ok = info != nullptr && AddNum(info, "rc", start_count_) && AddHandshakeKeys(info, "r", r_) &&
            AddHandshakeKeys(info, "t", t_) && AddHandshakeKeys(info, "zqp", zqp_);
  // Each close code is its own key in decimal form, beside the named keys. The loop ends at the
  // first failed addition.
  for (auto it = zqp_close_codes_.begin(); ok && it != zqp_close_codes_.end(); ++it) {
    ok = AddNum(info, std::to_string(it->first), it->second);
  }
  ok = ok && AddDevices(info, devices_) && AddNatResults(info, "nat4", nat4_) &&
       AddNatResults(info, "nat6", nat6_);
  std::string text;
  char* printed = ok ? cJSON_PrintUnformatted(info) : nullptr;
  if (printed != nullptr) {
    text = printed;
    cJSON_free(printed);
  } else {
    ZLOG(lm::kError, "%s", kStatsPrintFailed);
  }
  // Runs on both paths and frees everything attached to the root; a null root is accepted.
  cJSON_Delete(info);
  return text;
}

ReportRecord StatsPeerStats::ToJson() {
  dirty_ = false;
  StatsJsonWriter w;
  w.Act("peer_stats").Version().Splat().DeviceId().Url(url_).NetworkType().Nat6().Nat().Upts();
  WriteBlock(w, "r", r_);
  WriteBlock(w, "t", t_);
  WriteBlock(w, "zqp", zqp_);
  WriteBlock(w, "zqtp", zqtp_);
  WriteBlock(w, "b", b_);
  w.Number("pcc50", pcc50_).Number("pcc200", pcc200_).Number("pcc500", pcc500_).Number("pcco", pcco_);
  w.Number("ftp", ftp_).Number("fcp", fcp_).Number("fup", fup_).Number("fbp", fbp_).Number("ffp", ffp_);
  for (int category = 0; category < kFailedPeerCategories; ++category) {
    // Uses find so that categories without failures are written as 0 without being added to the
    // map.
    auto it = failed_by_category_.find(category);
    std::string key = "ffp" + std::to_string(category);
    w.Number(key.c_str(), it != failed_by_category_.end() ? it->second : 0);
  }
  // Has to run before Reset, which empties the maps it reads.
  info_ = BuildInfo();
  w.Info(info_).ServerGroup();
  ReportRecord out = w.Finish(kKind);
  // Runs even when Finish gave an empty payload, so the counts it clears are not carried into the
  // next record.
  Reset();
  return out;
}

void StatsPeerStats::Reset() {
  r_ = t_ = zqp_ = zqtp_ = b_ = TransportBlock();
  ftp_ = fcp_ = fup_ = ffp_ = 0;
  pcc50_ = pcc200_ = pcc500_ = pcco_ = 0;
  failed_by_category_.clear();
  zqp_close_codes_.clear();
  // Clearing the maps removes their keys as well: a device type that does not connect again is
  // absent from the next "info", not listed with zeros.
  devices_.clear();
  nat4_.clear();
  nat6_.clear();
  info_ = "{}";
}

}  // namespace zq
