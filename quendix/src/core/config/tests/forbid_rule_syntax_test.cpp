#include "quendix/src/core/config/forbid_rule_syntax.h"

#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/base/tests/thread_times.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/config/forbid_rules.h"

namespace zq {
namespace {

// URLs that tell the rule forms apart: letter case, line ends and other
// control bytes, white space, Latin-1 bytes, braces and brackets.
const std::vector<std::string>& Urls() {
  static const std::vector<std::string> urls = {
      "http://h/p",
      "https://h/p",
      "https://h/p?a=1",
      "https://H/P",
      "http://a.example/x/1",
      "http://a.example/z/1",
      "https://cdn.example.com/v/index.m3u8",
      "https://cdn.example.com/v/index.m3u8?token=abc&x=1",
      "http://cdn12.example/a.ts",
      "http://1.2.3.4:8080/x",
      "https://x/live/abc.ts",
      "https://x/live/abcd.ts",
      "http://h/a b",
      "http://h/\rp",
      "http://h/\np",
      "http://h/\vp",
      "http://h/\tp",
      "http://h/\x01p",
      "http://h/\x08p",
      std::string("http://h/\0p", 11),
      "http://h/\xe9p",
      "http://h/Ap",
      "http://h/}p",
      "http://h/]p",
      "http://h/-p",
      "http://aab",
      "http://b",
      "http://aaaaaaaaaab",
      "http://h/vod/a.mp4",
      "http://h/video/a.mp4",
      "http://h/p.mp4",
      "",
  };
  return urls;
}

// Forms RE2 runs: each must refuse exactly the URLs ECMAScript matches.
TEST(ForbidRuleSyntax, RunsLikeEcmaScript) {
  const char* const rules[] = {
      ".*h/p.*",
      "h/p",
      ".*H/P.*",
      "https?://[^/]*\\.example\\.com/.*",
      ".*\\.m3u8(\\?.*)?",
      "http://cdn[0-9]+\\.example/.*",
      "(http|https)://a\\.example/(x|y)/.*",
      ".*[?&]token=[^&]*.*",
      ".*\\bvod\\b.*",
      ".*\\Bid.*",
      "\\w+://\\d+\\.\\d+\\.\\d+\\.\\d+(:\\d+)?/\\W?x",
      ".*\\s.*",
      ".*\\S",
      "http://h/\\Sp",
      "\\D*",
      "[^\\s]*",
      "http://h/[\\s]p",
      "http://h/[\\b]p",
      "http://h/\\0p",
      "http://h/[\\0-\\x1f]p",
      "http://h/\\x41p",
      "http://h/\\xe9p",
      "http://h/[\\xe0-\\xff]p",
      "http://h/\\tp",
      "http://h/\\vp",
      ".*",
      ".+",
      "http://h/.p",
      "[^x]*",
      ".+/live/.{3}\\.ts",
      ".+/live/.{3,}\\.ts",
      ".+/live/.{1,3}?\\.ts",
      "[^:]+://h/p",
      "https://h/p\\?a=1",
      "https://h/p?",
      "^https://h/p$",
      "(?:https?)://h/p",
      "http://(a{0,3}){0,3}b",
      "http://(a|aa)*b",
      "http://a*?b",
      ".*[.-]p",
      "http://h/[-p]",
      "http://h/[p-]",
      ".*[\\w.]+\\.mp4",
      ".*[^\\w]p",
      ".*[\\d\\-]p",
      "http://h/\\}p",
      "http://h/}p",
      "http://h/\\]p",
      "http://h/]p",
      "http://h/[\\]]p",
      "http://h/[\\\\]p",
      ".*\\/p",
      "http://h/\\ p",
      "http://h/a\\ b",
      "http://h/a b",
      "()|http://b",
      "http://h/p|https://h/p",
      "\\.\\*",
  };
  for (const char* rule : rules) {
    SCOPED_TRACE(rule);
    ForbidRules rules_under_test({}, {rule});
    ASSERT_TRUE(rules_under_test.BrokenRules().empty()) << rules_under_test.BrokenRules()[0].error;
    const std::regex ecma(rule, std::regex::ECMAScript);
    for (const std::string& url : Urls()) {
      SCOPED_TRACE(testing::PrintToString(url));
      const bool want = std::regex_match(url, ecma);
      EXPECT_EQ(rules_under_test.Check(url).kind == ForbidRules::Kind::kRegex, want);
    }
  }
}

// Forms RE2 cannot run with the ECMAScript meaning are refused, never run
// with another one.
TEST(ForbidRuleSyntax, RefusesWhatReadsOtherwise) {
  struct Case {
    const char* rule;
    const char* why;  // part of the reason
  };
  const Case cases[] = {
      {"(", "missing"},
      {"[x", "class without"},
      {"(.)\\1.*", "back-reference"},
      {"(?=h).*", "look-around"},
      {"(?!x).*", "look-around"},
      {"(?<=x).*", "look-around"},
      {"(?i)h.*", "group flag"},
      {"(?P<n>h).*", "group flag"},
      {"\\Ahttp.*", "escape \\A"},
      {".*p\\z", "escape \\z"},
      {".*\\pN", "escape \\p"},
      {"\\Q.*\\E", "escape \\Q"},
      {".*\\a", "escape \\a"},
      {"\\cA.*", "escape \\c"},
      {"\\u0041.*", "escape \\u"},
      {".*\\x4", "two hex digits"},
      {".*\\012", "octal"},
      {"a{,3}", "repeat count"},
      {"a{", "repeat count"},
      {"h{x}", "repeat count"},
      {"[]", "empty class"},
      {"[^]", "empty class"},
      {"[[:alpha:]]+", "bracket expression"},
      {"[\\S]", "\\S inside"},
      {"[\\d-z]", "range"},
      {"[z-a]", "out of order"},
      {"a**", "repetition"},
      {"x{2}{3}", "repetition"},
      {"a{1001}", "repetition size"},
      {".*\\", "trailing backslash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    ForbidRules rules({}, {c.rule});
    const std::vector<ForbidRules::BrokenRule> broken = rules.BrokenRules();
    ASSERT_EQ(broken.size(), 1u);
    EXPECT_NE(broken[0].error.find(c.why), std::string::npos) << broken[0].error;
    EXPECT_EQ(rules.Check("http://h/p").kind, ForbidRules::Kind::kAllowed);
  }
}

// Rules whose cost grows with the URL on a backtracking matcher (nested
// counted repeats, nested stars, alternatives of one letter): refused, or
// run in time linear in the URL. The bound is CPU time for the whole table
// on URLs at the length limit; a backtracking matcher spends seconds on the
// first row alone.
TEST(ForbidRuleSyntax, PathologicalRulesAreRefusedOrLinear) {
  struct Case {
    const char* rule;
    bool refused;
  };
  const Case cases[] = {
      {"http://(a{0,100}){0,100}b", true},   // a program of ten thousand steps
      {"http://((a{0,40}){0,40}){0,40}b", true},
      {"http://(a{0,20}){0,20}b", true},
      {"http://(a{0,8}){0,8}b", false},
      {"http://(a*)*b", false},
      {"http://(a|aa)*b", false},
      {"http://(a|a)*b", false},
      {"(.*)*x", false},
      {".*.*.*.*.*.*=.*.*.*.*.*.*x", false},
      {"(.*a){20}x", false},
      {"(.*a){80}x", false},
  };
  const std::string url = "http://" + std::string(UrlUtils::kMaxUrlBytes - 7, 'a');
  ASSERT_EQ(url.size(), UrlUtils::kMaxUrlBytes);
  const int64_t start_ms = zq_test::ThreadCpuMs();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    ForbidRules rules({}, {c.rule});
    EXPECT_EQ(rules.BrokenRules().size(), c.refused ? 1u : 0u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(rules.Check(url).kind, ForbidRules::Kind::kAllowed);
    }
  }
  EXPECT_LT(zq_test::ThreadCpuMs() - start_ms, 5000);
}

// A list bounds its rules' number and programs together, so a document
// cannot make every rewrite run many rules; rules within the bounds still
// refuse, in the set's order.
TEST(ForbidRuleSyntax, ListIsBounded) {
  std::set<std::string> many;
  for (size_t i = 0; i < ForbidRules::kMaxRules + 8; ++i) many.insert("http://h/" + std::to_string(100 + i) + "/.*");
  ForbidRules rules({}, many);
  std::vector<ForbidRules::BrokenRule> broken = rules.BrokenRules();
  ASSERT_EQ(broken.size(), 8u);
  EXPECT_NE(broken[0].error.find("more than"), std::string::npos) << broken[0].error;
  EXPECT_EQ(rules.Check("http://h/100/x").kind, ForbidRules::Kind::kRegex);
  EXPECT_EQ(rules.Check("http://h/" + std::to_string(100 + ForbidRules::kMaxRules) + "/x").kind,
            ForbidRules::Kind::kAllowed);

  // Rules of a quarter of the list's program each: the fifth does not fit.
  std::set<std::string> large;
  const std::string body(static_cast<size_t>(ForbidRules::kMaxListProgramSize / 4 - 40), 'x');
  for (int i = 0; i < 5; ++i) large.insert("http://h/" + std::to_string(i) + body + ".*");
  ForbidRules large_rules({}, large);
  broken = large_rules.BrokenRules();
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_NE(broken[0].error.find("rules together"), std::string::npos) << broken[0].error;
  EXPECT_EQ(large_rules.Check("http://h/0" + body).kind, ForbidRules::Kind::kRegex);
  EXPECT_EQ(large_rules.Check("http://h/4" + body).kind, ForbidRules::Kind::kAllowed);

  ForbidRules long_rule({}, {".*" + std::string(ForbidRules::kMaxRuleBytes, 'a')});
  EXPECT_EQ(long_rule.BrokenRules().size(), 1u);
  ForbidRules big_program({}, {"(.*a){200}x"});
  ASSERT_EQ(big_program.BrokenRules().size(), 1u);
  EXPECT_NE(big_program.BrokenRules()[0].error.find("instructions"), std::string::npos);
}

}  // namespace
}  // namespace zq
