/*
 * Turns the event loop until a condition holds and replaces the system lookup with a table. Test
 * thread and workers meet in ScriptedLookup, whose state is guarded by one mutex: a call is
 * counted on entry, waits while blocked, then answers or throws. The fixture builds a DnsManager
 * on a real loop, the fake clock and this lookup, and Start records callbacks as Delivery values
 * that tests wait for by turning the loop.
 */
#include "quendix/netlib/http/tests/dns_test_helper.h"

#include <event2/event.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <utility>

namespace zq_test {

bool RunLoopUntil(struct event_base* base, const std::function<bool()>& pred, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // One round of callbacks per turn: a plain non-blocking turn goes on
    // while callbacks keep coming, so a timer that expires while a slow
    // round runs (a sanitizer build) would fire before pred is looked at.
    event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
    if (pred()) return true;
    // The turn above does not block, so this pause keeps the wait from spinning; pred is checked
    // just before to save it on success.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void RunLoopFor(struct event_base* base, int ms) {
  // The condition never holds, so the loop turns until the time is up and the false result means
  // nothing.
  RunLoopUntil(base, [] { return false; }, ms);
}

void ScriptedLookup::Set(const std::string& domain, zq::HostAddresses answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[domain] = std::move(answer);
}

void ScriptedLookup::SetThrow(const std::string& domain) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A name listed here throws even if it also has an answer, because Lookup checks this set first.
  throwing_.insert(domain);
}

void ScriptedLookup::Block() {
  std::lock_guard<std::mutex> lock(mutex_);
  blocked_ = true;
}

void ScriptedLookup::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    blocked_ = false;
  }
  // Notified after the mutex is free, so woken lookups need not wait for this thread to let go of
  // it.
  cv_.notify_all();
}

int ScriptedLookup::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

int ScriptedLookup::calls_for(const std::string& domain) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = calls_for_.find(domain);
  // A name never asked for gives 0.
  return it == calls_for_.end() ? 0 : it->second;
}

int ScriptedLookup::returned() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return returned_;
}

std::thread::id ScriptedLookup::last_thread() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_thread_;
}

size_t ScriptedLookup::thread_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tids_.size();
}

zq::SystemLookupFn ScriptedLookup::Fn() {
  // Each copy of the function shares ownership, so a worker still inside Lookup keeps the object
  // alive. The object must therefore be owned by a shared_ptr.
  std::shared_ptr<ScriptedLookup> self = shared_from_this();
  return [self](const std::string& domain, int32_t ip_type) {
    return self->Lookup(domain, ip_type);
  };
}

zq::HostAddresses ScriptedLookup::Lookup(const std::string& domain, int32_t ip_type) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counted before the wait, so tests can see that a held lookup has begun.
  ++calls_;
  ++calls_for_[domain];
  last_thread_ = std::this_thread::get_id();
  tids_.insert(gettid());
  // The wait gives up the mutex, so other lookups can enter and Release can take it. After 10 s
  // the call goes on even if still blocked.
  cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !blocked_; });
  // Counted before the throw, so a failing lookup counts as returned too.
  ++returned_;
  if (throwing_.count(domain)) throw std::runtime_error("scripted failure");
  auto it = answers_.find(domain);
  if (it == answers_.end()) return zq::HostAddresses{};
  // Like the system calls: one family when one is asked for.
  zq::HostAddresses out = it->second;
  if (ip_type == zq::kDnsIpv4) out.ipv6.clear();
  if (ip_type == zq::kDnsIpv6) out.ipv4.clear();
  return out;
}

std::vector<std::string> Texts(const std::vector<zq::DnsIPAddr>& ips) {
  std::vector<std::string> out;
  for (const zq::DnsIPAddr& addr : ips) out.push_back(addr.ip + "/" + std::to_string(addr.family));
  return out;
}

std::vector<zq::DnsIPAddr> Ips(const std::vector<std::string>& texts) {
  std::vector<zq::DnsIPAddr> out;
  for (const std::string& text : texts) {
    out.push_back(zq::DnsIPAddr{text, static_cast<uint8_t>(text.find(':') != std::string::npos)});
  }
  return out;
}

DnsFixture::DnsFixture() {
  // The manager uses the loop and a function that points into clock_. It is declared after both,
  // so it is destroyed before them.
  manager_ = std::make_unique<zq::DnsManager>(loop_.base(), "[Test]", false, "dns-test",
                                              clock_.Fn(), lookup_->Fn());
}

DnsFixture::~DnsFixture() {
  // Held workers must not outlive the test by much: let them go.
  lookup_->Release();
}

bool DnsFixture::WaitLookupCallsBeforeDeadline(int n) {
  // If a lookup is already running the loop is not turned at all.
  if (!RunLoopUntil(base(), [&] { return manager_->running_count() > 0; })) return false;
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(3000 * zq_test::kSlowBuildScale);
  while (lookup_->calls() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::unique_ptr<zq::DnsResolver> DnsFixture::MakeResolver(uint64_t timeout_ms) {
  auto resolver = std::make_unique<zq::DnsResolver>(manager_.get(), "[Test]", true);
  // 0 means no timeout of the resolver's own; the manager's limits still end the resolution.
  resolver->set_timeout_ms(timeout_ms);
  return resolver;
}

void DnsFixture::Start(zq::DnsResolver* resolver, const std::string& domain, int32_t ip_type,
                       std::vector<Delivery>* out) {
  // The callback keeps the bare pointer, so *out must outlive the resolution or the resolver.
  int32_t rc = resolver->Resolve(
      domain,
      [out](int32_t code, const std::vector<zq::DnsIPAddr>& ips) {
        out->push_back(Delivery{code, ips});
      },
      ip_type);
  // A failure here only leaves Start; the test goes on and fails again when its delivery does not
  // come.
  ASSERT_EQ(rc, zq::kDnsResolveStarted);
}

}  // namespace zq_test
