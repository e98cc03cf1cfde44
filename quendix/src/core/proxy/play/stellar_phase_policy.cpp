/*
 * Decides which download phase a task is in and turns that phase into the source to ask and the
 * number of units to request. BeginRequest restarts the play clock, ChooseStart picks the opening
 * phase, and Update then re-decides by player buffer, by bytes or by media time. The player's
 * reports arrive between updates and change the state those rules read. prepared_ms_ is shared by
 * all of them: zero means playback has not yet got going, and the opening rules apply until it is
 * stamped.
 */
#include "quendix/src/core/proxy/play/stellar_phase_policy.h"

#include <utility>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/config/play_config.h"
#include "quendix/src/core/proxy/play/play_numbers.h"

namespace zq {
namespace {

using play::Sub;
using play::U;
using play::U64;

int PhaseNumber(StellarPhase p) { return static_cast<int>(p); }

}  // namespace

StellarPhasePolicy::StellarPhasePolicy(std::string tag, const PlayConfig& config)
    : tag_(std::move(tag)), config_(config) {}

// Forgets the last request's position reports but keeps prepared_ms_ and the buffer mode, so a
// later request on a prepared task does not go back to the opening phase.
void StellarPhasePolicy::BeginRequest(uint64_t now_ms) {
  play_start_ms_ = now_ms;
  first_pos_ms_ = 0;
  player_pos_ = 0;
}

void StellarPhasePolicy::ChooseStart(const StellarPhaseInputs& in, bool continuing) {
  // Zero means "not prepared", so the added 1 keeps the stamp non-zero even if the clock reads 0.
  if (config_.init_phase_time == 0 && prepared_ms_ == 0) prepared_ms_ = in.now_ms + 1;
  phase_ = prepared_ms_ != 0 ? StellarPhase::kCdn : StellarPhase::kCdnFirst;
  // Update returns at once for a preload, so this phase holds for as long as the input says
  // preload.
  if (in.preload) {
    phase_ = StellarPhase::kCdnSlow;
    return;
  }
  if (!continuing) return;
  // Type 0 lets the normal rules decide at once, type 1 takes the configured phase, and any other
  // value keeps the phase chosen above.
  const int type = config_.continue_request_select_phase_type;
  if (type == 0) {
    Update(in);
  } else if (type == 1) {
    const int crp = config_.continue_request_phase;
    // The unsigned cast turns a negative setting into a huge number, so one comparison rejects
    // both ends. A rejected value, 3 included, leaves the phase as it was.
    if (static_cast<uint32_t>(crp) <= 7 && crp != 3) phase_ = static_cast<StellarPhase>(crp);
  }
  ZLOG(lm::kDebug, "%s continue request, select type = %d, task_phase = %d", tag_.c_str(), type,
       PhaseNumber(phase_));
}

// A single buffer report switches the task to ByBuffer, which then wins over the other two rules.
// Bytes serve only when the header failed and no media times can be had.
void StellarPhasePolicy::Update(const StellarPhaseInputs& in) {
  if (in.preload) return;
  if (buffer_mode_) {
    ByBuffer(in);
  } else if (in.header_failed) {
    ByBytes(in);
  } else {
    ByTime(in);
  }
}

// Measures the lead in bytes. With piece counts of 10, 20 and 40, 30 units downloaded from offset
// 0, 8 sent and 3 pending, the player holds 5, the lead is 25, and the phase is kPeer.
void StellarPhasePolicy::ByBytes(const StellarPhaseInputs& in) {
  const uint64_t pending = in.pending;
  const uint64_t unit = in.unit;
  // The pending bytes may include the head: never below 0.
  const uint64_t at_player = Sub(in.send_offset, pending);
  const uint64_t downloaded = Sub(in.down_offset, in.start_offset);
  const uint64_t prepared_bytes = U64(config_.cdn_phase_piece_count) * unit;
  // Until the first prepared_bytes are in, the current phase stays untouched.
  if (prepared_ms_ == 0) {
    if (downloaded < prepared_bytes) return;
    prepared_ms_ = in.now_ms;
  }
  StellarPhase phase = StellarPhase::kCdn;
  if (downloaded > prepared_bytes) {
    const uint64_t ahead = Sub(in.down_offset, at_player);
    if (ahead <= U64(config_.cdn_peer_phase_piece_count) * unit) {
      phase = StellarPhase::kCdnPeer;
    } else if (ahead > U64(config_.peer_phase_piece_count) * unit) {
      phase = StellarPhase::kHold;
    } else {
      phase = StellarPhase::kPeer;
    }
  }
  if (phase == phase_) return;
  ZLOG(lm::kDebug,
       "%s common update play old %d, new %d, start offset %llu, down offset %llu, send offset "
       "%llu, retry %d, send buffer %llu",
       tag_.c_str(), PhaseNumber(phase_), PhaseNumber(phase), U(in.start_offset),
       U(in.down_offset), U(at_player), in.retry, U(pending));
  phase_ = phase;
}

// Compares media times: diff is how far the download leads the player, ahead how far it leads what
// was sent. The play position is the last reported one, or a wall-clock estimate until a report
// has shown movement.
void StellarPhasePolicy::ByTime(const StellarPhaseInputs& in) {
  const uint64_t now = in.now_ms;
  const uint64_t pending = in.pending;
  play_time_ = Sub(now, play_start_ms_) + in.start_time;
  const uint64_t send_time = in.send_time;
  const uint64_t download_time = in.download_time;
  const uint64_t ahead = Sub(download_time, send_time);
  uint64_t play = 0;
  if (first_pos_ms_ != 0) {
    play = player_pos_;
  } else {
    // The estimate never passes what was sent or received.
    for (uint64_t limit : {send_time, download_time}) {
      // Moves the clock's start forward by the excess, so the estimate stalls along with the data.
      // Started at 1000 with now 6000 and start_time 0, it reads 5000; a limit of 3000 moves the
      // start to 3000 and the estimate to 3000.
      if (play_time_ > limit) {
        play_start_ms_ += play_time_ - limit;
        play_time_ = in.start_time + Sub(now, play_start_ms_);
      }
    }
    play = play_time_;
  }
  const int64_t cdn_time = config_.cdn_phase_time;
  const int64_t cdn_peer_time = config_.cdn_peer_phase_time;
  const int64_t slow_time = config_.cdn_slow_phase_time;
  // A negative limit is never reached by le and always exceeded by gt. Without the sign check the
  // cast would make it a huge limit and reverse both answers.
  auto le = [](uint64_t v, int64_t limit) {
    return limit >= 0 && v <= static_cast<uint64_t>(limit);
  };
  auto gt = [](uint64_t v, int64_t limit) { return limit < 0 || v > static_cast<uint64_t>(limit); };
  StellarPhase phase = phase_;
  bool decided = false;
  bool with_report = first_pos_ms_ != 0;
  if (prepared_ms_ == 0) {
    const uint64_t buffered = Sub(send_time, play);
    if (first_pos_ms_ != 0) {
      // Even after the first report, li ms must pass before the full rules apply. Until then only
      // the sent but unplayed time chooses between holding and kCdnFirst.
      if (Sub(now, first_pos_ms_) > U64(config_.li)) {
        prepared_ms_ = now;
      } else {
        phase = gt(buffered, config_.init_phase_time) ? StellarPhase::kHold
                                                      : StellarPhase::kCdnFirst;
        decided = true;
      }
    } else if (gt(buffered, config_.init_phase_time)) {
      prepared_ms_ = now;
      with_report = false;
    } else {
      phase = StellarPhase::kCdnFirst;
      decided = true;
    }
  }
  if (!decided) {
    const uint64_t diff = Sub(download_time, play);
    const bool cache = in.buffer_cache;
    if (with_report) {
      // With a reported position, a short buffer is tested before the hold rule, so a player about
      // to run dry gets the CDN however far the download leads the sending. Without buffer_cache,
      // catching up with the sent data also counts as dry.
      if (play >= download_time || (play >= send_time && !cache) || le(diff, cdn_time)) {
        phase = StellarPhase::kCdn;
      } else if (le(diff, cdn_peer_time)) {
        // kCdnSlow also needs everything downloaded to have been sent. With limits of 5000, 10000
        // and 20000, play 10000 and both other times 22000, diff is 12000 and ahead 0, so it
        // applies; any unsent data passes the choice on to the hold and peer rules.
        phase = StellarPhase::kCdnPeer;
      } else if (le(diff, slow_time) && ahead == 0) {
        phase = StellarPhase::kCdnSlow;
      } else if (gt(ahead, config_.peer_phase_time) ||
                 (cache && gt(diff, config_.cache_peer_phase_time))) {
        phase = StellarPhase::kHold;
      } else {
        phase = gt(ahead, config_.peer_fast_phase_time) ? StellarPhase::kPeer
                                                        : StellarPhase::kPeerSlow;
      }
    } else {
      // On an estimated position the hold rule comes first. With play 10000, sent 11000,
      // downloaded 14000, peer_phase_time 2000 and cdn_phase_time 5000, this holds, while the
      // reported branch would choose kCdn.
      if (gt(ahead, config_.peer_phase_time) ||
          (cache && gt(diff, config_.cache_peer_phase_time))) {
        phase = StellarPhase::kHold;
      } else if (play >= download_time || (play >= send_time && !cache) || le(diff, cdn_time)) {
        phase = StellarPhase::kCdn;
      } else if (le(diff, cdn_peer_time)) {
        phase = StellarPhase::kCdnPeer;
      } else if (le(diff, slow_time)) {
        phase = StellarPhase::kCdnSlow;
      } else {
        phase = gt(ahead, config_.peer_fast_phase_time) ? StellarPhase::kPeer
                                                        : StellarPhase::kPeerSlow;
      }
    }
  }
  if (phase == phase_) return;
  ZLOG(lm::kDebug,
       "%s mp4 update play old %d, new %d, play_time %llu, ui_play_time %llu, download_time %llu, "
       "send_time %llu, retry %d, send buffer %llu",
       tag_.c_str(), PhaseNumber(phase_), PhaseNumber(phase), U(play_time_), U(player_pos_),
       U(download_time), U(send_time), in.retry, U(pending));
  phase_ = phase;
}

// Uses the buffer length the player reported in place of any play position. Nothing changes until
// prepared_ms_ is set.
void StellarPhasePolicy::ByBuffer(const StellarPhaseInputs& in) {
  const uint64_t pending = in.pending;
  const uint64_t at_player = Sub(in.send_offset, pending);
  if (prepared_ms_ == 0) return;
  const uint64_t b = player_buffer_;
  auto le = [](uint64_t v, int64_t limit) {
    return limit >= 0 && v <= static_cast<uint64_t>(limit);
  };
  StellarPhase phase = StellarPhase::kCdn;
  if (le(b, config_.cdn_phase_time)) {
    phase = StellarPhase::kCdn;
  } else if (le(b, config_.cdn_peer_phase_time)) {
    // If the buffer fits this limit but data is still on its way to the player, the tests below
    // decide, so the outcome may be kPeerSlow, kPeer or kHold.
    phase = StellarPhase::kCdnPeer;
  } else if (le(b, config_.cdn_slow_phase_time) && in.down_offset <= at_player) {
    phase = StellarPhase::kCdnSlow;
  } else if (!le(b, config_.peer_phase_time)) {
    phase = StellarPhase::kHold;
  } else if (!le(b, config_.peer_fast_phase_time)) {
    phase = StellarPhase::kPeer;
  } else {
    phase = StellarPhase::kPeerSlow;
  }
  if (phase == phase_) return;
  ZLOG(lm::kDebug,
       "%s buffer update play old %d, new %d, player buffer %llu, down offset %llu, send offset "
       "%llu, retry %d, send buffer %llu",
       tag_.c_str(), PhaseNumber(phase_), PhaseNumber(phase), U(b), U(in.down_offset),
       U(at_player), in.retry, U(pending));
  phase_ = phase;
}

void StellarPhasePolicy::OnPlayerBuffer(uint64_t now_ms, uint64_t buffer_ms,
                                        uint64_t file_duration) {
  buffer_mode_ = true;
  player_buffer_ = buffer_ms;
  ZLOG(lm::kDebug, "%s set player buffer %llu, file duration %llu", tag_.c_str(), U(buffer_ms),
       U(file_duration));
  if (prepared_ms_ == 0 && buffer_ms > U64(config_.li)) {
    prepared_ms_ = now_ms;
    ZLOG(lm::kDebug, "%s set player buffer, player prepared %llu", tag_.c_str(), U(prepared_ms_));
  }
}

// Returns true only when the report was more than ppd away from the clock and the clock was
// restarted. With start_time 0, run 5000, a report of 3000 and ppd 1000, the gap of 2000 restarts
// it.
bool StellarPhasePolicy::OnPlayerPos(uint64_t now_ms, uint64_t position_ms, uint64_t start_time,
                                     uint64_t file_duration) {
  const uint64_t now = now_ms;
  player_pos_ = position_ms;
  const uint64_t run = Sub(now, play_start_ms_);
  ZLOG(lm::kDebug, "%s set player pos %llu, play start %llu, run %llu, file duration %llu",
       tag_.c_str(), U(position_ms), U(start_time), U(run), U(file_duration));
  // The position is already stored here, but without a known duration, or beyond it, the report
  // neither marks the player prepared nor moves the clock.
  if (file_duration == 0 || position_ms > file_duration) return false;
  const uint64_t played = Sub(position_ms, start_time);
  // A report still at the start does not count as the first one, so ByTime keeps estimating until
  // the player has really moved.
  if (first_pos_ms_ == 0 && played > 0) {
    first_pos_ms_ = now;
    ZLOG(lm::kDebug, "%s set player pos, first set %llu", tag_.c_str(), U(first_pos_ms_));
  }
  if (prepared_ms_ == 0 && played > U64(config_.li)) {
    prepared_ms_ = now;
    ZLOG(lm::kDebug, "%s set player pos, player prepared %llu", tag_.c_str(), U(prepared_ms_));
  }
  play_time_ = start_time + run;
  ZLOG(lm::kDebug, "%s set player pos %llu, old play pos %llu", tag_.c_str(), U(position_ms),
       U(play_time_));
  const uint64_t off =
      play_time_ > position_ms ? play_time_ - position_ms : position_ms - play_time_;
  if (off <= U64(config_.ppd)) return false;
  play_time_ = position_ms;
  play_start_ms_ = now;
  ZLOG(lm::kDebug, "%s set player pos adjust pos, ori play time %llu, start %llu", tag_.c_str(),
       U(play_time_), U(play_start_ms_));
  return true;
}

StellarAsk StellarPhasePolicy::Ask() const {
  switch (phase_) {
    case StellarPhase::kCdn:
      return config_.enable_p2p_precedence_cdn ? StellarAsk::kP2PThenCdn
                                               : StellarAsk::kCloseP2PThenCdn;
    case StellarPhase::kCdnPeer:
    case StellarPhase::kCdnSlow:
    case StellarPhase::kPeerSlow:
      return StellarAsk::kP2PThenCdn;
    case StellarPhase::kPeer:
      return StellarAsk::kP2P;
    case StellarPhase::kCdnFirst:
      return StellarAsk::kCdn;
    case StellarPhase::kHold:
    case StellarPhase::kCheckOnly:
      break;
  }
  return StellarAsk::kNothing;
}

// Differs from Ask on purpose of use: kCheckOnly requests nothing there but still passes here,
// while kCdn passes only with cdn_use_peer.
bool StellarPhasePolicy::ChecksPeer() const {
  if (config_.http_cdn_only || phase_ == StellarPhase::kHold || phase_ == StellarPhase::kCdnFirst) {
    return false;
  }
  return phase_ != StellarPhase::kCdn || config_.cdn_use_peer;
}

uint64_t StellarPhasePolicy::CdnUnits(bool preload) const {
  if (preload) return U64(config_.preload_cdn_req_count);
  switch (phase_) {
    case StellarPhase::kCdnFirst:
      return U64(config_.cdn_phase_cdn_first_req_count);
    case StellarPhase::kCdn:
      return U64(config_.cdn_phase_cdn_req_count);
    case StellarPhase::kCdnPeer:
      return U64(config_.cdn_peer_phase_cdn_req_count);
    case StellarPhase::kCdnSlow:
      return U64(config_.cdn_slow_phase_cdn_req_count);
    // Also covers the phases for which Ask requests nothing, so a result here does not mean a CDN
    // request is due.
    default:
      return U64(config_.peer_phase_cdn_req_count);
  }
}

uint64_t StellarPhasePolicy::PeerUnits() const {
  uint64_t units = U64(config_.chunk_req_count);
  // Integer division rounds down: 5 becomes 2, and a configured 1 becomes 0.
  if (phase_ == StellarPhase::kCdnPeer) units /= 2;
  return units;
}

// Takes the phase held before the update and is true only on the change into kCdn, not while
// staying in it.
bool StellarPhasePolicy::ClosesP2P(StellarPhase old) const {
  return phase_ == StellarPhase::kCdn && old != StellarPhase::kCdn &&
         !config_.enable_force_continue_request;
}

}  // namespace zq
