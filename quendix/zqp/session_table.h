// The context's session tables: 65536 slots indexed by local cid (the slot
// is the table's ownership), the active set, the passive indexes and the
// accept backlog.
#ifndef QUENDIX_ZQP_SESSION_TABLE_H_
#define QUENDIX_ZQP_SESSION_TABLE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quendix/zqp/session_base.h"

namespace zqp {

class SessionTable {
 public:
  SessionTable();
  ~SessionTable();

  int Register(std::shared_ptr<SessionBase> s);     // 0, or -1 when the slot is taken
  int PushBacklog(std::shared_ptr<SessionBase> s);  // 0, or -1 (full or slot taken)
  uint16_t PopBacklog();                            // 0 when empty
  int Remove(uint16_t cid);
  std::shared_ptr<SessionBase> Get(uint16_t cid) const { return slots_[cid]; }
  std::shared_ptr<SessionBase> FindPassive(const std::string& pid, uint16_t remote_cid) const;
  std::set<uint16_t> PassiveCids(const std::string& pid);
  const std::set<uint16_t>& active() const { return active_; }
  size_t backlog_size() const { return backlog_.size(); }

 private:
  std::vector<std::shared_ptr<SessionBase>> slots_;  // 65536 entries
  std::set<uint16_t> active_;
  std::map<std::pair<std::string, uint16_t>, uint16_t> pairs_;  // (pid, remote cid) -> cid
  std::map<std::string, std::set<uint16_t>> peers_;             // pid -> passive cids
  std::vector<uint16_t> backlog_;
};

}  // namespace zqp

#endif  // QUENDIX_ZQP_SESSION_TABLE_H_
