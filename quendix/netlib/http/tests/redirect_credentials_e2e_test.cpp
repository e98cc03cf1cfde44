// The player's credentials stay with their origin across redirects: every
// hop to the same scheme, host and port gets Authorization, Cookie and
// Proxy-Authorization, and no hop to another one does (another port,
// another loopback host, https to http), nor any hop after it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quendix/netlib/http/dns_manager.h"
#include "quendix/netlib/http/http_client.h"
#include "quendix/netlib/http/http_context.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/hop_server_helper.h"

namespace zq {
namespace {

using zq_test::HopCase;
using zq_test::HopServer;

class RedirectCredentialsTest : public ::testing::Test {
 protected:
  RedirectCredentialsTest() : dns_(loop_.base(), "", true, ""), context_(&dns_, "", true, "") {}

  void SetCredentials(AsyncClient* client) {
    client->SetHeader("Authorization", "Bearer player-token");
    client->SetHeader("Cookie", "sid=player-session");
    client->SetHeader("Proxy-Authorization", "Basic cGxheWVy");
  }
  std::unique_ptr<AsyncClient> NewClient() {
    auto client = std::make_unique<AsyncClient>(&context_, "[CREDS]", true);
    client->OnDoneCallback = [this] { ++done_; };
    client->OnErrorCallback = [this](int code) { error_ = code; };
    SetCredentials(client.get());
    client->SetHeader("User-Agent", "player/1");
    return client;
  }
  bool WaitDone() {
    const int before = done_;
    error_ = -1;
    const bool ended = loop_.RunUntil([&] { return done_ != before || error_ != -1; }, 10000);
    return ended && done_ != before;
  }

  HopServer hops_;
  zq_conn_test::TestLoop loop_;
  DnsManager dns_;
  HttpContext context_;
  int done_ = 0;
  int error_ = -1;
};

TEST_F(RedirectCredentialsTest, CredentialsReachEverySameOriginHopAndNoOther) {
  ASSERT_TRUE(hops_.ok());
  for (const std::string method : {"GET", "HEAD"}) {
    for (const HopCase& c : zq_test::CredentialHopCases()) {
      SCOPED_TRACE(method + " " + c.name + " " + c.path);
      hops_.ClearHops();
      auto client = NewClient();
      const std::string url = hops_.Url(c.first, c.path);
      ASSERT_EQ(method == "GET" ? client->Get(url) : client->Head(url), 0);
      ASSERT_TRUE(WaitDone()) << error_;
      EXPECT_EQ(client->response().status, 200u);
      EXPECT_EQ(hops_.Hops(), c.want);

      // The same URL again goes straight to the target learned: credentials
      // only when it is the asked URL's origin.
      hops_.ClearHops();
      SetCredentials(client.get());
      ASSERT_EQ(method == "GET" ? client->Get(url) : client->Head(url), 0);
      ASSERT_TRUE(WaitDone()) << error_;
      const bool same_origin = zq_test::LastHop(c, false)[0] == c.first;
      EXPECT_EQ(hops_.Hops(), zq_test::LastHop(c, same_origin));
    }
  }
}

}  // namespace
}  // namespace zq
