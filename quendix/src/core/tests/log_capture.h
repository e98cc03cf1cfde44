#ifndef QUENDIX_SRC_CORE_TESTS_LOG_CAPTURE_H_
#define QUENDIX_SRC_CORE_TESTS_LOG_CAPTURE_H_

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/log/logger.h"

namespace zq {
namespace test {

// Collects the message text of every log line while alive, through a
// HistorySinker added to the default logger (or, with `alone`, in place of
// its other sinks, so a long run keeps its lines off the console); restores
// the sinks and level when it goes.
class LogCapture {
 public:
  explicit LogCapture(int level = lm::kDebug, const char* pattern = "%v", bool alone = false)
      : saved_sinks_(lm::GetSinkers()),
        saved_level_(lm::GetLevel()),
        sink_(std::make_shared<lm::HistorySinker>(100000, pattern)) {
    sink_->enabled_ = true;
    if (alone) {
      lm::SetSinkers({sink_});
    } else {
      lm::AddSinker(sink_);
    }
    lm::SetLevel(level);
  }
  ~LogCapture() {
    lm::SetSinkers(saved_sinks_);
    lm::SetLevel(saved_level_);
  }

  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    sink_->Dump([&](const lm::HistorySinker::Lines& lines) {
      for (const auto& entry : lines) {
        std::string text = entry.second;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        out.push_back(std::move(text));
      }
    });
    return out;
  }

  // Index of the first line at or after `from` that contains `text`; -1 when none.
  int Find(const std::string& text, int from = 0) {
    std::vector<std::string> lines = Lines();
    for (int i = from; i < static_cast<int>(lines.size()); ++i) {
      if (lines[i].find(text) != std::string::npos) return i;
    }
    return -1;
  }

  // Index of the first line that contains every one of `parts`; -1 when none.
  int FindAll(const std::vector<std::string>& parts) {
    std::vector<std::string> lines = Lines();
    for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
      bool all = true;
      for (const std::string& part : parts) all = all && lines[i].find(part) != std::string::npos;
      if (all) return i;
    }
    return -1;
  }

  // Polls until a line contains `text`; false after timeout_ms.
  bool WaitFor(const std::string& text, int timeout_ms = 3000) {
    for (int waited = 0; waited < timeout_ms; waited += 5) {
      if (Find(text) >= 0) return true;
      usleep(5000);
    }
    return Find(text) >= 0;
  }

  int Count(const std::string& text) {
    int n = 0;
    for (const std::string& line : Lines()) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  lm::SinkerList saved_sinks_;
  int saved_level_;
  std::shared_ptr<lm::HistorySinker> sink_;
};

}  // namespace test
}  // namespace zq

#endif  // QUENDIX_SRC_CORE_TESTS_LOG_CAPTURE_H_
