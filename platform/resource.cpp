#include "platform/resource.h"

#include <map>
#include <mutex>

namespace platform {
namespace {

struct Entry {
  ResourceView view;
  std::string sha256_hex;
};

// Filled during static initialisation, read afterwards; the mutex covers tests
// that register at run time.
struct Table {
  std::mutex mu;
  std::map<std::string, Entry, std::less<>> entries;
};

Table& GetTable() {
  static Table* table = new Table();  // never destroyed: read from atexit paths
  return *table;
}

}  // namespace

bool FindResource(std::string_view name, ResourceView* out) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.entries.find(name);
  if (it == t.entries.end()) return false;
  if (out) *out = it->second.view;
  return true;
}

bool FindResourceSha256(std::string_view name, std::string* hex_out) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.entries.find(name);
  if (it == t.entries.end()) return false;
  if (hex_out) *hex_out = it->second.sha256_hex;
  return true;
}

void RegisterResource(std::string_view name, const uint8_t* data, size_t size,
                      std::string_view sha256_hex) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mu);
  t.entries[std::string(name)] = Entry{ResourceView{data, size}, std::string(sha256_hex)};
}

}  // namespace platform
