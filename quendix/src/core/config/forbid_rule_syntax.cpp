#include "quendix/src/core/config/forbid_rule_syntax.h"

#include <cstdio>

namespace zq {
namespace {

// ECMAScript's white space for one byte in the C locale; RE2's \s lacks VT.
constexpr char kSpaceItems[] = "\\t\\n\\x0b\\f\\r\\x20";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One byte as RE2 reads it literally, in or out of a class.
void PutLiteral(unsigned char c, std::string* out) {
  if (IsAlnum(static_cast<char>(c))) {
    out->push_back(static_cast<char>(c));
    return;
  }
  char hex[5];
  std::snprintf(hex, sizeof(hex), "\\x%02x", c);
  out->append(hex);
}

class Translator {
 public:
  explicit Translator(const std::string& rule) : rule_(rule) {}

  bool Run(std::string* pattern, std::string* error) {
    while (ok_ && pos_ < rule_.size()) Atom();
    if (!ok_) {
      *error = error_;
      return false;
    }
    *pattern = std::move(out_);
    return true;
  }

 private:
  // What one escape stands for.
  struct Escape {
    enum Kind { kByte, kClass, kSpace, kNotSpace, kAssertion } kind = kByte;
    unsigned char byte = 0;  // kByte
    char letter = 0;         // kClass, kAssertion: d D w W, b B
  };

  bool Fail(const std::string& why) {
    if (ok_) error_ = why + " at offset " + std::to_string(pos_);
    ok_ = false;
    return false;
  }

  void Atom() {
    const char c = rule_[pos_];
    switch (c) {
      case '\\': {
        Escape e;
        if (!ReadEscape(/*in_class=*/false, &e)) return;
        if (e.kind == Escape::kByte) {
          PutLiteral(e.byte, &out_);
        } else if (e.kind == Escape::kSpace) {
          out_ += std::string("[") + kSpaceItems + "]";
        } else if (e.kind == Escape::kNotSpace) {
          out_ += std::string("[^") + kSpaceItems + "]";
        } else {
          out_ += {'\\', e.letter};
        }
        return;
      }
      case '.':
        // ECMAScript's dot stops at both line ends; RE2's only at LF.
        out_ += "[^\\n\\r]";
        ++pos_;
        return;
      case '[':
        Class();
        return;
      case '(':
        if (rule_.compare(pos_, 3, "(?:") == 0) {
          out_ += "(?:";
          pos_ += 3;
        } else if (pos_ + 1 < rule_.size() && rule_[pos_ + 1] == '?') {
          Fail("look-around or group flag");
        } else {
          out_ += '(';
          ++pos_;
        }
        return;
      case '{':
        Repeat();
        return;
      case ')': case '|': case '^': case '$': case '*': case '+': case '?':
        out_ += c;
        ++pos_;
        return;
      default:
        PutLiteral(static_cast<unsigned char>(c), &out_);
        ++pos_;
        return;
    }
  }

  // {n}, {n,} or {n,m}; any other brace is an error to ECMAScript.
  void Repeat() {
    size_t i = pos_ + 1;
    const size_t low = i;
    while (i < rule_.size() && IsDigit(rule_[i])) ++i;
    if (i == low) {
      Fail("brace without a repeat count");
      return;
    }
    if (i < rule_.size() && rule_[i] == ',') {
      ++i;
      while (i < rule_.size() && IsDigit(rule_[i])) ++i;
    }
    if (i >= rule_.size() || rule_[i] != '}') {
      Fail("brace without a repeat count");
      return;
    }
    out_.append(rule_, pos_, i + 1 - pos_);
    pos_ = i + 1;
  }

  // At a backslash; leaves pos_ past the escape.
  bool ReadEscape(bool in_class, Escape* e) {
    if (pos_ + 1 >= rule_.size()) return Fail("trailing backslash");
    const char c = rule_[pos_ + 1];
    pos_ += 2;
    switch (c) {
      case 'd': case 'D': case 'w': case 'W':
        e->kind = Escape::kClass;
        e->letter = c;
        return true;
      case 's':
        e->kind = Escape::kSpace;
        return true;
      case 'S':
        if (in_class) return Fail("\\S inside a class");
        e->kind = Escape::kNotSpace;
        return true;
      case 'b':
        if (in_class) {  // a backspace there
          e->byte = 0x08;
          return true;
        }
        e->kind = Escape::kAssertion;
        e->letter = c;
        return true;
      case 'B':
        if (in_class) return Fail("\\B inside a class");
        e->kind = Escape::kAssertion;
        e->letter = c;
        return true;
      case 't': e->byte = '\t'; return true;
      case 'n': e->byte = '\n'; return true;
      case 'r': e->byte = '\r'; return true;
      case 'f': e->byte = '\f'; return true;
      case 'v': e->byte = '\v'; return true;
      case 'x': {
        const int hi = pos_ < rule_.size() ? HexValue(rule_[pos_]) : -1;
        const int lo = pos_ + 1 < rule_.size() ? HexValue(rule_[pos_ + 1]) : -1;
        if (hi < 0 || lo < 0) return Fail("\\x without two hex digits");
        e->byte = static_cast<unsigned char>(hi * 16 + lo);
        pos_ += 2;
        return true;
      }
      case '0':
        if (pos_ < rule_.size() && IsDigit(rule_[pos_])) return Fail("octal escape");
        e->byte = 0;
        return true;
      default:
        break;
    }
    if (IsDigit(c)) return Fail("back-reference");
    // Control, Unicode and unknown letter escapes: RE2 reads some of them
    // otherwise (\A, \z, \pN, \Q, \a) or not at all.
    if (IsAlnum(c)) return Fail(std::string("escape \\") + c);
    e->byte = static_cast<unsigned char>(c);  // an escaped sign stands for itself
    return true;
  }

  // One class member that may end a range: a byte, or a class escape.
  bool ClassItem(Escape* e) {
    const char c = rule_[pos_];
    if (c == '\\') return ReadEscape(/*in_class=*/true, e);
    if (c == '[' && pos_ + 1 < rule_.size() &&
        (rule_[pos_ + 1] == ':' || rule_[pos_ + 1] == '=' || rule_[pos_ + 1] == '.')) {
      return Fail("bracket expression inside a class");
    }
    e->kind = Escape::kByte;
    e->byte = static_cast<unsigned char>(c);
    ++pos_;
    return true;
  }

  void PutClassItem(const Escape& e) {
    if (e.kind == Escape::kByte) {
      PutLiteral(e.byte, &out_);
    } else if (e.kind == Escape::kSpace) {
      out_ += kSpaceItems;
    } else {
      out_ += {'\\', e.letter};
    }
  }

  void Class() {
    ++pos_;  // '['
    out_ += '[';
    if (pos_ < rule_.size() && rule_[pos_] == '^') {
      out_ += '^';
      ++pos_;
    }
    // "[]" matches nothing and "[^]" anything to ECMAScript; RE2 reads the
    // bracket as a member. Neither is worth carrying over.
    if (pos_ < rule_.size() && rule_[pos_] == ']') {
      Fail("empty class");
      return;
    }
    while (pos_ < rule_.size() && rule_[pos_] != ']') {
      Escape low;
      if (!ClassItem(&low)) return;
      const bool range = pos_ + 1 < rule_.size() && rule_[pos_] == '-' && rule_[pos_ + 1] != ']';
      if (!range) {
        PutClassItem(low);
        continue;
      }
      ++pos_;  // '-'
      Escape high;
      if (!ClassItem(&high)) return;
      if (low.kind != Escape::kByte || high.kind != Escape::kByte) {
        Fail("class escape in a range");
        return;
      }
      if (low.byte > high.byte) {
        Fail("range out of order");
        return;
      }
      PutLiteral(low.byte, &out_);
      out_ += '-';
      PutLiteral(high.byte, &out_);
    }
    if (pos_ >= rule_.size()) {
      Fail("class without its ]");
      return;
    }
    ++pos_;
    out_ += ']';
  }

  const std::string& rule_;
  size_t pos_ = 0;
  std::string out_;
  bool ok_ = true;
  std::string error_;
};

}  // namespace

bool EcmaRuleToRe2(const std::string& rule, std::string* pattern, std::string* error) {
  return Translator(rule).Run(pattern, error);
}

}  // namespace zq
