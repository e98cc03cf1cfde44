#ifndef QUENDIX_SRC_CORE_CONFIG_FORBID_RULE_SYNTAX_H_
#define QUENDIX_SRC_CORE_CONFIG_FORBID_RULE_SYNTAX_H_

#include <string>

namespace zq {

// A refusal rule is written as an ECMAScript regular expression but runs on
// RE2, whose time is linear in the URL. The two read some texts differently
// ("\A" is a letter to one and an anchor to the other, "a{,3}" an error to
// one and a literal to the other), so the rule is carried over construct by
// construct: what reads the same in both is written out in RE2 syntax with
// the ECMAScript meaning ("." stops at CR and LF, "\s" takes VT), and
// everything else (back-references, look-arounds, POSIX classes, control and
// Unicode escapes, unknown letter escapes, braces that are no repeat) is
// refused with a reason. Pure: no RE2, no I/O.
//
// Returns false and sets *error when the rule cannot be carried over; the
// pattern is meant for RE2 in Latin-1 mode (one character per URL byte).
bool EcmaRuleToRe2(const std::string& rule, std::string* pattern, std::string* error);

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_FORBID_RULE_SYNTAX_H_
