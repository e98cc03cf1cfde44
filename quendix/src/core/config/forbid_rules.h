#ifndef QUENDIX_SRC_CORE_CONFIG_FORBID_RULES_H_
#define QUENDIX_SRC_CORE_CONFIG_FORBID_RULES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace re2 {
class RE2;
}

namespace zq {

// The rewrite refusal lists of the "pxys" section, compiled once when the
// section is applied and then shared read-only by every rewrite on any thread.
//
// Host names compare without letter case and without a port. A rule that does
// not compile is skipped (the section reports it once when applied) and the
// others still apply: one typo must not turn the proxy off for every URL.
//
// Rules come from a settings document and run on every rewrite, so they run
// on RE2, whose time is linear in the URL: a rule is carried over from its
// ECMAScript form (see EcmaRuleToRe2) and refused, like a rule that does not
// compile, when RE2 cannot run it with the same meaning or when its program
// passes the bounds below.
class ForbidRules {
 public:
  // A rule's text, its compiled program (RE2 instructions), the programs of
  // all rules of one list and their number are bounded: on a URL a rule
  // costs at most a fixed amount per byte and per instruction, and RE2's
  // memory for one rule (program and match caches) is bounded too. Real
  // rules are a few dozen instructions.
  static constexpr size_t kMaxRuleBytes = 512;
  static constexpr int kMaxRuleProgramSize = 512;
  static constexpr int kMaxListProgramSize = 2048;
  static constexpr size_t kMaxRules = 32;
  static constexpr int64_t kRuleMaxMemBytes = 1 << 20;

  enum class Kind {
    kAllowed = 0,     // rewrite it
    kDomain = 1,      // host is in the domain list; rule = the URL's host
    kRegex = 2,       // rule matched the whole URL; rule = the rule
    kBrokenRule = 3,  // rule's match failed at run time; rule, error (RE2 never does)
    kTooLong = 4,     // URL longer than UrlUtils::kMaxUrlBytes; not evaluated
  };
  struct Verdict {
    Kind kind = Kind::kAllowed;
    std::string rule;
    std::string error;
  };

  ForbidRules();
  // domains: host texts (a port in them is ignored); regexes: ECMAScript
  // rules, tried in the set's order as whole-URL matches. Back-references
  // and look-arounds are not supported (such a rule is refused and skipped).
  ForbidRules(const std::set<std::string>& domains, const std::set<std::string>& regexes);
  ~ForbidRules();
  ForbidRules(const ForbidRules&) = delete;
  ForbidRules& operator=(const ForbidRules&) = delete;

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
    std::unique_ptr<re2::RE2> re;  // null when refused
    std::string error;             // why it was refused; empty when it runs
  };

  std::set<std::string> hosts_;  // normalized
  std::vector<Rule> rules_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_FORBID_RULES_H_
