#ifndef QUENDIX_SRC_CORE_CONFIG_FORBID_RULES_H_
#define QUENDIX_SRC_CORE_CONFIG_FORBID_RULES_H_

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace zq {

// The rewrite refusal lists of the "pxys" section, compiled once when the
// section is applied and then shared read-only by every rewrite on any thread.
//
// Host names compare without letter case and without a port. A rule that does
// not compile is skipped (the section reports it once when applied) and the
// others still apply: one typo must not turn the proxy off for every URL. A
// rule whose match fails at run time refuses the URL: a refusal only sends the
// host to the origin directly.
class ForbidRules {
 public:
  enum class Kind {
    kAllowed = 0,     // rewrite it
    kDomain = 1,      // host is in the domain list; rule = the URL's host
    kRegex = 2,       // rule matched the whole URL; rule = the rule
    kBrokenRule = 3,  // rule's match failed at run time; rule, error
    kTooLong = 4,     // URL longer than UrlUtils::kMaxUrlBytes; not evaluated
  };
  struct Verdict {
    Kind kind = Kind::kAllowed;
    std::string rule;
    std::string error;
  };

  ForbidRules() = default;
  // domains: host texts (a port in them is ignored); regexes: ECMAScript
  // rules, tried in the set's order as whole-URL matches. Back-references
  // are not supported (such a rule does not compile and is skipped).
  ForbidRules(const std::set<std::string>& domains, const std::set<std::string>& regexes);

  Verdict Check(const std::string& url) const;
  struct BrokenRule {
    std::string rule;
    std::string error;
  };
  // The rules that did not compile, in the set's order; Check skips them.
  std::vector<BrokenRule> BrokenRules() const;

  // The host of url as the domain list compares it: lower case, no port, no
  // user information; empty when the URL does not parse.
  static std::string NormalizedHost(const std::string& url);

 private:
  struct Rule {
    std::string text;
    std::regex regex;
    std::string error;  // compile error; empty when the rule compiled
  };

  std::set<std::string> hosts_;  // normalized
  std::vector<Rule> rules_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_FORBID_RULES_H_
