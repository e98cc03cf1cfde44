#ifndef QUENDIX_SRC_CORE_DRIP_MDRIP_PEER_POOL_H_
#define QUENDIX_SRC_CORE_DRIP_MDRIP_PEER_POOL_H_

#include <algorithm>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quendix/src/core/swarm/drip_peer_info.h"

namespace zq {

// The rules of the M-Drip pool that need no peer objects.
class MDripPoolRules {
 public:
  // What a close code does to the host: whether it blocks (for now, or for
  // the task's life) and the failed-peer category it is counted in.
  enum Block : int { kNoBlock = 0, kBlockForNow = 1, kBlockForLife = 2 };
  struct CloseRule {
    int category;
    Block block;
  };
  static CloseRule ClassifyClose(int32_t code);

  // The started supply a recruitment pass walks to. While the task is still
  // opening, more peers than the target are started as not every connection
  // is expected to succeed.
  static uint64_t RecruitWalk(uint64_t target, bool opening, double connect_success_ratio);

  // A prepared peer as the ordering sees it.
  struct Rank {
    std::string host;
    uint64_t rate;
    uint64_t handshake;
  };
  // Higher average rate first when both rates are known and differ, else the
  // shorter handshake; peers equal under both keep their order.
  static void Order(std::vector<Rank>* ranks);
};

// The four stages of an M-Drip task's peers and the moves between them:
// candidate (admitted, not started), applying (started, handshaking),
// prepared (ready) and downloading (serving the request), each stage with
// its supply, the sum of its peers' CPPC. A host is in at most one stage;
// hosts blocked for now or for good are not admitted.
//
// The pool only keeps and moves peers; the task starts them, asks them for
// pieces, counts their statistics and retires the ones taken out. Peer is
// DripPeer in the task; the pool reads its peer_info_ (hostname, cppc),
// outstanding_chunks_, handshake_cost_ and GetAverageRate(), so tests drive
// it with plain records.
template <class Peer>
class MDripPeerPool : public MDripPoolRules {
 public:
  using PeerPtr = std::unique_ptr<Peer>;
  using Stage = std::map<std::string, PeerPtr>;

  // -> candidate, at the back or the front. Refused (make is not called)
  // when the host is a candidate, started or blocked.
  template <class Make>
  bool AddCandidate(const DripPeerInfo& entry, bool at_back, Make&& make) {
    if (!Admits(entry.hostname)) return false;
    PeerPtr peer = make(entry);
    candidate_supply_ += entry.cppc;
    if (at_back) {
      candidates_.push_back(std::move(peer));
    } else {
      candidates_.push_front(std::move(peer));
    }
    return true;
  }

  // candidate -> applying: the next candidate to start while the started
  // supply is below walk; null when none is left or the walk is reached. A
  // candidate whose host is already applying is dropped on the way.
  Peer* StartNext(uint64_t walk) {
    while (!candidates_.empty() && StartedSupply() < walk) {
      PeerPtr peer = std::move(candidates_.front());
      candidates_.pop_front();
      const std::string host = peer->peer_info_.hostname;
      candidate_supply_ -= std::min<uint64_t>(candidate_supply_, peer->peer_info_.cppc);
      if (applying_.count(host) != 0) continue;  // never started: destroyed at once
      applying_supply_ += peer->peer_info_.cppc;
      Peer* raw = peer.get();
      applying_[host] = std::move(peer);
      return raw;
    }
    return nullptr;
  }

  // applying -> prepared; null when the host is not applying.
  Peer* Prepare(const std::string& host) {
    return Move(&applying_, &applying_supply_, &prepared_, &prepared_supply_, host);
  }
  // prepared -> downloading; null when the host is not prepared.
  Peer* Download(const std::string& host) {
    return Move(&prepared_, &prepared_supply_, &downloading_, &download_supply_, host);
  }
  // A peer taken out of prepared whose request went out -> downloading.
  Peer* AddDownloading(PeerPtr peer) {
    return Put(&downloading_, &download_supply_, std::move(peer));
  }
  // downloading -> prepared, every peer.
  void ReturnDownloading() {
    for (auto& [host, peer] : downloading_) {
      prepared_supply_ += peer->peer_info_.cppc;
      prepared_[host] = std::move(peer);
    }
    downloading_.clear();
    download_supply_ = 0;
  }

  // Out of a stage; null when the host is not there.
  PeerPtr TakeApplying(const std::string& host) {
    return Take(&applying_, &applying_supply_, host);
  }
  PeerPtr TakePrepared(const std::string& host) {
    return Take(&prepared_, &prepared_supply_, host);
  }
  // Out of downloading, the host blocked for now whatever the close code;
  // null when the host is not downloading.
  PeerPtr Fire(const std::string& host) {
    auto it = downloading_.find(host);
    if (it == downloading_.end()) return nullptr;
    temp_blocked_.insert(host);
    PeerPtr peer = std::move(it->second);
    download_supply_ -= std::min<uint64_t>(download_supply_, peer->peer_info_.cppc);
    downloading_.erase(it);
    return peer;
  }

  // Takes each prepared peer that still owes pieces of an earlier request
  // out, in host order, and hands it to replace(PeerPtr). False when an
  // entry has no peer object.
  template <class Replace>
  bool RecycleUnfinished(Replace&& replace) {
    for (auto it = prepared_.begin(); it != prepared_.end();) {
      if (it->second == nullptr) return false;
      if (it->second->outstanding_chunks_.empty()) {
        ++it;
        continue;
      }
      PeerPtr peer = std::move(it->second);
      prepared_supply_ -= std::min<uint64_t>(prepared_supply_, peer->peer_info_.cppc);
      it = prepared_.erase(it);
      replace(std::move(peer));
    }
    return true;
  }

  // Blocks the host as its close code says; "for now" only when defective
  // peers are to be blocked.
  CloseRule Block(const std::string& host, int32_t code, bool block_defective) {
    const CloseRule rule = ClassifyClose(code);
    if (rule.block == kBlockForNow && block_defective) temp_blocked_.insert(host);
    if (rule.block == kBlockForLife) blocked_.insert(host);
    return rule;
  }
  // A new request forgives the hosts blocked for now.
  void ClearTempBlocked() { temp_blocked_.clear(); }

  // The prepared peers, best first.
  std::vector<Rank> RankPrepared() const {
    std::vector<Rank> ranks;
    for (const auto& [host, peer] : prepared_) {
      ranks.push_back({host, peer->GetAverageRate(), peer->handshake_cost_});
    }
    Order(&ranks);
    return ranks;
  }

  bool Admits(const std::string& host) const {
    for (const auto& c : candidates_) {
      if (c->peer_info_.hostname == host) return false;
    }
    return applying_.count(host) == 0 && prepared_.count(host) == 0 &&
           downloading_.count(host) == 0 && temp_blocked_.count(host) == 0 &&
           blocked_.count(host) == 0;
  }
  // The started stage's peer for host, or null.
  Peer* FindStarted(const std::string& host) const {
    for (const Stage* stage : {&applying_, &prepared_, &downloading_}) {
      auto it = stage->find(host);
      if (it != stage->end()) return it->second.get();
    }
    return nullptr;
  }
  Peer* FindPrepared(const std::string& host) const { return Find(prepared_, host); }
  Peer* FindDownloading(const std::string& host) const { return Find(downloading_, host); }

  const std::list<PeerPtr>& candidates() const { return candidates_; }
  const Stage& applying() const { return applying_; }
  const Stage& prepared() const { return prepared_; }
  const Stage& downloading() const { return downloading_; }
  const std::set<std::string>& temp_blocked() const { return temp_blocked_; }
  const std::set<std::string>& blocked() const { return blocked_; }

  uint64_t candidate_supply() const { return candidate_supply_; }
  uint64_t applying_supply() const { return applying_supply_; }
  uint64_t prepared_supply() const { return prepared_supply_; }
  uint64_t download_supply() const { return download_supply_; }
  uint64_t StartedSupply() const { return applying_supply_ + prepared_supply_ + download_supply_; }
  uint64_t TotalSupply() const { return candidate_supply_ + StartedSupply(); }

 private:
  static Peer* Find(const Stage& stage, const std::string& host) {
    auto it = stage.find(host);
    return it == stage.end() ? nullptr : it->second.get();
  }
  static PeerPtr Take(Stage* stage, uint64_t* supply, const std::string& host) {
    auto it = stage->find(host);
    if (it == stage->end()) return nullptr;
    PeerPtr peer = std::move(it->second);
    *supply -= std::min<uint64_t>(*supply, peer->peer_info_.cppc);
    stage->erase(it);
    return peer;
  }
  static Peer* Put(Stage* stage, uint64_t* supply, PeerPtr peer) {
    Peer* raw = peer.get();
    *supply += raw->peer_info_.cppc;
    (*stage)[raw->peer_info_.hostname] = std::move(peer);
    return raw;
  }
  static Peer* Move(Stage* from, uint64_t* from_supply, Stage* to, uint64_t* to_supply,
                    const std::string& host) {
    PeerPtr peer = Take(from, from_supply, host);
    return peer == nullptr ? nullptr : Put(to, to_supply, std::move(peer));
  }

  std::list<PeerPtr> candidates_;  // admission order
  Stage applying_;
  Stage prepared_;
  Stage downloading_;
  uint64_t candidate_supply_ = 0;
  uint64_t applying_supply_ = 0;
  uint64_t prepared_supply_ = 0;
  uint64_t download_supply_ = 0;
  std::set<std::string> temp_blocked_;  // until a request forgives them
  std::set<std::string> blocked_;       // for the task's life
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_DRIP_MDRIP_PEER_POOL_H_
