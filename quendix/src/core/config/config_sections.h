#ifndef QUENDIX_SRC_CORE_CONFIG_CONFIG_SECTIONS_H_
#define QUENDIX_SRC_CORE_CONFIG_CONFIG_SECTIONS_H_

#include <atomic>
#include <cstddef>
#include <vector>

struct cJSON;

namespace zq {

class ConfigUpdater;

// One step of applying a configuration document. The table in
// config_sections.cpp is the one place that fixes the order; the component
// that reads a section's settings registers the function that applies it, so
// this folder includes none of them. A step nothing registered is logged as
// skipped, never taken.
struct ConfigSection {
  enum Kind {
    kObject,       // the document's member `name` (any letter case), when an object
    kExpiryCheck,  // an expired document stops here
    kAction,       // a step without a section of its own
  };
  using Apply = void (*)(ConfigUpdater* updater, cJSON* section);
  Kind kind;
  const char* name;
  // Null: nothing in this build applies the step.
  Apply apply;
};

// Steps in a fixed order whose apply functions are filled once each and
// then never change. Register refuses (false, an error line) an unknown name,
// the expiry check, a step already filled and anything after Seal.
class ConfigSectionTable {
 public:
  // The steps' kinds and names in document order; their apply functions are
  // ignored.
  ConfigSectionTable(const ConfigSection* steps, size_t count);

  bool Register(const char* name, ConfigSection::Apply apply);
  void Seal() { sealed_.store(true, std::memory_order_release); }
  const ConfigSection* sections(size_t* count) const;

 private:
  std::vector<ConfigSection> sections_;
  std::atomic<bool> sealed_{false};
};

// The process-wide table's steps in document order.
const ConfigSection* ConfigSections(size_t* count);

// Fills the step named name in the process-wide table. The composition root
// calls the components' registration functions once per process, before any
// document is applied. False: refused (see ConfigSectionTable).
bool RegisterConfigSection(const char* name, ConfigSection::Apply apply);

// Refuses every later registration; the updater calls it when it applies its
// first document.
void SealConfigSections();

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_CONFIG_SECTIONS_H_
