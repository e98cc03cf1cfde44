/*
 * Classifies the NAT in front of the main socket from which answers of a server arrive and which
 * external address they report. Detect sends the first request; after that OnResponse and the
 * retry timer drive state_. Silence counts as evidence too: OnTimeout repeats the request that
 * fits the state and, once the attempts are used up, either concludes or opens the second phase
 * towards change_. A handler that rejects an answer leaves the timer running. Conclusions go
 * through Finish, which reports to the context.
 */
#include "quendix/zqp/nat_client.h"

#include "quendix/zqp/config.h"
#include "quendix/zqp/context_impl.h"
#include "quendix/zqp/io_socket.h"
#include "quendix/zqp/log.h"
#include "quendix/zqp/packet.h"
#include "quendix/zqp/payload.h"
#include "quendix/zqp/result.h"
#include "quendix/zqp/util.h"

namespace zqp {

NatClient::NatClient(ContextImpl* context, uint16_t local_port)
    : id_(RandomU8()), local_port_(local_port), context_(context) {
  // The callback captures this, so the destructor has to stop the timer before the members go
  // away.
  retry_timer_.Init(context_->GetEventBase(), [this] { OnTimeout(); });
}

NatClient::~NatClient() { retry_timer_.Stop(); }

// Entering kFinished makes OnResponse drop answers still under way; unlike Finish, this does not
// call the context.
void NatClient::Cancel() {
  retry_timer_.Stop();
  state_ = kFinished;
}

const char* NatClient::StateText(int32_t s) {
  switch (s) {
    case kInit: return "Init";
    case kWaitingResp1: return "WaitingResp1";
    case kOpenPublic: return "OpenPublic";
    case kBehindNat: return "BehindNat";
    case kWaitingResp2: return "WaitingResp2";
    case kNotSymmetric: return "NotSymmetric";
    default: return "Unknown";
  }
}

std::string NatClient::Name() const {
  return Format("%s[NatClient|%u]", context_->name().c_str(), id_);
}

void NatClient::MoveTo(State s) {
  ZQP_LOG(lm::kInfo, "%s move from %s -> %s", Name().c_str(), StateText(state_), StateText(s));
  state_ = s;
}

// Starts only from kInit: a later call returns 0 without sending. The request goes out before the
// state changes, so a failed send or timer leaves the client in kInit.
int NatClient::Detect(const Address& server) {
  if (state_ != kInit) {
    ZQP_LOG(lm::kWarn, "%s is already in processing", Name().c_str());
    return 0;
  }
  if (local_port_ == 0) {
    ZQP_LOG(lm::kError, "%s is required to bind a socket before detecting", Name().c_str());
    return kSocketFailed;
  }
  server_ = server;
  int r = SendOriginRequest();
  if (r < 0) return r;
  ZQP_LOG(lm::kInfo, "%s begin detecting -> %s", Name().c_str(), server_.ToText().c_str());
  MoveTo(kWaitingResp1);
  return 0;
}

int NatClient::SendRequest(const Address& to, uint8_t req_type, uint8_t action,
                           const char* what) {
  proto::PayloadNatRequest req;
  req.id = id_;
  req.req_type = req_type;
  req.action = action;
  if (context_->Send(0, 0, local_, to, &req) < 0) {
    ZQP_LOG(lm::kError, "%s failed to send %s request -> %s", Name().c_str(), what,
            to.ToText().c_str());
    return kSendFailed;
  }
  // Counted only after a successful send, so attempts_ is the number of requests that went out in
  // this phase.
  ++attempts_;
  if (retry_timer_.Start(Config::Instance().GetNatTo()) != 0) return kTimerFailed;
  return 0;
}

// Asks for both answers until the origin answer is in; in kOpenPublic and kBehindNat only the
// changed one is still awaited.
int NatClient::SendOriginRequest() {
  uint8_t action = state_ == kInit || state_ == kWaitingResp1 ? proto::kNatActionBoth
                                                              : proto::kNatActionChange;
  return SendRequest(server_, proto::kNatReqOrigin, action, "origin");
}

int NatClient::SendChangeRequest() {
  uint8_t action =
      state_ == kWaitingResp2 ? proto::kNatActionBoth : proto::kNatActionChange;
  return SendRequest(change_, proto::kNatReqChange, action, "change");
}

int NatClient::OnTimeout() {
  if (state_ == kInit) {
    ZQP_LOG(lm::kError, "%s timeout event happen when no on-going detection ", Name().c_str());
    return kTimerFailed;
  }
  // The first send already counts as 1, so a limit of 3 gives four sends: timeouts at 1, 2 and 3
  // repeat the request, and the one at 4 draws the conclusion.
  if (attempts_ <= Config::Instance().GetNatRet()) {
    if (state_ == kWaitingResp2 || state_ == kNotSymmetric) return SendChangeRequest();
    return SendOriginRequest();
  }
  switch (state_) {
    case kWaitingResp1:
    case kWaitingResp2:
      return Finish(kNatUnknown);
    case kOpenPublic:
      return Finish(kNatOpenFiltered);
    case kBehindNat:
      // Gives the second phase a full set of attempts of its own.
      attempts_ = 0;
      MoveTo(kWaitingResp2);
      return SendChangeRequest();
    case kNotSymmetric:
      return Finish(kNatPortRestricted);
    default:
      return 0;
  }
}

// Open means that a local address of the socket, joined with local_port_, equals the external
// address; a NAT that keeps the port still differs in the IP. With no local addresses it fails and
// leaves *open unset.
int NatClient::IsOpen(const Address& ext, bool* open) const {
  std::shared_ptr<socket::IOSocket> s = context_->MainSocket();
  std::vector<Ip> ips = s ? s->udp().LocalAddresses() : std::vector<Ip>();
  if (ips.empty()) {
    ZQP_LOG(lm::kError, "%s failed to get local ips", Name().c_str());
    return kBadAddress;
  }
  *open = false;
  for (const Ip& ip : ips) {
    if (ip.family != ext.ip.family) continue;
    ZQP_LOG(lm::kDebug, "%s get local ip %s", Name().c_str(), ip.ToText().c_str());
    if (Address(ip, local_port_) == ext) *open = true;
  }
  return 0;
}

int NatClient::OnResponse(const PacketMeta& meta, const proto::Header& header) {
  if (state_ == kFinished) return 0;
  proto::PayloadNatResponse rsp;
  std::string origin = meta.source.ToText();
  if (rsp.Decode(header.payload, header.length()) != 0) {
    ZQP_LOG(lm::kError, "%s failed to decode %s from %s", Name().c_str(),
            header.Describe().c_str(), origin.c_str());
    return kBadPayload;
  }
  if (rsp.id != id_) {
    ZQP_LOG(lm::kError, "%s receive response with unexpected id %u[%u]", Name().c_str(), id_,
            rsp.id);
    return kUnexpected;
  }
  std::string text = rsp.Describe();
  ZQP_LOG(lm::kDebug, "%s %s <- %s", Name().c_str(), text.c_str(), origin.c_str());
  // Later requests are sent from the local address this answer came in on.
  local_ = meta.local;
  switch (rsp.rsp_type) {
    case proto::kNatRspOrigin: return OnOriginResponse(meta, rsp.external, rsp.change);
    case proto::kNatRspChangeAddr1: return OnChangeAddr1Response(meta, rsp.external);
    case proto::kNatRspChangeAddr2: return OnChangeAddr2Response(meta, rsp.external);
    case proto::kNatRspChangePort: return OnChangePortResponse(meta, text, rsp.external);
    default:
      ZQP_LOG(lm::kError, "%s receive unexpected rsp %s from %s", Name().c_str(), text.c_str(),
              origin.c_str());
      return kUnexpected;
  }
}

// Only the first valid origin answer moves the state; repeats are ignored. The timer is not
// stopped here: the next timeouts go on asking for the changed-address answer, with the attempts
// that are left.
int NatClient::OnOriginResponse(const PacketMeta& meta, const Address& ext,
                                const Address& change) {
  if (state_ != kWaitingResp1) {
    ZQP_LOG(lm::kWarn, "%s receive response1 in unexpected state %d[%d]", Name().c_str(), state_,
            kWaitingResp1);
    return 0;
  }
  if (meta.source != server_) {
    ZQP_LOG(lm::kError, "%s receive response1 from unexpected addr %s[%s]", Name().c_str(),
            server_.ToText().c_str(), meta.source.ToText().c_str());
    return kBadAddress;
  }
  if (!ext.IsValid()) {
    ZQP_LOG(lm::kError, "%s receive response1 with invalid external address from %s",
            Name().c_str(), meta.source.ToText().c_str());
    return kBadAddress;
  }
  external_ = ext;
  if (!change.IsValid()) {
    ZQP_LOG(lm::kError, "%s receive response1 with invalid change address from %s",
            Name().c_str(), meta.source.ToText().c_str());
    return kBadAddress;
  }
  change_ = change;
  bool open = false;
  int r = IsOpen(ext, &open);
  if (r < 0) return r;
  MoveTo(open ? kOpenPublic : kBehindNat);
  return 0;
}

int NatClient::OnChangeAddr1Response(const PacketMeta& meta, const Address& ext) {
  if (meta.source == server_) {
    ZQP_LOG(lm::kWarn, "%s receive response1[change-addr] from origin addr", Name().c_str());
    return kBadAddress;
  }
  // Behind a NAT, an answer from an address other than the server's shows that the mapping lets
  // others in, so the external address it reports is not needed.
  if (state_ == kBehindNat || state_ == kWaitingResp2 || state_ == kNotSymmetric) {
    return Finish(kNatFullCone);
  }
  if (!ext.IsValid()) {
    ZQP_LOG(lm::kError, "%s receive response1[change-addr] with invalid external address from %s",
            Name().c_str(), meta.source.ToText().c_str());
    return kBadAddress;
  }
  external_ = ext;
  if (state_ == kOpenPublic) return Finish(kNatOpen);
  // Reached when this answer overtook the origin answer, so the local address check has to be made
  // here.
  bool open = false;
  int r = IsOpen(ext, &open);
  if (r < 0) return r;
  return Finish(open ? kNatOpen : kNatFullCone);
}

int NatClient::OnChangeAddr2Response(const PacketMeta& meta, const Address& ext) {
  if (state_ != kWaitingResp2) {
    ZQP_LOG(lm::kWarn, "%s receive response2 in unexpected state %d[%d]", Name().c_str(), state_,
            kWaitingResp2);
    return 0;
  }
  if (meta.source != change_) {
    ZQP_LOG(lm::kError, "%s receive response2 from unexpected addr %s[%s]", Name().c_str(),
            change_.ToText().c_str(), meta.source.ToText().c_str());
    return kBadAddress;
  }
  if (!ext.IsValid()) {
    ZQP_LOG(lm::kError, "%s receive response2 with invalid external address from %s",
            Name().c_str(), meta.source.ToText().c_str());
    return kBadAddress;
  }
  // The same external address towards server_ and change_ means the mapping does not depend on the
  // destination; what remains is whether the port-changed answer gets through.
  if (ext == external_) {
    MoveTo(kNotSymmetric);
    return 0;
  }
  ZQP_LOG(lm::kDebug, "%s external address change from %s to %s", Name().c_str(),
          ext.ToText().c_str(), external_.ToText().c_str());
  // For example, external port 4000 towards server_ and 4001 towards change_ on one IP gives
  // kNatSymmetric; a different IP gives kNatSymmetricIp.
  return Finish(ext.ip == external_.ip ? kNatSymmetric : kNatSymmetricIp);
}

int NatClient::OnChangePortResponse(const PacketMeta& meta, const std::string& text,
                                    const Address& ext) {
  std::string origin = meta.source.ToText();
  if (meta.source == change_) {
    ZQP_LOG(lm::kError, "%s %s <- %s with invalid address", Name().c_str(), text.c_str(),
            origin.c_str());
    return kBadAddress;
  }
  if (!ext.IsValid()) {
    ZQP_LOG(lm::kError, "%s %s <- %s with invalid external address", Name().c_str(),
            text.c_str(), origin.c_str());
    return kBadAddress;
  }
  // Relies on the numeric order of State: up to kBehindNat no change request has been sent.
  if (state_ <= kBehindNat) {
    ZQP_LOG(lm::kWarn, "%s %s <- %s in unexpected state %d", Name().c_str(), text.c_str(),
            origin.c_str(), state_);
    return 0;
  }
  if (state_ == kNotSymmetric) return Finish(kNatRestricted);
  // The state here is kWaitingResp2: this answer came before response2, so the mapping is compared
  // on it instead.
  if (ext != external_) {
    ZQP_LOG(lm::kDebug, "%s external address change from %s to %s", Name().c_str(),
            ext.ToText().c_str(), external_.ToText().c_str());
    return Finish(ext.ip == external_.ip ? kNatSymmetric : kNatSymmetricIp);
  }
  return Finish(kNatRestricted);
}

int NatClient::Finish(int32_t type) {
  // Timer, state and result are settled before the context is told, so its handler sees a finished
  // client.
  retry_timer_.Stop();
  state_ = kFinished;
  nat_type_ = type;
  context_->OnNatFinished(this);  // may delete this; nothing follows
  return 0;
}

}  // namespace zqp
