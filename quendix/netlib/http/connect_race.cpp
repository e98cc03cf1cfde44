/*
 * Races connections to several addresses of one host and passes on the first that connects. The
 * timer takes addresses from candidates_, StartCandidate turns each into a connection in pending_,
 * and OnCandidateResult takes it out again when it connects, fails or sends data early. The race
 * is lost only when both lists are empty. The won and failed callbacks may delete the race, so
 * each is called as the last step, after the members have been used.
 */
#include "quendix/netlib/http/connect_race.h"

#include <algorithm>
#include <cstddef>

#include "quendix/netlib/http/http_client_codes.h"
#include "quendix/netlib/http/http_connection.h"
#include "quendix/netlib/log/logger.h"

namespace zq {
namespace {

const char* RaceTrueFalse(bool on) { return on ? "true" : "false"; }

}  // namespace

ConnectRace::ConnectRace(struct event_base* base, std::string tag, bool quiet,
                         std::string logger_name)
    : tag_(std::move(tag)), quiet_(quiet), logger_name_(std::move(logger_name)) {
  candidate_timer_.Init(base, [this] { OnCandidateTimer(); });
}

ConnectRace::~ConnectRace() {
  candidate_timer_.Stop();
  pending_.clear();
}

void ConnectRace::Start(const ConnectionTarget& target, std::vector<DnsIPAddr> candidates,
                        uint64_t delay_ms) {
  // Clears what an earlier race left, so its connections cannot report into this one.
  Stop();
  target_ = target;
  candidates_ = std::move(candidates);
  delay_ms_ = delay_ms;
  certificate_refused_ = false;
  candidate_timer_.Start(0);
}

void ConnectRace::Stop() {
  candidate_timer_.Stop();
  pending_.clear();
  candidates_.clear();
}

// Splits the addresses by family, keeping their order within each. IPv4 first reserves its share,
// IPv6 fills what it can of the rest, and IPv4 takes the places still free. With count 4, count_v4
// 1, two IPv6 and five IPv4 addresses, k4 starts at 1, k6 becomes 2 and k4 grows to 2.
std::vector<DnsIPAddr> ConnectRace::SelectIps(const std::vector<DnsIPAddr>& ips, size_t count,
                                              size_t count_v4) {
  std::vector<DnsIPAddr> v4;
  std::vector<DnsIPAddr> v6;
  for (const DnsIPAddr& ip : ips) (ip.family == 1 ? v6 : v4).push_back(ip);
  // The IPv4 share is capped by the total too, so the sum never exceeds it.
  size_t k4 = std::min({count_v4, v4.size(), count});
  size_t k6 = std::min(count - k4, v6.size());
  while (k4 < v4.size() && k4 + k6 < count) ++k4;
  std::vector<DnsIPAddr> out(v6.begin(), v6.begin() + static_cast<ptrdiff_t>(k6));
  out.insert(out.end(), v4.begin(), v4.begin() + static_cast<ptrdiff_t>(k4));
  return out;
}

std::vector<std::pair<std::string, std::string>> ConnectRace::PendingAddresses() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& conn : pending_) {
    out.emplace_back(conn->target().host, conn->target().address.ip);
  }
  return out;
}

void ConnectRace::OnCandidateTimer() {
  while (!candidates_.empty()) {
    // A candidate that fails at once costs no delay: the loop goes straight to the next.
    if (StartCandidate() != 0) continue;
    // The last candidate is under way, so no timer is needed; OnCandidateResult decides the race
    // from here.
    if (candidates_.empty()) return;
    NLOG(lm::kDebug, "%s start new connect in %llu ms.", tag_.c_str(),
         static_cast<unsigned long long>(delay_ms_));
    candidate_timer_.Start(delay_ms_);
    return;
  }
  // The remaining candidates failed at once, but an earlier one may still connect.
  if (!pending_.empty()) return;
  NLOG(lm::kError, "%s no multi conns success, connect totally failed.", tag_.c_str());
  Fail();  // may delete this
}

void ConnectRace::Fail() {
  const int code = certificate_refused_ ? kClientTlsVerifyFailed : kClientConnectFailed;
  // Runs a copy, because deleting the race would destroy on_failed_ during its own call.
  FailedFn callback = on_failed_;
  if (callback) callback(code);  // may delete this
}

int ConnectRace::StartCandidate() {
  if (candidates_.empty()) return kClientNoCandidate;
  ConnectionTarget target = target_;
  target.address = candidates_.front();
  candidates_.erase(candidates_.begin());
  NLOG(lm::kDebug, "%s multi ip connect '%s:%d'", tag_.c_str(), target.address.ip.c_str(),
       target.port);
  std::unique_ptr<HttpConnection> conn = make_(std::move(target));
  HttpConnection* raw = conn.get();
  // The handlers use raw as a key to find the owner in pending_. They touch neither it nor this
  // after OnCandidateResult returns, as both may be gone.
  conn->SetOnError([this, raw](int code) { OnCandidateResult(code, raw); });
  conn->SetOnConnected([this, raw] { OnCandidateResult(kClientOk, raw); });
  conn->SetOnData([this, raw](const char*, size_t) {
    OnCandidateResult(kClientRaceData, raw);
    return static_cast<int>(kClientMovedOn);
  });
  const ConnectionTarget& t = conn->target();
  NLOG(lm::kDebug, "%s multi connect '%s:%d', bind ip '%s', disable sni '%s', private '%s'",
       tag_.c_str(), t.address.ip.c_str(), t.port, t.bind_address.c_str(),
       RaceTrueFalse(conn->disable_sni()), RaceTrueFalse(conn->private_protocol()));
  int rc = conn->Connect();
  if (rc != 0) {
    NLOG(lm::kError, "%s multi ip connect '%s:%u' failed", tag_.c_str(), t.address.ip.c_str(),
         static_cast<unsigned>(t.port));
    if (rc == kConnConnectFailed && clear_dns_) clear_dns_(t.host, t.address.ip);
    // Not yet in pending_, so the connection is destroyed on return and its handlers report
    // nothing more.
    return rc;
  }
  pending_.push_back(std::move(conn));
  return kClientOk;
}

void ConnectRace::OnCandidateResult(int code, HttpConnection* conn) {
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [conn](const std::unique_ptr<HttpConnection>& p) { return p.get() == conn; });
  // A connection that has already left pending_ is ignored, so each one is counted once.
  if (it == pending_.end()) return;
  std::unique_ptr<HttpConnection> owned = std::move(*it);
  pending_.erase(it);
  if (code == kClientOk) {
    NLOG(lm::kDebug, "%s '%s' connect success first, select as connection.", tag_.c_str(),
         owned->name().c_str());
    // The losers and the timer go before the callback, since nothing here may be touched after it.
    candidate_timer_.Stop();
    pending_.clear();
    candidates_.clear();
    WonFn callback = on_won_;
    callback(std::move(owned));  // may delete this
    return;
  }
  NLOG(lm::kError, "%s  multi ip conn '%s' connect failed: %d.", tag_.c_str(),
       owned->name().c_str(), code);
  // Remembered until the next Start, so a later candidate failing for another reason does not hide
  // it.
  if (code == kConnTlsFailed && owned->tls_verify_result() != 0) certificate_refused_ = true;
  if (clear_dns_) clear_dns_(owned->target().host, owned->target().address.ip);
  owned.reset();  // inside its own handler, which allows it
  if (!candidates_.empty()) {
    NLOG(lm::kInfo, "%s start new ip conn immediately.", tag_.c_str());
    // Goes through the timer even while others are pending, so the next connection starts from the
    // loop and not inside the failed one's handler.
    candidate_timer_.Start(0);
  } else if (pending_.empty()) {
    NLOG(lm::kError, "%s multi ip conns all failed.", tag_.c_str());
    Fail();  // may delete this
  }
}

}  // namespace zq
