/*
 * Checks how client settings are read from JSON and handed to a client. The same record has two
 * readers, ParseCompact for short keys in a cJSON object and Parse for long keys in an nlohmann
 * value, and both are expected to keep the default when a value has the wrong type or is out of
 * range. One test swaps the process-wide log sinks and level to count the lines that the readers
 * write, and puts them back at the end. The last test follows a record through SetConfig into an
 * AsyncClient, which applies a check of its own to the IP type.
 */
#include <cJSON.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <nlohmann/json.hpp>

#include "quendix/netlib/http/dns_manager.h"
#include "quendix/netlib/http/http_client.h"
#include "quendix/netlib/http/http_client_config.h"
#include "quendix/netlib/http/http_context.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/sinker.h"

namespace zq {
namespace {

using CjsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// The pointer owns the parsed tree and frees it with cJSON_Delete. Text that does not parse gives
// a null pointer, which callers assert on before use.
CjsonPtr ParseCjson(const char* text) { return CjsonPtr(cJSON_Parse(text), &cJSON_Delete); }

TEST(AsyncClientConfig, DefaultsAndTag) {
  AsyncClientConfig c("[Config]", "name", 0);
  EXPECT_EQ(c.tag_, "[Config][HClientConf]");
  EXPECT_EQ(c.dns_expire_ms, 300000u);
  EXPECT_EQ(c.resolve_timeout_ms, 3000);
  EXPECT_TRUE(c.multi_ip_connect);
  EXPECT_EQ(c.multi_ip_delay, 100);
  EXPECT_EQ(c.connect_timeout_ms, 5000);
}

// Each row: a compact document and the one field it must (or must not) change.
TEST(AsyncClientConfig, ParseCompactTable) {
  struct Case {
    const char* name;
    const char* json;
    std::function<bool(const AsyncClientConfig&)> want;
  };
  // A refused value leaves the default standing and is not clamped to the nearest limit: 1e30 for
  // ctm gives 5000, and 0 for mic gives 3. Fractions are cut, not rounded, so 2.9 becomes 2. The
  // sim value of 10 is less than one whole second and leaves socket_idle_ms at 60000.
  const Case cases[] = {
      {"ctm and micon", R"({"ctm":8000,"micon":false})",
       [](const AsyncClientConfig& c) {
         return c.connect_timeout_ms == 8000 && !c.multi_ip_connect && c.recv_timeout_ms == 5000;
       }},
      {"keys in capitals", R"({"CTM":8000,"MICON":false})",
       [](const AsyncClientConfig& c) { return c.connect_timeout_ms == 8000 && !c.multi_ip_connect; }},
      {"ctm as string ignored", R"({"ctm":"8000"})",
       [](const AsyncClientConfig& c) { return c.connect_timeout_ms == 5000; }},
      {"vl as number ignored", R"({"vl":1})",
       [](const AsyncClientConfig& c) { return !c.verbose_log; }},
      {"ptm 2.9 truncates", R"({"ptm":2.9})",
       [](const AsyncClientConfig& c) { return c.perform_timeout_ms == 2; }},
      {"hdu string", R"({"hdu":"http://127.0.0.1:9090/multiDnsQuery"})",
       [](const AsyncClientConfig& c) {
         return c.http_dns_url == "http://127.0.0.1:9090/multiDnsQuery";
       }},
      {"dem widened", R"({"dem":1234})",
       [](const AsyncClientConfig& c) { return c.dns_expire_ms == 1234u; }},
      // Values a server must not be able to set: each falls back to its default.
      {"negative timeout", R"({"rtm":-1})",
       [](const AsyncClientConfig& c) { return c.recv_timeout_ms == 5000; }},
      {"negative dem", R"({"dem":-5})",
       [](const AsyncClientConfig& c) { return c.dns_expire_ms == 300000u; }},
      {"huge number saturates", R"({"ctm":1e30})",
       [](const AsyncClientConfig& c) { return c.connect_timeout_ms == 5000; }},
      {"ip type 5", R"({"dit":5})", [](const AsyncClientConfig& c) { return c.dns_ip_type == 0; }},
      {"ip type 2", R"({"dit":2})", [](const AsyncClientConfig& c) { return c.dns_ip_type == 2; }},
      {"zero race count", R"({"mic":0})",
       [](const AsyncClientConfig& c) { return c.multi_ip_count == 3; }},
      {"keep-alive idle 0 s", R"({"sim":10})",
       [](const AsyncClientConfig& c) { return c.socket_idle_ms == 60000; }},
      {"absurd receive buffer", R"({"crns":2000000000})",
       [](const AsyncClientConfig& c) { return c.connection_receive_buffer_size == 0; }},
      {"in-range buffer", R"({"srbs":262144})",
       [](const AsyncClientConfig& c) { return c.socket_recv_buffer_size == 262144; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each row, so that a field changed by one row cannot satisfy the check of
    // another.
    AsyncClientConfig config("", "", 1);
    CjsonPtr json = ParseCjson(c.json);
    ASSERT_TRUE(json);
    config.ParseCompact(json.get());
    EXPECT_TRUE(c.want(config));
  }
}

TEST(AsyncClientConfig, ParseCompactNullChangesNothing) {
  AsyncClientConfig config("", "", 1);
  config.ParseCompact(nullptr);
  EXPECT_EQ(config.connect_timeout_ms, 5000);
}

TEST(AsyncClientConfig, ParseLongKeys) {
  AsyncClientConfig config("", "", 1);
  // The short key "ctm" must mean nothing to this reader: connect_timeout_ms comes out as 1500,
  // from 1500.7, and not as 1. The multi_ip_count given is 2^64 - 1, which fits no int, so the
  // default of 3 stays.
  config.Parse(nlohmann::json::parse(R"({
      "verbose_log": true, "dns_expire_ms": 7000, "connect_timeout_ms": 1500.7,
      "recv_timeout_ms": -3, "send_timeout_ms": 1e300, "multi_ip_count": 18446744073709551615,
      "ctm": 1, "disable_sni": 1, "http_dns_url": "http://h/q", "use_http_dns": "yes"})"));
  EXPECT_TRUE(config.verbose_log);
  EXPECT_EQ(config.dns_expire_ms, 7000u);
  EXPECT_EQ(config.connect_timeout_ms, 1500);
  EXPECT_EQ(config.recv_timeout_ms, 5000);  // negative: default
  EXPECT_EQ(config.send_timeout_ms, 5000);  // absurd double: default, no UB cast
  EXPECT_EQ(config.multi_ip_count, 3);
  EXPECT_FALSE(config.disable_sni);  // wrong type
  EXPECT_FALSE(config.use_http_dns);
  EXPECT_EQ(config.http_dns_url, "http://h/q");

  AsyncClientConfig untouched("", "", 1);
  // With exceptions turned off, nlohmann returns a discarded value for broken text instead of
  // throwing. Parse has to accept such a value and change nothing.
  untouched.Parse(nlohmann::json::parse("{broken", nullptr, false));
  EXPECT_EQ(untouched.connect_timeout_ms, 5000);
}

// Counts the lines written while it is installed.
class ConfigLineCounter : public lm::Sinker {
 public:
  ConfigLineCounter() : lm::Sinker("%v") {}
  void Write(int, const char*, const lm::LogTime*, lm::LogLine* line) override {
    // The mutex guards both the count and the last line, so a test may read them while another
    // thread logs.
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied by length, so the text needs no terminating zero, and the string stays usable after
    // the call.
    last_.assign(line->text, line->length);
    ++lines_;
  }
  int lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::string last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }

 private:
  std::mutex mutex_;
  int lines_ = 0;
  std::string last_;
};

// A quiet record writes no line from either reader; a record that is not
// quiet writes each of them.
TEST(AsyncClientConfig, QuietSilencesBothReaders) {
  struct Case {
    const char* name;
    std::function<void(AsyncClientConfig*)> run;
    const char* line;  // the line a record that is not quiet writes
  };
  // Lives outside the table because the row's lambda holds a reference to it; it has to last until
  // the final row has run.
  CjsonPtr range = ParseCjson(R"({"rtm":-1})");
  ASSERT_TRUE(range);
  const Case cases[] = {
      {"no object", [](AsyncClientConfig* c) { c->ParseCompact(nullptr); }, "[o][HClientConf] config nullptr"},
      {"out of range",
       [&range](AsyncClientConfig* c) { c->ParseCompact(range.get()); },
       "[o][HClientConf] config 'recv_timeout_ms' value -1 out of range"},
      {"long key",
       [](AsyncClientConfig* c) { c->Parse(nlohmann::json::parse(R"({"verbose_log":true})")); },
       "[o][HClientConf] [Config] AsyncClientConfig verbose_log = true"},
  };
  // Sinks and level belong to the whole process. They are saved here and restored at the end so
  // that later tests log as before.
  const lm::SinkerList saved = lm::GetSinkers();
  const int saved_level = lm::GetLevel();
  // The lowest level wanted here: a line must be missing because the record is quiet, not because
  // the level filtered it out.
  lm::SetLevel(lm::kDebug);
  for (const Case& c : cases) {
    for (int quiet : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + (quiet ? ", quiet" : ", not quiet"));
      auto counter = std::make_shared<ConfigLineCounter>();
      // Replaces the whole list, so the counter is the only sink while the reader runs.
      lm::SetSinkers({counter});
      AsyncClientConfig config("[o]", "", quiet);
      c.run(&config);
      // Detached before the checks, so the counter has stopped receiving lines when it is read.
      lm::SetSinkers({});
      EXPECT_EQ(counter->lines(), quiet ? 0 : 1);
      if (!quiet) {
        // Position 0 means the written line starts with the expected text; what follows it is left
        // open.
        EXPECT_EQ(counter->last().find(c.line), 0u) << counter->last();
      }
    }
  }
  // The checks in the loop use EXPECT and not ASSERT, so a failed row still gets here and the
  // logger is restored.
  lm::SetLevel(saved_level);
  lm::SetSinkers(saved);
}

TEST(AsyncClientConfig, SetConfigCopiesIntoClient) {
  // Each object takes a pointer into the one before it, so they are declared in this order and
  // destroyed in reverse.
  zq_conn_test::TestLoop loop;
  DnsManager dns(loop.base(), "", true, "");
  HttpContext context(&dns, "", true, "");
  AsyncClient client(&context, "[T]", true);
  // The client's own defaults differ from those of the record, 5000 against 3000 here, so the
  // later checks prove that values were copied.
  EXPECT_EQ(client.resolve_timeout_ms, 5000u);
  EXPECT_FALSE(client.multi_ip_connect);

  AsyncClientConfig config("", "", 1);
  config.socket_keep_alive = true;
  config.socket_idle_ms = 20000;
  config.dns_ip_type = 2;
  config.forbid_reuse = true;
  client.SetConfig(config);
  EXPECT_EQ(client.resolve_timeout_ms, 3000u);
  EXPECT_EQ(client.dns_expire_ms, 300000u);
  EXPECT_TRUE(client.multi_ip_connect);
  EXPECT_EQ(client.multi_ip_delay, 100u);
  EXPECT_EQ(client.ip_type(), 2);
  EXPECT_TRUE(client.forbid_reuse());
  EXPECT_TRUE(client.socket_keep_alive());

  // Direct assignment goes around the range check that the readers make. The client then keeps the
  // type it had, 2, and does not fall back to 0 as the record's readers do.
  config.dns_ip_type = 5;  // set directly: the client refuses it
  client.SetConfig(config);
  EXPECT_EQ(client.ip_type(), 2);
  client.SetIpType(3);
  EXPECT_EQ(client.ip_type(), 2);
}

}  // namespace
}  // namespace zq
