#ifndef QUENDIX_NETLIB_HTTP_TESTS_DNS_TEST_HELPER_H_
#define QUENDIX_NETLIB_HTTP_TESTS_DNS_TEST_HELPER_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quendix/netlib/base/tests/slow_build.h"
#include "quendix/netlib/event/event_base.h"
#include "quendix/netlib/http/dns_manager.h"
#include "quendix/netlib/http/dns_resolver.h"

namespace zq_test {

// Turns the loop without blocking, one round of callbacks at a time, until
// pred holds or timeout_ms (real time) passes. Returns pred().
bool RunLoopUntil(struct event_base* base, const std::function<bool()>& pred,
                  int timeout_ms = 3000 * zq_test::kSlowBuildScale);
// Turns the loop for about ms.
void RunLoopFor(struct event_base* base, int ms);

// Steady milliseconds under the test's control.
struct FakeClock {
  uint64_t now_ms = 1000000;
  zq::DnsManager::NowMsFn Fn() {
    return [this] { return now_ms; };
  }
};

// A system lookup answering from a table (one family when one is asked
// for, as the system calls do), counting calls, and able to hold
// callers until released (bounded at 10 s so no test can hang on it).
// Shared with worker threads through Fn(), so it may outlive the test.
class ScriptedLookup : public std::enable_shared_from_this<ScriptedLookup> {
 public:
  void Set(const std::string& domain, zq::HostAddresses answer);
  void SetThrow(const std::string& domain);
  void Block();    // later and waiting calls hold until Release
  void Release();  // lets every held call go
  int calls() const;
  int calls_for(const std::string& domain) const;
  int returned() const;
  std::thread::id last_thread() const;
  // Kernel threads the lookups ran on. Kernel ids are not handed out again
  // soon, unlike std::thread ids, so this counts threads made.
  size_t thread_count() const;
  zq::SystemLookupFn Fn();

 private:
  zq::HostAddresses Lookup(const std::string& domain, int32_t ip_type);

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::map<std::string, zq::HostAddresses> answers_;
  std::set<std::string> throwing_;
  std::map<std::string, int> calls_for_;
  int calls_ = 0;
  int returned_ = 0;
  bool blocked_ = false;
  std::thread::id last_thread_;
  std::set<pid_t> tids_;
};

// One resolver callback's arguments.
struct Delivery {
  int32_t code = -1;
  std::vector<zq::DnsIPAddr> ips;
};

// "ip/family" texts, for comparing lists in one EXPECT.
std::vector<std::string> Texts(const std::vector<zq::DnsIPAddr>& ips);
// Addresses from texts; a text with ':' is IPv6.
std::vector<zq::DnsIPAddr> Ips(const std::vector<std::string>& texts);

// A real loop, a fake clock, a scripted lookup and a manager on them.
class DnsFixture : public ::testing::Test {
 protected:
  DnsFixture();
  ~DnsFixture() override;

  // A resolver on manager_ whose deliveries go to *out.
  std::unique_ptr<zq::DnsResolver> MakeResolver(uint64_t timeout_ms = 2000);
  // Starts a resolution recording into *out; expects kDnsResolveStarted.
  void Start(zq::DnsResolver* resolver, const std::string& domain, int32_t ip_type,
             std::vector<Delivery>* out);

  // Turns the loop until the scripted lookup has been called n times.
  bool WaitLookupCalls(int n) {
    return RunLoopUntil(base(), [&] { return lookup_->calls() >= n; });
  }
  // Turns the loop only until a lookup runs, then waits without turning it
  // until the scripted lookup has been called n times: a lookup deadline
  // shorter than a busy machine's thread start would otherwise let the job
  // go before it ever asks.
  bool WaitLookupCallsBeforeDeadline(int n);

  struct event_base* base() { return loop_.base(); }

  zq::EventBase loop_;
  FakeClock clock_;
  std::shared_ptr<ScriptedLookup> lookup_ = std::make_shared<ScriptedLookup>();
  std::unique_ptr<zq::DnsManager> manager_;
};

}  // namespace zq_test

#endif  // QUENDIX_NETLIB_HTTP_TESTS_DNS_TEST_HELPER_H_
