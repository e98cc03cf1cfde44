/*
 * Keeps one PortLine per external IP and guesses that IP's next port from how its ports have
 * moved. AddSample feeds the lines; Predict answers for one IP and PredictAll for every line with
 * enough samples. All three call Expire first, so a stale line never shapes a guess. The share of
 * small rises among the samples chooses between a guess just past the last port and a random one.
 */
#include "quendix/zqp/port_prediction.h"

#include <algorithm>

#include "quendix/zqp/config.h"
#include "quendix/zqp/log.h"

namespace zqp {
namespace {

class DefaultRandom : public Random {
 public:
  uint8_t U8() override { return RandomU8(); }
  uint16_t U16() override { return RandomU16(); }
};

constexpr const char* kTag = "[PortPrediction]";

}  // namespace

Random& Random::Default() {
  static DefaultRandom r;
  return r;
}

std::string PortLine::Describe() const {
  return Format("[port:%u|step:%u|count:%zu[%zu]|ts:%llu]", port, step,
                static_cast<size_t>(samples), static_cast<size_t>(monotonic),
                static_cast<unsigned long long>(time));
}

void PortPrediction::Expire(uint64_t now_ms) {
  uint64_t to = Config::Instance().GetPtPredTo();
  for (auto it = lines_.begin(); it != lines_.end();) {
    // Adding the timeout instead of subtracting times avoids underflow when now_ms is behind the
    // line's time; a line exactly as old as the timeout stays.
    if (it->second.time + to < now_ms) {
      it = lines_.erase(it);
    } else {
      ++it;
    }
  }
}

void PortPrediction::AddSample(const Address& addr, uint64_t now_ms) {
  Expire(now_ms);
  std::string key = addr.ip.ToText();
  auto found = lines_.find(key);
  // Must be settled before lines_[key] below, which inserts the missing entry.
  bool fresh = found == lines_.end();
  PortLine& line = lines_[key];
  line.time = now_ms;
  // A first port has nothing to compare with, so samples stays 0 and no prediction is made until a
  // second sample.
  if (fresh) {
    line.port = addr.port;
    ZQP_LOG(lm::kDebug, "%s line %s init %s", kTag, key.c_str(), line.Describe().c_str());
    return;
  }
  ++line.samples;
  uint32_t inc = Config::Instance().GetPtPredIncS();
  // With port 5000 and inc 10, only 5001 to 5010 count as a small rise; repeats, drops and larger
  // jumps add to samples alone. step keeps the largest such rise.
  if (addr.port > line.port && static_cast<uint32_t>(line.port) + inc >= addr.port) {
    ++line.monotonic;
    line.step = std::max<uint16_t>(line.step, static_cast<uint16_t>(addr.port - line.port));
  }
  line.port = addr.port;
  ZQP_LOG(lm::kDebug, "%s line %s update to %s", kTag, key.c_str(), line.Describe().c_str());
}

uint16_t PortPrediction::Predict(const std::string& ip_text, uint64_t now_ms) {
  Expire(now_ms);
  auto it = lines_.find(ip_text);
  if (it == lines_.end() || it->second.samples == 0) return 0;
  const PortLine& line = it->second;
  // A whole percentage, rounded down: 2 rises in 3 samples give 66. The return above rules out
  // division by zero.
  uint64_t c = line.monotonic * 100 / line.samples;
  Config& cfg = Config::Instance();
  if (c < cfg.GetPtPredConfThresh()) {
    ZQP_LOG(lm::kDebug, "%s line %s:%s is random with confidence %zu", kTag, ip_text.c_str(),
            line.Describe().c_str(), static_cast<size_t>(100 - c));
    return static_cast<uint16_t>(cfg.GetPtPredMinPt() + random_->U16());
  }
  ZQP_LOG(lm::kDebug, "%s line %s:%s is monotonically increasing with confidence %zu", kTag,
          ip_text.c_str(), line.Describe().c_str(), static_cast<size_t>(c));
  // A threshold of 0 reaches here before any rise was seen: guess the next port.
  uint8_t r = random_->U8();
  // The offset stays within the largest rise seen: port 5000, step 4 and r 10 give 10 % 4 = 2, so
  // 5003. A step of 0 must skip the modulo.
  uint32_t extra = line.step == 0 ? 0 : r % line.step;
  return static_cast<uint16_t>(line.port + extra + 1);
}

std::vector<Address> PortPrediction::PredictAll(uint64_t now_ms) {
  Expire(now_ms);
  std::vector<Address> out;
  Config& cfg = Config::Instance();
  for (const auto& kv : lines_) {
    const PortLine& line = kv.second;
    if (line.samples == 0) continue;
    uint64_t c = line.monotonic * 100 / line.samples;
    uint16_t port;
    if (c > cfg.GetPtPredConfThresh()) {
      // Caps the spread at the current limit, which may be lower than when step was recorded.
      uint32_t s = std::min<uint32_t>(cfg.GetPtPredIncS(), line.step);
      uint8_t r = random_->U8();
      port = static_cast<uint16_t>(line.port + (s == 0 ? 0 : r % s) + 1);
      ZQP_LOG(lm::kDebug, "%s line %s:%s is monotonically increasing with confidence %zu", kTag,
              kv.first.c_str(), line.Describe().c_str(), static_cast<size_t>(c));
    } else {
      port = static_cast<uint16_t>(cfg.GetPtPredMinPt() + random_->U16());
      ZQP_LOG(lm::kDebug, "%s line %s:%s is random with confidence %zu", kTag, kv.first.c_str(),
              line.Describe().c_str(), static_cast<size_t>(100 - c));
    }
    // Lines are keyed by text, so the IP is parsed back, and a key that does not parse yields no
    // address.
    Ip ip = Ip::FromText(kv.first);
    if (ip.IsValid()) out.emplace_back(ip, port);
  }
  return out;
}

}  // namespace zqp
