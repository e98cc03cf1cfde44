// The Context has every component fill its settings steps, in the one fixed
// order, and the table takes nothing more afterwards.
#include <event2/event.h>

#include <string>

#include <gtest/gtest.h>

#include "quendix/src/core/base/context.h"
#include "quendix/src/core/component_sections.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/config_sections.h"
#include "quendix/src/core/config/config_updater.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace component_sections_test {

using test::LogCapture;

// A handler that does nothing; the tests use only its address, to try to register it.
void Other(ConfigUpdater*, cJSON*) {}

TEST(ComponentSections, TheContextFillsEveryStepInTheFixedOrder) {
  event_base* base = event_base_new();
  ASSERT_NE(base, nullptr);
  { Context context(base); }
  // The Context was built on this base, so its block ends first and the base is freed after it.
  event_base_free(base);

  const struct {
    ConfigSection::Kind kind;
    const char* name;
  } want[] = {
      {ConfigSection::kObject, "log"},  {ConfigSection::kObject, "zqp"},
      {ConfigSection::kObject, "cfg"},  {ConfigSection::kObject, "tkr"},
      {ConfigSection::kObject, "rpt"},  {ConfigSection::kObject, "rsr"},
      {ConfigSection::kExpiryCheck, "exp"},
      {ConfigSection::kObject, "pxy"},  {ConfigSection::kObject, "pxys"},
      {ConfigSection::kObject, "play"}, {ConfigSection::kObject, "pxyd"},
      {ConfigSection::kObject, "head"}, {ConfigSection::kObject, "gdt"},
      {ConfigSection::kObject, "gmt"},  {ConfigSection::kObject, "gpt"},
      {ConfigSection::kObject, "ght"},  {ConfigSection::kObject, "gdst"},
      {ConfigSection::kObject, "pct"},  {ConfigSection::kObject, "bxc"},
      {ConfigSection::kAction, "console start"},
      {ConfigSection::kObject, "htc"},
  };
  size_t count = 0;
  const ConfigSection* sections = ConfigSections(&count);
  // This has to be an ASSERT: the loop below uses count to index want, and a longer table would
  // read past its end.
  ASSERT_EQ(count, sizeof(want) / sizeof(want[0]));
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(std::string(sections[i].name), want[i].name);
    EXPECT_EQ(sections[i].kind, want[i].kind);
    // The expiry check is the one step without a handler, so a null apply is right there and a
    // missing registration anywhere else.
    if (want[i].kind == ConfigSection::kExpiryCheck) {
      EXPECT_EQ(sections[i].apply, nullptr);
    } else {
      EXPECT_NE(sections[i].apply, nullptr) << "no component registered the step";
    }
  }
}

// A second registration of any step, or of a name the table lacks, is
// refused with an error line and leaves the step as it was.
TEST(ComponentSections, LateRegistrationIsRefused) {
  RegisterComponentSections();
  RegisterComponentSections();  // the root's calls run once per process
  LogCapture log(lm::kError);
  EXPECT_EQ(log.Count("refused"), 0);
  size_t count = 0;
  const ConfigSection* sections = ConfigSections(&count);
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(sections[i].name);
    // Comparing with the saved handler shows that a refusal changes nothing, even for the expiry
    // step, whose handler is null.
    const ConfigSection::Apply before = sections[i].apply;
    EXPECT_FALSE(RegisterConfigSection(sections[i].name, &Other));
    EXPECT_EQ(sections[i].apply, before);
  }
  EXPECT_FALSE(RegisterConfigSection("nope", &Other));
  // One line for each step plus one for "nope": with the 21 steps listed above, that makes 22. The
  // texts match whatever reason is given, so the counts don't depend on which refusal applies.
  EXPECT_EQ(log.Count("[ConfigSections] '"), static_cast<int>(count) + 1);
  EXPECT_EQ(log.Count("refused"), static_cast<int>(count) + 1);
}

TEST(ComponentSections, TheFirstDocumentSealsTheTable) {
  RegisterComponentSections();
  ConfigManager manager(nullptr);
  ConfigUpdater updater(nullptr, &manager);
  // Even an empty document seals the table; it doesn't have to contain any section.
  ASSERT_TRUE(updater.ApplyConfig("{}"));
  LogCapture log(lm::kError);
  EXPECT_FALSE(RegisterConfigSection("rpt", &Other));
  // "rpt" already has a handler, yet the line names the applied document, so the seal is the
  // reason reported first.
  EXPECT_GE(log.Find("[ConfigSections] 'rpt' refused: a document was applied already"), 0);
}

}  // namespace component_sections_test
}  // namespace zq
