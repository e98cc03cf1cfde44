// The "head" section: every present key is taken and logged on each parse,
// mistyped keys and unsafe timeouts keep their value, "client" only as an
// object, and domain entries through "domains".
#include "quendix/src/core/config/head_config.h"

#include <cjson/cJSON.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/config_sections.h"
#include "quendix/src/core/config/config_updater.h"
#include "quendix/src/core/config/tests/config_test_helper.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace {

using test::LogCapture;
using test::ParseInto;

// Each row parses into a HeadConfig of its own, so a value can only come from the constructor or
// from that row's JSON. The expected client time-out is read from a fresh HeadConfig, which keeps
// the table right if the client's default changes.
TEST(HeadConfig, ParseTable) {
  struct Case {
    const char* name;
    const char* json;
    bool rto;
    // Expected domain_resolve_timeout, connect_timeout and request_timeout, in that order. In the
    // row with drt 0, ct -5 and rt 0 all three stay at 2000.
    int drt, ct, rt;
    bool dhl;
    int client_connect_ms;
  };
  const Case cases[] = {
      {"defaults", "{}", true, 2000, 2000, 2000, true, HeadConfig("").client->connect_timeout_ms},
      {"all keys", R"({"rto":false,"drt":100,"ct":200,"rt":300,"dhl":false,"eh":true,"eh3":true})",
       false, 100, 200, 300, false, HeadConfig("").client->connect_timeout_ms},
      {"keys are case-insensitive", R"({"RTO":false,"Drt":9})", false, 9, 2000, 2000, true,
       HeadConfig("").client->connect_timeout_ms},
      {"mistyped keys skipped", R"({"rto":0,"drt":"100","ct":true,"dhl":"no"})", true, 2000, 2000,
       2000, true, HeadConfig("").client->connect_timeout_ms},
      {"timeouts below 1 ms refused", R"({"drt":0,"ct":-5,"rt":0})", true, 2000, 2000, 2000, true,
       HeadConfig("").client->connect_timeout_ms},
      {"client as an array ignored", R"({"client":[{"ctm":1234}]})", true, 2000, 2000, 2000, true,
       HeadConfig("").client->connect_timeout_ms},
      {"client object applied", R"({"client":{"ctm":1234}})", true, 2000, 2000, 2000, true, 1234},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadConfig config("h.example");
    ParseInto(&config, c.json);
    EXPECT_EQ(config.redirect_to_origin, c.rto);
    EXPECT_EQ(config.domain_resolve_timeout, c.drt);
    EXPECT_EQ(config.connect_timeout, c.ct);
    EXPECT_EQ(config.request_timeout, c.rt);
    EXPECT_EQ(config.disable_http_log, c.dhl);
    EXPECT_EQ(config.client->connect_timeout_ms, c.client_connect_ms);
  }
}

TEST(HeadConfig, RepeatedKeysAreLoggedOnEveryParse) {
  HeadConfig config("h.example");
  EXPECT_EQ(config.tag(), "[HeadConfig for h.example]");
  EXPECT_EQ(config.client->tag(), "[HeadConfig for h.example][HClient]");
  ParseInto(&config, R"({"client":{"ctm":1234}})");
  // The capture opens after the parse that sets ctm, so the counts below cover just the two later
  // parses.
  LogCapture log(lm::kDebug);
  ParseInto(&config, R"({"rto":false})");
  ParseInto(&config, R"({"rto":false,"drt":"x"})");
  // The second parse stores the same false again and still logs it, hence two lines and not one.
  EXPECT_EQ(log.Count("[HeadConfig for h.example] redirect_to_origin = false"), 2);
  // The string "x" is no number, so drt is neither stored nor logged, while rto in the same
  // document is still taken.
  EXPECT_EQ(log.Count("domain_resolve_timeout"), 0);
  EXPECT_EQ(config.client->connect_timeout_ms, 1234) << "a parse without client keeps it";
}

TEST(HeadConfig, DomainEntriesThroughTheSection) {
  // libevent needs its threading set up before the base is created, since a base made earlier gets
  // no locks.
  evthread_use_pthreads();
  struct event_base* base = event_base_new();
  {
    // The inner block destroys the updater and the context before event_base_free releases the
    // base they were built on.
    Context context(base);
    ConfigManager* manager = context.config_manager_.get();
    ConfigUpdater updater(&context, manager);
    cJSON* head = cJSON_Parse(R"({"rt":500,"domains":{"*.cdn.example":{"rto":false}}})");
    size_t count = 0;
    const ConfigSection* sections = ConfigSections(&count);
    for (size_t i = 0; i < count; ++i) {
      // The null test must come first, because building a std::string from a null name is
      // undefined.
      if (sections[i].name != nullptr && std::string(sections[i].name) == "head") {
        sections[i].apply(&updater, head);
      }
    }
    // The tree is freed before the lookups, so what they return must not depend on the JSON nodes.
    cJSON_Delete(head);
    // The name matches the "*.cdn.example" entry, which supplies rto. That entry has no rt, so 500
    // comes from the top level of the section.
    auto domain = manager->GetHeadConfig("a.cdn.example", false);
    EXPECT_FALSE(domain->redirect_to_origin);
    EXPECT_EQ(domain->request_timeout, 500);
    auto other = manager->GetHeadConfig("other.example", false);
    EXPECT_TRUE(other->redirect_to_origin) << "no entry: the default one";
    EXPECT_EQ(other->request_timeout, 500);
  }
  event_base_free(base);
}

}  // namespace
}  // namespace zq
