// Guesses the next external port a NAT hands out, one line per external IP:
// mostly small rises predict "last port plus a bit", anything else a random
// port above a floor. Pure: time comes in as an argument, choices from an
// injected generator.
#ifndef QUENDIX_ZQP_PORT_PREDICTION_H_
#define QUENDIX_ZQP_PORT_PREDICTION_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "quendix/zqp/address.h"
#include "quendix/zqp/random.h"

namespace zqp {

struct PortLine {
  uint16_t port = 0;
  uint16_t step = 0;
  uint64_t monotonic = 0;
  uint64_t samples = 0;
  uint64_t time = 0;
  std::string Describe() const;
};

class PortPrediction {
 public:
  explicit PortPrediction(Random& random = Random::Default()) : random_(&random) {}

  void AddSample(const Address& addr, uint64_t now_ms);
  // 0 when there is no prediction.
  uint16_t Predict(const std::string& ip_text, uint64_t now_ms);
  std::vector<Address> PredictAll(uint64_t now_ms);
  void Expire(uint64_t now_ms);

  const std::map<std::string, PortLine>& lines() const { return lines_; }

 private:
  Random* random_;  // not owned
  std::map<std::string, PortLine> lines_;
};

}  // namespace zqp

#endif  // QUENDIX_ZQP_PORT_PREDICTION_H_
