#ifndef QUENDIX_SRC_CORE_CONFIG_CONFIG_SECTIONS_H_
#define QUENDIX_SRC_CORE_CONFIG_CONFIG_SECTIONS_H_

#include <cstddef>

struct cJSON;

namespace zq {

class ConfigUpdater;

// One step of applying a configuration document. The table in
// config_sections.cpp is the one place that fixes the order; a section whose
// settings class is not part of this build has no apply function and is
// logged as skipped, never taken. The settings of the folders above this one
// (the report, the add-ons) are applied by functions those components
// register.
struct ConfigSection {
  enum Kind {
    kObject,       // the document's member `name` (any letter case), when an object
    kExpiryCheck,  // an expired document stops here
    kAction,       // a step without a section of its own
  };
  Kind kind;
  const char* name;
  // Null: nothing in this build applies the step.
  void (*apply)(ConfigUpdater* updater, cJSON* section);
};

// The steps in document order.
const ConfigSection* ConfigSections(size_t* count);

// Sets the apply function of the step named name. The composition root calls
// the components' registration functions once per process, before any
// document is applied. False: no such step.
bool RegisterConfigSection(const char* name, void (*apply)(ConfigUpdater* updater, cJSON* section));

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_CONFIG_SECTIONS_H_
