#ifndef QUENDIX_SRC_CORE_COMPONENT_SECTIONS_H_
#define QUENDIX_SRC_CORE_COMPONENT_SECTIONS_H_

namespace zq {

// Has every component register its settings steps in the section table;
// only the first call of a process does anything. The Context's constructor
// calls it; so do tests that apply documents without a Context.
void RegisterComponentSections();

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_COMPONENT_SECTIONS_H_
