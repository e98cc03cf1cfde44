#ifndef QUENDIX_SRC_CORE_PROXY_PLAY_STELLAR_PHASE_POLICY_H_
#define QUENDIX_SRC_CORE_PROXY_PLAY_STELLAR_PHASE_POLICY_H_

#include <cstdint>
#include <string>

namespace zq {

class PlayConfig;

// The phase of a StellarGuruTask. The numbers are logged and reported as the
// task information's "ts": never renumbered.
enum class StellarPhase : int {
  kCdn = 0,        // CDN only; a requesting peer source is closed first
  kCdnPeer = 1,    // peer first, the CDN when no peer request runs
  kPeer = 2,       // peer only
  kHold = 3,       // nothing: enough lies ahead, the range is in, or stopped
  kCdnFirst = 4,   // CDN only, before the player counts as prepared
  kCdnSlow = 5,    // peer first, then the CDN; every preload
  kPeerSlow = 6,   // peer first, then the CDN: little received ahead of the player
  kCheckOnly = 7,  // only the check timer asks the peer; set by continue_request_phase
};

// What the scheduler asks in a phase.
enum class StellarAsk {
  kNothing,
  kCdn,             // the CDN only
  kCloseP2PThenCdn, // close a requesting peer source, then the CDN
  kP2PThenCdn,      // the peer source; the CDN when it neither runs nor takes a range
  kP2P,             // the peer source only
};

// What the phase rules read: figures the task gathers at each decision.
struct StellarPhaseInputs {
  uint64_t now_ms = 0;
  bool preload = false;        // a preload keeps its phase
  bool header_failed = false;  // no MP4/MP3 header: the byte rule
  bool buffer_cache = false;   // the task keeps what the player has taken
  uint64_t pending = 0;        // bytes still queued on the player's stream
  uint64_t unit = 0;           // the chunk size
  uint64_t start_offset = 0;   // the request's first byte
  uint64_t send_offset = 0;    // the bytes handed to the player's stream
  uint64_t down_offset = 0;    // the end of the contiguous bytes received
  // Media times (ms) of the request start, of the player's byte (the sent
  // offset less pending) and of the received end; read by the time rule.
  uint64_t start_time = 0;
  uint64_t send_time = 0;
  uint64_t download_time = 0;
  int retry = 0;  // CDN sources left, for the log lines
};

// Decides the phase of a StellarGuruTask from how far the download runs
// ahead of the player (by bytes, by media time, or by the buffer the host
// reports), and what each phase asks of the sources. Holds the player
// feedback it decides from; takes the time with each call and reads the
// domain's settings live (the ConfigManager re-parses them in place). No
// sockets, no timers of its own.
class StellarPhasePolicy {
 public:
  StellarPhasePolicy(std::string tag, const PlayConfig& config);

  StellarPhase phase() const { return phase_; }
  int phase_number() const { return static_cast<int>(phase_); }
  // The range is in or the task stopped: ask nothing.
  void Hold() { phase_ = StellarPhase::kHold; }

  // A new player request: the play estimate counts from now, and earlier
  // position reports no longer count.
  void BeginRequest(uint64_t now_ms);
  // The phase when the task goes from idle to running; a continuing request
  // may take it from the rules or from continue_request_phase.
  void ChooseStart(const StellarPhaseInputs& in, bool continuing);
  // Re-decides the phase by the rule in use; logs a change.
  void Update(const StellarPhaseInputs& in);

  // Host feedback. OnPlayerPos returns true when the report is far enough
  // off the estimate to re-anchor it: the task then moves its start time to
  // the reported position and decides again at once.
  void OnPlayerBuffer(uint64_t now_ms, uint64_t buffer_ms, uint64_t file_duration);
  bool OnPlayerPos(uint64_t now_ms, uint64_t position_ms, uint64_t start_time,
                   uint64_t file_duration);

  // Decisions of the current phase.
  StellarAsk Ask() const;
  // Whether the check timer opens and asks the peer source.
  bool ChecksPeer() const;
  // Whether a peer source's finished range calls for the next one.
  bool SchedulesAfterPeerDone() const { return !Quiet(phase_); }
  // Whether CDN bytes count as taken in a CDN phase (the cycle's "dc0").
  bool InCdnPhase() const {
    return phase_ == StellarPhase::kCdn || phase_ == StellarPhase::kCdnFirst;
  }
  // Chunk-size units of one CDN range, and of one peer range.
  uint64_t CdnUnits(bool preload) const;
  uint64_t PeerUnits() const;

  // Decisions on a change from `old` to the current phase: entering the CDN
  // phase closes a requesting peer source; leaving a phase in which the
  // check timer rests wakes it.
  bool ClosesP2P(StellarPhase old) const;
  bool WakesCheck(StellarPhase old) const { return Quiet(old) && !Quiet(phase_); }

  // Player feedback, for tests.
  uint64_t prepared_ms() const { return prepared_ms_; }
  uint64_t first_pos_ms() const { return first_pos_ms_; }
  uint64_t play_time() const { return play_time_; }
  uint64_t play_start_ms() const { return play_start_ms_; }
  bool buffer_mode() const { return buffer_mode_; }

 private:
  // Phases in which the check timer and the peer's done callbacks rest.
  static bool Quiet(StellarPhase p) {
    return p == StellarPhase::kCdn || p == StellarPhase::kHold || p == StellarPhase::kCdnFirst;
  }

  // The three rules.
  void ByBytes(const StellarPhaseInputs& in);
  void ByTime(const StellarPhaseInputs& in);
  void ByBuffer(const StellarPhaseInputs& in);

  std::string tag_;
  const PlayConfig& config_;
  StellarPhase phase_ = StellarPhase::kHold;
  uint64_t play_start_ms_ = 0;  // the play estimate counts from here
  uint64_t prepared_ms_ = 0;    // when the player counted as prepared; never cleared
  uint64_t first_pos_ms_ = 0;   // the first reported position past the start
  uint64_t player_pos_ = 0;     // the last reported position
  uint64_t play_time_ = 0;      // the estimated play position
  uint64_t player_buffer_ = 0;  // the last reported buffer
  bool buffer_mode_ = false;    // a buffer was reported: its rule from then on
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_PLAY_STELLAR_PHASE_POLICY_H_
