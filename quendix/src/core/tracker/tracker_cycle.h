#ifndef QUENDIX_SRC_CORE_TRACKER_TRACKER_CYCLE_H_
#define QUENDIX_SRC_CORE_TRACKER_TRACKER_CYCLE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "quendix/src/core/config/tracker_cycle_config.h"
#include "quendix/src/core/tracker/tracker_backoff.h"

namespace zq {

class TrackerFCP;

// The steps a chunk task takes with its fcp tracker: when to ask, the file
// index a request carries, the peer-count verdict on every answer or
// failure, and the back-off of the asking interval (TrackerBackoff, a pure
// policy). The task keeps the tracker object, its pools and its timer; the
// cycle arms that timer with the policy's delays through the two calls it is
// bound to. Owned by the task; network thread only.
class TrackerCycle {
 public:
  // What differs between the tasks that run the cycle.
  struct Options {
    enum class Pacing {
      // A timer asks every interval while the task holds too few peers;
      // failures and thin answers double the interval.
      kPeriodic,
      // A recruitment pass that falls short asks at once, within a budget of
      // requests and of consecutive short answers; no back-off.
      kOnShortfall,
    };
    Pacing pacing;
    // Name of the first pool in the lines that weigh the peers held.
    const char* formal_pool_name;
    // Tracker modes whose requests carry the file index: bit n for mode n.
    uint32_t file_index_modes;
    // A request before the file index is known names the task id instead.
    bool file_index_defaults_to_task_id;
    // The interval goes back to "tri" at every Open, not only at construction.
    bool reset_interval_on_open;
  };
  static const Options kDrip;
  static const Options kMDrip;
  static const Options kRiver;

  // The task's tracker timer.
  struct Timer {
    std::function<void(uint64_t delay_ms, uint64_t period_ms)> start;
    std::function<void()> stop;
  };

  // Pool sizes for the lines that weigh the peers held.
  struct Pools {
    size_t formal = 0, backup = 0, prepare = 0, unused = 0;
  };

  // The request budget of the on-shortfall pacing ("mtrcl", "mtcft").
  struct ShortfallBudget {
    int64_t request_limit = 0;
    int64_t failure_threshold = 0;
  };
  enum class ShortfallStep {
    kAsk,            // the tracker timer fires on the next loop turn
    kGiveUp,         // too many short answers in a row: no request
    kBudgetSpent,    // every request used: the tracker timer is stopped
  };
  // The verdict on the supply an answer left (on-shortfall pacing).
  enum class Supply { kBelowMinimum, kShort, kEnough };

  using Clock = std::function<uint64_t()>;  // steady milliseconds

  // config: not owned; outlives the cycle. Read at the moment of use.
  // clock: the back-off's time; empty for the steady clock.
  TrackerCycle(const TrackerCycleConfig* config, const Options& options, Clock clock = nullptr);
  // Binds the task's tag and timer; call once, before anything else.
  void Bind(std::string tag, Timer timer);

  const Options& options() const { return options_; }

  // ---- periodic pacing ----
  uint32_t interval_ms() const { return backoff_.interval_ms(); }
  uint32_t failed_count() const { return failed_count_; }
  // At Open: back to "tri" where the task's options say so.
  void OnOpen();
  // Starts the tracker timer: first run on the next loop turn, then every
  // interval.
  void Start();
  // False, with a warning, while a request is in flight.
  bool CanAsk(bool request_in_flight) const;
  // Logs the pools against what the task wants; false (with its own line)
  // when the task already has enough.
  bool WantsPeers(const Pools& pools, uint32_t total, uint32_t want) const;
  // 0, or -1 when the task cannot reach enough peers: fewer than
  // expect x "tpt", or "tmf" short answers in a row.
  int32_t CheckPeerCount(uint32_t total, uint32_t expect);
  // After an answer with `usable` new peers: backs off when they are fewer
  // than "tbc". True when it backed off; never on the on-shortfall pacing.
  bool BackOffAfterAnswer(uint32_t usable);
  // After a tracker failure: backs off unless "tbc" is 0. True when it did.
  bool BackOffAfterError();

  // ---- on-shortfall pacing ----
  uint64_t requests() const { return requests_; }
  uint64_t shortfalls() const { return shortfalls_; }
  void OnRequestStarted() { ++requests_; }
  // A recruitment pass left the pool below its target.
  ShortfallStep OnShortfall(const ShortfallBudget& budget);
  // Counts short answers in a row; an answer with enough supply ends the run.
  Supply JudgeSupply(uint64_t total, uint64_t minimum, uint64_t target);
  // Tests: puts the counters where a case needs them.
  void SetCountsForTest(uint64_t requests, uint64_t shortfalls) {
    requests_ = requests;
    shortfalls_ = shortfalls;
  }

  // ---- requests ----
  // Sets the request's file index when the tracker mode asks for one.
  void SetFileIndex(TrackerFCP& request, int32_t tracker_mode, const std::string& file_index,
                    const std::string& task_id) const;

 private:
  uint32_t InitialInterval() const;
  // Restarts the timer where the policy backed off.
  void Rearm(uint64_t now_ms);

  const TrackerCycleConfig* config_;  // not owned
  Options options_;
  Clock clock_;
  std::string tag_;
  Timer timer_;
  TrackerBackoff backoff_;
  uint32_t failed_count_ = 0;  // short answers or failures in a row (periodic)
  uint64_t requests_ = 0;      // requests started (on shortfall)
  uint64_t shortfalls_ = 0;    // answers in a row that left the pool short (on shortfall)
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_TRACKER_TRACKER_CYCLE_H_
