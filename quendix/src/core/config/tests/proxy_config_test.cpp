/*
 * Checks how proxy settings are read from JSON and how URLs are judged against the forbidden
 * domains and regular expressions. Each test turns JSON text into a cJSON tree, hands the tree to
 * a parse call, then compares the resulting fields and often the log lines. ProxyConfig,
 * ProxyDomainConfig and ForbidRules are built fresh inside the tests. The ProxyConfigSingle record
 * is shared by the process, so its tests replace it through a fixture and read it back as copies.
 * A LogCapture has to exist before the parse whose lines it counts.
 */
#include "quendix/src/core/config/proxy_config.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace {

using test::LogCapture;

// Lets unique_ptr release a whole cJSON tree through its root. unique_ptr does not call the
// deleter for a null pointer, so a failed parse needs no special case.
struct ProxyJsonDeleter {
  void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using ProxyJson = std::unique_ptr<cJSON, ProxyJsonDeleter>;

// Records a failure when the text does not parse but still returns the null pointer, because a
// fatal gtest assertion cannot be used in a function that returns a value. The JSON text "null"
// does parse: it gives a node of type null, not a null pointer.
ProxyJson ParseJson(const std::string& text) {
  ProxyJson json(cJSON_Parse(text.c_str()));
  EXPECT_NE(json, nullptr) << text;
  return json;
}

using Field = std::function<int64_t(const ProxyConfig&)>;

// Pins the values a config has before anything is parsed. The refusal cases of the parse test
// below expect these same numbers, so a changed default has to be changed in both places.
TEST(ProxyConfig, Defaults) {
  ProxyConfig config;
  // Switches, counts and sizes are widened to int64_t so that one table and one comparison serve
  // them all. A braced initializer rejects narrowing, which is why an unsigned 64-bit value needs
  // an explicit cast here.
  struct Case {
    const char* name;
    int64_t got;
    int64_t want;
  };
  // The last row ORs the stop constants together and expects 719, which is 512 + 128 + 64 + 8 + 4
  // + 2 + 1. The default EnableStopTask of 15 therefore turns on just the four lowest bits of that
  // mask.
  const Case cases[] = {
      {"listen port base", config.listen_port_base, 20017},
      {"listen try count", config.listen_try_count, 200},
      {"AllowMP3Parse", config.AllowMP3Parse, 0},
      {"AllowSameURL", config.AllowSameURL, 0},
      {"AllowHeadRequest", config.AllowHeadRequest, 1},
      {"EnableZvoChunk", config.EnableZvoChunk, 0},
      {"CheckChunkFileSize", config.CheckChunkFileSize, 0},
      {"EnableBufferLimit", config.EnableBufferLimit, 0},
      {"AllowSameMPD", config.AllowSameMPD, 1},
      {"UsePct", config.UsePct, 0},
      {"SnapshotCacheSize", static_cast<int64_t>(config.SnapshotCacheSize), 50},
      {"MaxConcurrentRequest", config.MaxConcurrentRequest, 10},
      {"MaxHlsParserCount", config.MaxHlsParserCount, 3},
      {"MaxMasterHlsParserCount", config.MaxMasterHlsParserCount, 3},
      {"MaxDashParserCount", config.MaxDashParserCount, 3},
      {"MaxDashDIDCount", config.MaxDashDIDCount, 50},
      {"PreloadUrlSampleSize", static_cast<int64_t>(config.PreloadUrlSampleSize), 3},
      {"ExceptionTimeout", static_cast<int64_t>(config.ExceptionTimeout), 30000},
      {"ExceptionMaxCount", static_cast<int64_t>(config.ExceptionMaxCount), 0},
      {"ExceptionRecoveryTime", static_cast<int64_t>(config.ExceptionRecoveryTime), 120000},
      {"ZvoChunkMaxSize", static_cast<int64_t>(config.ZvoChunkMaxSize), 0x500000},
      {"MaxOpenUrlList", static_cast<int64_t>(config.MaxOpenUrlList), 0},
      {"MaxPreloadTaskCount", static_cast<int64_t>(config.MaxPreloadTaskCount), 10},
      {"MaxPlayTaskCount", static_cast<int64_t>(config.MaxPlayTaskCount), 20},
      {"EnableStopTask", config.EnableStopTask, 15},
      {"all stop bits", config.stop_stellar_guru | config.stop_guru_down | config.stop_guru_mix |
                            config.stop_guru_play | config.stop_guru_hls | config.stop_pure |
                            config.stop_pure_chunk | config.stop_guru_dash,
       719},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  // Compared apart from the table because it is a string and has no int64_t form.
  EXPECT_EQ(config.listen_ip, "127.0.0.1");
}

// Separates two kinds of refusal. A value of the wrong type leaves the field alone and logs
// nothing, while a number outside the range leaves the field alone and logs one "out of range"
// line. An accepted value is logged even when it equals the current one.
TEST(ProxyConfig, ParseTakesRightTypesInRange) {
  struct Case {
    const char* name;
    std::string json;
    Field field;
    int64_t want;
    const char* log_line;  // expected line, or nullptr for none
  };
  // Each getter widens its field to int64_t, so a negative number wrongly stored in an unsigned
  // field would show up as a large positive value instead of the default.
  auto head = [](const ProxyConfig& c) -> int64_t { return c.AllowHeadRequest; };
  auto eto = [](const ProxyConfig& c) -> int64_t { return c.ExceptionTimeout; };
  auto emc = [](const ProxyConfig& c) -> int64_t { return c.ExceptionMaxCount; };
  auto est = [](const ProxyConfig& c) -> int64_t { return c.EnableStopTask; };
  auto scs = [](const ProxyConfig& c) -> int64_t { return c.SnapshotCacheSize; };
  auto mcr = [](const ProxyConfig& c) -> int64_t { return c.MaxConcurrentRequest; };
  auto mhpc = [](const ProxyConfig& c) -> int64_t { return c.MaxHlsParserCount; };
  // The key "mcms" fills ZvoChunkMaxSize, so the short key does not follow the field name here.
  auto mcms = [](const ProxyConfig& c) -> int64_t { return c.ZvoChunkMaxSize; };
  auto ezvoc = [](const ProxyConfig& c) -> int64_t { return c.EnableZvoChunk; };
  auto up = [](const ProxyConfig& c) -> int64_t { return c.UsePct; };
  // Refused rows expect the default from the test above. For example, 86400001 is one more than 24
  // * 3600 * 1000, so ExceptionTimeout stays at 30000, and 1024 shares no bit with 719, so
  // EnableStopTask stays at 15. Zero depends on the field: it is valid for "mcr" and "est" but
  // refused for "eto", "scs" and "mhpc".
  const Case cases[] = {
      {"bool false", R"({"ahr": false})", head, 0, "[ProxyConfig] AllowHeadRequest = false"},
      {"bool given as number", R"({"ahr": 0})", head, 1, nullptr},
      {"bool given as string", R"({"ahr": "false"})", head, 1, nullptr},
      {"key without regard to case", R"({"AHR": false})", head, 0,
       "[ProxyConfig] AllowHeadRequest = false"},
      {"bool true logged even when unchanged", R"({"up": false})", up, 0,
       "[ProxyConfig] UsePct = false"},
      {"other bool", R"({"ezvoc": true})", ezvoc, 1, "[ProxyConfig] EnableZvoChunk = true"},
      {"number", R"({"eto": 5000})", eto, 5000, "[ProxyConfig] ExceptionTimeout = 5000"},
      {"number given as string", R"({"eto": "5000"})", eto, 30000, nullptr},
      {"fraction truncated", R"({"eto": 5000.9})", eto, 5000, "[ProxyConfig] ExceptionTimeout = 5000"},
      {"window count", R"({"emc": 3})", emc, 3, "[ProxyConfig] ExceptionMaxCount = 3"},
      {"negative refused, not sign-extended", R"({"eto": -1})", eto, 30000,
       "[ProxyConfig] ExceptionTimeout out of range"},
      {"zero timeout refused", R"({"eto": 0})", eto, 30000,
       "[ProxyConfig] ExceptionTimeout out of range"},
      {"beyond a day refused", R"({"eto": 86400001})", eto, 30000,
       "[ProxyConfig] ExceptionTimeout out of range"},
      {"beyond 32 bits refused, not clamped", R"({"eto": 1e12})", eto, 30000,
       "[ProxyConfig] ExceptionTimeout out of range"},
      {"stop nothing", R"({"est": 0})", est, 0, "[ProxyConfig] EnableStopTask = 0"},
      {"stop all seven", R"({"est": 719})", est, 719, "[ProxyConfig] EnableStopTask = 719"},
      {"stop mask negative", R"({"est": -1})", est, 15, "[ProxyConfig] EnableStopTask out of range"},
      {"stop mask unknown bits", R"({"est": 1024})", est, 15,
       "[ProxyConfig] EnableStopTask out of range"},
      {"snapshot cache of 0 refused", R"({"scs": 0})", scs, 50,
       "[ProxyConfig] SnapshotCacheSize out of range"},
      {"snapshot cache negative refused", R"({"scs": -5})", scs, 50,
       "[ProxyConfig] SnapshotCacheSize out of range"},
      {"snapshot cache", R"({"scs": 80})", scs, 80, "[ProxyConfig] SnapshotCacheSize = 80"},
      {"no request bound", R"({"mcr": 0})", mcr, 0, "[ProxyConfig] MaxConcurrentRequest = 0"},
      {"request bound too large", R"({"mcr": 1001})", mcr, 10,
       "[ProxyConfig] MaxConcurrentRequest out of range"},
      {"parser cache needs room", R"({"mhpc": 0})", mhpc, 3,
       "[ProxyConfig] MaxHlsParserCount out of range"},
      {"chunk size", R"({"mcms": 1048576})", mcms, 1048576,
       "[ProxyConfig] ZvoChunkMaxSize = 1048576"},
      {"chunk size negative", R"({"mcms": -1})", mcms, 0x500000,
       "[ProxyConfig] ZvoChunkMaxSize out of range"},
      {"null value", R"({"eto": null})", eto, 30000, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new config for each row keeps an accepted value from hiding a refusal in a later row,
    // since several rows read the same field.
    ProxyConfig config;
    ProxyJson json = ParseJson(c.json);
    // Created after the JSON is built and directly before Parse, so the counts below cover this
    // row alone.
    LogCapture log;
    config.Parse(json.get());
    EXPECT_EQ(c.field(config), c.want);
    if (c.log_line != nullptr) {
      EXPECT_EQ(log.Count(c.log_line), 1);
    } else {
      // Searching for the bare tag proves that no line at all was logged for the section, not just
      // that one particular message is missing.
      EXPECT_EQ(log.Count("[ProxyConfig]"), 0);
    }
  }
}

TEST(ProxyConfig, NonObjectSectionChangesNothing) {
  // One config goes through all the documents, so a change made by any of them would still be
  // visible in the checks at the end.
  ProxyConfig config;
  for (const char* text : {"[]", "5", "\"pxy\"", "null"}) {
    ProxyJson json = ParseJson(text);
    config.Parse(json.get());
  }
  // A null pointer is a different input from the text "null" above, which arrives as a real node
  // of type null.
  config.Parse(nullptr);
  EXPECT_TRUE(config.AllowHeadRequest);
  EXPECT_EQ(config.ExceptionTimeout, 30000u);
}

// The record is process-wide; each test starts from a known document.
class ProxyConfigSingleTest : public ::testing::Test {
 protected:
  // The scalars are spelled out because a key missing from a document keeps its earlier value. The
  // two lists need no mention, since a section without them empties them.
  void SetUp() override { Apply(R"({"ep": true, "erwc": false, "lti": 0, "svl": false})"); }
  // Puts the known document back so that later tests in the same process do not inherit this
  // test's rules.
  void TearDown() override { SetUp(); }
  // The tree is freed when this returns, so whatever the tests read from the record afterwards has
  // to be the record's own data and not pointers into the JSON.
  static void Apply(const std::string& text) {
    ProxyJson json = ParseJson(text);
    ParseProxyConfigSingle(json.get());
  }
};

// Lists behave differently from scalars: a section that omits "fds" and "frs" clears both sets
// instead of keeping them.
TEST_F(ProxyConfigSingleTest, EnableProxyAloneEmptiesBothLists) {
  Apply(R"({"fds": ["a.example"], "frs": [".*x.*"]})");
  // Fatal on purpose: if the domain had not been stored first, the emptiness checks below would
  // pass without proving anything.
  ASSERT_EQ(GetProxyConfigSingle().ForbidDomainSet.size(), 1u);
  Apply(R"({"ep": false})");
  ProxyConfigSingle single = GetProxyConfigSingle();
  EXPECT_FALSE(single.EnableProxy);
  EXPECT_TRUE(single.ForbidDomainSet.empty());
  EXPECT_TRUE(single.ForbidRegexSet.empty());
  EXPECT_EQ(single.CheckForbidden("http://a.example/x").kind, ForbidRules::Kind::kAllowed);
}

TEST_F(ProxyConfigSingleTest, DomainListLogsEveryElementAndKeepsNonEmptyStrings) {
  LogCapture log;
  // Four elements give four log lines, and the number at index 2 is logged as its text, 5. The set
  // ends with one entry, because the empty string and the number are dropped and the second "a" is
  // a duplicate.
  Apply(R"({"fds": ["a", "", 5, "a"]})");
  EXPECT_EQ(log.Count("[ProxyConfigSingle] ForbidDomainSet idx:"), 4);
  EXPECT_EQ(log.Count("[ProxyConfigSingle] ForbidDomainSet idx:2, domain:5"), 1);
  EXPECT_EQ(GetProxyConfigSingle().ForbidDomainSet, std::set<std::string>{"a"});
}

TEST_F(ProxyConfigSingleTest, ScalarsTypesAndRanges) {
  LogCapture log;
  // Just "erwc" has the right type and range. "svl" is a number where a boolean is needed and
  // "lti" is negative, so both keep the values that SetUp applied.
  Apply(R"({"erwc": true, "svl": 1, "lti": -4})");
  ProxyConfigSingle single = GetProxyConfigSingle();
  EXPECT_TRUE(single.ExceptionRewriteControl);
  EXPECT_FALSE(single.SnapshotVerboseLog) << "a number is not a switch";
  EXPECT_EQ(single.LocalTestInterval, 0) << "negative interval refused";
  EXPECT_EQ(log.Count("[ProxyConfigSingle] ExceptionRewriteControl = true"), 1);
  // Names a single key, to show that the switch turned on by the previous document survives a
  // document that does not mention it.
  Apply(R"({"lti": 250})");
  EXPECT_EQ(GetProxyConfigSingle().LocalTestInterval, 250);
  EXPECT_TRUE(GetProxyConfigSingle().ExceptionRewriteControl) << "absent keys stay";
}

TEST_F(ProxyConfigSingleTest, RulesAreCompiledOncePerSection) {
  Apply(R"({"frs": [".*h/p.*", "("]})");
  ProxyConfigSingle first = GetProxyConfigSingle();
  ProxyConfigSingle second = GetProxyConfigSingle();
  // Equal addresses mean that copying the record shares one compiled rule object, so taking a copy
  // does not compile the expressions again.
  EXPECT_EQ(first.forbid_rules.get(), second.forbid_rules.get());
  Apply(R"({"frs": [".*h/p.*"]})");
  // The comparison is meaningful because first still owns the old object. Its address cannot be
  // reused for the new one while that copy is alive.
  EXPECT_NE(GetProxyConfigSingle().forbid_rules.get(), first.forbid_rules.get());
  // The old copy keeps working after the replacement.
  EXPECT_EQ(first.CheckForbidden("http://h/p").kind, ForbidRules::Kind::kRegex);
}

// A rule that does not compile is reported once, when its section is
// applied; rewrites skip it and still apply the other rules.
TEST_F(ProxyConfigSingleTest, InvalidRuleIsReportedOnceAndSkipped) {
  // Has to start before Apply, because the invalid rules are reported while the section is applied
  // and not when a URL is checked.
  LogCapture log;
  Apply(R"({"frs": ["(", ".*h/p.*", "[x"]})");
  EXPECT_EQ(log.Count("[ProxyConfigSingle] ForbidRegexSet rule:( invalid:"), 1);
  EXPECT_EQ(log.Count("[ProxyConfigSingle] ForbidRegexSet rule:[x invalid:"), 1);
  ProxyConfigSingle single = GetProxyConfigSingle();
  // Several rounds are needed to catch a report that is repeated on each check. The total of two
  // below would then grow.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(single.CheckForbidden("http://other/x").kind, ForbidRules::Kind::kAllowed);
    EXPECT_EQ(single.CheckForbidden("http://h/p").kind, ForbidRules::Kind::kRegex);
  }
  EXPECT_EQ(log.Count("invalid:"), 2) << "checks log nothing more";
}

// A rule whose cost would grow with every URL byte on a backtracking matcher
// is refused when its document is applied; the URLs it names are rewritten.
TEST_F(ProxyConfigSingleTest, CostlyRuleIsRefusedWhenApplied) {
  LogCapture log;
  Apply(R"({"frs": ["http://(a{0,100}){0,100}b", ".*h/p.*"]})");
  EXPECT_EQ(log.Count("[ProxyConfigSingle] ForbidRegexSet rule:http://(a{0,100}){0,100}b invalid:"), 1);
  ProxyConfigSingle single = GetProxyConfigSingle();
  // The rule accepts up to 100 * 100 = 10000 letters before the b, so this URL with 8000 of them
  // would match if the rule were in force. Getting kAllowed thus proves that the rule was dropped,
  // not that the URL merely failed to fit it.
  EXPECT_EQ(single.CheckForbidden("http://" + std::string(8000, 'a') + "b").kind,
            ForbidRules::Kind::kAllowed);
  EXPECT_EQ(single.CheckForbidden("http://h/p").kind, ForbidRules::Kind::kRegex);
}

// Host threads copy the record while the network thread rebuilds it: every
// copy is one whole document, never a mix.
TEST_F(ProxyConfigSingleTest, HostThreadsSeeWholeRecords) {
  // The record must hold one of the two alternating documents before the readers start. SetUp
  // leaves the proxy enabled with no domain, which a reader would count as a mixed record.
  Apply(R"({"ep": true, "fds": ["a.example"]})");
  std::atomic<bool> stop{false};
  // Atomic because four readers may add to it at once. The main thread checks the total after they
  // have finished.
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Taken once per round, so that the switch, the list and the verdict below all come from
        // the same copy. Separate calls could legitimately return different documents.
        ProxyConfigSingle single = GetProxyConfigSingle();
        bool a = single.ForbidDomainSet.count("a.example") != 0;
        bool b = single.ForbidDomainSet.count("b.example") != 0;
        // An enabled proxy belongs with a.example alone and a disabled one with b.example alone.
        // Any other combination means that parts of two documents were joined.
        if (single.EnableProxy ? !a || b : a || !b) mixed++;
        ForbidRules::Kind kind = single.CheckForbidden("http://a.example/p").kind;
        // Ties the compiled rules to the list they came from: the URL's host is a.example, so it
        // must be refused by domain exactly when this copy lists that domain.
        if ((kind == ForbidRules::Kind::kDomain) != a) mixed++;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    // Odd rounds apply the enabled document and even rounds the disabled one, so each call
    // replaces both the switch and the domain.
    Apply(i % 2 ? R"({"ep": true, "fds": ["a.example"]})" : R"({"ep": false, "fds": ["b.example"]})");
  }
  // Must come before the joins, because the readers loop until they see it.
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0);
}

TEST(ForbidRules, Verdicts) {
  using Kind = ForbidRules::Kind;
  struct Case {
    const char* name;
    std::set<std::string> domains;
    std::set<std::string> regexes;
    std::string url;
    Kind want;
    std::string want_rule;
  };
  // The prefix is 9 bytes long, so this URL exceeds the limit by 9 bytes.
  const std::string long_url = "http://h/" + std::string(UrlUtils::kMaxUrlBytes, 'a');
  // Domain rows show the host compared without letter case, port or user information, and reported
  // in lower case. Rule rows need a match of the whole URL with exact case. std::set orders
  // strings by byte, so "(" sorts before ".*h/p.*" and "[x" after it, which places a broken rule
  // on either side of a working one.
  const Case cases[] = {
      {"domain", {"h"}, {}, "http://h/p", Kind::kDomain, "h"},
      {"domain with a port in the URL", {"h"}, {}, "https://h:443/p", Kind::kDomain, "h"},
      {"domain in other letter case", {"CDN.Example"}, {}, "https://cdn.EXAMPLE/p",
       Kind::kDomain, "cdn.example"},
      {"configured domain with a port", {"h:8080"}, {}, "http://h/p", Kind::kDomain, "h"},
      {"user information does not hide the host", {"h"}, {}, "http://x@h/p", Kind::kDomain,
       "h"},
      {"ipv6 literal", {"[::1]"}, {}, "http://[::1]:8080/p", Kind::kDomain, "[::1]"},
      {"other host", {"h"}, {}, "http://hh/p", Kind::kAllowed, ""},
      {"subdomain is another host", {"h"}, {}, "http://a.h/p", Kind::kAllowed, ""},
      {"host text in the path", {"h"}, {}, "http://x/h/p", Kind::kAllowed, ""},
      {"rule must match the whole URL", {}, {"h/p"}, "https://h/p", Kind::kAllowed, ""},
      {"whole-URL rule", {}, {".*h/p.*"}, "https://h/p", Kind::kRegex, ".*h/p.*"},
      {"rules are case-sensitive", {}, {".*H/P.*"}, "https://h/p", Kind::kAllowed, ""},
      {"broken rule is skipped", {}, {"("}, "https://x/y", Kind::kAllowed, ""},
      {"later rule applies after a broken one", {}, {"(", ".*h/p.*"}, "https://h/p",
       Kind::kRegex, ".*h/p.*"},
      {"earlier match wins over a broken rule", {}, {".*h/p.*", "[x"}, "https://h/p",
       Kind::kRegex, ".*h/p.*"},
      {"back-reference rule is skipped", {}, {"(.)\\1.*"}, "https://hh/p", Kind::kAllowed,
       ""},
      {"domain still refuses beside a broken rule", {"h"}, {"("}, "https://h/p", Kind::kDomain,
       "h"},
      {"over-long URL not evaluated", {}, {".*"}, long_url, Kind::kTooLong, ""},
      {"no lists", {}, {}, "https://h/p", Kind::kAllowed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForbidRules rules(c.domains, c.regexes);
    ForbidRules::Verdict verdict = rules.Check(c.url);
    EXPECT_EQ(verdict.kind, c.want);
    EXPECT_EQ(verdict.rule, c.want_rule);
    if (c.want == Kind::kBrokenRule) {
      EXPECT_FALSE(verdict.error.empty());
    }
  }
}

// A URL at the length limit must not exhaust a small host-thread stack.
TEST(ForbidRules, LongestUrlMatchesOnASmallStack) {
  // The URL contains no z, so the first expression has to work through the long run of letters and
  // fail before the second one can match.
  ForbidRules rules({}, {".*(a|b)*z", ".*h/p.*"});
  // The fixed part is 10 bytes, which brings the URL to exactly kMaxUrlBytes.
  std::string url = "http://h/p" + std::string(UrlUtils::kMaxUrlBytes - 10, 'a');
  ASSERT_EQ(url.size(), UrlUtils::kMaxUrlBytes);
  // Starts as the one verdict the final check rejects, so a thread that never stored its result
  // would fail the test.
  ForbidRules::Kind kind = ForbidRules::Kind::kAllowed;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 256 << 10 is 262144 bytes, or 256 KiB. The size has to be in the attributes before the thread
  // is created, as it cannot be changed afterwards.
  pthread_attr_setstacksize(&attr, 256 << 10);
  // pthread_create passes a single void pointer, so the inputs and the result slot travel
  // together. They point into this stack frame, which stays valid because the thread is joined
  // before the test returns.
  struct Arg {
    const ForbidRules* rules;
    const std::string* url;
    ForbidRules::Kind* kind;
  } arg{&rules, &url, &kind};
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto* a = static_cast<Arg*>(p);
                  *a->kind = a->rules->Check(*a->url).kind;
                  return nullptr;
                },
                &arg),
            0);
  // Waits for the thread to store its verdict; reading kind before this would be a data race.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_NE(kind, ForbidRules::Kind::kAllowed);
}

// An empty domain name gives the plain tag, while a named one is written into the tag and so
// appears in each log line checked here.
TEST(ProxyDomainConfig, TagsDefaultsAndTaskTypes) {
  ProxyDomainConfig general("");
  EXPECT_EQ(general.tag(), "[ProxyDomainConfig]");
  EXPECT_EQ(general.PlayTaskType, 3);
  EXPECT_EQ(general.DownTaskType, 11);
  EXPECT_EQ(general.HlsTaskType, 8);
  EXPECT_EQ(general.DashTaskType, 13);

  ProxyDomainConfig domain("v.example");
  EXPECT_EQ(domain.tag(), "[ProxyDomainConfig for v.example]");
  LogCapture log;
  // Without regard to case, "dtt" and "DTT" name the same setting. The single "out of range" line
  // counted below shows that the key is looked up once, so the second spelling adds neither a
  // value nor a message.
  ProxyJson json = ParseJson(R"({"ptt": 10, "dtt": 99, "htt": "5", "dstt": 2, "DTT": 0})");
  domain.Parse(json.get());
  EXPECT_EQ(domain.PlayTaskType, 10) << "preloads for this domain make StellarGuruTasks";
  EXPECT_EQ(domain.DownTaskType, 11) << "unknown task type refused";
  EXPECT_EQ(domain.HlsTaskType, 8) << "string refused";
  EXPECT_EQ(domain.DashTaskType, 13) << "below the known types refused";
  EXPECT_EQ(log.Count("[ProxyDomainConfig for v.example] PlayTaskType = 10"), 1);
  EXPECT_EQ(log.Count("[ProxyDomainConfig for v.example] DownTaskType out of range"), 1);
}

}  // namespace
}  // namespace zq
