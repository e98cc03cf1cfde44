#ifndef QUENDIX_NETLIB_HTTP_CONNECT_RACE_H_
#define QUENDIX_NETLIB_HTTP_CONNECT_RACE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/http/connection_target.h"
#include "quendix/netlib/http/dns_ip_addr.h"

struct event_base;

namespace zq {

class HttpConnection;

// The HTTP client's multi-address connect: starts one connection per
// candidate address, the next one after `delay_ms` (at once when one fails),
// and hands over the first that connects; the others are dropped. A candidate
// that sends data before it was chosen counts as failed. Owned by the client;
// loop thread only.
class ConnectRace {
 public:
  // Makes a not yet connected connection for a target (the client's settings).
  using MakeFn = std::function<std::unique_ptr<HttpConnection>(ConnectionTarget target)>;
  // The winner, now owned by the receiver. May delete the race.
  using WonFn = std::function<void(std::unique_ptr<HttpConnection> connection)>;
  // Every candidate failed: code 35 when one of them was refused for its
  // certificate, else 8. May delete the race.
  using FailedFn = std::function<void(int code)>;
  // An address that failed to connect (its host's cached answer is suspect).
  using ClearDnsFn = std::function<void(const std::string& host, const std::string& ip)>;

  // tag, quiet and logger_name: those of the client, for its log lines.
  ConnectRace(struct event_base* base, std::string tag, bool quiet, std::string logger_name);
  // Drops the pending connections without reporting.
  ~ConnectRace();
  ConnectRace(const ConnectRace&) = delete;
  ConnectRace& operator=(const ConnectRace&) = delete;

  void set_make(MakeFn fn) { make_ = std::move(fn); }
  void set_on_won(WonFn fn) { on_won_ = std::move(fn); }
  void set_on_failed(FailedFn fn) { on_failed_ = std::move(fn); }
  void set_clear_dns(ClearDnsFn fn) { clear_dns_ = std::move(fn); }

  // Starts on the next loop turn with `target` at each of `candidates` in
  // order. Replaces any race still running.
  void Start(const ConnectionTarget& target, std::vector<DnsIPAddr> candidates,
             uint64_t delay_ms);
  // Drops the pending connections and the remaining candidates; nothing is
  // reported.
  void Stop();

  size_t pending_count() const { return pending_.size(); }
  // Candidate choice (pure): at most `count` addresses, IPv6 first, at least
  // `count_v4` IPv4 when there are that many, never more than `count` in
  // total.
  static std::vector<DnsIPAddr> SelectIps(const std::vector<DnsIPAddr>& ips, size_t count,
                                          size_t count_v4);
  // Host and address of each pending connection.
  std::vector<std::pair<std::string, std::string>> PendingAddresses() const;

 private:
  void OnCandidateTimer();
  int StartCandidate();
  // May delete this.
  void OnCandidateResult(int code, HttpConnection* conn);
  // Reports the race lost. May delete this.
  void Fail();

  std::string tag_;
  bool quiet_;
  std::string logger_name_;
  MakeFn make_;
  WonFn on_won_;
  FailedFn on_failed_;
  ClearDnsFn clear_dns_;
  ConnectionTarget target_;
  std::vector<DnsIPAddr> candidates_;  // not yet started, in order
  uint64_t delay_ms_ = 0;
  // Connections that started and have not finished connecting.
  std::vector<std::unique_ptr<HttpConnection>> pending_;
  // A candidate connected but its server's certificate was refused: the
  // race's failure says so rather than "no connection".
  bool certificate_refused_ = false;
  EventTimer candidate_timer_;
};

}  // namespace zq

#endif  // QUENDIX_NETLIB_HTTP_CONNECT_RACE_H_
