#include "quendix/src/core/config/forbid_rules.h"

#include "quendix/netlib/base/string_utils.h"
#include "quendix/netlib/http/url.h"
#include "quendix/src/core/base/url_utils.h"

namespace zq {
namespace {

// The default matcher recurses once per URL character (about half a KiB of
// stack each), enough to overflow a host thread's stack on a long URL. The
// polynomial matcher keeps its depth bounded by the rule instead; it cannot
// do back-references, so such a rule counts as broken.
#ifdef __GLIBCXX__
constexpr std::regex::flag_type kRuleFlags =
    std::regex::ECMAScript | std::regex_constants::__polynomial;
#else
constexpr std::regex::flag_type kRuleFlags = std::regex::ECMAScript;
#endif

// A configured host text as the list compares it: lower case, no port.
std::string NormalizeDomain(const std::string& domain) {
  std::string host = ToLower(domain);
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close != std::string::npos) host.resize(close + 1);
    return host;
  }
  size_t colon = host.find(':');
  if (colon != std::string::npos) host.resize(colon);
  return host;
}

}  // namespace

ForbidRules::ForbidRules(const std::set<std::string>& domains,
                         const std::set<std::string>& regexes) {
  for (const std::string& domain : domains) {
    std::string host = NormalizeDomain(domain);
    if (!host.empty()) hosts_.insert(host);
  }
  rules_.reserve(regexes.size());
  for (const std::string& text : regexes) {
    Rule rule;
    rule.text = text;
    try {
      rule.regex.assign(text, kRuleFlags);
    } catch (const std::exception& e) {
      rule.error = e.what();
      if (rule.error.empty()) rule.error = "invalid rule";
    }
    rules_.push_back(std::move(rule));
  }
}

std::string ForbidRules::NormalizedHost(const std::string& url) {
  Url parsed;
  if (!parsed.Parse(url) || parsed.host.empty()) return std::string();
  std::string host = ToLower(parsed.host);
  // The URL parser gives an IPv6 literal without its brackets.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host;
}

std::vector<ForbidRules::BrokenRule> ForbidRules::BrokenRules() const {
  std::vector<BrokenRule> out;
  for (const Rule& r : rules_) {
    if (!r.error.empty()) out.push_back(BrokenRule{r.text, r.error});
  }
  return out;
}

ForbidRules::Verdict ForbidRules::Check(const std::string& url) const {
  Verdict verdict;
  if (hosts_.empty() && rules_.empty()) return verdict;
  if (url.size() > UrlUtils::kMaxUrlBytes) {
    verdict.kind = Kind::kTooLong;
    return verdict;
  }
  if (!hosts_.empty()) {
    std::string host = NormalizedHost(url);
    if (!host.empty() && hosts_.count(host) != 0) {
      verdict.kind = Kind::kDomain;
      verdict.rule = host;
      return verdict;
    }
  }
  for (const Rule& rule : rules_) {
    if (!rule.error.empty()) continue;  // reported when the section was applied
    try {
      if (std::regex_match(url, rule.regex)) {
        verdict.kind = Kind::kRegex;
        verdict.rule = rule.text;
        return verdict;
      }
    } catch (const std::exception& e) {
      verdict.kind = Kind::kBrokenRule;
      verdict.rule = rule.text;
      verdict.error = e.what();
      return verdict;
    }
  }
  return verdict;
}

}  // namespace zq
