/*
 * Keeps sessions by local cid. Register moves the shared pointer into its slot and records the cid
 * in the active set or in the two passive indexes; Remove takes those entries out again and lowers
 * the matching "now" counter. A lookup by peer goes from an index to a cid and from there to the
 * slot. PushBacklog goes through Register, so a session waiting for an accept already occupies its
 * slot.
 */
#include "quendix/zqp/session_table.h"

#include <algorithm>

#include "quendix/zqp/config.h"
#include "quendix/zqp/packet_stats.h"

namespace zqp {

// One slot for each uint16_t value, so indexing with a cid needs no range check.
SessionTable::SessionTable() : slots_(65536) {}

SessionTable::~SessionTable() = default;

int SessionTable::Register(std::shared_ptr<SessionBase> s) {
  uint16_t c = s->local_cid();
  if (slots_[c]) return -1;
  bool v6 = s->peer_address().ip.IsV6();
  PacketStats& stats = PacketStats::Instance();
  if (!s->is_passive()) {
    active_.insert(c);
    stats.Add(v6, PacketStats::kActiveNow);
    stats.Add(v6, PacketStats::kActiveOpened);
  } else {
    stats.Add(v6, PacketStats::kPassiveNow);
    stats.Add(v6, PacketStats::kPassiveOpened);
    pairs_[{s->remote_pid(), s->remote_cid()}] = c;
    peers_[s->remote_pid()].insert(c);
  }
  slots_[c] = std::move(s);
  return 0;
}

int SessionTable::PushBacklog(std::shared_ptr<SessionBase> s) {
  // Checked before Register, so a full backlog leaves no slot, index or counter to undo.
  if (backlog_.size() >= Config::Instance().GetMaxHsBL()) return -1;
  // Read before the move below, which leaves s empty.
  uint16_t c = s->local_cid();
  if (Register(std::move(s)) != 0) return -1;
  backlog_.push_back(c);
  return 0;
}

uint16_t SessionTable::PopBacklog() {
  if (backlog_.empty()) return 0;
  uint16_t c = backlog_.back();
  backlog_.pop_back();
  return c;
}

int SessionTable::Remove(uint16_t c) {
  if (!slots_[c]) return -1;
  // Keeps the session alive to the end of the function: its address, pid and remote cid are still
  // needed to find the index entries.
  std::shared_ptr<SessionBase> s = std::move(slots_[c]);
  slots_[c].reset();
  // A closed session no longer waits for an accept; leaving its cid queued
  // would fill the backlog for good.
  backlog_.erase(std::remove(backlog_.begin(), backlog_.end(), c), backlog_.end());
  bool v6 = s->peer_address().ip.IsV6();
  PacketStats& stats = PacketStats::Instance();
  if (s->is_passive()) {
    stats.Add(v6, PacketStats::kPassiveNow, -1);
    stats.Add(v6, PacketStats::kPassiveClosed);
    pairs_.erase({s->remote_pid(), s->remote_cid()});
    auto it = peers_.find(s->remote_pid());
    if (it == peers_.end() || it->second.erase(c) == 0) return -1;
    if (it->second.empty()) peers_.erase(it);
    return 0;
  }
  stats.Add(v6, PacketStats::kActiveNow, -1);
  stats.Add(v6, PacketStats::kActiveClosed);
  active_.erase(c);
  return 0;
}

std::shared_ptr<SessionBase> SessionTable::FindPassive(const std::string& pid,
                                                       uint16_t remote_cid) const {
  auto it = pairs_.find({pid, remote_cid});
  if (it == pairs_.end()) return nullptr;
  return slots_[it->second];
}

std::set<uint16_t> SessionTable::PassiveCids(const std::string& pid) {
  auto it = peers_.find(pid);
  if (it == peers_.end()) return {};
  if (it->second.empty()) {
    peers_.erase(it);
    return {};
  }
  return it->second;
}

}  // namespace zqp
