// The section table on its own: the order it is given, each step filled
// once, nothing after the seal.
#include <string>

#include <gtest/gtest.h>

#include "quendix/src/core/config/config_sections.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace config_sections_test {

using test::LogCapture;

// The two appliers differ only in their address, which is how the tests tell which one a step
// holds. No test in these cases calls them.
void ApplyA(ConfigUpdater*, cJSON*) {}
void ApplyB(ConfigUpdater*, cJSON*) {}

// One step of each kind used here: "one" and "act" accept a function, while "exp" refuses one.
// "one" carries ApplyB on purpose, to show what the table does with a function already present in
// the list it is given.
const ConfigSection kSteps[] = {
    {ConfigSection::kObject, "one", &ApplyB},  // the table starts without it
    {ConfigSection::kExpiryCheck, "exp", nullptr},
    {ConfigSection::kAction, "act", nullptr},
};
constexpr size_t kStepCount = sizeof(kSteps) / sizeof(kSteps[0]);

TEST(ConfigSectionTable, StartsEmptyInTheGivenOrder) {
  ConfigSectionTable table(kSteps, kStepCount);
  size_t count = 0;
  const ConfigSection* sections = table.sections(&count);
  ASSERT_EQ(count, kStepCount);
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(std::string(sections[i].name), kSteps[i].name);
    EXPECT_EQ(sections[i].kind, kSteps[i].kind);
    // For "one" this is the telling check: kSteps holds ApplyB there, yet the table must show
    // null, so a step's function can come only from Register.
    EXPECT_EQ(sections[i].apply, nullptr);
  }
}

// Each row sets up a fresh table, makes one Register call, then checks its result, the error lines
// and the whole table, so a refusal that still changed a step would show.
TEST(ConfigSectionTable, EachStepIsFilledOnceAndNothingAfterTheSeal) {
  struct Case {
    const char* what;
    bool filled_before;  // "one" holds ApplyB already
    bool sealed;
    const char* name;
    ConfigSection::Apply apply;
    bool taken;
    const char* line;  // the refusal's error line
  } cases[] = {
      {"an object step", false, false, "one", &ApplyA, true, nullptr},
      {"an action step", false, false, "act", &ApplyA, true, nullptr},
      {"twice", true, false, "one", &ApplyA, false, "[ConfigSections] 'one' refused: registered already"},
      {"no such step", false, false, "two", &ApplyA, false, "[ConfigSections] 'two' refused: no such step"},
      {"the expiry check", false, false, "exp", &ApplyA, false,
       "[ConfigSections] 'exp' refused: nothing to apply"},
      {"no function", false, false, "one", nullptr, false, "[ConfigSections] 'one' refused: nothing to apply"},
      {"after the seal", false, true, "one", &ApplyA, false,
       "[ConfigSections] 'one' refused: a document was applied already"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConfigSectionTable table(kSteps, kStepCount);
    if (c.filled_before) {
      ASSERT_TRUE(table.Register("one", &ApplyB));
    }
    // The seal has to follow the preparing Register call, since a sealed table would refuse that
    // one too.
    if (c.sealed) table.Seal();
    // The capture begins after the set-up, so the count below concerns the call under test alone:
    // no "refused" line on success, exactly one on refusal.
    LogCapture log(lm::kError);
    EXPECT_EQ(table.Register(c.name, c.apply), c.taken);
    EXPECT_EQ(log.Count("refused"), c.taken ? 0 : 1);
    if (c.line != nullptr) {
      EXPECT_GE(log.Find(c.line), 0);
    }
    size_t count = 0;
    const ConfigSection* sections = table.sections(&count);
    for (size_t i = 0; i < count; ++i) {
      SCOPED_TRACE(sections[i].name);
      // By default a step is expected to be empty. In the "twice" row, ApplyA is refused and "one"
      // must still hold ApplyB; in the "an action step" row, only "act" holds ApplyA and the other
      // two stay null.
      ConfigSection::Apply want = nullptr;
      if (c.taken && std::string(sections[i].name) == c.name) want = c.apply;
      if (c.filled_before && std::string(sections[i].name) == "one") want = &ApplyB;
      EXPECT_EQ(sections[i].apply, want);
    }
  }
}

}  // namespace config_sections_test
}  // namespace zq
