/*
 * Payloads enter through Insert, which appends the next expected seq to ready_ or parks a later
 * one in ooo_. Read takes one message from the front of ready_, and turns to ooo_ only when that
 * finds nothing complete and read_unordered_ is set. Ordered reads advance the oldest unread seq
 * and with it Flow(), so reading is what lets the peer send further. Each read measures before it
 * copies, so a refused one loses no data.
 */
#include "quendix/zqp/rcv_buffer.h"

#include <cstring>
#include <limits>

#include "quendix/zqp/result.h"

namespace zqp {
namespace {

// The low two bits place a payload in its message: 0 whole, 1 first, 2 middle, 3 last.
uint8_t Frag(const proto::PayloadData& p) { return p.flags & 3u; }

}  // namespace

bool RcvBuffer::Insert(std::unique_ptr<proto::PayloadData> p) {
  uint32_t seq = p->seq;
  if (seq > Flow() || seq < next_) return false;
  if (seq == next_) {
    ready_.push_back(std::move(p));
    ++next_;
    // With 4, 5 and 7 held, the arrival of 3 brings 4 and 5 over as well and leaves next_ at 6; 7
    // goes on waiting.
    while (!ooo_.empty() && ooo_.begin()->first == next_) {
      ready_.push_back(std::move(ooo_.begin()->second));
      ooo_.erase(ooo_.begin());
      ++next_;
    }
    return true;
  }
  // The held entry may already have been emptied by ReadUnordered; putting a repeat in its place
  // would deliver that message twice.
  ooo_.emplace(seq, std::move(p));  // an existing entry stays
  return false;
}

uint32_t RcvBuffer::Flow() const {
  // With nothing unread the window counts from the last seq taken in order: window_ 512 and next_
  // 6 give 517.
  if (ready_.empty()) return window_ + next_ - 1;
  return window_ + ready_.front()->seq;
}

std::vector<uint32_t> RcvBuffer::Selective() const {
  std::vector<uint32_t> out;
  out.reserve(ooo_.size());
  for (const auto& kv : ooo_) out.push_back(kv.first);
  return out;
}

bool RcvBuffer::SetFlowRcvBuf(uint32_t window) {
  // A zero window would put Flow() at 0 before the first payload, and Insert would refuse even seq
  // 1.
  if (Cum() != 0 || window == 0) return false;
  window_ = window;
  return true;
}

int RcvBuffer::Read(void* buffer, size_t size) {
  if (!buffer || size == 0) return kBadArgument;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  int r = ReadOrdered(out, size);
  if (r == kNothingToRead && read_unordered_) return ReadUnordered(out, size);
  return r;
}

int RcvBuffer::ReadOrdered(uint8_t* out, size_t size) {
  while (!ready_.empty()) {
    if (ready_.front()->data.empty()) {
      ready_.pop_front();
      continue;
    }
    switch (Frag(*ready_.front())) {
      case 0: return ReadWhole(out, size);
      case 1: return ReadFragments(out, size);
      default: return kFragmentOrder;
    }
  }
  return kNothingToRead;
}

int RcvBuffer::ReadWhole(uint8_t* out, size_t size) {
  const std::string& d = ready_.front()->data;
  if (size < d.size() || d.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return kBadArgument;
  }
  std::memcpy(out, d.data(), d.size());
  int n = static_cast<int>(d.size());
  ready_.pop_front();
  return n;
}

int RcvBuffer::ReadFragments(uint8_t* out, size_t size) {
  size_t sum = 0, count = 0;
  bool complete = false;
  // This pass only measures; pieces leave the queue once the total size and the end of the message
  // are known.
  for (size_t i = 0; i < ready_.size(); ++i) {
    const proto::PayloadData& p = *ready_[i];
    uint8_t f = Frag(p);
    if (i > 0 && f != 2 && f != 3) return kFragmentOrder;
    sum += p.data.size();
    ++count;
    if (f == 3) {
      complete = true;
      break;
    }
  }
  if (size < sum || sum > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return kBadArgument;
  }
  if (!complete) return kNothingToRead;
  size_t off = 0;
  for (size_t i = 0; i < count; ++i) {
    const std::string& d = ready_.front()->data;
    std::memcpy(out + off, d.data(), d.size());
    off += d.size();
    ready_.pop_front();
  }
  return static_cast<int>(sum);
}

int RcvBuffer::ReadUnordered(uint8_t* out, size_t size) {
  std::vector<proto::PayloadData*> parts;  // the message found, in seq order
  std::vector<proto::PayloadData*> cand;
  uint32_t last = 0;
  for (auto& kv : ooo_) {
    proto::PayloadData* p = kv.second.get();
    if (p->data.empty()) continue;
    uint8_t f = Frag(*p);
    if (f == 0) {
      parts.assign(1, p);
      break;
    }
    if (f == 1) {
      cand.assign(1, p);
      last = kv.first;
      continue;
    }
    if (cand.empty()) continue;
    // Pieces join only with consecutive seqs. With 7 (first), 8 (middle), 10 (last) and 11 (whole)
    // held, 10 drops the candidate and 11 is the message found.
    if (kv.first != last + 1) {
      cand.clear();
      continue;
    }
    cand.push_back(p);
    last = kv.first;
    if (f == 3) {
      parts = std::move(cand);
      break;
    }
  }
  if (parts.empty()) return kNothingToRead;
  size_t sum = 0;
  for (const proto::PayloadData* p : parts) sum += p->data.size();
  if (size < sum || sum > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return kBadArgument;
  }
  size_t off = 0;
  for (proto::PayloadData* p : parts) {
    std::memcpy(out + off, p->data.data(), p->data.size());
    off += p->data.size();
    // Emptied in place: the seq stays held (and acknowledged) until the gap
    // closes, when the ordered read discards it.
    std::string().swap(p->data);
  }
  return static_cast<int>(sum);
}

}  // namespace zqp
