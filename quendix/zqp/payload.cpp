/*
 * Turns payload values into wire bytes and back, and renders them as one-line text. An Encode runs
 * a Writer over the caller's buffer, gives up with -1 at the first field that cannot be written,
 * and otherwise returns the byte count, while protected_len_ tells the packet layer how many
 * leading bytes its checksum and mask cover. A Decode runs a Reader over the received bytes in the
 * same field order, so the two must change together. A failed Decode can leave earlier fields
 * already overwritten, so the object's contents mean nothing after -1.
 */
#include "quendix/zqp/payload.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "quendix/zqp/util.h"
#include "quendix/zqp/wire.h"

namespace zqp {
namespace proto {
namespace {

// The covered length ends up in the one-byte Header::sec, so it saturates: 40 stays 40, 300
// becomes 255.
uint64_t Cap255(size_t n) { return std::min<size_t>(n, 255); }
int Written(const uint8_t* start, const Writer& w) { return static_cast<int>(w.p - start); }

// Cuts at the first zero byte, so "ab\0cd" gives "ab"; strnlen keeps the scan within the string's
// own size.
std::string TextUpToZero(const std::string& s) {
  return std::string(s.c_str(), strnlen(s.c_str(), s.size()));
}

// The && chain fixes the wire order and stops at the first field that does not fit;
// DecodeHelloFields must read in exactly this order.
bool EncodeHelloFields(Writer* w, const PayloadIHello& h) {
  return WriteU8(w, h.io_mode) && WriteU8(w, h.src_nat) && WriteU8(w, h.dst_nat) &&
         WriteStr(w, h.src_pid) && WriteStr(w, h.dst_pid) && WriteStr(w, h.msg);
}

bool DecodeHelloFields(Reader* r, PayloadIHello* h) {
  return ReadU8(r, &h->io_mode) && ReadU8(r, &h->src_nat) && ReadU8(r, &h->dst_nat) &&
         ReadStr(r, &h->src_pid) && ReadStr(r, &h->dst_pid) && ReadStr(r, &h->msg);
}

}  // namespace

// IHello --------------------------------------------------------------------

int PayloadIHello::Encode(uint8_t* out, size_t room) {
  Writer w{out, room};
  if (!EncodeHelloFields(&w, *this)) return -1;
  // Only the covered length is capped; the return value below stays the full length, even above
  // 255.
  protected_len_ = Cap255(Written(out, w));
  return Written(out, w);
}

int PayloadIHello::Decode(const uint8_t* data, size_t size) {
  Reader r{data, size};
  // && binds tighter than ?:, so success needs both readable fields and no byte left over.
  return DecodeHelloFields(&r, this) && r.left == 0 ? 0 : -1;
}

std::string PayloadIHello::Describe() const {
  return Format("IHello[io_mode:%u|nat:%u->%u|pid:%s->%s|msg:%s]", io_mode, src_nat, dst_nat,
                src_pid.c_str(), dst_pid.c_str(), TextUpToZero(msg).c_str());
}

// RHello --------------------------------------------------------------------

int PayloadRHello::Encode(uint8_t* out, size_t room) {
  Writer w{out, room};
  if (!WriteU8(&w, src_nat) || !WriteStr(&w, src_pid) || !WriteStr(&w, dst_pid)) return -1;
  protected_len_ = Cap255(Written(out, w));
  return Written(out, w);
}

int PayloadRHello::Decode(const uint8_t* data, size_t size) {
  Reader r{data, size};
  bool ok = ReadU8(&r, &src_nat) && ReadStr(&r, &src_pid) && ReadStr(&r, &dst_pid);
  return ok && r.left == 0 ? 0 : -1;
}

std::string PayloadRHello::Describe() const {
  return Format("RHello[%s->%s|src_nat:%u]", src_pid.c_str(), dst_pid.c_str(), src_nat);
}

// FIHello -------------------------------------------------------------------

int PayloadFIHello::Encode(uint8_t* out, size_t room) {
  Writer w{out, room};
  if (!WriteU16(&w, cid) || !WriteAddress(&w, caddr)) return -1;
  // The nested hello is written where the writer stopped. That does not move w, hence the addition
  // of n below: 9 bytes here and a 40-byte hello give 49.
  int n = hello.Encode(w.p, w.left);
  if (n < 0) return -1;
  int total = Written(out, w) + n;
  // Counted over the whole payload, since the hello's own protected_len_ knows nothing of the cid
  // and address before it.
  protected_len_ = Cap255(total);
  return total;
}

int PayloadFIHello::Decode(const uint8_t* data, size_t size) {
  Reader r{data, size};
  if (!ReadU16(&r, &cid) || !ReadAddress(&r, &caddr)) return -1;
  // The hello takes all the remaining bytes, and its own check for leftovers serves the whole
  // payload.
  return hello.Decode(r.p, r.left);
}

std::string PayloadFIHello::Describe() const {
  return Format("FIHello[cid:%u|caddr:%s|%s]", cid, caddr.ToText().c_str(),
                hello.Describe().c_str());
}

// EHello, Close, CloseAck ---------------------------------------------------

int PayloadEmpty::Encode(uint8_t*, size_t) {
  protected_len_ = 0;
  return 0;
}

int PayloadEmpty::Decode(const uint8_t*, size_t) { return 0; }

// Redirect ------------------------------------------------------------------

int PayloadRedirect::Encode(uint8_t* out, size_t room) {
  Writer w{out, room};
  // The count travels as 16 bits; without this check the cast below would silently shorten a
  // larger one.
  if (addresses.size() > UINT16_MAX) return -1;
  if (!WriteU8(&w, redirect_type) || !WriteU8(&w, nat) ||
      !WriteU16(&w, static_cast<uint16_t>(addresses.size()))) {
    return -1;
  }
  for (const Address& a : addresses) {
    if (!WriteAddress(&w, a)) return -1;
  }
  // The pid is on the wire only for a non-zero type, which is the condition Decode uses to decide
  // whether to read it.
  if (redirect_type != 0) {
    if (!WriteStr(&w, pid)) return -1;
    protected_len_ = Cap255(Written(out, w));
  }
  return Written(out, w);
}

int PayloadRedirect::Decode(const uint8_t* data, size_t size) {
  Reader r{data, size};
  uint16_t count = 0;
  if (!ReadU8(&r, &redirect_type) || !ReadU8(&r, &nat) || !ReadU16(&r, &count)) return -1;
  for (uint16_t i = 0; i < count; ++i) {
    Address a;
    if (!ReadAddress(&r, &a)) return -1;
    // The set drops repeats, so fewer addresses than count may remain.
    addresses.insert(a);
  }
  if (redirect_type == 0) return 0;  // trailing bytes are not looked at
  if (!ReadStr(&r, &pid)) return -1;
  return r.left == 0 ? 0 : -1;
}

std::string PayloadRedirect::Describe() const {
  std::string s = Format("Redirect[type:%s|pid:%s|nat:%u", redirect_type ? "replace" : "update",
                         pid.c_str(), nat);
  for (const Address& a : addresses) s += "|" + a.ToText();
  return s + "]";
}

// Ping, Pong, UpdateAddrAck, Reset ------------------------------------------

int PayloadByte::Encode(uint8_t* out, size_t room) {
  Writer w{out, room};
  if (!WriteU8(&w, value_)) return -1;
  protected_len_ = 1;
  return 1;
}

int PayloadByte::Decode(const uint8_t* data, size_t size) {
  Reader r{data, size};
  return ReadU8(&r, &value_) && r.left == 0 ? 0 : -1;
}

std::string PayloadPing::Describe() const { return Format("Ping[%u]", value_); }
std::string PayloadPong::Describe() const { return Format("Pong[%u]", value_); }
std::string PayloadUpdateAddrAck::Describe() const {
  return Format("UpdateAddrAck[id:%u]", value_);
}
// Any reason other than the two named constants, including the default 0, prints as "unknown".
std::string PayloadReset::Describe() const {
  const char* text = value_ == kResetNoDestinationCid ? "no matching connection for dst connection ID"
                     : value_ == kResetNoSourceCid    ? "no matching connection for src connection ID"
                                                      : "unknown";
  return Format("Reset[reason:%s]", text);
}

// Data ----------------------------------------------------------------------

int PayloadData::Encode(uint8_t* out, size_t room) {
  Writer w{out, room};
  if (!WriteU8(&w, flags) || !WriteVarint(&w, seq) || !WriteVarint(&w, data.size())) return -1;
  // Taken before the user bytes are written, so it measures only the flags, seq and length.
  int fields = Written(out, w);
  if (!WriteBytes(&w, data.data(), data.size())) return -1;
  int total = Written(out, w);
  // The fields plus one byte of user data; never more than was written, so
  // the checksum cannot cover bytes past the datagram.
  protected_len_ = std::min<uint64_t>(Cap255(fields + 1), static_cast<uint64_t>(total));
  return total;
}

int PayloadData::Decode(const uint8_t* in, size_t size) {
  Reader r{in, size};
  uint64_t len = 0;
  if (!ReadU8(&r, &flags) || !ReadVarint32(&r, &seq) || !ReadVarint(&r, &len)) return -1;
  if (len > r.left) return -1;  // bounded before the resize
  data.assign(reinterpret_cast<const char*>(r.p), static_cast<size_t>(len));
  // Only the remaining count is adjusted, because r.p is not read again; what is left then shows
  // whether bytes trail the data.
  r.left -= static_cast<size_t>(len);
  return r.left == 0 ? 0 : -1;
}

std::string PayloadData::Describe() const {
  // Flags 0x35 print as frag 1 (bits 0-1), res1 1 (bit 2) and rtx 3 (bits 4-7).
  return Format("Data[seq:%u|frag:%u|rtx:%u|res1:%u|len:%zu]", seq, flags & 3u, flags >> 4,
                (flags >> 2) & 1u, data.size());
}

// Raw -----------------------------------------------------------------------

int PayloadRaw::Encode(uint8_t* out, size_t room) {
  if (!data || length == 0) return -1;
  Writer w{out, room};
  if (!WriteU16(&w, length) || !WriteBytes(&w, data, length)) return -1;
  // Zero keeps the length field as well as the user bytes out of the checksum and mask.
  protected_len_ = 0;
  return Written(out, w);
}

int PayloadRaw::Decode(const uint8_t* in, size_t size) {
  Reader r{in, size};
  uint16_t len = 0;
  // The caller must set data and capacity before decoding. The received length is compared with
  // capacity before any byte is copied, so the copy cannot overrun the caller's buffer.
  if (!ReadU16(&r, &len) || !data || len > capacity) return -1;
  if (!ReadBytes(&r, data, len)) return -1;
  length = len;
  return r.left == 0 ? 0 : -1;
}

std::string PayloadRaw::Describe() const { return Format("Raw[len:%zu]", size_t{length}); }

// DataAck -------------------------------------------------------------------

std::vector<AckRange> PayloadDataAck::BuildRanges(const std::vector<uint32_t>& sel) {
  // Sorts runs by first seq without merging neighbours: {5, 6, 7, 10, 3, 4} closes runs 5x3, 10x1
  // and 3x2, and returns 3x2, 5x3, 10x1. Runs 3-4 and 5-7 stay separate because they were not
  // consecutive in the input.
  std::map<uint32_t, uint32_t> runs;
  bool open = false;
  AckRange run;
  for (uint32_t seq : sel) {
    // Widened to 64 bits so that a run ending at the largest 32-bit seq is not continued by seq 0.
    if (open && static_cast<uint64_t>(run.first) + run.count == seq) {
      ++run.count;
      continue;
    }
    if (open) runs[run.first] = run.count;
    run = AckRange{seq, 1};
    open = true;
  }
  // The loop stores a run only when the next one starts, so the last is still pending here; an
  // empty input has none.
  if (open) runs[run.first] = run.count;
  std::vector<AckRange> out;
  out.reserve(runs.size());
  for (const auto& kv : runs) out.push_back(AckRange{kv.first, kv.second});
  return out;
}

// Sums in 64 bits because several ranges can together name more than 32 bits hold; seqs in
// overlapping ranges count once per range.
uint64_t PayloadDataAck::SeqCount() const {
  uint64_t n = 0;
  for (const AckRange& r : ranges) n += r.count;
  return n;
}

int PayloadDataAck::Encode(uint8_t* out, size_t room) {
  Writer w{out, room};
  if (!WriteVarint(&w, delay) || !WriteVarint(&w, latest) || !WriteU8(&w, flags) ||
      !WriteVarint(&w, flow_ctr) || !WriteVarint(&w, cum) || !WriteVarint(&w, ranges.size())) {
    return -1;
  }
  for (const AckRange& r : ranges) {
    // Starts are sent relative to cum: with cum 100, a range of 2 from 103 goes out as 3, 2. Each
    // first must lie above cum, because Decode refuses an offset of 0.
    if (!WriteVarint(&w, static_cast<uint32_t>(r.first - cum)) || !WriteVarint(&w, r.count)) {
      return -1;
    }
  }
  protected_len_ = Cap255(Written(out, w));
  return Written(out, w);
}

int PayloadDataAck::Decode(const uint8_t* data, size_t size) {
  Reader r{data, size};
  uint16_t count = 0;
  if (!ReadVarint(&r, &delay) || !ReadVarint32(&r, &latest) || !ReadU8(&r, &flags) ||
      !ReadVarint32(&r, &flow_ctr) || !ReadVarint32(&r, &cum) || !ReadVarint16(&r, &count)) {
    return -1;
  }
  // Each range takes at least two bytes, so the count is bounded by the
  // datagram before anything is reserved.
  if (count > r.left / 2) return -1;
  ranges.clear();
  ranges.reserve(count);
  for (uint16_t i = 0; i < count; ++i) {
    uint32_t start = 0, n = 0;
    // An offset of 0 would name cum itself, and a count of 0 would break the AckRange rule that
    // count is at least 1.
    if (!ReadVarint32(&r, &start) || !ReadVarint32(&r, &n) || start == 0 || n == 0) return -1;
    uint64_t first = uint64_t{cum} + start;
    // Computed in 64 bits so the sum cannot wrap: with cum 4294967290 and start 5, a count of 1
    // ends exactly at 4294967295 and passes, while 2 is refused.
    if (first + n - 1 > UINT32_MAX) return -1;  // a range past the last seq
    ranges.push_back(AckRange{static_cast<uint32_t>(first), n});
  }
  return r.left == 0 ? 0 : -1;
}

std::string PayloadDataAck::Describe() const {
  std::string s = Format("Ack[delay:%llu|flow_ctr:%u|latest:%u|latest_rtx:%u|latest_res1:%u|cum:%u|sel:",
                         static_cast<unsigned long long>(delay), flow_ctr, latest, flags >> 4,
                         (flags >> 2) & 1u, cum);
  for (const AckRange& r : ranges) {
    // Both ends are inclusive, hence the -1: first 103 with count 2 prints [103-104].
    s += Format("[%u-%u]", r.first, static_cast<uint32_t>(r.first + r.count - 1));
  }
  return s + "]";
}

// NatRequest ----------------------------------------------------------------

int PayloadNatRequest::Encode(uint8_t* out, size_t room) {
  Writer w{out, room};
  if (!WriteU8(&w, req_type) || !WriteU8(&w, id) || !WriteU8(&w, action)) return -1;
  protected_len_ = 3;
  return 3;
}

// Checks only the length, which must be exactly three bytes; unknown types and actions pass
// through to the caller.
int PayloadNatRequest::Decode(const uint8_t* data, size_t size) {
  Reader r{data, size};
  bool ok = ReadU8(&r, &req_type) && ReadU8(&r, &id) && ReadU8(&r, &action);
  return ok && r.left == 0 ? 0 : -1;
}

std::string PayloadNatRequest::Describe() const {
  const char* action_text = action == 1                  ? "origin"
                            : action == kNatActionChange ? "change"
                            : action == kNatActionBoth   ? "both"
                                                         : "unknown";
  return Format("NatReq[id:%u|type:%s|action:%s]", id,
                req_type == kNatReqOrigin ? "origin" : "change", action_text);
}

// NatResponse ---------------------------------------------------------------

int PayloadNatResponse::Encode(uint8_t* out, size_t room) {
  Writer w{out, room};
  if (!WriteU8(&w, id) || !WriteU8(&w, rsp_type) || !WriteAddress(&w, external)) return -1;
  // The second address exists only in an origin response; Decode branches on the same type, so
  // both conditions must stay alike.
  if (rsp_type == kNatRspOrigin && !WriteAddress(&w, change)) return -1;
  protected_len_ = Cap255(Written(out, w));
  return Written(out, w);
}

int PayloadNatResponse::Decode(const uint8_t* data, size_t size) {
  Reader r{data, size};
  if (!ReadU8(&r, &id) || !ReadU8(&r, &rsp_type) || !ReadAddress(&r, &external)) return -1;
  if (rsp_type != kNatRspOrigin) return 0;  // trailing bytes are not looked at
  if (!ReadAddress(&r, &change)) return -1;
  return r.left == 0 ? 0 : -1;
}

std::string PayloadNatResponse::Describe() const {
  const char* t = rsp_type == kNatRspOrigin        ? "origin"
                  : rsp_type == kNatRspChangeAddr1 ? "change-addr1"
                  : rsp_type == kNatRspChangeAddr2 ? "change-addr2"
                  : rsp_type == kNatRspChangePort  ? "change-port"
                                                   : "unknown";
  return Format("NatRsp[id:%u|type:%s|external:%s|change:%s]", id, t, external.ToText().c_str(),
                change.ToText().c_str());
}

// UpdateAddr ----------------------------------------------------------------

int PayloadUpdateAddr::Encode(uint8_t* out, size_t room) {
  Writer w{out, room};
  if (addresses.size() > UINT16_MAX) return -1;
  // On the wire update_type comes before nat, unlike the order in which the members are declared.
  if (!WriteU8(&w, id) || !WriteU8(&w, update_type) || !WriteU8(&w, nat) ||
      !WriteU16(&w, static_cast<uint16_t>(addresses.size()))) {
    return -1;
  }
  for (const Address& a : addresses) {
    if (!WriteAddress(&w, a)) return -1;
  }
  protected_len_ = Cap255(Written(out, w));
  return Written(out, w);
}

int PayloadUpdateAddr::Decode(const uint8_t* data, size_t size) {
  Reader r{data, size};
  uint16_t count = 0;
  if (!ReadU8(&r, &id) || !ReadU8(&r, &update_type) || !ReadU8(&r, &nat) ||
      !ReadU16(&r, &count)) {
    return -1;
  }
  // Refuses an impossible count before the loop: 30 bytes left allow at most 30 / 7 = 4 addresses.
  if (count > r.left / 7) return -1;  // an address takes at least 7 bytes
  // Drops addresses from an earlier use of the object; the vector then keeps the received order
  // and any repeats.
  addresses.clear();
  for (uint16_t i = 0; i < count; ++i) {
    Address a;
    if (!ReadAddress(&r, &a)) return -1;
    addresses.push_back(a);
  }
  return r.left == 0 ? 0 : -1;
}

std::string PayloadUpdateAddr::Describe() const {
  const char* t = update_type == 1 ? "auxiliary" : update_type == 2 ? "port-prediction" : "unknown";
  std::string s = Format("UpdateAddress[type:%s|id:%u|nat:%u", t, id, nat);
  for (const Address& a : addresses) s += "|" + a.ToText();
  return s + "]";
}

}  // namespace proto
}  // namespace zqp
