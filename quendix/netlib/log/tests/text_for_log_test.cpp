// Text from outside as a log line shows it: masked, escaped, bounded.
#include "quendix/netlib/log/text_for_log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TextForLog, MasksUrlsAndSecretFieldsAndEscapesControls) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"report answer",
       "{\"next\":\"http://r.example/n?token=SECRET\",\"session\":\"SECRET\",\"n\":1}\n[ERROR] x\x1b[0m",
       "{\"next\":\"http://r.example/n?token=***\",\"session\":\"***\",\"n\":1}\\n[ERROR] x\\x1b[0m"},
      {"secret number and blanks", R"({"Session_Id" : 12345, "token":null, "ok":true})",
       R"({"Session_Id" : ***, "token":***, "ok":true})"},
      {"secret inside a string value", R"({"info":"session=SECRET; a=1","x":"b"})",
       R"({"info":"session=***; a=1","x":"b"})"},
      {"form and cookie pairs", "sid=1&api_key=SECRET&x=2; auth=SECRET",
       "sid=1&api_key=***&x=2; auth=***"},
      {"escaped quote in a secret", R"({"token":"SE\"CRET","n":2})", R"({"token":"***","n":2})"},
      {"object under a secret name is looked into", R"({"session":{"id":"a","key":"SECRET"}})",
       R"({"session":{"id":"a","key":"***"}})"},
      {"a secret word as a value is no name", R"({"kind":"session","n":1})", R"({"kind":"session","n":1})"},
      {"masked URL keeps its form", R"({"u":"http://h/a?token=SECRET#SECRET"} token=S#SECRET)",
       R"({"u":"http://h/a?token=***#***"} token=***)"},
      {"C1 controls", "{\"e\":\"\xc2\x9b" "2K\xc2\x85[ERROR] x\x9b" "0m\"}",
       "{\"e\":\"\\u009b2K\\u0085[ERROR] x\\x9b0m\"}"},
      {"plain text", "ok", "ok"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = lm::TextForLog(c.text);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.find("SECRET"), std::string::npos) << got;
    EXPECT_EQ(got.find('\n'), std::string::npos) << got;
    EXPECT_EQ(got.find('\x9b'), std::string::npos) << got;
  }
}

TEST(TextForLog, LongTextIsCutAndNamesItsLength) {
  const std::string text = "[\"" + std::string(100, 'a') + "\"]\n";
  EXPECT_EQ(lm::TextForLog(text, 10), "[\"aaaaaaaa ... (105 bytes)");
  EXPECT_EQ(lm::TextForLog(text, 200), "[\"" + std::string(100, 'a') + "\"]\\n");
  // Masked before it is cut: a cut never shows part of a secret.
  EXPECT_EQ(lm::TextForLog("http://h/a?token=SECRETSECRET", 15), "http://h/a?toke ... (29 bytes)");
}

}  // namespace
