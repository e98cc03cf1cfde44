/*
 * Runs one blocking host lookup on a pooled worker thread and brings the answer back to the event
 * loop. Start builds a LookupState and posts its Run; Run stores the addresses under the mutex and
 * activates the wake-up event, and OnLookupDone then picks them up on the loop. Start failures and
 * an expired deadline arrive by timers instead, and all three ways end in Report, where the first
 * one wins. The raw wake-up pointer in the shared state is the cancel signal: the request nulls it
 * under the mutex before freeing the event.
 */
#include "quendix/netlib/http/dns_request.h"

#include <cerrno>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "quendix/netlib/base/worker_threads.h"
#include "quendix/netlib/event/event_async.h"
#include "quendix/netlib/http/dns_ip_type.h"
#include "quendix/netlib/http/dns_manager.h"
#include "quendix/netlib/log/logger.h"

namespace zq {

// A family that was not asked for stays empty, so Run can join both lists without looking at the
// type again. Any type other than the two constants asks for both families.
HostAddresses DefaultSystemLookup(const std::string& domain, int32_t ip_type) {
  HostAddresses out;
  if (ip_type == kDnsIpv6) {
    out.ipv6 = ResolveHostIpv6(domain);
  } else if (ip_type == kDnsIpv4) {
    out.ipv4 = ResolveHostIpv4(domain);
  } else {
    out = ResolveHost(domain);
  }
  return out;
}

// What the worker thread and the request share. The worker reads only the
// constant part; the guarded part is touched under `mutex` on both sides.
// Whoever lets go last frees it, so the request may die before the worker.
struct DnsRequest::LookupState {
  LookupState(int32_t number_in, std::string domain_in, int32_t ip_type_in,
              std::string log_prefix, std::string logger_name, bool quiet, SystemLookupFn fn)
      : number(number_in),
        domain(std::move(domain_in)),
        ip_type(ip_type_in),
        log_prefix_(std::move(log_prefix)),
        logger_name_(std::move(logger_name)),
        quiet_(quiet),
        lookup(std::move(fn)) {}

  // Worker thread: the blocking lookup, then the wake-up.
  void Run();
  void NotifyDone();

  const int32_t number;
  const std::string domain;
  const int32_t ip_type;
  const std::string log_prefix_;
  const std::string logger_name_;
  const bool quiet_;
  const SystemLookupFn lookup;

  std::mutex mutex;
  EventAsync* wakeup = nullptr;  // guarded; null once the request let go of it
  bool done = false;             // guarded
  std::vector<DnsIPAddr> result;  // guarded
  bool failed = false;           // guarded: the lookup threw
  std::string error;             // guarded: its text, empty when unknown
};

void DnsRequest::LookupState::Run() {
  {
    // Let go while it waited for a pool thread (the manager went, or the
    // lookup timed out): nobody takes its answer, so it takes no thread time.
    std::lock_guard<std::mutex> lock(mutex);
    if (!wakeup) {
      NLOG(lm::kWarn, "%s request has been cancelled, notify failed.", log_prefix_.c_str());
      return;
    }
  }
  std::vector<DnsIPAddr> ips;
  bool threw = false;
  std::string what;
  try {
    if (ip_type == kDnsIpv6) {
      NLOG(lm::kDebug, "%s resolve IPv6 for %s", log_prefix_.c_str(), domain.c_str());
    } else if (ip_type == kDnsIpv4) {
      NLOG(lm::kDebug, "%s resolve IPv4 for %s", log_prefix_.c_str(), domain.c_str());
    } else {
      NLOG(lm::kDebug, "%s resolve both IPv4 and IPv6 for %s", log_prefix_.c_str(),
           domain.c_str());
    }
    // Called without the mutex held: Cancel and DropWakeup take it on the loop, which would
    // otherwise block for as long as the lookup does.
    HostAddresses found = lookup(domain, ip_type);
    // IPv6 first, whatever order the system gave.
    for (std::string& ip : found.ipv6) ips.push_back(DnsIPAddr{std::move(ip), 1});
    // With IPv4 {a} and IPv6 {b}, ips becomes {b, family 1}, {a, family 0}.
    for (std::string& ip : found.ipv4) ips.push_back(DnsIPAddr{std::move(ip), 0});
    NLOG(lm::kDebug, "%s resolve '%s' to %zu addresses:", log_prefix_.c_str(), domain.c_str(),
         ips.size());
    for (size_t i = 0; i < ips.size(); ++i) {
      NLOG(lm::kDebug, "%s (%d) %s %s", log_prefix_.c_str(), static_cast<int>(i),
           ips[i].family == 1 ? "IPv6" : "IPv4", ips[i].ip.c_str());
    }
  } catch (const std::exception& e) {
    threw = true;
    what = e.what();
    // Drops a list that was only partly built, so a failed lookup never hands over some of its
    // addresses.
    ips.clear();
  } catch (...) {
    threw = true;
    ips.clear();
  }
  NLOG(lm::kDebug, "%s resolve finished, notify resolver.", log_prefix_.c_str());
  {
    // The result must be stored before NotifyDone, since OnLookupDone treats a wake-up without
    // done as a failure.
    std::lock_guard<std::mutex> lock(mutex);
    result = std::move(ips);
    failed = threw;
    error = std::move(what);
    done = true;
  }
  NotifyDone();
}

void DnsRequest::LookupState::NotifyDone() {
  // Held across Activate, so the loop cannot free the event between the null check and the call.
  std::lock_guard<std::mutex> lock(mutex);
  if (wakeup) {
    wakeup->Activate();
    return;
  }
  NLOG(lm::kWarn, "%s request has been cancelled, notify failed.", log_prefix_.c_str());
}

DnsRequest::DnsRequest(int32_t number, DnsManager* manager, const std::string& tag,
                       bool verbose)
    : number_(number),
      manager_(manager),
      log_prefix_(tag + "[DnsREQ " + std::to_string(number) + "]"),
      quiet_(!verbose),
      logger_name_(manager->logger_name()),
      wakeup_(std::make_unique<EventAsync>()) {
  NLOG(lm::kDebug, "%s CREATE", log_prefix_.c_str());
  int rc = wakeup_->Init(manager_->event_base(), [this] { OnLookupDone(); });
  if (rc != 0) {
    NLOG(lm::kError, "%s init async failed: %d (errno:%d)", log_prefix_.c_str(), rc, errno);
  }
  // Both timers are only prepared here; Start arms the one it needs.
  failure_timer_.Init(manager_->event_base(), [this] { OnStartFailed(); });
  deadline_timer_.Init(manager_->event_base(), [this] { OnLookupTimeout(); });
}

DnsRequest::~DnsRequest() {
  NLOG(lm::kDebug, "%s DELETE", log_prefix_.c_str());
  failure_timer_.Stop();
  deadline_timer_.Stop();
  // No join: a worker still inside getaddrinfo keeps its LookupState and
  // finds no wake-up event when it ends.
  DropWakeup();
}

void DnsRequest::Start(const std::string& domain, int32_t ip_type) {
  domain_ = domain;
  ip_type_ = ip_type;
  int rc = wakeup_ ? wakeup_->Start() : kEventNoBase;
  if (rc != 0) {
    NLOG(lm::kError, "%s start async failed: %d", log_prefix_.c_str(), rc);
    // A zero delay lets Start return before the manager hears of the failure; calling Report here
    // would re-enter the manager from inside its own call.
    failure_timer_.Start(0, 0);
    return;
  }
  NLOG(lm::kDebug, "%s will resolve '%s' in new thread.", log_prefix_.c_str(), domain_.c_str());
  // The state gets its own copies of the strings and the lookup function, because the worker may
  // outlive this request and must not read its members.
  state_ = std::make_shared<LookupState>(number_, domain_, ip_type_, log_prefix_, logger_name_,
                                         quiet_, manager_->system_lookup());
  // Must be set before Post: a worker that starts at once and sees null takes the lookup for
  // cancelled and returns.
  state_->wakeup = wakeup_.get();
  try {
    WorkerThreads::Post(kThreadName, [state = state_] { state->Run(); });
  } catch (const std::exception& e) {
    NLOG(lm::kError, "%s async resolve failed: %s", log_prefix_.c_str(), e.what());
    failure_timer_.Start(0, 0);
    return;
  } catch (...) {
    NLOG(lm::kError, "%s async resolve failed: unknown error.", log_prefix_.c_str());
    failure_timer_.Start(0, 0);
    return;
  }
  // Armed only once the job is posted; a time-out of 0 leaves the lookup without a deadline.
  if (manager_->lookup_timeout_ms() != 0) deadline_timer_.Start(manager_->lookup_timeout_ms(), 0);
}

void DnsRequest::Cancel() {
  // There is no state before Start gets as far as the worker; then nobody shares the event and it
  // can go without a lock.
  if (state_) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    NLOG(lm::kInfo, "%s cancel request.", log_prefix_.c_str());
    state_->wakeup = nullptr;
    wakeup_.reset();
    return;
  }
  NLOG(lm::kInfo, "%s cancel request.", log_prefix_.c_str());
  wakeup_.reset();
}

void DnsRequest::DropWakeup() {
  if (!wakeup_) return;
  if (!state_) {
    wakeup_.reset();
    return;
  }
  // Nulling the pointer and freeing the event under one lock leaves the worker two cases: it
  // activated earlier, or it finds null.
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->wakeup = nullptr;
  wakeup_.reset();
}

void DnsRequest::OnLookupDone() {
  if (reported_) return;
  std::vector<DnsIPAddr> ips;
  bool done = false;
  bool failed = false;
  std::string error;
  if (state_) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    done = state_->done;
    failed = state_->failed;
    error = state_->error;
    // The list can be moved out because reported_ stops a second pass from reading it.
    ips = std::move(state_->result);
  }
  if (!done) {
    NLOG(lm::kError, "%s get future result failed: %s", log_prefix_.c_str(), "no result");
    ips.clear();
  } else if (failed) {
    if (error.empty()) {
      NLOG(lm::kError, "%s get future result failed: unknown error.", log_prefix_.c_str());
    } else {
      NLOG(lm::kError, "%s get future result failed: %s", log_prefix_.c_str(), error.c_str());
    }
    ips.clear();
  } else {
    // Set only when the lookup returned normally, and before Report, so the manager can already
    // read it in OnDnsRequestDone.
    found_nothing_ = ips.empty();
  }
  Report(ips);
}

void DnsRequest::OnStartFailed() {
  if (reported_) return;
  Report({});
}

void DnsRequest::OnLookupTimeout() {
  if (reported_) return;
  NLOG(lm::kWarn, "%s resolve '%s' took too long, give up.", log_prefix_.c_str(),
       domain_.c_str());
  // Detach first: a job still queued then skips its lookup, and one already running finds no event
  // to activate.
  DropWakeup();
  Report({});
}

void DnsRequest::Report(const std::vector<DnsIPAddr>& ips) {
  // Set before the manager is called, so a wake-up or timer that still fires finds the request
  // settled and returns.
  reported_ = true;
  failure_timer_.Stop();
  deadline_timer_.Stop();
  // Last action: the manager takes this request off its registry.
  manager_->OnDnsRequestDone(ips, this);
}

}  // namespace zq
