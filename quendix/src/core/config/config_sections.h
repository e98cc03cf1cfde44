#ifndef QUENDIX_SRC_CORE_CONFIG_CONFIG_SECTIONS_H_
#define QUENDIX_SRC_CORE_CONFIG_CONFIG_SECTIONS_H_

#include <cstddef>

struct cJSON;

namespace zq {

class ConfigUpdater;

// One step of applying a configuration document. The table below is the one
// place that fixes the order; a section whose settings class is not part of
// this build has no apply function and is logged as skipped, never taken.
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

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_CONFIG_SECTIONS_H_
