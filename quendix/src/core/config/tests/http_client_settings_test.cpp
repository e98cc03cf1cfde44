/*
 * Checks how a JSON document becomes the settings of an HTTP client. HttpClientConfig::Parse fills
 * the members of a config, and ApplyHttpClientConfig then carries them to an AsyncClient; the
 * first two tests follow that whole path, the later ones stop at the config and its log. Parsing
 * works as an update: a key that is absent, mistyped or out of range leaves its member as it was.
 * The event base is there for the HttpContext to be built on, and the tests never run its loop.
 */
#include <cjson/cJSON.h>
#include <event2/event.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "quendix/netlib/http/http_client.h"
#include "quendix/netlib/http/http_context.h"
#include "quendix/src/core/config/http_client_config.h"
#include "quendix/src/core/config/tests/config_test_helper.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace {

using test::Json;
using test::LogCapture;

// Parse is not called here, so the numbers prove that the constructor alone leaves a config that
// can be applied.
TEST(HttpClientSettings, DefaultsReachTheClientUnparsed) {
  HttpClientConfig config("[PCT][http]");
  EXPECT_EQ(config.tag(), "[PCT][http][HClient]");
  struct event_base* base = event_base_new();
  {
    // Order matters in this block: the client is destroyed before the context it points to, and
    // both are gone before the base is freed.
    HttpContext http(base, "", true, "");
    AsyncClient client(&http, "[t]", true);
    ApplyHttpClientConfig(&client, config);
    EXPECT_EQ(client.resolve_timeout_ms, 3000u);
    EXPECT_EQ(client.connect_timeout_ms, 5000u);
    EXPECT_EQ(client.send_timeout_ms, 5000u);
    EXPECT_EQ(client.recv_timeout_ms, 5000u);
    EXPECT_EQ(client.request_timeout_ms, 0u);
    EXPECT_EQ(client.perform_timeout_ms, 0u);
    EXPECT_EQ(client.dns_expire_ms, 300000u);
    EXPECT_EQ(client.connection_expire_ms, 120000u);
    EXPECT_EQ(client.multi_ip_count, 3u);
    EXPECT_EQ(client.multi_ip_delay, 100u);
    EXPECT_EQ(client.multi_ip_count_v4, 1u);
    EXPECT_TRUE(client.multi_ip_connect);
    EXPECT_FALSE(client.forbid_reuse());
    EXPECT_FALSE(client.socket_keep_alive());
  }
  event_base_free(base);
  // The HTTP/2 switch is read from the config and not from the client, here and in the next test.
  EXPECT_TRUE(config.enable_h2);
}

TEST(HttpClientSettings, ParsedValuesReachTheClient) {
  HttpClientConfig config("[x]");
  // The values differ from the defaults checked elsewhere in these tests, such as rtm 8000 against
  // 5000, so a setting that was not carried over would show.
  Json doc(R"({"fr": true, "dit": 2, "ska": true, "sim": 20000, "sspim": 5000, "smnp": 3,
               "ssbs": 65536, "rtm": 8000, "cmrc": 4, "eh": false})");
  config.Parse(doc.value);
  struct event_base* base = event_base_new();
  {
    HttpContext http(base, "", true, "");
    AsyncClient client(&http, "[t]", true);
    ApplyHttpClientConfig(&client, config);
    EXPECT_TRUE(client.forbid_reuse());
    EXPECT_EQ(client.ip_type(), 2);
    EXPECT_TRUE(client.socket_keep_alive());
    EXPECT_EQ(client.socket_send_buffer_size(), 65536);
    EXPECT_EQ(client.recv_timeout_ms, 8000u);
    EXPECT_EQ(client.connection_max_reuse_count, 4);
  }
  event_base_free(base);
  EXPECT_FALSE(config.enable_h2);
}

// Every row starts from a new config, so "refused" shows up here as the default value. Whether a
// refusal keeps an earlier value or resets it cannot be told from this table; the two tests after
// it settle that.
TEST(HttpClientSettings, ParsesKeysByTypeAndRange) {
  struct Case {
    const char* name;
    const char* json;
    int want_recv_ms;
    int want_connect_ms;
    int want_ip_type;
    bool want_keep_alive;
    int want_probe_count;
  };
  const Case cases[] = {
      {"empty", "{}", 5000, 5000, 0, false, 5},
      {"numbers", R"({"rtm": 8000, "ctm": 2000, "dit": 1})", 8000, 2000, 1, false, 5},
      {"bool where a number belongs", R"({"dit": true, "rtm": "9"})", 5000, 5000, 0, false, 5},
      {"number where a bool belongs", R"({"ska": 1})", 5000, 5000, 0, false, 5},
      {"bool", R"({"ska": true, "smnp": 9})", 5000, 5000, 0, true, 9},
      {"key case does not matter", R"({"RTM": 7000})", 7000, 5000, 0, false, 5},
      // A zero time-out would switch the timer off and let a silent peer
      // hold the request for ever.
      {"zero time-outs refused", R"({"rtm": 0, "ctm": 0})", 5000, 5000, 0, false, 5},
      // Out of the client's ranges: the client's default.
      {"ranges", R"({"rtm": -5, "dit": 7, "smnp": 0})", 5000, 5000, 0, false, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientConfig config("[x]");
    Json doc(c.json);
    // Without this stop, a typing error in a row's JSON would hand Parse a null document, and rows
    // that expect the defaults could pass without testing their keys.
    ASSERT_NE(doc.value, nullptr);
    config.Parse(doc.value);
    EXPECT_EQ(config.recv_timeout_ms, c.want_recv_ms);
    EXPECT_EQ(config.connect_timeout_ms, c.want_connect_ms);
    EXPECT_EQ(config.dns_ip_type, c.want_ip_type);
    EXPECT_EQ(config.socket_keep_alive, c.want_keep_alive);
    EXPECT_EQ(config.socket_max_num_probes, c.want_probe_count);
  }
}

// Starts from 7000, a value other than the default of 5000, so keeping the current value and
// falling back to the default give different results.
TEST(HttpClientSettings, ZeroTimeoutKeepsTheCurrentValue) {
  HttpClientConfig config("[x]");
  Json first(R"({"stm": 7000})");
  config.Parse(first.value);
  Json zero(R"({"stm": 0})");
  config.Parse(zero.value);
  EXPECT_EQ(config.send_timeout_ms, 7000);
}

// An update out of a range leaves the value an earlier update set, as a
// refused zero time-out does: a bad document must not undo a good one.
TEST(HttpClientSettings, OutOfRangeUpdateKeepsTheCurrentValue) {
  HttpClientConfig config("[x]");
  Json first(R"({"rtm": 8000, "dit": 1, "smnp": 9})");
  config.Parse(first.value);
  Json bad(R"({"rtm": -5, "dit": 7, "smnp": 0})");
  config.Parse(bad.value);
  EXPECT_EQ(config.recv_timeout_ms, 8000);
  EXPECT_EQ(config.dns_ip_type, 1);
  EXPECT_EQ(config.socket_max_num_probes, 9);
}

// The same document is parsed twice. The second pass finds nothing changed and adds no line, so
// each count is one.
TEST(HttpClientSettings, LogsAChangeOnceAndIgnoresForeignKeys) {
  LogCapture log(lm::kInfo);
  HttpClientConfig config("[c]");
  Json doc(R"({"rtm": 8000, "eh": false, "ec": true, "hdu": "http://x/", "uhd": true})");
  config.Parse(doc.value);
  config.Parse(doc.value);
  EXPECT_EQ(log.Count("[c][HClient] recv_timeout_ms = 8000"), 1);
  EXPECT_EQ(log.Count("[c][HClient] enable_h2 = false"), 1);
  EXPECT_EQ(log.Count("[c][HClient] use_http_dns = true"), 1);
  // "ec" and "hdu" are keys of the network library's own client record.
  EXPECT_FALSE(config.enable_compress);
  EXPECT_TRUE(config.http_dns_url.empty());
  // The document lists rtm, eh, uhd, but the log shows uhd, rtm, eh: the parser's order decides,
  // not the document's. The counts above have already shown that the three lines exist, so real
  // positions are compared.
  int rtm = log.Find("recv_timeout_ms");
  int eh = log.Find("enable_h2");
  int uhd = log.Find("use_http_dns");
  EXPECT_LT(uhd, rtm);
  EXPECT_LT(rtm, eh);
  // A null document is a legal argument: it is reported in the log and the call returns.
  config.Parse(nullptr);
  EXPECT_GE(log.Find("[c][HClient]config nullptr"), 0);
}

}  // namespace
}  // namespace zq
