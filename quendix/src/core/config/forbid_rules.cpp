/*
 * Turns two configured lists into a set of normalized hosts and a vector of compiled RE2 programs,
 * then judges URLs against them. The constructor does all the compiling and draws on budgets
 * shared by the whole list. A refused rule keeps its place with a null program and a reason, which
 * BrokenRules reports and Check passes over. Check tests length, then host, then the rules, and
 * the first hit decides.
 */
#include "quendix/src/core/config/forbid_rules.h"

#include <re2/re2.h>

#include "quendix/netlib/base/string_utils.h"
#include "quendix/netlib/http/url.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/config/forbid_rule_syntax.h"

namespace zq {
namespace {

// A rule carried over to RE2 and compiled within the bounds; null and a
// reason otherwise. *program_left is what the list may still spend.
std::unique_ptr<re2::RE2> CompileRule(const std::string& text, int* program_left,
                                      size_t* rules_left, std::string* error) {
  if (*rules_left == 0) {
    *error = "more than " + std::to_string(ForbidRules::kMaxRules) + " rules";
    return nullptr;
  }
  if (text.size() > ForbidRules::kMaxRuleBytes) {
    *error = "rule longer than " + std::to_string(ForbidRules::kMaxRuleBytes) + " bytes";
    return nullptr;
  }
  std::string pattern;
  if (!EcmaRuleToRe2(text, &pattern, error)) return nullptr;
  // Bytes, as the URL arrives.
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  options.set_max_mem(ForbidRules::kRuleMaxMemBytes);
  auto re = std::make_unique<re2::RE2>(pattern, options);
  if (!re->ok()) {
    *error = re->error();
    if (error->empty()) *error = "invalid rule";
    return nullptr;
  }
  const int size = re->ProgramSize();
  if (size > ForbidRules::kMaxRuleProgramSize) {
    *error = "rule program of " + std::to_string(size) + " instructions, over " +
             std::to_string(ForbidRules::kMaxRuleProgramSize);
    return nullptr;
  }
  // Only accepted rules are charged. With 1900 of 2048 instructions spent, a rule of 200 is
  // refused, yet a later one of 100 still fits.
  if (size > *program_left) {
    *error = "rules together over " + std::to_string(ForbidRules::kMaxListProgramSize) +
             " instructions";
    return nullptr;
  }
  *program_left -= size;
  --*rules_left;
  return re;
}

// A configured host text as the list compares it: lower case, no port.
std::string NormalizeDomain(const std::string& domain) {
  std::string host = ToLower(domain);
  // An IPv6 literal has colons of its own, so the cut comes after the bracket: "[::1]:8080"
  // becomes "[::1]", while "Example.com:80" becomes "example.com".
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
  int program_left = kMaxListProgramSize;
  size_t rules_left = kMaxRules;
  // The set iterates in sorted order, so the rules' text decides which ones meet a spent budget.
  for (const std::string& text : regexes) {
    Rule rule;
    rule.text = text;
    rule.re = CompileRule(text, &program_left, &rules_left, &rule.error);
    rules_.push_back(std::move(rule));
  }
}

ForbidRules::ForbidRules() = default;
ForbidRules::~ForbidRules() = default;

// Must yield the same form as NormalizeDomain, since Check looks the result up by exact match.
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
    if (!r.re) out.push_back(BrokenRule{r.text, r.error});
  }
  return out;
}

ForbidRules::Verdict ForbidRules::Check(const std::string& url) const {
  Verdict verdict;
  // Refused rules count here too: a list holding nothing else still gets the length test below,
  // while two empty lists allow a URL of any length.
  if (hosts_.empty() && rules_.empty()) return verdict;
  if (url.size() > UrlUtils::kMaxUrlBytes) {
    verdict.kind = Kind::kTooLong;
    return verdict;
  }
  if (!hosts_.empty()) {
    std::string host = NormalizedHost(url);
    // A URL without a usable host skips the domain list but is still tried against the rules.
    if (!host.empty() && hosts_.count(host) != 0) {
      verdict.kind = Kind::kDomain;
      verdict.rule = host;
      return verdict;
    }
  }
  for (const Rule& rule : rules_) {
    if (!rule.re) continue;  // reported when the section was applied
    if (re2::RE2::FullMatch(url, *rule.re)) {
      verdict.kind = Kind::kRegex;
      verdict.rule = rule.text;
      return verdict;
    }
  }
  return verdict;
}

}  // namespace zq
