#ifndef QUENDIX_NETLIB_HTTP_TESTS_HOP_SERVER_HELPER_H_
#define QUENDIX_NETLIB_HTTP_TESTS_HOP_SERVER_HELPER_H_

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace zq_test {

class ScratchDir;
class TestCa;

// Four loopback listeners for redirect tests, run by Python: 'a' and 'b'
// (127.0.0.1, two ports), 'c' (127.0.0.2) and 't' (TLS on 127.0.0.1, with a
// test CA that SSL_CERT_FILE names while the server lives). A request for
// "/r/<status>/<to>/<rest>" is answered <status> with a Location on
// listener <to> ("same": a path-only Location) and path "/<rest>"; any other
// request gets "0123456789" (206 for a Range, a HEAD the head only). Each
// request appends "<listener> <target> <credentials>" to the hop log, the
// credentials being the Authorization, Cookie and Proxy-Authorization it
// carried ("authorization,cookie,proxy-authorization", or "-").
class HopServer {
 public:
  HopServer();
  ~HopServer();
  HopServer(const HopServer&) = delete;
  HopServer& operator=(const HopServer&) = delete;

  bool ok() const { return pid_ > 0; }
  // The URL of listener a, b, c or t.
  std::string Url(char listener, const std::string& path) const;
  std::string Hops() const;
  void ClearHops() const;

 private:
  std::unique_ptr<ScratchDir> dir_;
  std::unique_ptr<TestCa> ca_;
  std::string log_;
  FILE* pipe_ = nullptr;
  int ports_[4] = {0, 0, 0, 0};
  int pid_ = 0;
};

// What the hop log shows for a request that carried all three credentials.
constexpr char kAllCredentials[] = "authorization,cookie,proxy-authorization";

// A redirect chain and the hop log it should leave.
struct HopCase {
  std::string name;
  char first;        // the listener asked
  std::string path;  // its path; the hops follow from it
  std::string want;  // "<listener> <target> <credentials>\n" per hop
};

// 301, 302, 307 and 308 each: within the origin (path only, then absolute),
// to another port, to another host, to another host and back, https to
// http, and https within its origin.
std::vector<HopCase> CredentialHopCases();

// The hop log line a request for the last hop of c leaves when it carries
// the credentials only if `with_credentials`.
std::string LastHop(const HopCase& c, bool with_credentials);

}  // namespace zq_test

#endif  // QUENDIX_NETLIB_HTTP_TESTS_HOP_SERVER_HELPER_H_
