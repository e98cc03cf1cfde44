/*
 * Checks how settings are found by domain name and how long they live. A registry keeps entries
 * under a key; a lookup tries the exact key, then the patterns, then falls back to the general
 * entry under the empty key. ConfigManager gives each kind of settings its own registry, and the
 * section handlers fill them through a ConfigUpdater. Lookups hand out shared pointers, so a
 * holder keeps the object it received even after new entries appear or the manager is gone. The
 * manager tests need a Context, built on a libevent base that must outlive it.
 */
#include <cjson/cJSON.h>
#include <event2/event.h>
#include <event2/thread.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/config_sections.h"
#include "quendix/src/core/config/config_updater.h"
#include "quendix/src/core/config/domain_config_registry.h"
#include "quendix/src/core/config/guru_down_config.h"
#include "quendix/src/core/config/guru_mix_config.h"
#include "quendix/src/core/config/play_config.h"
#include "quendix/src/core/config/proxy_config.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace {

using test::LogCapture;

// Records its name so a test sees which entry served it.
struct NamedConfig {
  // The registry builds each entry from its key, so name equals the key it was created under and
  // is empty for the general entry.
  explicit NamedConfig(std::string n) : name(std::move(n)) {}
  std::string name;
  int value = 0;
};

constexpr char kMatchLine[] = "[CfgMgr] match general config: ";

// A pattern is chosen by byte order and not by how closely it fits: for a.example.com, "*.com"
// beats "*.example.com" because 'c' sorts before 'e', even though it is created second. An empty
// key goes to the general entry even when "*" exists.
TEST(DomainConfigRegistry, LookupTable) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::string key;
    std::string want;  // "" = the general entry
    std::string logged_pattern;
  };
  const Case cases[] = {
      {"exact", {"*.example.com", "a.example.com"}, "a.example.com", "a.example.com", ""},
      {"wildcard", {"*.example.com", "a.example.com"}, "b.example.com", "*.example.com",
       "*.example.com"},
      {"general", {"*.example.com", "a.example.com"}, "example.com", "", ""},
      {"first pattern in byte order wins", {"*.example.com", "*.com"}, "a.example.com", "*.com",
       "*.com"},
      {"? is one byte", {"cdn?.example.com"}, "cdn1.example.com", "cdn?.example.com",
       "cdn?.example.com"},
      {"? is not two bytes", {"cdn?.example.com"}, "cdn10.example.com", "", ""},
      {"? is not zero bytes", {"cdn?.example.com"}, "cdn.example.com", "", ""},
      {"lone star matches any key", {"*"}, "anything", "*", "*"},
      {"case-sensitive", {"*.example.com"}, "A.EXAMPLE.COM", "", ""},
      {"derived key by suffix", {"*.minfs"}, "d.example.com.minfs", "*.minfs", "*.minfs"},
      {"derived key without entry", {"*.maxfs"}, "d.example.com.minfs", "", ""},
      {"exact entry with port", {"h:8080", "h"}, "h:8080", "h:8080", ""},
      {"empty key skips patterns", {"*"}, "", "", ""},
      {"star in the middle", {"a*b*c"}, "a--b--c", "a*b*c", "a*b*c"},
      {"star needs the tail", {"a*b*c"}, "a--b--", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DomainConfigRegistry<NamedConfig> registry;
    for (const std::string& key : c.entries) registry.GetOrCreate(key);
    // Opened after the entries exist, so the counts cover the lookup alone: one line for a pattern
    // hit, none for an exact or general one.
    LogCapture log;
    EXPECT_EQ(registry.Lookup(c.key)->name, c.want);
    if (c.logged_pattern.empty()) {
      EXPECT_EQ(log.Count(kMatchLine), 0);
    } else {
      EXPECT_EQ(log.Count(kMatchLine + c.logged_pattern), 1);
    }
  }
}

// An empty text fails even against "*", and an empty pattern fails against "a". "x.y" fails
// "*.*.*" because the pattern needs two dots.
TEST(DomainConfigRegistry, MatchPattern) {
  struct Case {
    std::string text;
    std::string pattern;
    bool want;
  };
  const Case cases[] = {
      {"a", "*", true},          {"", "*", false},       {"a", "", false},
      {"abc", "a?c", true},      {"ac", "a?c", false},   {"abc", "***", true},
      {"abc", "a*", true},       {"abc", "*c", true},    {"abc", "*b", false},
      {"a?c", "a?c", true},      {"abc", "abc", true},   {"abcd", "abc", false},
      {"x.y.z", "*.*.*", true},  {"x.y", "*.*.*", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " ~ " + c.pattern);
    EXPECT_EQ(ConfigManager::MatchPattern(c.text, c.pattern), c.want);
  }
}

TEST(DomainConfigRegistry, EntriesAreCreatedOnceWithBuiltInDefaults) {
  DomainConfigRegistry<NamedConfig> registry;
  registry.GetOrCreate("")->value = 7;  // a document changed the general entry
  for (int i = 0; i < 1000; ++i) registry.Lookup("unknown.example");
  EXPECT_EQ(registry.size(), 1u) << "lookups never add entries";

  // The 7 set above must not show here. The registry copies nothing from the general entry; a
  // section's common values reach a domain entry when a document is applied.
  auto created = registry.GetOrCreate("new.example");
  EXPECT_EQ(registry.size(), 2u);
  EXPECT_EQ(created->value, 0) << "built-in defaults, not the general entry's values";
  EXPECT_EQ(registry.GetOrCreate("new.example"), created) << "same object, changed in place";
}

TEST(DomainConfigRegistry, HeldObjectsOutliveTheRegistryAndLaterEntries) {
  std::shared_ptr<NamedConfig> held;
  {
    DomainConfigRegistry<NamedConfig> registry;
    held = registry.Lookup("d.example");
    EXPECT_EQ(held->name, "");
    registry.GetOrCreate("d.example");
    EXPECT_EQ(held->name, "") << "a task keeps the entry it received";
    EXPECT_EQ(registry.Lookup("d.example")->name, "d.example");
  }
  held->value = 3;  // valid after the registry is gone (ASan checks)
  EXPECT_EQ(held->value, 3);
}

class ConfigManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // libevent needs its thread support switched on before a base is created, or that base has no
    // locks.
    evthread_use_pthreads();
    base_ = event_base_new();
    ASSERT_NE(base_, nullptr);
    context_ = std::make_unique<Context>(base_);
    manager_ = context_->config_manager_.get();
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    // The Context was built on the base, so it goes first. The null check covers a SetUp that
    // failed, since TearDown still runs then.
    context_.reset();
    if (base_ != nullptr) event_base_free(base_);
  }

  struct event_base* base_ = nullptr;
  std::unique_ptr<Context> context_;
  ConfigManager* manager_ = nullptr;
};

TEST_F(ConfigManagerTest, EachGetterHasItsOwnRegistry) {
  auto pxyd = manager_->GetProxyDomainConfig("*.example.com", true);
  // The change is made on the pattern's own object, so the general entry keeps its 3.
  pxyd->PlayTaskType = 10;
  EXPECT_EQ(manager_->GetProxyDomainConfig("a.example.com", false), pxyd);
  EXPECT_EQ(manager_->GetProxyDomainConfig("a.example.com", false)->tag(),
            "[ProxyDomainConfig for *.example.com]");
  EXPECT_EQ(manager_->GetProxyDomainConfig("", false)->tag(), "[ProxyDomainConfig]");
  EXPECT_EQ(manager_->GetProxyDomainConfig("", false)->PlayTaskType, 3);

  // The "*.example.com" entry was made in the proxy registry, so play settings for the same host
  // still come from their general entry.
  EXPECT_EQ(manager_->GetPlayConfig("a.example.com", false)->tag(), "[PlayConfig]");
  EXPECT_EQ(manager_->GetGuruDownConfig("d.example.com.minfs", false)->tag(), "[GuruDownConfig]");
  manager_->GetGuruDownConfig("*.minfs", true);
  EXPECT_EQ(manager_->GetGuruDownConfig("d.example.com.minfs", false)->tag(),
            "[GuruDownConfig for *.minfs]");
  for (bool found : {manager_->GetHeadConfig("a.example.com", false) != nullptr,
                   manager_->GetGuruMixConfig("a.example.com", false) != nullptr,
                   manager_->GetGuruPlayConfig("a.example.com", false) != nullptr,
                   manager_->GetGuruHlsConfig("a.example.com", false) != nullptr,
                   manager_->GetGuruDashConfig("a.example.com", false) != nullptr,
                   manager_->GetPureChunkConfig("a.example.com", false) != nullptr}) {
    EXPECT_TRUE(found);
  }
}

// The download task looks up its host plus ".buffer.limit", ".minfs", ".maxfs"
// or ".midfs"; "gdt" and "gmt" documents reach those keys through "domains".
TEST_F(ConfigManagerTest, DownloadSectionsReachSuffixedKeys) {
  ConfigUpdater updater(context_.get(), manager_);
  cJSON* gdt = cJSON_Parse(
      R"({"crl":1000,"domains":{"a.example.buffer.limit":{"rt":7},"*.midfs":{"crc":9},)"
      R"("a.example.maxfs":{"crc":8}}})");
  cJSON* gmt = cJSON_Parse(R"({"crp":3,"domains":{"*.minfs":{"crl":5}}})");
  size_t count = 0;
  const ConfigSection* sections = ConfigSections(&count);
  for (size_t i = 0; i < count; ++i) {
    // Building a std::string from a null name would be undefined behaviour, so incomplete rows are
    // passed over first. Calling the handlers directly leaves out ApplyConfig's parsing and expiry
    // stop.
    if (sections[i].name == nullptr || sections[i].apply == nullptr) continue;
    if (std::string(sections[i].name) == "gdt") sections[i].apply(&updater, gdt);
    if (std::string(sections[i].name) == "gmt") sections[i].apply(&updater, gmt);
  }
  cJSON_Delete(gdt);
  cJSON_Delete(gmt);
  EXPECT_EQ(manager_->GetGuruDownConfig("", false)->cdn_range_length, 1000);
  auto limited = manager_->GetGuruDownConfig("a.example.buffer.limit", false);
  EXPECT_EQ(limited->resume_threshold, 7);
  // The exact entry has its own rt of 7 and takes crl 1000 from the section.
  EXPECT_EQ(limited->cdn_range_length, 1000);
  EXPECT_EQ(manager_->GetGuruDownConfig("b.example.midfs", false)->cdn_retry_count, 9);
  EXPECT_EQ(manager_->GetGuruDownConfig("a.example.maxfs", false)->cdn_retry_count, 8);
  // "a.example.maxfs" is an exact key and no pattern covers ".maxfs", so another host gets the
  // general entry.
  EXPECT_EQ(manager_->GetGuruDownConfig("b.example.maxfs", false)->tag(), "[GuruDownConfig]");
  EXPECT_EQ(manager_->GetGuruMixConfig("c.example.minfs", false)->cdn_range_length, 5);
  EXPECT_EQ(manager_->GetGuruMixConfig("c.example.minfs", false)->cdn_range_prop, 3);
}

TEST_F(ConfigManagerTest, SettingsHeldByATaskSurviveTheManager) {
  std::shared_ptr<ProxyDomainConfig> held = manager_->GetProxyDomainConfig("h.example", true);
  // The manager goes with the Context, so from here manager_ must not be used. TearDown resets an
  // already empty pointer, which does nothing.
  context_.reset();
  held->DownTaskType = 4;
  EXPECT_EQ(held->tag(), "[ProxyDomainConfig for h.example]");
}

}  // namespace
}  // namespace zq
