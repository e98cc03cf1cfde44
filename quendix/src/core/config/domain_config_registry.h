#ifndef QUENDIX_SRC_CORE_CONFIG_DOMAIN_CONFIG_REGISTRY_H_
#define QUENDIX_SRC_CORE_CONFIG_DOMAIN_CONFIG_REGISTRY_H_

#include <map>
#include <memory>
#include <string>

namespace zq {

// Wildcard match of a whole domain key: '*' matches any run of bytes
// (including none), '?' exactly one byte; no escape, case-sensitive. False
// when text or pattern is empty.
bool MatchDomainPattern(const std::string& text, const std::string& pattern);
// True when key holds '*' or '?', i.e. is tried as a pattern by Lookup.
bool IsDomainPattern(const std::string& key);
// Logs which pattern entry served a lookup.
void LogDomainPatternMatch(const std::string& pattern);

// One per-domain settings registry: domain key -> shared settings object of
// class T (constructed from its name with its built-in defaults). The general
// entry lives under "" from construction on; entries are only added, never
// removed or replaced, so a settings object handed out stays the one a later
// document changes in place. Network thread only.
template <typename T>
class DomainConfigRegistry {
 public:
  DomainConfigRegistry() { entries_.emplace(std::string(), std::make_shared<T>(std::string())); }
  DomainConfigRegistry(const DomainConfigRegistry&) = delete;
  DomainConfigRegistry& operator=(const DomainConfigRegistry&) = delete;

  // The entry of exactly key, created with T's built-in defaults (not the
  // general entry's values) when missing. Never null.
  std::shared_ptr<T> GetOrCreate(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) it = entries_.emplace(key, std::make_shared<T>(key)).first;
    return it->second;
  }

  // The exact entry, else the first pattern entry in byte-wise key order that
  // matches, else the general entry. Never creates an entry; never null.
  std::shared_ptr<T> Lookup(const std::string& key) const {
    if (!key.empty()) {
      auto it = entries_.find(key);
      if (it != entries_.end()) return it->second;
      for (const auto& entry : entries_) {
        if (!IsDomainPattern(entry.first)) continue;
        if (MatchDomainPattern(key, entry.first)) {
          LogDomainPatternMatch(entry.first);
          return entry.second;
        }
      }
    }
    return entries_.find(std::string())->second;
  }

  size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, std::shared_ptr<T>> entries_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_DOMAIN_CONFIG_REGISTRY_H_
