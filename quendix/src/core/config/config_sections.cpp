/*
 * Keeps the fixed, ordered list of steps by which a configuration document is applied. The order,
 * names and kinds come from a constant array, while the functions that do the work are registered
 * by name at startup. Sealing ends registration, so the list no longer changes once documents are
 * being applied. The free functions at the end all work on one process-wide table.
 */
#include "quendix/src/core/config/config_sections.h"

#include <cstring>

#include "quendix/netlib/log/logger.h"

namespace zq {
namespace {

constexpr char kTag[] = "[ConfigSections]";

// The order documents are applied in. The folder that reads a section's
// settings registers its apply function; the composition root's
// RegisterComponentSections has each of them do so.
constexpr ConfigSection kOrder[] = {
    {ConfigSection::kObject, "log", nullptr},
    {ConfigSection::kObject, "zqp", nullptr},
    {ConfigSection::kObject, "cfg", nullptr},
    {ConfigSection::kObject, "tkr", nullptr},
    {ConfigSection::kObject, "rpt", nullptr},
    {ConfigSection::kObject, "rsr", nullptr},
    {ConfigSection::kExpiryCheck, "exp", nullptr},
    {ConfigSection::kObject, "pxy", nullptr},
    {ConfigSection::kObject, "pxys", nullptr},
    {ConfigSection::kObject, "play", nullptr},
    {ConfigSection::kObject, "pxyd", nullptr},
    {ConfigSection::kObject, "head", nullptr},
    {ConfigSection::kObject, "gdt", nullptr},
    {ConfigSection::kObject, "gmt", nullptr},
    {ConfigSection::kObject, "gpt", nullptr},
    {ConfigSection::kObject, "ght", nullptr},
    {ConfigSection::kObject, "gdst", nullptr},
    {ConfigSection::kObject, "pct", nullptr},
    {ConfigSection::kObject, "bxc", nullptr},
    {ConfigSection::kAction, "console start", nullptr},
    {ConfigSection::kObject, "htc", nullptr},
};

// Never destroyed: the network thread parses while a host's exit runs.
ConfigSectionTable& TheTable() {
  // Built on the first call, so a registration made during static initialisation elsewhere still
  // finds a complete table.
  static auto* table = new ConfigSectionTable(kOrder, sizeof(kOrder) / sizeof(kOrder[0]));
  return *table;
}

}  // namespace

ConfigSectionTable::ConfigSectionTable(const ConfigSection* steps, size_t count)
    : sections_(steps, steps + count) {
  // Only order, kind and name are taken from `steps`; each function starts as null, which Register
  // reads as "still open".
  for (ConfigSection& section : sections_) section.apply = nullptr;
}

bool ConfigSectionTable::Register(const char* name, ConfigSection::Apply apply) {
  if (sealed_.load(std::memory_order_acquire)) {
    ZLOG(lm::kError, "%s '%s' refused: a document was applied already", kTag, name);
    return false;
  }
  for (ConfigSection& section : sections_) {
    if (std::strcmp(section.name, name) != 0) continue;
    // An expiry check never takes a function, and a null one would leave the step looking
    // unregistered.
    if (section.kind == ConfigSection::kExpiryCheck || apply == nullptr) {
      ZLOG(lm::kError, "%s '%s' refused: nothing to apply", kTag, name);
      return false;
    }
    // The first registration stays in force; a second for the same name returns false and changes
    // nothing.
    if (section.apply != nullptr) {
      ZLOG(lm::kError, "%s '%s' refused: registered already", kTag, name);
      return false;
    }
    section.apply = apply;
    return true;
  }
  ZLOG(lm::kError, "%s '%s' refused: no such step", kTag, name);
  return false;
}

const ConfigSection* ConfigSectionTable::sections(size_t* count) const {
  *count = sections_.size();
  // Points into the table's own storage. Register changes entries in place and does not resize the
  // vector, so the pointer stays valid across registrations.
  return sections_.data();
}

const ConfigSection* ConfigSections(size_t* count) { return TheTable().sections(count); }

bool RegisterConfigSection(const char* name, ConfigSection::Apply apply) {
  return TheTable().Register(name, apply);
}

void SealConfigSections() { TheTable().Seal(); }

}  // namespace zq
